"""The README is the user guide: every program in it must run as written.

Blocks right after a `<!-- name -->` marker are run by the tests of what
they show: tests/test_newcomer.py the install line (`install`),
tests/test_native_interface.py the C++ consumer (`build`, `example`,
`usage`), tests/test_cython.py the Cython one (`cython-build`,
`cython-example`, `cython-usage`), tests/test_find_headers.py and
tests/test_native_setup.py the CMake and pkg-config lines (`cmake-project`,
`cmake-build`, `pkg-config`, `pkg-config-python`)."""

import pathlib
import re
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
FENCE = re.compile(r"^(<!-- [\w-]+ -->\n)?```(\w+)\n(.*?)^```", re.S | re.M)

pytestmark = pytest.mark.skipif(not README.exists(), reason="README.md not beside the tests")


def fenced():
    """(marked, language, source) for every fenced block."""
    if not README.exists():
        return []
    return [(bool(m.group(1)), m.group(2), m.group(3)) for m in FENCE.finditer(README.read_text())]


def test_every_block_is_run_by_a_test():
    for marked, language, source in fenced():
        # Unmarked blocks are run below; marked ones by the native consumer tests.
        assert language == "python" or marked, (language, source[:60])


@pytest.mark.parametrize(
    "source",
    [s for marked, lang, s in fenced() if lang == "python" and not marked],
    ids=lambda s: s.splitlines()[0][:40],
)
def test_python_example_runs(source, tmp_path):
    # A fresh interpreter per block: examples must not lean on each other.
    script = tmp_path / "example.py"
    script.write_text(source)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                          timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
