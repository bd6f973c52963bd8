"""The CMake project's warning policy and the interpreters it configures
for, configured from the checkout.

A user's `pip install` from the sdist configures with the defaults: warnings
are shown but do not stop the build, so a warning that a newer compiler adds
cannot break an install. Development and CI builds turn CORLUNE_WERROR on.

The project builds for the interpreters of mk/supported-pythons.txt only,
telling the free-threaded build of a version (3.13t) from the usual one.
"""

import os
import shutil
import sys
import sysconfig

import pytest

from _helpers import REPO_ROOT, run_command

CMAKE = shutil.which("cmake")

pytestmark = [
    pytest.mark.skipif(CMAKE is None, reason="cmake is not on PATH"),
    pytest.mark.skipif(not (REPO_ROOT / "CMakeLists.txt").is_file(),
                       reason=f"no repository checkout at {REPO_ROOT}"),
]

# -Wpadded stands in for a warning the sources were not written against: g++
# and clang both report padded records in the shared header.
EXTRA_WARNING = "-Wpadded"


def _run(cmd, **kwargs):
    return run_command(cmd, **kwargs)


@pytest.mark.parametrize("werror, fails", [(None, False), ("OFF", False), ("ON", True)],
                         ids=["default", "off", "on"])
def test_a_new_warning_stops_only_a_build_with_werror(tmp_path, werror, fails):
    options = [f"-DPython_EXECUTABLE={sys.executable}", f"-DCMAKE_CXX_FLAGS={EXTRA_WARNING}"]
    if werror is not None:
        options.append(f"-DCORLUNE_WERROR={werror}")
    env = dict(os.environ)  # CXX, when set, picks the compiler under test
    configure = _run([CMAKE, "-S", REPO_ROOT, "-B", tmp_path, "-G", "Unix Makefiles", *options], env=env)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    build = _run([CMAKE, "--build", tmp_path, "--target", "src/brellum/memory/timer.cpp.o"], env=env)
    output = build.stdout + build.stderr
    assert "padded]" in output, output  # the compiler reported it, as [-Wpadded] or [-Werror=padded]
    assert (build.returncode != 0) == fails, output


RUNNING = "%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else "")
# The same version's other build: 3.13t for 3.13, 3.13 for 3.13t.
OTHER_BUILD = RUNNING[:-1] if RUNNING.endswith("t") else RUNNING + "t"


@pytest.mark.parametrize("entries, accepted", [
    ([RUNNING], True),
    ([OTHER_BUILD], False),
    (["3.11", RUNNING], True),
    (["3.11"], False),
], ids=["running", "other-build-of-the-version", "with-another", "another-only"])
def test_configure_takes_only_the_interpreters_of_the_list(tmp_path, entries, accepted):
    # A copy of the project whose list names the given interpreters,
    # configured for the running one.
    source = tmp_path / "project"
    shutil.copytree(REPO_ROOT / "src", source / "src")
    shutil.copy(REPO_ROOT / "CMakeLists.txt", source)
    (source / "mk").mkdir()
    (source / "mk" / "supported-pythons.txt").write_text("# interpreters\n" + "".join(f"{e}\n" for e in entries))
    configure = _run([CMAKE, "-S", source, "-B", tmp_path / "build", "-G", "Unix Makefiles",
                      f"-DPython_EXECUTABLE={sys.executable}"], env=dict(os.environ))
    output = configure.stdout + configure.stderr
    assert (configure.returncode == 0) == accepted, output
    if not accepted:
        # Refused by name, whether FindPython's range or the list itself leaves it out.
        assert "Could NOT find Python" in output or f"CPython {RUNNING} " in output, output
