"""Timing machinery: timeit-style samples with calibration and warm-up,
implementations interleaved round-robin, paired per-round ratios.

A *case* is one statement run against one implementation, for example
``o.increment()`` on a corlune counter. Cases that are compared with each
other form a *group*; a group is measured in rounds, and each round takes one
sample of every case of the group, in an order that rotates from round to
round. Two cases are compared through the ratio of their samples within each
round (paired ratios), so that noise that moves both in the same round
cancels out; the reported figure is the median of those ratios and its spread
is their interquartile range.
"""

from __future__ import annotations

import gc
import math
import os
import statistics
import threading
import time
from dataclasses import dataclass, field
from typing import Any, Callable, Iterator

UNROLL = 10
_PARAMS = ("o", "a", "b", "x")


def compile_loop(stmt: str, unroll: int = UNROLL) -> Callable[..., None]:
    """``run(n, o=, a=, b=, x=)``: executes `stmt` n * unroll times. The
    statement is repeated inside the loop body so that the loop itself costs
    a fraction of a nanosecond per operation."""
    params = ", ".join(f"{p}=None" for p in _PARAMS)
    body = "".join(f"        {stmt}\n" for _ in range(unroll))
    source = f"def run(_n, {params}):\n    for _ in range(_n):\n{body}"
    namespace: dict[str, Any] = {}
    exec(compile(source, f"<bench: {stmt}>", "exec"), namespace)
    return namespace["run"]


@dataclass
class Case:
    """One statement on one implementation.

    `make` returns the statement's variables (names among o, a, b, x). When
    `fresh` is set, `make` runs again before every sample, untimed, with the
    number of operations the sample will make (for state that a sample uses
    up, such as the items a stack pops)."""

    group: str
    impl: str
    stmt: str
    make: Callable[..., dict]
    fresh: bool = False
    unroll: int = UNROLL
    loop: Callable[..., None] = field(init=False, repr=False)
    ns: dict = field(init=False, repr=False, default_factory=dict)
    n: int = field(init=False, default=0)
    samples: list[float] = field(init=False, default_factory=list)

    def __post_init__(self) -> None:
        self.loop = compile_loop(self.stmt, self.unroll)

    def _vars(self, ops: int) -> dict:
        if self.fresh or not self.ns:
            self.ns = self.make(ops) if self.fresh else self.make()
        return self.ns

    def sample(self, n: int) -> float:
        """Nanoseconds per operation over n loop iterations."""
        ns = self._vars(n * self.unroll)
        loop = self.loop
        t0 = time.perf_counter_ns()
        loop(n, **ns)
        t1 = time.perf_counter_ns()
        if self.fresh:
            self.ns = {}
        return (t1 - t0) / (n * self.unroll)

    def calibrate(self, target_ns: float) -> None:
        """Chooses n so that one sample lasts about `target_ns`, then warms up."""
        n = 1
        while True:
            per_op = self.sample(n)
            spent = per_op * n * self.unroll
            if spent >= target_ns / 5 or n >= 1 << 24:
                break
            n *= 4 if spent < target_ns / 50 else 2
        self.n = max(1, math.ceil(target_ns / max(per_op * self.unroll, 0.1)))
        for _ in range(2):
            self.sample(self.n)


def round_robin(items: list, rounds: int) -> Iterator[list]:
    """The order of `items` in each of `rounds` rounds: rotated by one from
    round to round, and reversed every other round."""
    k = len(items)
    for r in range(rounds):
        order = items[r % k:] + items[: r % k]
        if r % 2:
            order.reverse()
        yield order


def run_group(cases: list[Case], rounds: int, target_ns: float) -> None:
    """Calibrates every case of a group, then takes `rounds` samples of each,
    one per round, in the round-robin order."""
    gc.collect()
    for case in cases:
        case.calibrate(target_ns)
    for order in round_robin(cases, rounds):
        for case in order:
            case.samples.append(case.sample(case.n))
    for case in cases:
        case.ns = {}
    gc.collect()


@dataclass
class Summary:
    median: float
    q1: float
    q3: float
    values: list[float]

    def as_dict(self) -> dict:
        return {"median": self.median, "q1": self.q1, "q3": self.q3, "per_round": self.values}


def summarize(values: list[float]) -> Summary:
    if len(values) >= 4:
        q1, _, q3 = statistics.quantiles(values, n=4, method="inclusive")
    else:
        q1, q3 = min(values), max(values)
    return Summary(statistics.median(values), q1, q3, list(values))


def paired_ratio(num: list[float], den: list[float]) -> Summary:
    """Median and quartiles of num[r] / den[r] over the rounds r."""
    return summarize([a / b for a, b in zip(num, den)])


def combined(parts: list[tuple[float, list[float]]]) -> list[float]:
    """Per-round weighted sums: sum of weight * samples[r]."""
    rounds = min(len(s) for _, s in parts)
    return [sum(w * s[r] for w, s in parts) for r in range(rounds)]


# ---------------------------------------------------------------------------
# Several threads on one object


@dataclass
class ThreadCase:
    """`stmt` run by `threads` threads at once on one shared object made by
    `make`; `count` reads the number of operations the object has seen (None
    for a statement that counts nothing).

    With `own` set, every thread makes its own objects with `make`, in the
    thread, before the first burst, and the counts of all of them add up: the
    threads then share nothing but the code they run.

    With `bind` set, every thread passes its variables through it, in the
    thread, before the first burst: for example to bind a method of the
    shared object once per thread, as a hot loop does.

    A trial is several bursts: the threads start each burst together and the
    burst ends when the last of them is done. Contended throughput is bimodal
    from one start to the next (the waiting thread wins the interpreter lock
    when it is released, or the running thread takes it straight back), so a
    trial averages over many starts."""

    impl: str
    threads: int
    stmt: str
    make: Callable[[], dict]
    count: Callable[[dict], int] | None
    own: bool = False
    bind: Callable[[dict], dict] | None = None
    unroll: int = UNROLL
    loop: Callable[..., None] = field(init=False, repr=False)
    n: int = field(init=False, default=0)  # loop iterations per thread and burst
    samples: list[float] = field(init=False, default_factory=list)  # ops per second
    exact: bool = field(init=False, default=True)
    mismatches: list[str] = field(init=False, default_factory=list)

    def __post_init__(self) -> None:
        self.loop = compile_loop(self.stmt, self.unroll)

    def trial(self, n: int, bursts: int, cpus: list[int]) -> float:
        """Aggregate operations per second over `bursts` bursts of n loop
        iterations per thread; checks that the shared object counted every
        operation."""
        shared = None if self.own else self.make()
        spaces: list[dict] = [{} for _ in range(self.threads)]
        parties = self.threads + 1
        start, done = threading.Barrier(parties), threading.Barrier(parties)
        began = [0] * self.threads
        ended = [0] * self.threads
        loop, clock = self.loop, time.perf_counter_ns

        # The threads read the clock themselves: the main thread would need the
        # interpreter lock to read it, and could wait for it while they work.
        def work(i: int) -> None:
            ns = self.make() if shared is None else shared
            spaces[i] = ns
            if self.bind is not None:
                ns = self.bind(ns)
            for _ in range(bursts):
                start.wait()
                began[i] = clock()
                loop(n, **ns)
                ended[i] = clock()
                done.wait()

        previous = os.sched_getaffinity(0)
        os.sched_setaffinity(0, cpus)  # inherited by the threads started below
        try:
            workers = [threading.Thread(target=work, args=(i,)) for i in range(self.threads)]
            for w in workers:
                w.start()
        finally:
            os.sched_setaffinity(0, previous)
        elapsed = 0
        for _ in range(bursts):
            start.wait()
            done.wait()
            elapsed += max(ended) - min(began)  # first start to last end
        for w in workers:
            w.join()
        expected = self.threads * n * self.unroll * bursts
        if self.count is None:
            got = expected
        elif shared is None:
            got = sum(self.count(ns) for ns in spaces)
        else:
            got = self.count(shared)
        if got != expected:
            self.exact = False
            self.mismatches.append(f"expected {expected}, counted {got}")
        return expected / (elapsed / 1e9)

    def calibrate(self, target_s: float, bursts: int, cpus: list[int]) -> None:
        """Chooses n so that a trial of `bursts` bursts lasts about `target_s`."""
        n = 20
        while True:
            rate = self.trial(n, 2, cpus)
            spent = self.threads * n * self.unroll * 2 / rate
            if spent >= target_s / 8 or n >= 1 << 22:
                break
            n *= 4
        self.n = max(10, math.ceil(target_s * rate / (bursts * self.threads * self.unroll)))
        self.trial(self.n, bursts, cpus)


def run_thread_group(cases: list[ThreadCase], rounds: int, target_s: float, bursts: int,
                     cpus: list[int]) -> None:
    gc.collect()
    for case in cases:
        case.calibrate(target_s, bursts, cpus)
    for order in round_robin(cases, rounds):
        for case in order:
            case.samples.append(case.trial(case.n, bursts, cpus))
    gc.collect()
