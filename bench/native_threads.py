"""Native threads on counters of their own: does placement slow them down?

Eight POSIX threads (bench/native/own_lines.c, built here against the
installed headers), each pinned to a cpu of its own, add 1 to a counter of
their own through the counter's table. Compared, round by round:

- counters created back to back (of 256 made one after the other, the eight
  consecutive ones the allocator placed closest together), against the same
  calls on counters created far apart (every 32nd of 256);
- the table call against an inlined atomic add on the same far-apart words;
- for reference: the table read through the instance at every call (as a
  Cython method call does), and instances of a Python subclass created back
  to back, which the interpreter's ordinary allocator places 48 bytes apart.

Each figure is the mean over the threads of nanoseconds per call; ratios are
medians of per-round paired ratios, as in the rest of the benchmark.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from pathlib import Path

import build_floor
import harness

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "native" / "own_lines.c"
CFLAGS = ["-O3", "-DNDEBUG", "-std=c11", "-fPIC", "-pthread", "-Wall", "-Wextra", "-Werror"]
THREADS = 8
LINE = 64
TARGET = 1.3  # back to back within 1.3x of far apart; the table within 1.3x of the inlined add
SETTINGS = {"full": {"rounds": 15, "iterations": 2_000_000}, "quick": {"rounds": 5, "iterations": 500_000}}


def include_dir() -> Path:
    from brellum.memory import corlune

    return Path(corlune.__file__).parent / "include"


def build() -> Path:
    """Compiles the helper unless an up-to-date build exists; returns its path."""
    out = build_floor.extension_path("own_lines")
    headers = list((include_dir() / "corlune").glob("*.h"))
    newest = max(p.stat().st_mtime for p in [SOURCE, *headers])
    if out.exists() and out.stat().st_mtime >= newest:
        return out
    build_floor.compile_extension("the native thread helper", SOURCE, out, CFLAGS, (str(include_dir()),))
    return out


def load():
    return build_floor.import_built(build(), "own_lines")


@dataclass
class Layout:
    """Eight counters and what their placement is."""

    name: str
    counters: list
    addresses: list[int] = field(default_factory=list)

    def describe(self) -> dict:
        words = sorted(self.addresses)
        gaps = [b - a for a, b in zip(words, words[1:])]
        lines = {w // LINE for w in words}
        return {"min_gap_bytes": min(gaps), "max_gap_bytes": max(gaps), "lines": len(lines),
                "shared_lines": len(words) - len(lines)}


def layouts(corlune, helper) -> tuple[dict[str, Layout], list]:
    """The three placements, and every counter made (all kept alive)."""

    class PlainSubclass(corlune.AtomicCounter):
        __slots__ = ()

    def closest_run(made):
        """The eight made one after the other that the allocator placed closest
        together (free blocks left by earlier objects can split a run)."""
        spans = [(max(w) - min(w), i) for i in range(len(made) - THREADS + 1)
                 for w in [[helper.word_address(c) for c in made[i:i + THREADS]]]]
        _, i = min(spans)
        return made[i:i + THREADS]

    back_to_back = [corlune.AtomicCounter() for _ in range(32 * THREADS)]
    many = [corlune.AtomicCounter() for _ in range(32 * THREADS)]
    subclass = [PlainSubclass() for _ in range(32 * THREADS)]
    out = {}
    for name, counters in [("back to back", closest_run(back_to_back)), ("far apart", many[::32]),
                           ("subclass back to back", closest_run(subclass))]:
        out[name] = Layout(name, counters, [helper.word_address(c) for c in counters])
    return out, [back_to_back, many, subclass]


@dataclass
class Config:
    label: str
    layout: str
    mode: int  # see own_lines.c
    samples: list[float] = field(default_factory=list)
    per_thread: list[list[float]] = field(default_factory=list)


CONFIGS = [
    Config("table, back to back", "back to back", 1),
    Config("table, far apart", "far apart", 1),
    Config("inlined add, far apart", "far apart", 0),
    Config("table via instance, far apart", "far apart", 2),
    Config("table, subclass back to back", "subclass back to back", 1),
]
# (label, numerator, denominator, target)
RATIOS = [
    ("back to back / far apart", "table, back to back", "table, far apart", TARGET),
    ("table / inlined add", "table, far apart", "inlined add, far apart", TARGET),
    ("table via instance / inlined add", "table via instance, far apart", "inlined add, far apart", None),
    ("subclass back to back / far apart", "table, subclass back to back", "table, far apart", None),
]


def run(mode: str, cpus: list[int], log) -> dict:
    """Measures every configuration; returns the figures (JSON-ready)."""
    from brellum.memory import corlune

    settings = SETTINGS[mode]
    helper = load()
    places, _keep = layouts(corlune, helper)
    pinned = (cpus * THREADS)[:THREADS] if len(cpus) < THREADS else cpus[-THREADS:]
    configs = [Config(c.label, c.layout, c.mode) for c in CONFIGS]
    log(f"  native threads: {THREADS} threads on cpus {pinned}, {settings['iterations']} calls each")
    for c in configs:  # warm-up
        helper.run(places[c.layout].counters, pinned, c.mode, settings["iterations"] // 10)
    for order in harness.round_robin(configs, settings["rounds"]):
        for c in order:
            per_thread = helper.run(places[c.layout].counters, pinned, c.mode, settings["iterations"])
            c.per_thread.append(per_thread)
            c.samples.append(sum(per_thread) / len(per_thread))
    by = {c.label: c for c in configs}
    ratios = []
    for label, num, den, target in RATIOS:
        s = harness.paired_ratio(by[num].samples, by[den].samples)
        ratios.append({"ratio": label, "numerator": num, "denominator": den, "target": target,
                       "pass": None if target is None else s.median <= target, **s.as_dict()})
    return {
        "threads": THREADS,
        "cpus": pinned,
        "settings": settings,
        "layouts": {name: places[name].describe() for name in ("back to back", "far apart", "subclass back to back")},
        "ns_per_call": {c.label: {"median": harness.summarize(c.samples).median, "per_round": c.samples,
                                  "per_thread": c.per_thread} for c in configs},
        "ratios": ratios,
    }


def render(figures: dict, table) -> str:
    """The two tables; `table` is run.py's formatter."""
    lines = []
    for c in CONFIGS:
        place = figures["layouts"][c.layout]
        lines.append([c.label, f"{figures['ns_per_call'][c.label]['median']:.1f}",
                      f"{place['min_gap_bytes']}-{place['max_gap_bytes']}", str(place["shared_lines"])])
    out = [table(["calls, each thread on its own counter", "ns/call", "word gaps (bytes)", "shared lines"],
                 lines, "lrrr"), ""]
    rows = []
    for e in figures["ratios"]:
        verdict = "" if e["pass"] is None else ("pass" if e["pass"] else "MISS")
        target = "" if e["target"] is None else f"<={e['target']:.2f}"
        rows.append([e["ratio"], f"{e['median']:5.2f} ({e['q1']:4.2f}-{e['q3']:4.2f})", target, verdict])
    out.append(table(["ratio", "median (IQR)", "target", ""], rows, "lrrl"))
    return "\n".join(out)


def misses(figures: dict) -> list[str]:
    return [f"native threads: {e['ratio']} {e['median']:.2f} (target <= {e['target']:.2f})"
            for e in figures["ratios"] if e["pass"] is False]


if __name__ == "__main__":
    print(build())
