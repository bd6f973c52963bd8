"""Draws the benchmark's thread figures as one picture, and writes the
README's thread tables from the same results.

    python bench/plot.py [-o PNG] [--readme README.md] RESULTS.json [RESULTS.json ...]

Each RESULTS.json is what `bench/run.py --json FILE` wrote, one file per
interpreter build (for example the usual 3.12 and the free-threaded 3.13t).
The picture has one panel per file, each answering one question: how fast do
N threads count into one number? It shows `AtomicCounter.increment()` from 1,
2, 4 and 8 threads on one shared counter (the aggregate throughput, median
over the rounds, the bars span the interquartile range) for ours, the
Lock-guarded int of bench/baselines.py, the peer that went fastest at the
most threads and, when the results have its rows, `ShardedCounter`. The
panel's title states what the figures show, worked out from them.

With --readme, the blocks of the README between
`<!-- thread-table SERIES KIND -->` and `<!-- /thread-table -->` are
rewritten from the file of that build series (`3.12`, `3.13t`): KIND
`counter` is the table of the panel with every implementation the run
measured, `operations` the table of every operation at the most threads on
own objects and on one shared object (from a run with the thread tables of
own and shared objects, `--scaling`).

`make bench-plot` runs this (see docs/benchmarks.md); drawing needs
matplotlib, which the `bench-plot` extra lists.
"""

from __future__ import annotations

import argparse
import json
import re
import sys
import textwrap
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402

OPERATION = "AtomicCounter.increment()"
QUESTION = f"{OPERATION} from N threads on one shared counter"
# The shared counter of another kind, drawn when the results have it: rows of
# its own operation, or a column of that name in the counter's rows.
SHARDED = "ShardedCounter"
SHARDED_OPERATION = f"{SHARDED}.increment()"
# The same counter with `increment` bound once per thread (the benchmark's
# "-bound" cases): on a free-threaded build the plain call also writes the
# shared object's reference count, which binding leaves out.
SHARDED_BOUND = f"{SHARDED}, bound"
LABELS = {"ours": f"ours, {OPERATION}", "locked": "Lock-guarded int", SHARDED: f"{SHARDED}, counter.increment()",
          SHARDED_BOUND: f"{SHARDED}, increment bound once per thread"}
# Implementations measured for reference only, left out of picture and tables.
NOT_SHOWN = {"floor-builtin"}


def shown(impl: str) -> bool:
    """Whether a column goes into the tables: the other "-bound" cases are
    the benchmark's own comparisons for the ShardedCounter's targets."""
    return impl not in NOT_SHOWN and not impl.endswith("-bound")


TABLE_LABELS = {"ours": "ours", "floor": "floor", "locked": "locked", "itertools.count": "`itertools.count`",
                SHARDED: f"`{SHARDED}`", SHARDED_BOUND: f"`{SHARDED}`, bound per thread",
                "ours-own": "ours, own counters"}
COLOURS = {"ours": "tab:blue", "locked": "tab:gray", "peer": "tab:orange", SHARDED: "tab:green",
           SHARDED_BOUND: "tab:olive"}
# The README shows pictures at about this width, in pixels: every text of the
# picture must stay readable when scaled down to it.
README_WIDTH_PX = 880
FIGURE_WIDTH_IN, PANEL_HEIGHT_IN, DPI = 9.0, 4.6, 100
TEXT_PT, FOOTER_PT = 10, 9
FOOTER_CHARS = 130  # a footer line at FOOTER_PT fits the figure's width
LEVEL = 0.05  # ratios within this of 1 read "level with"


class PlotError(Exception):
    """An input the picture cannot be drawn from; the message says why."""


@dataclass
class Series:
    impl: str  # the implementation's key ("ours", "locked", a peer's name, ShardedCounter)
    name: str  # its label
    threads: list[int]
    mops: list[float]  # medians
    q1: list[float]
    q3: list[float]

    def at(self, threads: int) -> float | None:
        return self.mops[self.threads.index(threads)] if threads in self.threads else None


@dataclass
class Run:
    """What one results file contributes: its build, the lines of its panel,
    and the rows its tables are made from."""

    path: Path
    build: str  # "3.12.1", "3.13.5t"
    series: str  # "3.12", "3.13t"
    machine: str
    mode: str
    gil: str
    cpus: list[int]
    source: str  # the results' table the counter rows came from
    lines: list[Series]  # ours, locked, the best peer, ShardedCounter if any
    counter_rows: list[dict]  # every implementation, by threads
    peer_versions: dict[str, str]
    scaling: dict | None = field(default=None)

    def note(self) -> str:
        cpus = f"{len(self.cpus)} cpus ({cpu_span(self.cpus)})" if self.cpus else "? cpus"
        return f"{self.build}: {self.mode} run, {self.gil}, threads on {cpus}"

    def line(self, impl: str) -> Series | None:
        return next((s for s in self.lines if s.impl == impl), None)


def build_name(doc: dict) -> str:
    """The interpreter's version, with a `t` for a free-threaded build (files
    written before the build was recorded: when the run had the GIL off,
    which only a free-threaded build can)."""
    version = doc.get("machine", {}).get("python", "?")
    return version + ("t" if is_free_threaded(doc) else "")


def is_free_threaded(doc: dict) -> bool:
    return bool(doc.get("free_threaded", doc.get("gil_enabled") is False))


def series_name(doc: dict) -> str:
    version = doc.get("machine", {}).get("python", "?")
    return ".".join(version.split(".")[:2]) + ("t" if is_free_threaded(doc) else "")


def machine_line(info: dict) -> str:
    parts = [info.get("cpu_model", "unknown cpu")]
    if "logical_cpus" in info:
        cores = ""
        if "cores_per_socket" in info:
            cores = f" ({info['cores_per_socket']} cores per socket, {info.get('sockets', '?')} socket(s))"
        parts.append(f"{info['logical_cpus']} logical cpus{cores}")
    if "hypervisor" in info:
        parts.append(f"{info['hypervisor']} guest")
    return ", ".join(parts)


def cpu_span(cpus: list[int]) -> str:
    return f"{cpus[0]}-{cpus[-1]}" if len(cpus) > 1 and cpus == list(range(cpus[0], cpus[-1] + 1)) else \
        ",".join(map(str, cpus))


def counter_rows(doc: dict, path: Path) -> tuple[str, list[dict]]:
    """The rows of increment() on one shared counter, by threads, with the
    ShardedCounter's figures merged in under its name: from the table of
    shared objects of a --scaling run, which the table of every operation
    uses too, else from the counter's thread table that every run has."""
    threads = [r for r in doc.get("threads") or [] if r.get("operation", OPERATION) == OPERATION]
    shared = (doc.get("scaling") or {}).get("shared") or []
    rows, source = [r for r in shared if r.get("operation") == OPERATION], "scaling"
    if not rows:
        rows, source = threads, "threads"
    if not rows:
        raise PlotError(f"{path}: has no {OPERATION} rows on one shared counter; make it with "
                        f"bench/run.py --json {path} (without --no-threads or an --only that leaves them out)")
    merged = {r["threads"]: {"threads": r["threads"], "cpus": r.get("cpus", []),
                             "throughput_mops": dict(r["throughput_mops"]),
                             "per_round_mops": dict(r.get("per_round_mops") or {})} for r in rows}
    # The ShardedCounter: rows of its own operation ("ours" is it there), or
    # a column of a name of its own in either table's counter rows.
    found = [(r, "ours") for r in (doc.get("threads") or []) + shared if r.get("operation") == SHARDED_OPERATION]
    found += [(r, key) for r in threads + [r for r in shared if r.get("operation") == OPERATION]
              for key in r["throughput_mops"] if "shard" in key.lower()]
    for r, key in found:
        if r["threads"] not in merged:
            continue
        into = merged[r["threads"]]
        name = SHARDED_BOUND if "bound" in key.lower() else SHARDED
        for table in ("throughput_mops", "per_round_mops"):
            if key in (r.get(table) or {}):
                if key != "ours":
                    into[table].pop(key, None)  # drawn and tabled under one name
                into[table].setdefault(name, r[table][key])
    return source, [merged[t] for t in sorted(merged)]


def series_of(rows: list[dict], impl: str, name: str) -> Series | None:
    have = [r for r in rows if impl in r["throughput_mops"]]
    if not have:
        return None
    mops = [r["throughput_mops"][impl] for r in have]
    quartiles = [harness.summarize(r["per_round_mops"][impl]) if r["per_round_mops"].get(impl) else None
                 for r in have]
    return Series(impl=impl, name=name, threads=[r["threads"] for r in have], mops=mops,
                  q1=[q.q1 if q else m for q, m in zip(quartiles, mops)],
                  q3=[q.q3 if q else m for q, m in zip(quartiles, mops)])


def best_peer(rows: list[dict], peers: list[str]) -> str | None:
    """The peer with the most throughput at the most threads it ran (then at
    fewer threads, to break a tie)."""
    ran = [p for p in peers if any(p in r["throughput_mops"] for r in rows)]
    if not ran:
        return None
    by_threads = sorted(rows, key=lambda r: -r["threads"])
    return max(ran, key=lambda p: [r["throughput_mops"].get(p, 0.0) for r in by_threads])


def load(path: Path) -> Run:
    try:
        doc = json.loads(path.read_text())
    except FileNotFoundError:
        raise PlotError(f"{path}: no such file") from None
    except (OSError, ValueError) as exc:
        raise PlotError(f"{path}: not a results file of bench/run.py --json ({exc})") from None
    if not isinstance(doc, dict):
        raise PlotError(f"{path}: not a results file of bench/run.py --json (not an object)")
    source, rows = counter_rows(doc, path)
    versions = doc.get("peers", {})
    lines = []
    for impl in ("ours", "locked"):
        s = series_of(rows, impl, LABELS[impl])
        if s is None:
            raise PlotError(f"{path}: its {OPERATION} rows have no {impl!r} figures")
        lines.append(s)
    peer = best_peer(rows, list(versions))
    if peer is not None:
        lines.append(series_of(rows, peer, f"fastest peer: {peer} {versions.get(peer, '')}".rstrip()))
    for form in (SHARDED, SHARDED_BOUND):
        sharded = series_of(rows, form, LABELS[form])
        if sharded is not None:
            lines.append(sharded)
    gil = "GIL off" if doc.get("gil_enabled") is False else "GIL on"
    cpus = max((r.get("cpus", []) for r in rows), key=len, default=[])
    return Run(path, build_name(doc), series_name(doc), machine_line(doc.get("machine", {})), doc.get("mode", "?"),
               gil, cpus, source, lines, rows, dict(versions), doc.get("scaling") or None)


# ---------------------------------------------------------------------------
# What the figures say


def fmt_mops(v: float) -> str:
    return f"{v:.3g}" if v < 100 else f"{v:.0f}"


def relation(a: float, b: float, what: str) -> str:
    """`a` against `b`, in words: "level with X", "3.2x X", "0.05x X"."""
    r = a / b if b else float("inf")
    if abs(r - 1) <= LEVEL:
        return f"level with {what}"
    if r < 1:
        return f"{r:.2g}x {what}"
    return f"{r:.1f}x {what}" if r < 10 else f"{r:.0f}x {what}"


def finding(run: Run) -> str:
    """The panel's title: the build, then what its lines show, in two short
    lines worked out from the figures."""
    ours = run.line("ours")
    lo, hi = min(ours.threads), max(ours.threads)
    first, last = ours.at(lo), ours.at(hi)
    if last < first * 0.67:
        trend = f"ours falls from {fmt_mops(first)} to {fmt_mops(last)} Mop/s as threads are added"
    elif last > first * 1.5:
        trend = f"ours rises from {fmt_mops(first)} to {fmt_mops(last)} Mop/s as threads are added"
    else:
        trend = f"ours holds at {fmt_mops(first)}-{fmt_mops(last)} Mop/s from {lo} to {hi} threads"
    against = []
    # The faster form of the ShardedCounter, named when it is the bound one.
    forms = [s for s in (run.line(SHARDED), run.line(SHARDED_BOUND)) if s is not None and s.at(hi) is not None]
    if forms:
        best = max(forms, key=lambda s: s.at(hi))
        name = SHARDED + (" (bound)" if best.impl == SHARDED_BOUND else "")
        against.append(f"{name} {relation(best.at(hi), last, 'ours')}")
    peer = next((s for s in run.lines if s.impl not in ("ours", "locked", SHARDED, SHARDED_BOUND)), None)
    if peer is not None and peer.at(hi) is not None:
        against.append(f"ours {relation(last, peer.at(hi), peer.impl)}")
    locked = run.line("locked").at(hi)
    if locked is not None:
        against.append(("" if against and against[-1].startswith("ours") else "ours ")
                       + relation(last, locked, "the Lock-guarded int"))
    return f"{run.build} ({run.gil}): {trend}\nat {hi} threads: " + ", ".join(against)


def footer(runs: list[Run]) -> list[str]:
    machines = list(dict.fromkeys(run.machine for run in runs))
    text = ("Machine: " + "; ".join(machines) + ". " + "; ".join(run.note() for run in runs)
            + ". Points: medians over the rounds; bars: interquartile range. Drawn by make bench-plot.")
    return textwrap.wrap(text, FOOTER_CHARS)


# ---------------------------------------------------------------------------
# The picture


def draw(runs: list[Run], output: Path):
    """Writes the picture; returns the figure (closed) for its checks."""
    import matplotlib

    matplotlib.use("Agg")  # a file, never a display
    import matplotlib.pyplot as plt
    from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullFormatter, NullLocator, \
        ScalarFormatter

    plt.rcParams.update({"font.size": TEXT_PT})
    lines = footer(runs)
    footer_in = (len(lines) + 0.8) * FOOTER_PT * 1.35 / 72
    height = PANEL_HEIGHT_IN * len(runs) + 0.6 + footer_in
    fig, axes = plt.subplots(len(runs), 1, figsize=(FIGURE_WIDTH_IN, height), sharex=True, squeeze=False)
    threads = sorted({t for run in runs for s in run.lines for t in s.threads})
    for ax, run in zip(axes[:, 0], runs):
        for s in run.lines:
            below = [m - q for m, q in zip(s.mops, s.q1)]
            above = [q - m for m, q in zip(s.mops, s.q3)]
            colour = COLOURS.get(s.impl, COLOURS["peer"])
            bold = s.impl in ("ours", SHARDED, SHARDED_BOUND)
            ax.errorbar(s.threads, s.mops, yerr=[below, above], color=colour, marker="o",
                        markersize=6 if bold else 5, capsize=3, linewidth=2.6 if bold else 1.6,
                        linestyle="-" if s.impl != "locked" else "--", zorder=3 if bold else 2, label=s.name)
        ax.set_title(finding(run), fontsize=TEXT_PT + 1, loc="left")
        ax.set_xscale("log", base=2)
        ax.xaxis.set_major_locator(FixedLocator(threads))
        ax.xaxis.set_major_formatter(ScalarFormatter())
        ax.xaxis.set_minor_locator(NullLocator())
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(LogLocator(subs=(1, 2, 5)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.set_ylabel("Mop/s, all threads (log)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(loc="best", fontsize=TEXT_PT, framealpha=0.85)
    axes[-1, 0].set_xlabel("threads")
    fig.suptitle(QUESTION, fontsize=TEXT_PT + 2, fontweight="bold")
    fig.text(0.01, 0.005, "\n".join(lines), ha="left", va="bottom", fontsize=FOOTER_PT, color="0.25")
    fig.tight_layout(rect=(0, footer_in / height, 1, 1))
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=DPI, metadata={"Software": None})
    plt.close(fig)
    return fig


# ---------------------------------------------------------------------------
# The README's tables


def caption(run: Run, what: str) -> str:
    cpus = f"on {len(run.cpus)} cpus ({cpu_span(run.cpus)})" if run.cpus else ""
    return (f"{what}, CPython {run.build} ({run.gil}), a {run.mode} `make bench` run on {run.machine}, threads "
            f"{cpus}; the same run as the picture:")


def markdown(headers: list[str], lines: list[list[str]]) -> str:
    rule = "|".join("---" for _ in headers)
    return "\n".join(["| " + " | ".join(headers) + " |", f"|{rule}|",
                      *("| " + " | ".join(line) + " |" for line in lines)])


def counter_table(run: Run) -> str:
    impls = list(dict.fromkeys(i for r in run.counter_rows for i in r["throughput_mops"] if shown(i)))
    front = [i for i in ("ours", "floor", "locked", "itertools.count") if i in impls]
    peers = [i for i in impls if i in run.peer_versions]
    rest = [i for i in impls if i not in front and i not in peers]
    impls = front + peers + rest
    headers = ["threads", *(TABLE_LABELS.get(i) or f"{i} {run.peer_versions.get(i, '')}".rstrip() for i in impls)]
    lines = [[str(r["threads"]), *(f"{r['throughput_mops'][i]:.2f}" if i in r["throughput_mops"] else ""
                                   for i in impls)] for r in run.counter_rows]
    return caption(run, "`increment()` from N threads on one shared counter, aggregate Mop/s") + "\n\n" + \
        markdown(headers, lines)


def operations_table(run: Run) -> str:
    if not run.scaling or not run.scaling.get("shared") or not run.scaling.get("scaling"):
        raise PlotError(f"{run.path}: has no thread tables of own and shared objects for an operations table; "
                        f"make it with bench/run.py --scaling --json {run.path}")
    hi = max(e["threads"] for e in run.scaling["shared"])
    own = {e["operation"]: e for e in run.scaling["scaling"]}
    headers = ["operation", f"own objects: ours' scaling 1 to {hi} threads ÷ the Python method's",
               f"one shared object, {hi} threads: ours, Mop/s", "the Lock-guarded one, Mop/s", "ours ÷ Lock-guarded"]
    lines = []
    for e in run.scaling["shared"]:
        if e["threads"] != hi:
            continue
        mops, ref = e["throughput_mops"], e.get("reference", "locked")
        scaled = own.get(e["operation"])
        lines.append([f"`{e['operation']}`", f"{scaled['ours_vs_python']:.2f}" if scaled else "",
                      f"{mops['ours']:.2f}", f"{mops[ref]:.2f}" if ref in mops else "",
                      f"{mops['ours'] / mops[ref]:.1f}x" if mops.get(ref) else ""])
    return caption(run, f"Every operation at {hi} threads") + "\n\n" + markdown(headers, lines)


TABLE_BLOCK = re.compile(r"(<!-- thread-table (\S+) (\w+) -->\n)(.*?)(<!-- /thread-table -->)", re.S)
TABLES = {"counter": counter_table, "operations": operations_table}


def rewrite_readme(text: str, runs: list[Run], readme: Path) -> str:
    """The README with every thread-table block made anew from the run of
    its build series; a block whose series or kind no run has is an error."""
    by_series = {run.series: run for run in runs}

    def fill(m: re.Match) -> str:
        series, kind = m.group(2), m.group(3)
        if kind not in TABLES:
            raise PlotError(f"{readme}: unknown thread-table kind {kind!r} (one of {', '.join(TABLES)})")
        if series not in by_series:
            raise PlotError(f"{readme}: its {series} {kind} table needs a results file of a {series} build "
                            f"(given: {', '.join(by_series) or 'none'})")
        return m.group(1) + "\n" + TABLES[kind](by_series[series]) + "\n\n" + m.group(5)

    return TABLE_BLOCK.sub(fill, text)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("inputs", nargs="+", type=Path, metavar="RESULTS.json",
                        help="results of bench/run.py --json, one per build")
    parser.add_argument("-o", "--output", type=Path, default=Path("docs/thread-scaling.png"),
                        help="the PNG to write (default: %(default)s)")
    parser.add_argument("--readme", type=Path, help="rewrite the thread tables of this Markdown file")
    args = parser.parse_args(argv)
    try:
        runs = [load(path) for path in args.inputs]
        # Two runs of one build are told apart by their files' names.
        builds = [run.build for run in runs]
        for run in runs:
            if builds.count(run.build) > 1:
                run.build = f"{run.build}, {run.path.name}"
        readme = None
        if args.readme:
            try:
                before = args.readme.read_text()
            except OSError as exc:
                raise PlotError(f"{args.readme}: {exc.strerror}") from None
            readme = rewrite_readme(before, runs, args.readme)
        draw(runs, args.output)
    except PlotError as exc:
        print(f"bench/plot.py: {exc}", file=sys.stderr)
        return 2
    except ImportError as exc:
        print(f"bench/plot.py: {exc}; install the `bench-plot` extra's matplotlib (make bench-plot does)",
              file=sys.stderr)
        return 2
    print(f"wrote {args.output}")
    if readme is not None:
        args.readme.write_text(readme)
        print(f"wrote the thread tables of {args.readme}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
