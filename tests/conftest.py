"""Shared fixtures for the corlune test suite.

The tests always exercise the installed extension (``make install`` puts it
into the virtual environment); nothing here adds the source tree to the path.
"""

import functools
import sys
from pathlib import Path

import pytest

import _helpers
from brellum.memory import corlune

MODULE_NAME = "brellum.memory.corlune"
REPO_ROOT = _helpers.REPO_ROOT


# Tests that run in the serial part of mk/run-suite.sh, after the parallel
# workers have finished, one at a time in a process of their own: they race
# threads against deadlines, so should not share the cores with other tests,
# or they count the memory blocks of their process, fail its allocations or
# trace them, which a pytest-xdist worker's own thread would disturb. Whole
# files here; single tests elsewhere carry @pytest.mark.serial.
SERIAL_FILES = {
    "test_stress.py": "many threads against a deadline",
    "test_leaks.py": "counts the process's memory blocks and references",
    "test_no_allocation.py": "counts the process's memory blocks",
}
# Checks of the packaging and the documentation: they build and read
# artefacts and run examples, and test nothing more under a sanitizer or
# another compiler, so the sanitizer and clang suites leave them out
# (SUITE_MARKS="not packaging"); the plain suite runs them on every
# interpreter.
PACKAGING_FILES = {
    "test_wheel.py": "the wheel's and the sdist's contents",
    "test_typing.py": "the stub, through mypy and stubtest",
    "test_counters_typing.py": "the counters stub, through mypy and stubtest",
    "test_readme.py": "the README's examples",
    "test_find_headers.py": "the installed CMake and pkg-config files",
    "test_cmake.py": "the CMake project's own options",
    "test_bench_plot.py": "the benchmark's plot",
}


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    # Before -m selects: the marks come from the tables above.
    for item in items:
        if item.path.name in SERIAL_FILES:
            item.add_marker(pytest.mark.serial)
        if item.path.name in PACKAGING_FILES:
            item.add_marker(pytest.mark.packaging)


def pytest_report_header(config):
    return f"corlune extension: {corlune.__file__}"


def pytest_sessionstart(session):
    # A module picked up from the work tree would hide a broken install.
    origin = Path(corlune.__file__).resolve()
    if (REPO_ROOT / "src") in origin.parents:
        raise pytest.UsageError(f"corlune was imported from the source tree: {origin}")


@pytest.fixture
def run_python(tmp_path):
    """`_helpers.run_python`, the child running in the test's own empty
    directory."""
    return functools.partial(_helpers.run_python, cwd=tmp_path)


@pytest.fixture
def fast_switching():
    """Ask the interpreter to switch threads every microsecond, so that
    operations are interrupted between their steps."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


@pytest.fixture(autouse=True)
def gil_left_as_found():
    """A free-threaded interpreter turns the GIL on for the whole process
    when it loads an extension that does not declare that it runs without
    it; every later test would then run its threads one at a time. Fail the
    test during which that happened."""
    is_enabled = getattr(sys, "_is_gil_enabled", None)
    before = is_enabled() if is_enabled else None
    yield
    if is_enabled is not None and is_enabled() != before:
        pytest.fail(f"the GIL was {'enabled' if is_enabled() else 'disabled'} during this test")

