"""bench/plot.py: which lines it takes from the benchmark's results, what
its titles say about them, the README tables it writes from the same
results, what it says about results it cannot draw from, and that the PNG
it writes stays readable at the README's width.

The results here are small hand-written files of the layout bench/run.py
writes with --json (the counter's thread table, and with --scaling the
tables of own and shared objects)."""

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

# Throughput at 1, 2, 4 and 8 threads (Mop/s), as the two builds give it.
GIL_FIGURES = {"ours": (16.4, 8.1, 3.0, 0.41), "floor": (17.1, 8.5, 3.1, 0.39), "floor-builtin": (18, 9, 3, 0.4),
               "locked": (5.7, 5.8, 5.6, 5.4), "itertools.count": (51, 52, 51, 50),
               "cereggii": (28.5, 30.5, 29.9, 29.1), "atomicx": (29.3, 29.0, 27.7, 27.1)}
FREE_FIGURES = {"ours": (33.6, 21.4, 17.4, 13.1), "floor": (33.9, 21.0, 19.0, 13.6),
                "locked": (4.4, 3.9, 2.6, 1.39), "cereggii": (27.1, 16.0, 14.4, 11.6),
                "ft_utils": (33.7, 21.7, 17.0, 13.5)}
THREADS = (1, 2, 4, 8)


def row(threads, figures, operation=None):
    """One thread table row; each implementation's five rounds are 0.5, 0.75,
    1, 1.25, 1.5 times its median, listed in a shuffled order."""
    i = THREADS.index(threads)
    out = {
        "threads": threads,
        "cpus": list(range(15 - threads, 15)),
        "throughput_mops": {impl: v[i] for impl, v in figures.items()},
        "per_round_mops": {impl: [v[i] * f for f in (1.25, 0.5, 1.5, 1.0, 0.75)] for impl, v in figures.items()},
        "exact": {impl: True for impl in figures},
        "mismatches": {},
    }
    return out if operation is None else {"operation": operation, **out}


def results(python="3.12.1", gil_enabled=True, figures=None, scaling=False):
    figures = GIL_FIGURES if figures is None else figures
    peers = [p for p in figures if p in ("cereggii", "atomicx", "ft_utils", "fastcounter")]
    # Shuffled thread order: the file's order is not the threads' order.
    doc = {
        "mode": "full",
        "machine": {"python": python, "cpu_model": "Test CPU", "logical_cpus": 16, "cores_per_socket": "8",
                    "sockets": "1"},
        "free_threaded": not gil_enabled,
        "gil_enabled": gil_enabled,
        "peers": {p: "1.0" for p in peers},
        "absent_peers": {},
        "threads": [row(t, figures) for t in (4, 1, 8, 2)],
        "scaling": None,
    }
    if scaling:
        shared_figures = {k: v for k, v in figures.items() if k not in ("itertools.count", "floor-builtin")}
        load = {k: tuple(10 * x for x in v) for k, v in shared_figures.items()}
        doc["scaling"] = {
            "own": [],
            "shared": [dict(row(t, f, op), reference="locked") for op, f in
                       (("AtomicCounter.load()", load), ("AtomicCounter.increment()", shared_figures))
                       for t in (8, 1, 2, 4)],
            "scaling": [{"operation": "AtomicCounter.load()", "from": 1, "to": 8,
                         "scaling": {"ours": 7.0}, "ours_vs_python": 1.0},
                        {"operation": "AtomicCounter.increment()", "from": 1, "to": 8,
                         "scaling": {"ours": 7.4}, "ours_vs_python": 1.06}],
        }
    return doc


@pytest.fixture
def write(tmp_path):
    def write(doc, name="results.json"):
        path = tmp_path / name
        path.write_text(doc if isinstance(doc, str) else json.dumps(doc))
        return path
    return write


@pytest.mark.parametrize("python, free_threaded, gil_enabled, build, series", [
    ("3.12.1", False, True, "3.12.1", "3.12"),
    ("3.13.5", True, False, "3.13.5t", "3.13t"),
    ("3.13.5", True, True, "3.13.5t", "3.13t"),  # a free-threaded build with the GIL turned on
    ("3.13.5", None, False, "3.13.5t", "3.13t"),  # written before the build was recorded
])
def test_the_build_is_named_by_its_version_and_build(write, python, free_threaded, gil_enabled, build, series):
    doc = results(python, gil_enabled)
    del doc["free_threaded"]
    if free_threaded is not None:
        doc["free_threaded"] = free_threaded
    run = plot.load(write(doc))
    assert (run.build, run.series) == (build, series)


def only_scaling(doc):
    """A file whose counter figures are only in the shared-object table."""
    doc["threads"] = []
    return doc


def other_threads_figures(doc):
    """The counter's thread table measured apart from the shared-object
    table: its figures differ."""
    for r in doc["threads"]:
        r["throughput_mops"] = {k: v * 0.9 for k, v in r["throughput_mops"].items()}
    return doc


@pytest.mark.parametrize("doc, source, peer", [
    (results(), "threads", "cereggii"),
    # The shared-object table first: the table of every operation shows it.
    (other_threads_figures(results("3.13.5", False, FREE_FIGURES, scaling=True)), "scaling", "ft_utils"),
    (only_scaling(results("3.13.5", False, FREE_FIGURES, scaling=True)), "scaling", "ft_utils"),
], ids=["gil", "free-threaded", "free-threaded-shared-table-only"])
def test_lines_are_ours_the_locked_int_and_the_fastest_peer(write, doc, source, peer):
    run = plot.load(write(doc))
    assert run.source == source
    # Neither floor, nor itertools.count, nor the slower peers are drawn.
    assert [s.impl for s in run.lines] == ["ours", "locked", peer]
    assert run.lines[2].name == f"fastest peer: {peer} 1.0"
    ours = run.lines[0]
    assert ours.threads == [1, 2, 4, 8]
    # increment(), not the load() rows beside it, whose figures are 10 times
    # larger; the median and the quartiles of its rounds.
    figures = (GIL_FIGURES if peer == "cereggii" else FREE_FIGURES)["ours"]
    assert ours.mops == list(figures)
    assert ours.q1 == pytest.approx([0.75 * v for v in figures])
    assert ours.q3 == pytest.approx([1.25 * v for v in figures])


def test_the_fastest_peer_is_the_fastest_at_the_most_threads(write):
    # atomicx leads at 1 thread, cereggii at 8: the panel's question is many threads.
    assert GIL_FIGURES["atomicx"][0] > GIL_FIGURES["cereggii"][0]
    assert plot.load(write(results())).lines[2].impl == "cereggii"
    run = plot.load(write(results(figures={k: v for k, v in GIL_FIGURES.items() if k not in ("cereggii", "atomicx")})))
    assert [s.impl for s in run.lines] == ["ours", "locked"]  # no peer ran


SHARDED = (20.0, 39.0, 77.0, 150.0)


def sharded_rows(doc):
    doc["threads"] += [row(t, {"ours": SHARDED, "locked": GIL_FIGURES["locked"]}, "ShardedCounter.increment()")
                       for t in THREADS]
    return doc


def sharded_column(doc, name):
    for r in doc["threads"]:
        i = THREADS.index(r["threads"])
        r["throughput_mops"][name] = SHARDED[i]
        r["per_round_mops"][name] = [SHARDED[i]] * 3
    return doc


def sharded_with_scaling(doc):
    """Its column in the counter's thread table, AtomicCounter's rows drawn
    from the shared-object table."""
    doc = sharded_column(doc, "sharded")
    doc["scaling"] = results(figures=GIL_FIGURES, scaling=True)["scaling"]
    return doc


@pytest.mark.parametrize("doc", [
    sharded_rows(results()),
    sharded_column(results(), "ShardedCounter"),
    sharded_column(results(), "sharded"),
    sharded_with_scaling(results()),
], ids=["rows-of-its-own", "column", "column-of-another-name", "column-beside-the-shared-table"])
def test_a_sharded_counter_in_the_results_draws_its_line(write, doc):
    run = plot.load(write(doc))
    assert [s.impl for s in run.lines] == ["ours", "locked", "cereggii", "ShardedCounter"]
    assert run.lines[3].mops == list(SHARDED)
    assert "ShardedCounter 366x ours, ours 0.014x cereggii" in plot.finding(run)
    assert "sharded" not in [impl for r in run.counter_rows for impl in r["throughput_mops"]]
    # Its rows do not take the place of AtomicCounter's.
    assert run.lines[0].mops == list(GIL_FIGURES["ours"])


def test_the_bound_form_is_a_line_of_its_own_and_other_bound_cases_stay_out(write):
    # The benchmark runs each counter bound once per thread as well ("-bound"
    # columns): the ShardedCounter's bound form is drawn beside its plain one
    # and named in the title when faster; the others' are not tabled.
    doc = sharded_column(results(), "sharded")
    bound = tuple(v * 4 for v in SHARDED)
    for r in doc["threads"]:
        i = THREADS.index(r["threads"])
        for name, v in (("sharded-bound", bound[i]), ("cereggii-bound", 1.0), ("ours-own", 2.0)):
            r["throughput_mops"][name] = v
            r["per_round_mops"][name] = [v] * 3
    run = plot.load(write(doc))
    assert [s.impl for s in run.lines] == ["ours", "locked", "cereggii", plot.SHARDED, plot.SHARDED_BOUND]
    assert run.lines[4].mops == list(bound)
    assert "ShardedCounter (bound) " in plot.finding(run)
    header = plot.counter_table(run).splitlines()[2]
    assert "bound per thread" in header and "ours, own counters" in header and "cereggii-bound" not in header


@pytest.mark.parametrize("figures, title", [
    (GIL_FIGURES, "3.12.1 (GIL on): ours falls from 16.4 to 0.41 Mop/s as threads are added\n"
                  "at 8 threads: ours 0.014x cereggii, 0.076x the Lock-guarded int"),
    (FREE_FIGURES, "3.12.1 (GIL on): ours falls from 33.6 to 13.1 Mop/s as threads are added\n"
                   "at 8 threads: ours level with ft_utils, 9.4x the Lock-guarded int"),
    ({"ours": (10, 20, 40, 75), "locked": (5, 5, 5, 5), "atomicx": (10, 11, 12, 50)},
     "3.12.1 (GIL on): ours rises from 10 to 75 Mop/s as threads are added\n"
     "at 8 threads: ours 1.5x atomicx, 15x the Lock-guarded int"),
    ({"ours": (10, 10, 9, 8), "locked": (5, 5, 5, 8.2)},
     "3.12.1 (GIL on): ours holds at 10-8 Mop/s from 1 to 8 threads\n"
     "at 8 threads: ours level with the Lock-guarded int"),
], ids=["falls-behind", "level", "rises-ahead", "holds-no-peer"])
def test_the_title_states_what_the_figures_show(write, figures, title):
    assert plot.finding(plot.load(write(results(figures=figures)))) == title


README = """# Title

Before.

<!-- thread-table 3.12 counter -->
an old table
<!-- /thread-table -->

Between.

<!-- thread-table 3.13t operations -->
<!-- /thread-table -->

<!-- thread-table 3.13t counter -->
| old |
<!-- /thread-table -->
After.
"""


def test_the_readme_tables_are_made_from_the_same_results(write):
    runs = [plot.load(write(results(), "a.json")),
            plot.load(write(results("3.13.5", False, FREE_FIGURES, scaling=True), "b.json"))]
    text = plot.rewrite_readme(README, runs, Path("README.md"))
    assert plot.rewrite_readme(text, runs, Path("README.md")) == text  # made again, the same
    # The text around the blocks is left as it was.
    assert plot.TABLE_BLOCK.sub("BLOCK", text) == plot.TABLE_BLOCK.sub("BLOCK", README)
    assert "old" not in text
    blocks = text.split("<!-- thread-table ")[1:]
    gil = blocks[0]
    # Every implementation the run measured, the peers with their versions;
    # rows by threads; the caption names the build and the machine.
    assert "CPython 3.12.1 (GIL on), a full `make bench` run on Test CPU, 16 logical cpus" in gil
    assert "| threads | ours | floor | locked | `itertools.count` | cereggii 1.0 | atomicx 1.0 |" in gil
    assert "| 1 | 16.40 | 17.10 | 5.70 | 51.00 | 28.50 | 29.30 |" in gil
    assert gil.index("| 1 |") < gil.index("| 2 |") < gil.index("| 4 |") < gil.index("| 8 |")
    assert "floor-builtin" not in gil
    operations = blocks[1]
    assert "CPython 3.13.5t (GIL off)" in operations
    assert "| `AtomicCounter.load()` | 1.00 | 131.00 | 13.90 | 9.4x |" in operations
    assert "| `AtomicCounter.increment()` | 1.06 | 13.10 | 1.39 | 9.4x |" in operations
    assert "| ft_utils 1.0 |" in blocks[2]


@pytest.mark.parametrize("readme, message", [
    ("<!-- thread-table 3.14 counter -->\n<!-- /thread-table -->\n", "needs a results file of a 3.14 build"),
    ("<!-- thread-table 3.12 pie -->\n<!-- /thread-table -->\n", "unknown thread-table kind 'pie'"),
    ("<!-- thread-table 3.12 operations -->\n<!-- /thread-table -->\n", "--scaling"),
], ids=["no-such-build", "unknown-kind", "no-scaling-tables"])
def test_readme_tables_it_cannot_make_are_named(write, tmp_path, capsys, readme, message):
    readme_path = tmp_path / "README.md"
    readme_path.write_text(readme)
    out = tmp_path / "out.png"
    assert plot.main([str(write(results())), "-o", str(out), "--readme", str(readme_path)]) == 2
    assert message in capsys.readouterr().err
    assert readme_path.read_text() == readme and not out.exists()


def without_increment(doc):
    doc["threads"] = []
    return doc


def without_locked(doc):
    for r in doc["threads"]:
        del r["throughput_mops"]["locked"]
    return doc


@pytest.mark.parametrize("content, message", [
    (None, "no such file"),
    ("{not json", "not a results file"),
    ("[1, 2]", "not a results file"),
    (without_increment(results()), "no AtomicCounter.increment() rows"),
    (without_locked(results()), "no 'locked' figures"),
], ids=["missing", "not-json", "not-an-object", "no-increment-rows", "no-locked-figures"])
def test_results_it_cannot_draw_from_are_named(write, tmp_path, capsys, content, message):
    path = tmp_path / "missing.json" if content is None else write(content)
    assert plot.main([str(path), "-o", str(tmp_path / "out.png")]) == 2
    err = capsys.readouterr().err
    assert str(path) in err and message in err
    assert not (tmp_path / "out.png").exists()


def test_writes_a_png_of_one_panel_per_build(write, tmp_path):
    pytest.importorskip("matplotlib")
    inputs = [write(results(), "3.12.json"),
              write(sharded_rows(results("3.13.5", False, FREE_FIGURES, scaling=True)), "3.13t.json")]
    output = tmp_path / "docs" / "thread-scaling.png"
    readme = tmp_path / "README.md"
    readme.write_text(README)
    # In a child: the plotting library's extensions must not decide this
    # interpreter's GIL.
    done = subprocess.run([sys.executable, str(SCRIPT), "-o", str(output), "--readme", str(readme),
                           *map(str, inputs)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    data = output.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")
    assert 600 <= width <= 2 * plot.README_WIDTH_PX and height > width  # two panels, one above the other
    assert "| 8 | 13.10 |" in readme.read_text()


def test_every_text_is_readable_at_the_readme_width(write, tmp_path):
    """Each text of the picture, the footer included, is at least 11 pixels
    high once the picture is scaled to the README's width, and lies inside
    the picture."""
    pytest.importorskip("matplotlib")
    from matplotlib.text import Text

    runs = [plot.load(write(results(), "a.json")),
            plot.load(write(sharded_rows(results("3.13.5", False, FREE_FIGURES)), "b.json"))]
    runs[0].machine = runs[1].machine = "A much longer processor name, 128 logical cpus (64 cores per socket), KVM guest"
    fig = plot.draw(runs, tmp_path / "out.png")
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    renderer = FigureCanvasAgg(fig).get_renderer()
    width_px = fig.get_figwidth() * plot.DPI
    scale = min(1.0, plot.README_WIDTH_PX / width_px)
    texts = [t for t in fig.findobj(Text) if t.get_visible() and t.get_text().strip()]
    assert any("Machine: A much longer" in t.get_text() for t in texts)
    for t in texts:
        assert t.get_fontsize() * plot.DPI / 72 * scale >= 11, t.get_text()
        box = t.get_window_extent(renderer)
        assert box.x0 >= 0 and box.x1 <= width_px, t.get_text()
