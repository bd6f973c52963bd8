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

from _helpers import REPO_ROOT, run_command, tool_env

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


# A module of its own on the shared layer alone: one method row made into a
# method object, bound by the layer's binder, its errors named after the
# probe module. What common/host.hpp asks of a module is all it defines.
PROBE_SOURCE = r"""
#include "common/host.hpp"
#include "common/method_object.hpp"
#include "common/shared_state.hpp"

namespace {
PyObject* g_namespace = nullptr;  // the module's dict: the module stays for the process
}  // namespace

namespace corlune {
const char host::module_name[] = "probe";
Ref host::module_namespace() noexcept { return Ref::borrow(g_namespace); }
}  // namespace corlune

namespace {
PyObject* echo(PyObject*, const corlune::Call& call) noexcept { return Py_NewRef(call.args[0]); }
const corlune::MethodRow kEcho = {"echo", echo, {{"value", nullptr, corlune::Default::one}}};
PyModuleDef probe_def = {PyModuleDef_HEAD_INIT, "probe", nullptr, -1, nullptr};
}  // namespace

PyMODINIT_FUNC PyInit_probe() {
    if (!corlune::make_shared_state() || !corlune::ready_method_type()) return nullptr;
    corlune::Ref module = corlune::Ref::steal(PyModule_Create(&probe_def));
    if (!module) return nullptr;
    g_namespace = PyModule_GetDict(module.get());
    corlune::Ref echo_method = corlune::Ref::steal(corlune::new_method(kEcho, nullptr, "Probe", "probe.cpp"));
    if (!echo_method || PyModule_AddObjectRef(module.get(), "echo", echo_method.get()) < 0)
        return nullptr;
    return module.release();
}
"""

PROBE_CHECK = r"""
import probe
assert probe.echo() == 1 and probe.echo(5) == 5 and probe.echo(value=7) == 7
try:
    probe.echo(1, 2)
except TypeError as exc:
    assert str(exc) == "echo() takes at most 1 positional argument (2 given)", exc
    names = []
    tb = exc.__traceback__
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    assert "probe.Probe.echo" in names, names
else:
    raise AssertionError("no TypeError")
print("ok")
"""


def test_the_shared_layer_links_into_a_module_without_the_five_types(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    (project / "probe.cpp").write_text(PROBE_SOURCE)
    (project / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\n"
        "project(probe LANGUAGES CXX)\n"
        "find_package(Python REQUIRED COMPONENTS Interpreter Development.Module)\n"
        f'add_subdirectory("{REPO_ROOT}" corlune)\n'
        "Python_add_library(probe MODULE WITH_SOABI probe.cpp)\n"
        "target_link_libraries(probe PRIVATE memory_common)\n"
        "corlune_compile_settings(probe)\n"
    )
    build = tmp_path / "build"
    env = tool_env()  # CXX, when set, picks the compiler under test
    configure = _run([CMAKE, "-S", project, "-B", build, "-G", "Unix Makefiles",
                      f"-DPython_EXECUTABLE={sys.executable}", "-DCORLUNE_WERROR=ON"], env=env)
    assert configure.returncode == 0, configure.stdout + configure.stderr
    made = _run([CMAKE, "--build", build, "--target", "probe", "-j", "4"], env=env)
    assert made.returncode == 0, made.stdout + made.stderr
    (library,) = build.glob("probe*.so")
    # Nothing of the five types came along with the layer.
    assert b"AtomicCounter" not in library.read_bytes()
    checked = _run([sys.executable, "-c", PROBE_CHECK], cwd=build, env=env)
    assert checked.returncode == 0 and checked.stdout.strip() == "ok", checked.stdout + checked.stderr
