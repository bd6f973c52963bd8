"""examples/demo.py, the allocator simulation that `make demo` runs."""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

from _stat_names import SNAPSHOT_KEYS

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


@pytest.fixture
def demo(monkeypatch):
    """The demo imported as a module, so a test can tamper with it."""
    spec = importlib.util.spec_from_file_location("corlune_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, spec.name, module)  # dataclasses look it up
    spec.loader.exec_module(module)
    return module


def test_demo_runs_and_prints_the_report(tmp_path):
    proc = subprocess.run(
        [sys.executable, DEMO, "--events", "3000", "--threads", "3"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    out = proc.stdout

    table = out[out.index("Statistics snapshot"):out.index("Per-thread summary")]
    rows = {m[1]: (m[2], m[3]) for m in
            re.finditer(r"^  (\w+) +(\S+(?: \S+)*?) {2,}(\S+(?: \S+)*)$", table, re.M)}
    assert tuple(rows) == SNAPSHOT_KEYS
    # Both recording paths saw every event and balanced it.
    for key, value in (("total_allocations", "3,000"), ("total_deallocations", "3,000"),
                       ("current_allocations", "0"), ("bytes_allocated", "0")):
        assert rows[key] == (value, value), key
    assert rows["allocation_mode"] == ("lock-free C11 atomics",) * 2
    assert re.fullmatch(r"\d+\.\d%", rows["bucketed_allocation_ratio"][0])

    threads = re.findall(r"^  (worker-\d) +1,000 +1,000 ", out, re.M)
    assert threads == ["worker-0", "worker-1", "worker-2"]
    assert "FAIL" not in out
    assert out.rstrip().endswith("All checks passed.")
    assert proc.stderr == ""  # a short run prints no progress


def test_progress_line_on_long_runs(demo, monkeypatch, capsys):
    monkeypatch.setattr(demo, "PROGRESS_EVERY_S", 0.001)
    assert demo.main(["--events", "20000", "--threads", "2"]) == 0
    progress = capsys.readouterr().err.splitlines()
    assert progress and all(re.fullmatch(r"  \.\.\. [\d,]+ of 20,000 allocations \(\d+%\)", line)
                            for line in progress)


def _losing_stack(base):
    class LosingStack(base):
        """Drops the 20th block pushed onto it."""
        pushes = 0

        def push(self, item):
            LosingStack.pushes += 1
            if LosingStack.pushes != 20:
                super().push(item)

    return LosingStack


def _unbalanced_statistics(base):
    class UnbalancedStatistics(base):
        """Forgets one counter-path deallocation."""
        forgotten = False

        def record_deallocation(self, size, time_ns=0):
            if not UnbalancedStatistics.forgotten:
                UnbalancedStatistics.forgotten = True
                return
            super().record_deallocation(size, time_ns)

    return UnbalancedStatistics


def _repeating_counter(base):
    class RepeatingCounter(base):
        """Hands out block id 1 a second time."""

        def increment(self, delta=1):
            value = super().increment(delta)
            return 1 if value == 5 else value

    return RepeatingCounter


@pytest.mark.parametrize(("target", "sabotage", "failed_check"), [
    ("LockFreeStack", _losing_stack, "no block lost"),
    ("LockFreeStatistics", _unbalanced_statistics,
     "record_*: 2,000 allocations balanced by as many frees"),
    ("AtomicCounter", _repeating_counter, "no block on two free lists"),
], ids=["lost-block", "unbalanced-counts", "duplicate-id"])
def test_demo_fails_when_an_invariant_breaks(demo, monkeypatch, capsys, target, sabotage,
                                             failed_check):
    monkeypatch.setattr(demo, target, sabotage(getattr(demo, target)))
    assert demo.main(["--events", "2000", "--threads", "2"]) == 1
    out = capsys.readouterr().out
    assert re.search(rf"^  FAIL  {re.escape(failed_check)}", out, re.M), out
    assert re.search(r"^\d+ of \d+ checks failed\.$", out, re.M)
