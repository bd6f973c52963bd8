"""Type information of brellum.memory.counters: counters.pyi beside the
module, checked by stubtest against the runtime and by mypy on use. As in
tests/test_typing.py, the tools run from an empty directory with MYPYPATH and
PYTHONPATH removed, so the only stub they find is the installed one."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from brellum.memory import counters

pytest.importorskip("mypy", reason="the typing checks need mypy (the `test` extra)")


def run_tool(tmp_path, *args):
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH", "LD_PRELOAD")}
    return subprocess.run([sys.executable, "-m", *map(str, args)], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=600)


def test_stub_and_marker_are_installed_next_to_the_module():
    here = Path(counters.__file__).parent
    assert (here / "counters.pyi").is_file() and (here / "py.typed").is_file()


def test_stubtest_reports_nothing(tmp_path):
    proc = run_tool(tmp_path, "mypy.stubtest", "brellum.memory.counters")
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_checks_use_against_the_stub(tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        from brellum.memory.counters import ShardedCounter
        c = ShardedCounter(initial_value=3)
        c.increment(delta=2)
        c.decrement()
        reveal_type(c.reset())
        c.increment(1.5)
    """))
    proc = run_tool(tmp_path, "mypy", "--strict", "--no-incremental", "use.py")
    lines = proc.stdout.splitlines()
    assert re.fullmatch(r'use\.py:6: note: Revealed type is "(builtins\.)?int"', lines[0]), proc.stdout + proc.stderr
    assert lines[1].startswith('use.py:7: error: Argument 1 to "increment" of "ShardedCounter"') \
        and lines[1].endswith("[arg-type]"), proc.stdout
    assert proc.returncode == 1
