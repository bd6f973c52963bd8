"""Shared fixtures for the corlune test suite.

The tests always exercise the installed extension (``make install`` puts it
into the virtual environment); nothing here adds the source tree to the path.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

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
def frame_names():
    """Return a function listing the code names of an exception's traceback,
    outermost entry first."""

    def names(exc):
        out = []
        tb = exc.__traceback__
        while tb is not None:
            out.append(tb.tb_frame.f_code.co_name)
            tb = tb.tb_next
        return out

    return names


@pytest.fixture
def run_python(tmp_path):
    """Run a script in a fresh interpreter and return the JSON object it
    prints on its last output line.

    The child runs in an empty directory so that only the installed package
    can be imported; its stderr is shown when it fails.
    """

    def run(source, *args, timeout=120):
        env = dict(os.environ)
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env.pop("PYTHONWARNINGS", None)
        proc = subprocess.run(
            [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(source), *map(str, args)],
            cwd=tmp_path,
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
        assert proc.returncode == 0, (
            f"child interpreter exited with {proc.returncode}\n"
            f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}"
        )
        lines = [line for line in proc.stdout.splitlines() if line.strip()]
        assert lines, f"child printed nothing\n--- stderr ---\n{proc.stderr}"
        return json.loads(lines[-1])

    return run
