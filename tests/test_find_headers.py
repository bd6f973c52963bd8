"""Build systems find the installed headers without asking Python.

The wheel puts a CMake package configuration (share/cmake/corlune) and a
pkg-config file (share/pkgconfig/corlune.pc) into the environment's prefix;
both name the headers' folder in the package, relative to their own place.
Here the README's CMake project builds its example consumer against this
environment, CMake finds the configuration in each way the README names,
with the version checks it promises, and pkg-config reports the installed
include directory, also from a copy of the installed files moved elsewhere.
"""

import json
import os
import re
import shutil
import sys
import sysconfig
from importlib import metadata
from pathlib import Path

import pytest

from _built_once import built_once, interpreter
from _helpers import need_tool, readme_block, run_command
from brellum.memory import corlune

ENV_PREFIX = Path(sys.prefix)
INCLUDE = Path(corlune.__file__).parent / "include"
CONFIG_DIR = ENV_PREFIX / "share" / "cmake" / "corlune"
PC_DIR = ENV_PREFIX / "share" / "pkgconfig"
VERSION = metadata.version("brellum-memory-corlune")
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

# A project with no language that only looks for the package and writes
# down what the target carries (the properties not set read *-NOTFOUND).
PROBE = """\
cmake_minimum_required(VERSION 3.20)
project(probe LANGUAGES NONE)
find_package(corlune ${REQUEST} CONFIG REQUIRED)
set(found "dir=${corlune_DIR}\\nversion=${corlune_VERSION}\\n")
foreach(property IN ITEMS INTERFACE_INCLUDE_DIRECTORIES INTERFACE_LINK_LIBRARIES
        INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_FEATURES
        INTERFACE_LINK_OPTIONS INTERFACE_SOURCES)
  get_target_property(value corlune::headers ${property})
  string(APPEND found "${property}=${value}\\n")
endforeach()
file(WRITE "${CMAKE_BINARY_DIR}/found.txt" "${found}")
"""


def clean_env(**extra):
    """The environment with no hint that would find the package by
    itself: each test adds the one it is about. Under `make tsan` libtsan
    is preloaded into this interpreter, and must not be into the tools."""
    env = {k: v for k, v in os.environ.items()
           if k not in {"LD_PRELOAD", "CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "VIRTUAL_ENV",
                        "corlune_DIR", "corlune_ROOT", "CORLUNE_ROOT"}}
    bin_dir = str(ENV_PREFIX / "bin")
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep) if p != bin_dir)
    env.update(extra)
    return env


def interpreter_env():
    """For a child of this interpreter that imports the installed module:
    the clean environment, keeping the sanitizer runtime this interpreter was
    started with (`make asan` builds the module against it)."""
    env = clean_env()
    if "LD_PRELOAD" in os.environ:
        env["LD_PRELOAD"] = os.environ["LD_PRELOAD"]
    return env


def activated_env():
    """As in an activated virtual environment: its bin/ first on PATH."""
    env = clean_env(VIRTUAL_ENV=str(ENV_PREFIX))
    env["PATH"] = os.pathsep.join([str(ENV_PREFIX / "bin"), env["PATH"]])
    return env


def run(cmd, env, cwd=None):
    return run_command(cmd, cwd=cwd, env=env)


def probe(tmp_path, options=(), env=None, request=""):
    """Configures PROBE; (process, {property: value}) with the values read
    back when it configured."""
    source = tmp_path / "probe"
    source.mkdir(exist_ok=True)
    (source / "CMakeLists.txt").write_text(PROBE)
    build = tmp_path / "probe-build"
    proc = run([need_tool("cmake"), "-S", source, "-B", build, f"-DREQUEST={request}", *options],
               env if env is not None else clean_env())
    found = {}
    if proc.returncode == 0:
        found = dict(line.split("=", 1) for line in (build / "found.txt").read_text().splitlines())
    return proc, found


def test_the_configuration_is_installed_in_the_prefix():
    # Everything below looks for these.
    assert (CONFIG_DIR / "corluneConfig.cmake").is_file()
    assert (CONFIG_DIR / "corluneConfigVersion.cmake").is_file()
    assert (PC_DIR / "corlune.pc").is_file()
    assert (INCLUDE / "corlune" / "atomic_counter.h").is_file()


# --------------------------------------------------------------------------
# The README's CMake project, built once


@pytest.fixture(scope="session")
def cmake_example():
    """The README's CMakeLists.txt and example consumer, configured and
    built by the README's commands for this interpreter (once for all the
    workers of a run)."""
    cmake, cxx = need_tool("cmake"), need_tool("c++")
    project, example, commands = readme_block("cmake-project"), readme_block("example"), readme_block("cmake-build")
    name = re.match(r"// (\w+)\.cpp", example).group(1)

    def build(source):
        (source / "CMakeLists.txt").write_text(project)
        (source / f"{name}.cpp").write_text(example)
        # The compile commands show what the target put on the command line.
        env = clean_env(PY=sys.executable, CMAKE_EXPORT_COMPILE_COMMANDS="ON")
        proc = run(["bash", "-ec", commands], env, cwd=source)
        assert proc.returncode == 0, proc.stdout + proc.stderr

    parts = (project, example, commands, CONFIG_DIR, PC_DIR, INCLUDE, interpreter(), cmake, cxx)
    return built_once("cmake-example", parts, build), name


def cache_entry(build, name):
    match = re.search(rf"^{name}:\w+=(.*)$", (build / "CMakeCache.txt").read_text(), re.M)
    return match and match.group(1)


def test_cmake_example_compiles_against_the_installed_headers(cmake_example):
    source, name = cmake_example
    build = source / "build"
    assert Path(cache_entry(build, "corlune_DIR")) == CONFIG_DIR
    (command,) = [c for c in json.loads((build / "compile_commands.json").read_text())
                  if c["file"].endswith(f"{name}.cpp")]
    flags = command.get("command") or " ".join(command["arguments"])
    includes = re.findall(r"(?:-I|-isystem )\s*(\S+)", flags)
    # corlune's folder (as an import, a system one) and Python's, no other.
    assert {Path(i).resolve() for i in includes} == {
        INCLUDE.resolve(), Path(sysconfig.get_paths()["include"]).resolve()}, flags


def test_cmake_example_runs(cmake_example):
    source, name = cmake_example
    (module,) = (source / "build").glob(f"{name}{EXT_SUFFIX}")
    # In a fresh interpreter, with warnings as errors: a free-threaded one
    # warns when an extension turns the GIL back on.
    script = (f"import sys; sys.path.insert(0, {str(module.parent)!r})\n"
              "from brellum.memory.corlune import LockFreeStatistics\n"
              f"import {name}\n"
              "stats = LockFreeStatistics()\n"
              f"peak = {name}.record(stats, 4, 1_000)\n"
              "assert 1_000 <= peak <= 4_000, peak\n"
              "assert stats.current_allocations.load() == 0\n")
    proc = run([sys.executable, "-W", "error", "-c", script], interpreter_env())
    assert proc.returncode == 0, proc.stderr


def test_cmake_example_configures_with_no_options_in_an_activated_environment(tmp_path, cmake_example):
    # The README's claim: CMake finds this interpreter and the package from
    # PATH alone; FindPython skips a free-threaded interpreter unless told
    # to take one.
    source, _ = cmake_example
    options = ['-DPython_FIND_ABI=ANY;ANY;ANY;ON'] if sysconfig.get_config_var("Py_GIL_DISABLED") else []
    proc = run([need_tool("cmake"), "-S", source, "-B", tmp_path, *options], activated_env())
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert Path(cache_entry(tmp_path, "corlune_DIR")) == CONFIG_DIR
    (python,) = re.findall(r"^-- Found Python: (\S+)", proc.stdout, re.M)
    found = run([python, "-c", "import sys; print(sys.prefix)"], clean_env())
    assert Path(found.stdout.strip()) == ENV_PREFIX, proc.stdout


# --------------------------------------------------------------------------
# Finding the configuration


@pytest.mark.parametrize("way", ["activated", "prefix-path", "prefix-path-env", "corlune_DIR", "corlune_ROOT"])
def test_cmake_finds_the_headers_target(tmp_path, way):
    options, env = [], clean_env()
    if way == "activated":
        env = activated_env()
    elif way == "prefix-path":
        options = [f"-DCMAKE_PREFIX_PATH={ENV_PREFIX}"]
    elif way == "prefix-path-env":
        env = clean_env(CMAKE_PREFIX_PATH=str(ENV_PREFIX))
    elif way == "corlune_DIR":
        options = [f"-Dcorlune_DIR={CONFIG_DIR}"]
    else:
        options = [f"-Dcorlune_ROOT={ENV_PREFIX}"]
    proc, found = probe(tmp_path, options, env)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert Path(found["dir"]) == CONFIG_DIR and found["version"] == VERSION
    # The include folder and nothing else.
    assert Path(found.pop("INTERFACE_INCLUDE_DIRECTORIES")) == INCLUDE
    assert all(value.endswith("-NOTFOUND") for key, value in found.items() if key.startswith("INTERFACE_")), found


def test_cmake_finds_nothing_without_a_hint(tmp_path):
    # The control of the above: this prefix is not searched by default.
    if ENV_PREFIX in (Path("/usr"), Path("/usr/local")):
        pytest.skip(f"{ENV_PREFIX} is searched by default")
    proc, found = probe(tmp_path)
    if proc.returncode == 0 and Path(found["dir"]) != CONFIG_DIR:
        pytest.skip(f"another installation is found by default: {found['dir']}")
    assert proc.returncode != 0 and "corlune" in proc.stderr, proc.stdout


def _versions():
    major, minor, patch = (int(x) for x in VERSION.split(".")[:3])
    same_minor = f"{major}.{minor}"
    cases = [(same_minor, True), (VERSION, True), (f"{same_minor}...<{major}.{minor + 1}", True),
             # A range must lie within one minor version.
             (f"{same_minor}...{major}.{minor + 2}", False),
             (f"{major}.{minor + 1}", False), (f"{major + 1}.{minor}", False),
             (f"{same_minor}.{patch + 1}", False)]
    if minor > 0:
        cases.append((f"{major}.{minor - 1}", False))
    return cases


@pytest.mark.parametrize("request_, accepted", _versions())
def test_cmake_version_request(tmp_path, request_, accepted):
    # Before 1.0 a minor release may change the layouts: only the same
    # minor version, at least as new as requested, is taken.
    proc, found = probe(tmp_path, [f"-Dcorlune_DIR={CONFIG_DIR}"], request=request_)
    assert (proc.returncode == 0) == accepted, proc.stdout + proc.stderr
    if accepted:
        assert Path(found["INTERFACE_INCLUDE_DIRECTORIES"]) == INCLUDE
    else:
        message = " ".join(proc.stderr.split())
        assert f"version: {VERSION} The version found is not compatible" in message, message


# --------------------------------------------------------------------------
# pkg-config


def pkg_config(*args, path):
    return run([need_tool("pkg-config"), *args, "corlune"], clean_env(PKG_CONFIG_PATH=str(path)))


def test_pkg_config_names_the_installed_headers():
    cflags = pkg_config("--cflags", path=PC_DIR)
    assert cflags.returncode == 0, cflags.stderr
    (flag,) = cflags.stdout.split()
    assert flag.startswith("-I") and Path(flag[2:]).resolve() == INCLUDE.resolve(), flag
    # The folder has the header of the second module too.
    assert (INCLUDE / "corlune" / "sharded_counter.h").is_file()
    version = pkg_config("--modversion", path=PC_DIR)
    assert version.stdout.strip() == VERSION


def test_readme_pkg_config_line():
    need_tool("pkg-config")
    proc = run(["bash", "-ec", readme_block("pkg-config")], clean_env(PY=sys.executable))
    assert proc.returncode == 0, proc.stderr
    (flag,) = proc.stdout.split()
    assert Path(flag.removeprefix("-I")).resolve() == INCLUDE.resolve(), flag


# --------------------------------------------------------------------------
# The installed files moved to another prefix


@pytest.fixture
def moved_prefix(tmp_path):
    """A copy of what the package installed, in another prefix with the
    same layout: the data files and the headers."""
    moved = tmp_path / "moved"
    shutil.copytree(CONFIG_DIR, moved / CONFIG_DIR.relative_to(ENV_PREFIX))
    (moved / "share" / "pkgconfig").mkdir(parents=True)
    shutil.copy(PC_DIR / "corlune.pc", moved / "share" / "pkgconfig")
    shutil.copytree(INCLUDE, moved / INCLUDE.relative_to(ENV_PREFIX))
    return moved


@pytest.mark.parametrize("tool", ["cmake", "pkg-config"])
def test_moved_files_name_the_moved_headers(tmp_path, moved_prefix, tool):
    include = moved_prefix / INCLUDE.relative_to(ENV_PREFIX)
    if tool == "cmake":
        proc, found = probe(tmp_path, [f"-DCMAKE_PREFIX_PATH={moved_prefix}"])
        assert proc.returncode == 0, proc.stdout + proc.stderr
        assert Path(found["INTERFACE_INCLUDE_DIRECTORIES"]) == include
    else:
        cflags = pkg_config("--cflags", path=moved_prefix / "share" / "pkgconfig")
        assert cflags.returncode == 0, cflags.stderr
        assert Path(cflags.stdout.strip().removeprefix("-I")).resolve() == include.resolve(), cflags.stdout


def test_configuration_without_its_headers_is_not_found(tmp_path, moved_prefix):
    # The package removed while the configuration stayed behind: not found,
    # and the message says where the headers were expected.
    shutil.rmtree(moved_prefix / INCLUDE.relative_to(ENV_PREFIX))
    proc, _ = probe(tmp_path, [f"-DCMAKE_PREFIX_PATH={moved_prefix}"])
    assert proc.returncode != 0
    message = " ".join(proc.stderr.split())
    assert "has no corlune/atomic_counter.h" in message and "reinstall brellum-memory-corlune" in message, message
