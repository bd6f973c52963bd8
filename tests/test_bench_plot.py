"""bench/plot.py: which lines it takes from the benchmark's results, what it
says about results it cannot draw from, and that it writes a PNG.

The results here are small hand-written files of the layout bench/run.py
writes with --scaling --json."""

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "bench" / "plot.py"


def load_plot():
    spec = importlib.util.spec_from_file_location("bench_plot", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # its dataclasses look their module up there
    spec.loader.exec_module(module)
    return module


plot = load_plot()


def rows(operation, peers, part, scale):
    """One table's rows for `operation`, in a shuffled thread order as a
    reminder that the file's order is not the threads' order. Each
    implementation's rounds are 1, 2, 3, 4, 5 times a figure of its own."""
    impls = ["ours", "floor", "locked", *peers] + (["python method"] if part == "own" else [])
    out = []
    for threads in (4, 1, 8, 2):
        per_round = {impl: [scale * (i + 1) * threads * r for r in (1, 2, 3, 4, 5)] for i, impl in enumerate(impls)}
        out.append({
            "operation": operation,
            "threads": threads,
            "cpus": list(range(12, 12 + min(threads, 3))),
            "throughput_mops": {impl: sorted(v)[2] for impl, v in per_round.items()},
            "per_round_mops": per_round,
            "exact": {impl: True for impl in impls},
            "mismatches": {},
        })
    return out


def results(python="3.12.1", gil_enabled=True, peers=("atomicx", "fastcounter")):
    versions = {name: "1.0" for name in peers}
    scaling = {
        part: rows("AtomicCounter.load()", peers, part, 100.0) + rows("AtomicCounter.increment()", peers, part, 1.0)
        for part in ("own", "shared")
    }
    scaling["scaling"] = []
    return {
        "mode": "quick",
        "machine": {"python": python, "cpu_model": "Test CPU", "logical_cpus": 16, "cores_per_socket": "8",
                    "sockets": "1"},
        "gil_enabled": gil_enabled,
        "peers": versions,
        "absent_peers": {},
        "scaling": scaling,
    }


@pytest.fixture
def write(tmp_path):
    def write(doc, name="results.json"):
        path = tmp_path / name
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
        return path
    return write


@pytest.mark.parametrize("python, free_threaded, gil_enabled, build", [
    ("3.12.1", False, True, "3.12.1"),
    ("3.13.5", True, False, "3.13.5t"),
    ("3.13.5", True, True, "3.13.5t"),  # a free-threaded build with the GIL turned on
    ("3.13.5", None, False, "3.13.5t"),  # written before the build was recorded
])
def test_the_build_is_named_by_its_version_and_build(write, python, free_threaded, gil_enabled, build):
    doc = results(python, gil_enabled)
    if free_threaded is not None:
        doc["free_threaded"] = free_threaded
    assert plot.load(write(doc)).build == build


@pytest.mark.parametrize("part", ["own", "shared"])
def test_lines_are_ours_the_locked_int_and_the_peers(write, part):
    run = plot.load(write(results(peers=("atomicx", "fastcounter"))))
    series = run.panels[part]
    # Neither the floor nor the plain Python method is drawn.
    assert [s.impl for s in series] == ["ours", "locked", "atomicx", "fastcounter"]
    assert [s.name for s in series] == ["ours", "Lock-guarded int", "atomicx 1.0", "fastcounter 1.0"]
    ours = series[0]
    assert ours.threads == [1, 2, 4, 8]
    # increment(), not the load() rows, whose figures are 100 times larger;
    # the median and the quartiles of the rounds 1, 2, 3, 4, 5.
    assert ours.mops == [3.0, 6.0, 12.0, 24.0]
    assert ours.q1 == [2.0, 4.0, 8.0, 16.0]
    assert ours.q3 == [4.0, 8.0, 16.0, 32.0]


def test_a_peer_absent_from_a_run_draws_no_line(write):
    doc = results(peers=("atomicx",))
    doc["peers"]["fastcounter"] = "1.0"  # installed, but not in the thread tables
    run = plot.load(write(doc))
    assert [s.impl for s in run.panels["shared"]] == ["ours", "locked", "atomicx"]


def without_increment(doc):
    for part in ("own", "shared"):
        doc["scaling"][part] = [r for r in doc["scaling"][part] if r["operation"] != "AtomicCounter.increment()"]
    return doc


def without_locked(doc):
    for r in doc["scaling"]["own"]:
        del r["throughput_mops"]["locked"]
    return doc


@pytest.mark.parametrize("content, message", [
    (None, "no such file"),
    ("{not json", "not a results file"),
    (dict(results(), scaling=None), "--scaling"),
    (without_increment(results()), "no AtomicCounter.increment() rows"),
    (without_locked(results()), "no 'locked' figures"),
], ids=["missing", "not-json", "no-thread-tables", "no-increment-rows", "no-locked-figures"])
def test_results_it_cannot_draw_from_are_named(write, tmp_path, capsys, content, message):
    path = tmp_path / "missing.json" if content is None else write(content)
    assert plot.main([str(path), "-o", str(tmp_path / "out.png")]) == 2
    err = capsys.readouterr().err
    assert str(path) in err and message in err
    assert not (tmp_path / "out.png").exists()


def test_writes_a_png_of_both_builds(write, tmp_path):
    pytest.importorskip("matplotlib")
    inputs = [write(results("3.12.1", True, ("cereggii", "atomicx")), "3.12.json"),
              write(results("3.13.5", False, ("atomicx",)), "3.13t.json")]
    output = tmp_path / "docs" / "thread-scaling.png"
    # In a child: the plotting library's extensions must not decide this
    # interpreter's GIL.
    done = subprocess.run([sys.executable, str(SCRIPT), "-o", str(output), *map(str, inputs)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    data = output.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    assert width > height > 300
