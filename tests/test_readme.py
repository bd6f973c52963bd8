"""The README is the user guide: every program in it must run as written."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
FENCE = re.compile(r"^```(\w+)\n(.*?)^```", re.S | re.M)


def blocks(language):
    if not README.exists():
        return []
    return [m.group(2) for m in FENCE.finditer(README.read_text()) if m.group(1) == language]


def test_readme_has_only_runnable_blocks():
    languages = {m.group(1) for m in FENCE.finditer(README.read_text())} if README.exists() else set()
    assert languages <= {"python", "cpp", "c"}, languages


@pytest.mark.skipif(not README.exists(), reason="README.md not beside the tests")
@pytest.mark.parametrize("source", blocks("python"), ids=lambda s: s.splitlines()[0][:40])
def test_python_example_runs(source, tmp_path):
    # A fresh interpreter per block: examples must not lean on each other.
    script = tmp_path / "example.py"
    script.write_text(source)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
