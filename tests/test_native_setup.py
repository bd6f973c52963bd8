"""Native builds that explain themselves: the headers refuse an older
CPython by name, pkg-config gives Python's own flags beside corlune's the
way the README says, and the CMake configuration finds the interpreter the
package is installed for (a free-threaded one too) or names the option that
fixes a wrong one."""

import os
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from _helpers import REPO_ROOT, need_tool, readme_block, run_command
from brellum.memory import corlune

pytestmark = pytest.mark.packaging

PREFIX = Path(sys.prefix)
INCLUDE = Path(corlune.__file__).parent / "include"
PY_INCLUDE = Path(sysconfig.get_paths()["include"])
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
SERIES = "%d.%d%s" % (*sys.version_info[:2], "t" if FREE_THREADED else "")
GUARD = "corlune's headers need the headers of CPython 3.12 or newer"


def clean_env(**extra):
    """No hint that finds the package or an interpreter by itself, and no
    sanitizer runtime preloaded into the tools."""
    env = {k: v for k, v in os.environ.items()
           if k not in {"LD_PRELOAD", "CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "VIRTUAL_ENV", "corlune_DIR",
                        "Python_ROOT_DIR"}}
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep) if p != str(PREFIX / "bin"))
    env.update(extra)
    return env


def run(cmd, env, cwd=None):
    return run_command(cmd, cwd=cwd, env=env)


# --------------------------------------------------------------------------
# The version guard


@pytest.fixture
def python_311(tmp_path):
    """An include folder whose Python.h is that of CPython 3.11: Debian's
    own when installed, else one that says only its version."""
    debian = Path("/usr/include/python3.11")
    if (debian / "Python.h").is_file():
        return debian
    (tmp_path / "Python.h").write_text("#define PY_VERSION_HEX 0x030B02F0\n#define PY_VERSION \"3.11.2\"\n")
    return tmp_path


@pytest.mark.parametrize("compiler, language", [("cc", "c"), ("c++", "c++")])
@pytest.mark.parametrize("header", sorted(f"corlune/{h.name}" for h in (INCLUDE / "corlune").glob("*.h")))
def test_headers_name_the_cpython_they_need(tmp_path, python_311, compiler, language, header):
    source = tmp_path / "uses.src"
    source.write_text(f"#include <{header}>\nint main(void) {{ return 0; }}\n")
    older = run([need_tool(compiler), "-x", language, "-fsyntax-only", "-Wfatal-errors", f"-I{python_311}",
                 f"-I{INCLUDE}", source], clean_env())
    assert older.returncode != 0
    # The first error, and the only one: not one from deep inside the headers.
    (error,) = [line for line in older.stderr.splitlines() if ": error:" in line]
    assert GUARD in error, older.stderr
    current = run([need_tool(compiler), "-x", language, "-fsyntax-only", f"-I{PY_INCLUDE}", f"-I{INCLUDE}", source],
                  clean_env())
    assert current.returncode == 0, current.stderr


# --------------------------------------------------------------------------
# pkg-config


def test_pkg_config_gives_pythons_flags_beside_corlunes(tmp_path):
    need_tool("pkg-config")
    proc = run(["bash", "-ec", readme_block("pkg-config-python")], clean_env(PY=sys.executable))
    assert proc.returncode == 0, proc.stderr
    flags = proc.stdout.split()
    includes = {Path(f[2:]).resolve() for f in flags if f.startswith("-I")}
    assert {INCLUDE.resolve(), PY_INCLUDE.resolve()} <= includes, flags
    # What it gives is enough to compile against the headers.
    source = tmp_path / "uses.c"
    source.write_text("#include <corlune/corlune.h>\nint main(void) { return 0; }\n")
    compiled = run([need_tool("cc"), "-fsyntax-only", *flags, source], clean_env())
    assert compiled.returncode == 0, compiled.stderr


def test_pkg_config_names_the_interpreters_own_file():
    need_tool("pkg-config")
    env = clean_env(PKG_CONFIG_PATH=str(PREFIX / "share" / "pkgconfig"))
    named = run(["pkg-config", "--variable=python_pc", "corlune"], env).stdout.strip()
    assert named == f"python-{SERIES}"
    assert (Path(sysconfig.get_config_var("LIBPC")) / f"{named}.pc").is_file()
    assert run(["pkg-config", "--variable=python_version", "corlune"], env).stdout.strip() == SERIES


# --------------------------------------------------------------------------
# CMake


@pytest.fixture
def project(tmp_path):
    """The README's CMake project and its example source, to configure."""
    source = tmp_path / "project"
    source.mkdir()
    (source / "CMakeLists.txt").write_text(readme_block("cmake-project"))
    example = readme_block("example")
    (source / f"{re.match(r'// (\w+)[.]cpp', example).group(1)}.cpp").write_text(example)
    return source


def configure(project, build, options, env):
    return run([need_tool("cmake"), "-S", project, "-B", build, *options], env)


def found_python(proc):
    (python,) = re.findall(r"^-- Found Python: (\S+)", proc.stdout, re.M)
    return Path(python)


def prefix_of(python):
    return Path(run([python, "-c", "import sys; print(sys.prefix)"], clean_env()).stdout.strip())


def activated():
    env = clean_env(VIRTUAL_ENV=str(PREFIX))
    env["PATH"] = os.pathsep.join([str(PREFIX / "bin"), env["PATH"]])
    return env


@pytest.mark.parametrize("way", ["activated-environment", "python-executable"])
def test_cmake_finds_the_packages_interpreter_with_no_abi_option(tmp_path, project, way):
    # Neither way passes Python_FIND_ABI, which FindPython needs for a
    # free-threaded interpreter: the configuration sets it.
    if way == "activated-environment":
        proc = configure(project, tmp_path / "build", [], activated())
    else:
        proc = configure(project, tmp_path / "build",
                         [f"-DPython_EXECUTABLE={sys.executable}", f"-DCMAKE_PREFIX_PATH={PREFIX}"], clean_env())
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert prefix_of(found_python(proc)) == PREFIX, proc.stdout


def other_interpreters():
    """An interpreter of each other supported series that this machine has."""
    listed = (REPO_ROOT / "mk" / "supported-pythons.txt").read_text().split()
    out = []
    for series in (s for s in listed if re.fullmatch(r"\d+\.\d+t?", s) and s != SERIES):
        found = subprocess.run(["sh", str(REPO_ROOT / "mk" / "find-python.sh"), series], capture_output=True,
                               text=True, cwd=REPO_ROOT).stdout.strip()
        if found and Path(found).exists():
            out.append((series, found))
    return out


def test_cmake_names_the_option_for_an_interpreter_of_another_build(tmp_path, project):
    others = other_interpreters()
    if not others:
        pytest.skip("no interpreter of another supported version or build on this machine")
    series, other = others[0]
    proc = configure(project, tmp_path / "build", [f"-DPython_EXECUTABLE={other}", f"-DCMAKE_PREFIX_PATH={PREFIX}"],
                     clean_env())
    assert proc.returncode != 0
    message = " ".join((proc.stdout + proc.stderr).split())  # CMake wraps its messages
    assert f"is installed for CPython {SERIES}, but Python_EXECUTABLE is {other}, {series}" in message, message
    assert f"pass -DPython_EXECUTABLE={PREFIX}/bin/python{SERIES}" in message, message
