"""Native threads on counters of their own: placement, and the cost of a call.

POSIX threads (bench/native/own_lines.c, built here against the installed
headers), each pinned to a cpu of its own, add 1 to a counter of their own.
Compared, round by round, with THREADS threads (8 unless told otherwise):

- counters created back to back (of 256 made one after the other, the eight
  consecutive ones the allocator placed closest together), against the same
  calls on counters created far apart (every 32nd of 256);
- the table call against an inlined atomic add on the same far-apart words;
- the ways a client can add 1, on far-apart exact counters, from 1 thread and
  from THREADS: the table's entry, the header's inline operation, a bare C11
  atomic add on a word of the client's own, and an out-of-line function of
  the client's own called through a pointer (the fair yardstick for the
  table's indirect call);
- for reference: the table read through the instance at every call (as a
  Cython method call does), and instances of a Python subclass created back
  to back, which the interpreter's ordinary allocator places 48 bytes apart;
- one counter shared by all the threads: a ShardedCounter
  (corlune/sharded_counter.h, each thread on a shard of its own) against the
  bare atomic on words of each thread's own, with one shared AtomicCounter's
  inline add beside it.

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
TARGET = 1.3  # back to back within 1.3x of far apart
# Threads on one shared ShardedCounter keep at least 0.8 of the throughput
# of threads on words of their own: at most 1 / 0.8 the time per call.
SHARED_TARGET = 1.25
# The inline operation within 1.1x of the bare atomic; the table call within
# 1.1x of the client's own out-of-line call.
CALL_TARGET = 1.1
SETTINGS = {"full": {"rounds": 15, "iterations": 2_000_000}, "quick": {"rounds": 5, "iterations": 500_000}}


def sharded_counter():
    from brellum.memory.counters import ShardedCounter

    return ShardedCounter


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

    def describe(self, threads: int = THREADS) -> dict:
        """Gaps and shared lines of the words the first `threads` threads use."""
        words = sorted(self.addresses[:threads])
        if len(words) < 2:
            return {"min_gap_bytes": None, "max_gap_bytes": None, "lines": len(words), "shared_lines": 0}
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
    # The bare atomic adds to words the helper allocates, one block of
    # OWN_WORD_STRIDE bytes each; the counters only size the run.
    out["own words"] = Layout("own words", out["far apart"].counters,
                              [i * helper.OWN_WORD_STRIDE for i in range(THREADS)])
    shared = many[0]
    out["one shared"] = Layout("one shared", [shared] * THREADS, [helper.word_address(shared)] * THREADS)
    out["one shared sharded"] = Layout("one shared sharded", [sharded_counter()()] * THREADS)
    return out, [back_to_back, many, subclass]


@dataclass
class Config:
    label: str
    layout: str
    mode: int  # see own_lines.c
    single: bool = False  # one thread (on the first of the cpus) instead of all of them
    samples: list[float] = field(default_factory=list)
    per_thread: list[list[float]] = field(default_factory=list)

    @property
    def key(self) -> str:
        return f"{self.label}, 1 thread" if self.single else self.label


CONFIGS = [
    Config("table, back to back", "back to back", 1),
    Config("table, far apart", "far apart", 1),
    Config("inlined add, far apart", "far apart", 0),
    Config("table via instance, far apart", "far apart", 2),
    Config("table, subclass back to back", "subclass back to back", 1),
    Config("inline operation, far apart", "far apart", 3),
    Config("bare atomic, own words", "own words", 4),
    Config("out-of-line call, far apart", "far apart", 5),
    Config("ShardedCounter add, one shared", "one shared sharded", 6),
    Config("inline operation, one shared AtomicCounter", "one shared", 3),
    Config("table, far apart", "far apart", 1, single=True),
    Config("inline operation, far apart", "far apart", 3, single=True),
    Config("bare atomic, own words", "own words", 4, single=True),
    Config("out-of-line call, far apart", "far apart", 5, single=True),
    Config("ShardedCounter add, one shared", "one shared sharded", 6, single=True),
]
# (label, numerator key, denominator key, target); "{n}" is the thread count.
RATIOS = [
    ("back to back / far apart", "table, back to back", "table, far apart", TARGET),
    # The table's indirect call against no call at all has no target: its fair
    # comparison is the out-of-line call below.
    ("table / inlined add", "table, far apart", "inlined add, far apart", None),
    ("table via instance / inlined add", "table via instance, far apart", "inlined add, far apart", None),
    ("subclass back to back / far apart", "table, subclass back to back", "table, far apart", None),
    ("inline operation / bare atomic, 1 thread", "inline operation, far apart, 1 thread",
     "bare atomic, own words, 1 thread", CALL_TARGET),
    ("table / out-of-line call, 1 thread", "table, far apart, 1 thread", "out-of-line call, far apart, 1 thread",
     CALL_TARGET),
    ("table / bare atomic, 1 thread", "table, far apart, 1 thread", "bare atomic, own words, 1 thread", None),
    ("inline operation / bare atomic, {n} threads", "inline operation, far apart", "bare atomic, own words",
     CALL_TARGET),
    ("table / out-of-line call, {n} threads", "table, far apart", "out-of-line call, far apart", CALL_TARGET),
    ("table / bare atomic, {n} threads", "table, far apart", "bare atomic, own words", None),
    ("ShardedCounter add, one shared / bare atomic on own words, {n} threads", "ShardedCounter add, one shared",
     "bare atomic, own words", SHARED_TARGET),
    ("one shared AtomicCounter / bare atomic on own words, {n} threads",
     "inline operation, one shared AtomicCounter", "bare atomic, own words", None),
    ("ShardedCounter add / bare atomic, 1 thread", "ShardedCounter add, one shared, 1 thread",
     "bare atomic, own words, 1 thread", None),
]


def run(mode: str, cpus: list[int], log, threads: int = THREADS) -> dict:
    """Measures every configuration with `threads` threads (and the one-thread
    rows with one) on `cpus`, reused when there are fewer; returns the
    figures (JSON-ready)."""
    from brellum.memory import corlune

    if not 1 <= threads <= THREADS:
        raise SystemExit(f"native threads: 1 to {THREADS} threads, not {threads}")
    settings = SETTINGS[mode]
    helper = load()
    places, _keep = layouts(corlune, helper)
    pinned = (cpus * threads)[:threads] if len(cpus) < threads else cpus[-threads:]
    configs = [Config(c.label, c.layout, c.mode, c.single) for c in CONFIGS]

    def measure(c: Config, iterations: int) -> list[float]:
        n = 1 if c.single else threads
        return helper.run(places[c.layout].counters[:n], pinned[:n], c.mode, iterations)

    log(f"  native threads: {threads} threads and 1 on cpus {pinned}, {settings['iterations']} calls each")
    for c in configs:  # warm-up
        measure(c, settings["iterations"] // 10)
    for order in harness.round_robin(configs, settings["rounds"]):
        for c in order:
            per_thread = measure(c, settings["iterations"])
            c.per_thread.append(per_thread)
            c.samples.append(sum(per_thread) / len(per_thread))
    by = {c.key: c for c in configs}
    ratios = []
    for label, num, den, target in RATIOS:
        s = harness.paired_ratio(by[num].samples, by[den].samples)
        ratios.append({"ratio": label.format(n=threads), "threads": 1 if by[num].single else threads,
                       "numerator": num, "denominator": den, "target": target,
                       "pass": None if target is None else s.median <= target, **s.as_dict()})
    return {
        "threads": threads,
        "cpus": pinned,
        "settings": settings,
        "layouts": {name: places[name].describe(threads) for name in places},
        "ns_per_call": {c.key: {"threads": 1 if c.single else threads, "median": harness.summarize(c.samples).median,
                                "per_round": c.samples, "per_thread": c.per_thread} for c in configs},
        "ratios": ratios,
    }


def render(figures: dict, table) -> str:
    """The two tables; `table` is run.py's formatter."""
    lines = []
    for c in CONFIGS:
        e = figures["ns_per_call"][c.key]
        place = figures["layouts"][c.layout]
        gaps, shared = ("-", "-") if c.single or place["min_gap_bytes"] is None else (
            f"{place['min_gap_bytes']}-{place['max_gap_bytes']}", str(place["shared_lines"]))
        lines.append([c.label, str(e["threads"]), f"{e['median']:.1f}", gaps, shared])
    out = [table(["calls, each thread on its own counter", "threads", "ns/call", "word gaps (bytes)",
                  "shared lines"], lines, "lrrrr"), ""]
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
