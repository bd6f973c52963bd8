"""Draws the thread tables of benchmark runs as one picture.

    python bench/plot.py [-o PNG] RESULTS.json [RESULTS.json ...]

Each RESULTS.json is what `bench/run.py --scaling --json FILE` wrote, one
file per interpreter build (for example the usual 3.12 and the free-threaded
3.13t). The picture has two panels, `AtomicCounter.increment()` from 1, 2, 4
and 8 threads on one shared counter and on a counter of each thread's own;
each shows the aggregate throughput (median over the rounds, the bars span
the interquartile range) of ours, of the Lock-guarded int of
bench/baselines.py and of the peers, one line per implementation and build.
`make bench-plot` runs this (see docs/benchmarks.md); it needs matplotlib,
which the `bench` extra lists.
"""

from __future__ import annotations

import argparse
import json
import sys
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import harness  # noqa: E402

OPERATION = "AtomicCounter.increment()"
# (part of the JSON's "scaling" table, panel title)
PANELS = (("shared", "one shared counter"), ("own", "a counter of each thread's own"))
LABELS = {"ours": "ours", "locked": "Lock-guarded int"}
# One colour per implementation, whatever the build; one line style per build.
COLOURS = {"ours": "tab:blue", "locked": "tab:gray"}
PEER_COLOURS = ("tab:orange", "tab:green", "tab:red", "tab:purple", "tab:brown", "tab:pink", "tab:olive")
STYLES = (("-", "o"), ("--", "s"), (":", "^"), ("-.", "D"))


class PlotError(Exception):
    """An input the picture cannot be drawn from; the message says why."""


@dataclass
class Series:
    impl: str  # the implementation's key in the JSON ("ours", "locked", a peer's name)
    name: str  # its label, without the build
    threads: list[int]
    mops: list[float]  # medians
    q1: list[float]
    q3: list[float]


@dataclass
class Run:
    """What one results file contributes: its build and, per panel, its lines."""

    path: Path
    build: str
    machine: str
    mode: str
    gil: str
    cpus: list[int]
    panels: dict[str, list[Series]]

    def note(self) -> str:
        cpus = f"{len(self.cpus)} cpus ({cpu_span(self.cpus)})" if self.cpus else "? cpus"
        return f"{self.build}: {self.mode} run, {self.gil}, threads on {cpus}"


def build_name(doc: dict) -> str:
    """The interpreter's version, with a `t` for a free-threaded build (files
    written before the build was recorded: when the run had the GIL off,
    which only a free-threaded build can)."""
    version = doc.get("machine", {}).get("python", "?")
    free_threaded = doc.get("free_threaded", doc.get("gil_enabled") is False)
    return version + ("t" if free_threaded else "")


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


def load(path: Path) -> Run:
    try:
        doc = json.loads(path.read_text())
    except FileNotFoundError:
        raise PlotError(f"{path}: no such file") from None
    except (OSError, ValueError) as exc:
        raise PlotError(f"{path}: not a results file of bench/run.py --json ({exc})") from None
    scaling = doc.get("scaling") if isinstance(doc, dict) else None
    if not scaling:
        raise PlotError(f"{path}: has no thread tables; make it with bench/run.py --scaling --json {path}")
    build = build_name(doc)
    # The implementations drawn: ours, the Lock-guarded int and every peer
    # the run had; the floor and the plain Python method are left out.
    peers = list(doc.get("peers", {}))
    versions = doc.get("peers", {})
    panels = {}
    widest: list[int] = []
    for part, _ in PANELS:
        rows = sorted((r for r in scaling.get(part, []) if r.get("operation") == OPERATION),
                      key=lambda r: r["threads"])
        if not rows:
            raise PlotError(f"{path}: no {OPERATION} rows in its {part!r} thread table "
                            f"(was it made with an --only that leaves them out?)")
        widest = max([widest, *(r.get("cpus", []) for r in rows)], key=len)
        series = []
        for impl in ["ours", "locked", *peers]:
            have = [r for r in rows if impl in r["throughput_mops"]]
            if not have:
                if impl in ("ours", "locked"):
                    raise PlotError(f"{path}: its {part!r} rows of {OPERATION} have no {impl!r} figures")
                continue
            name = LABELS.get(impl) or f"{impl} {versions.get(impl, '')}".rstrip()
            quartiles = [harness.summarize(r["per_round_mops"][impl]) if r.get("per_round_mops", {}).get(impl)
                         else None for r in have]
            mops = [r["throughput_mops"][impl] for r in have]
            series.append(Series(
                impl=impl,
                name=name,
                threads=[r["threads"] for r in have],
                mops=mops,
                q1=[q.q1 if q else m for q, m in zip(quartiles, mops)],
                q3=[q.q3 if q else m for q, m in zip(quartiles, mops)],
            ))
        panels[part] = series
    gil = "GIL off" if doc.get("gil_enabled") is False else "GIL on"
    return Run(path, build, machine_line(doc.get("machine", {})), doc.get("mode", "?"), gil, widest, panels)


def colours(runs: list[Run]) -> dict[str, str]:
    out = dict(COLOURS)
    for run in runs:
        for series in run.panels.values():
            for s in series:
                if s.impl not in out:
                    out[s.impl] = PEER_COLOURS[(len(out) - len(COLOURS)) % len(PEER_COLOURS)]
    return out


def implementation_names(runs: list[Run]) -> dict[str, str]:
    """Each implementation drawn and its legend entry; a peer whose version
    differs between the runs names every version."""
    names: dict[str, list[str]] = {}
    for run in runs:
        for series in run.panels.values():
            for s in series:
                if s.name not in names.setdefault(s.impl, []):
                    names[s.impl].append(s.name)
    out = {}
    for impl, seen in names.items():
        versions = [n.removeprefix(impl).strip() for n in seen]
        out[impl] = seen[0] if len(seen) == 1 else f"{impl} {' / '.join(versions)}"
    return out


def draw(runs: list[Run], output: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")  # a file, never a display
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D
    from matplotlib.ticker import FixedLocator, FuncFormatter, LogLocator, NullFormatter, NullLocator, ScalarFormatter

    colour = colours(runs)
    fig, axes = plt.subplots(1, len(PANELS), figsize=(12, 5.6), sharex=True, sharey=True)
    threads = sorted({t for run in runs for series in run.panels.values() for s in series for t in s.threads})
    for ax, (part, title) in zip(axes, PANELS):
        for b, run in enumerate(runs):
            line_style, marker = STYLES[b % len(STYLES)]
            for s in run.panels[part]:
                below = [m - q for m, q in zip(s.mops, s.q1)]
                above = [q - m for m, q in zip(s.mops, s.q3)]
                ours = s.impl == "ours"
                ax.errorbar(s.threads, s.mops, yerr=[below, above], color=colour[s.impl], linestyle=line_style,
                            marker=marker, markersize=6 if ours else 5, capsize=3, linewidth=2.4 if ours else 1.5,
                            zorder=3 if ours else 2)
        ax.set_title(f"{OPERATION}, {title}")
        ax.set_xscale("log", base=2)
        ax.xaxis.set_major_locator(FixedLocator(threads))
        ax.xaxis.set_major_formatter(ScalarFormatter())
        ax.xaxis.set_minor_locator(NullLocator())
        ax.set_yscale("log")
        ax.yaxis.set_major_locator(LogLocator(subs=(1, 2, 5)))
        ax.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.yaxis.set_minor_formatter(NullFormatter())
        ax.set_xlabel("threads")
        ax.set_ylabel("aggregate throughput, Mop/s (log scale)")
        ax.yaxis.set_tick_params(labelleft=True)
        ax.grid(True, which="both", alpha=0.3)
    fig.suptitle("Throughput against threads: ours beside the Lock-guarded int and the peers")

    # Two legends: the colour is the implementation, the line the build.
    names = implementation_names(runs)
    impls = [impl for impl in colour if impl in names]
    fig.legend([Line2D([], [], color=colour[i], linewidth=2.5) for i in impls], [names[i] for i in impls],
               loc="lower center", ncol=len(impls), fontsize="small", frameon=False, bbox_to_anchor=(0.5, 0.095))
    fig.legend([Line2D([], [], color="0.25", linestyle=STYLES[b % len(STYLES)][0],
                       marker=STYLES[b % len(STYLES)][1], markersize=5) for b in range(len(runs))],
               [f"{run.build} ({run.gil})" for run in runs], loc="lower center", ncol=len(runs), fontsize="small",
               frameon=False, bbox_to_anchor=(0.5, 0.05))
    machines = list(dict.fromkeys(run.machine for run in runs))
    footer = ["machine: " + "; ".join(machines), "; ".join(run.note() for run in runs)
              + ". Points: medians over the rounds; bars: interquartile range."]
    fig.text(0.5, 0.005, "\n".join(footer), ha="center", va="bottom", fontsize="x-small", color="0.3")
    fig.tight_layout(rect=(0, 0.16, 1, 1))
    output.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(output, dpi=120, metadata={"Software": None})
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("inputs", nargs="+", type=Path, metavar="RESULTS.json",
                        help="results of bench/run.py --scaling --json, one per build")
    parser.add_argument("-o", "--output", type=Path, default=Path("docs/thread-scaling.png"),
                        help="the PNG to write (default: %(default)s)")
    args = parser.parse_args(argv)
    try:
        runs = [load(path) for path in args.inputs]
    except PlotError as exc:
        print(f"bench/plot.py: {exc}", file=sys.stderr)
        return 2
    # Two runs of one build are told apart by their files' names.
    builds = [run.build for run in runs]
    for run in runs:
        if builds.count(run.build) > 1:
            run.build = f"{run.build}, {run.path.name}"
    try:
        draw(runs, args.output)
    except ImportError as exc:
        print(f"bench/plot.py: {exc}; install the `bench` extra's matplotlib (make bench-plot does)",
              file=sys.stderr)
        return 2
    print(f"wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
