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
REPO_ROOT = Path(__file__).resolve().parent.parent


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

