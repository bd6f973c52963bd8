"""The benchmark catalogue: which statements run on which implementations,
what each is compared with, and the targets.

Implementation names used throughout:
  ours           brellum.memory.corlune
  floor          the floor reached through a minimal function object (the
                 kind of callable corlune must use); targets are against it
  floor-builtin  the same floor bodies as plain built-in methods
  anything else  a baseline or a peer library
"""

from __future__ import annotations

import importlib
import itertools
from dataclasses import dataclass, field
from typing import Any, Callable

import baselines
from harness import Case, ThreadCase

ITEM = object()  # what the object slots hold and the stacks push


@dataclass
class Row:
    """One line of the single-thread table: a statement of ours against its
    floor (one floor case, or a weighted sum of floor cases)."""

    section: str
    label: str
    ours: Case
    floor: list[tuple[float, Case]]  # weight, case
    builtin: list[tuple[float, Case]] = field(default_factory=list)
    target: float | None = None
    floor_note: str = ""
    alternatives: list[Case] = field(default_factory=list)
    locked_target: float | None = None  # ours / locked must stay at or below this


def _atomics_counter(atomics: Any, v: int) -> Any:
    """An 8-byte integer of the atomics library, set to v."""
    c = atomics.atomic(width=8, atype=atomics.INT)
    c.store(v)
    return c


# Peer -> (its counter type, from the module), op -> statement.
PEER_COUNTER_OPS: dict[str, tuple[Callable[[Any], Callable], dict[str, str]]] = {
    "cereggii": (lambda m: m.AtomicInt64, {
        "load": "o.get()", "store": "o.set(a)", "increment": "o.increment_and_get()",
        "increment_d": "o.increment_and_get(a)", "decrement": "o.decrement_and_get()",
        "decrement_d": "o.decrement_and_get(a)", "compare_and_swap": "o.compare_and_set(a, a)",
        "fetch_and_add": "o.get_and_increment(a)",
    }),
    "atomicx": (lambda m: m.AtomicInt, {
        "load": "o.load()", "store": "o.store(a)", "increment": "o.inc()", "increment_d": "o.add(a)",
        "decrement": "o.dec()", "decrement_d": "o.sub(a)", "compare_and_swap": "o.compare_exchange(a, a)",
        "fetch_and_add": "o.add(a)",
    }),
    "atomics": (lambda m: lambda v: _atomics_counter(m, v), {
        "load": "o.load()", "store": "o.store(a)", "increment": "o.fetch_inc()", "increment_d": "o.fetch_add(a)",
        "decrement": "o.fetch_dec()", "decrement_d": "o.fetch_sub(a)", "compare_and_swap": "o.cmpxchg_strong(a, a)",
        "fetch_and_add": "o.fetch_add(a)",
    }),
    "fastcounter": (lambda m: m.FastWriteCounter, {"load": "o.value", "increment": "o.increment()"}),
    "ft_utils": (lambda m: importlib.import_module("ft_utils.concurrency").AtomicInt64, {
        "load": "o.get()", "store": "o.set(a)", "increment": "o.incr()", "decrement": "o.decr()",
    }),
}


def _peer_counter_ops(peers: dict[str, Any]) -> dict[str, dict[str, tuple[Callable, str]]]:
    """Peer statements per counter operation: impl -> op -> (make, stmt)."""
    out: dict[str, dict[str, tuple[Callable, str]]] = {}
    for name, (counter_type, ops) in PEER_COUNTER_OPS.items():
        if module := peers.get(name):
            make = counter_type(module)
            out[name] = {op: (make, stmt) for op, stmt in ops.items()}
    return out


def single_thread_rows(corlune: Any, floor: Any, peers: dict[str, Any]) -> list[Row]:
    rows: list[Row] = []

    def case(group: str, impl: str, stmt: str, make: Callable[..., dict], fresh: bool = False) -> Case:
        return Case(group, impl, stmt, make, fresh)

    def row(section, label, stmt, ours_make, floor_make, builtin_make=None, target=None, alts=()):
        g = f"{section}.{label}"
        ours = case(g, "ours", stmt, ours_make)
        fl = case(g, "floor", stmt, floor_make)
        bi = [(1.0, case(g, "floor-builtin", stmt, builtin_make))] if builtin_make else []
        alternatives = [case(g, impl, s, m) for impl, s, m in alts]
        rows.append(Row(section, label, ours, [(1.0, fl)], bi, target, alternatives=alternatives))

    # -- AtomicCounter -------------------------------------------------------
    peer_ops = _peer_counter_ops(peers)
    counter_ops = [
        # key, label, stmt, initial value, a
        ("load", "load()", "o.load()", 5, None),
        ("store", "store(v)", "o.store(a)", 5, 7),
        ("increment", "increment()", "o.increment()", 0, None),
        ("increment_d", "increment(d)", "o.increment(a)", 0, 3),
        ("decrement", "decrement()", "o.decrement()", 0, None),
        ("decrement_d", "decrement(d)", "o.decrement(a)", 0, 3),
        ("compare_and_swap", "compare_and_swap(e, n)", "o.compare_and_swap(a, a)", 5, 5),
        ("fetch_and_add", "fetch_and_add(d)", "o.fetch_and_add(a)", 0, 1),
    ]
    for key, label, stmt, initial, a in counter_ops:

        def mk(cls, initial=initial, a=a):
            return lambda: {"o": cls(initial), "a": a}

        alts = [("locked", stmt, mk(baselines.LockedCounter))]
        if key == "increment":
            alts.append(("itertools.count", "next(o)", lambda: {"o": itertools.count()}))
            alts.append((SHARDED, stmt, mk(sharded_counter())))
        for impl, ops in peer_ops.items():
            if key in ops:
                make, peer_stmt = ops[key]
                alts.append((impl, peer_stmt, mk(make)))
        row("AtomicCounter", label, stmt, mk(corlune.AtomicCounter), mk(floor.FnCounter), mk(floor.Counter),
            target=1.10, alts=alts)

    # -- AtomicCounterWrapper ------------------------------------------------
    floor_wrapper = type("FloorWrapper", (), dict(floor.wrapper_functions))
    ours_wrapper = corlune.AtomicCounterWrapper
    wrapper_ops = [
        ("AtomicCounterWrapper(v)", "o(a)", None, 5),
        ("load()", "o.load()", 5, None),
        ("store(v)", "o.store(a)", 5, 7),
        ("increment()", "o.increment()", 0, None),
        ("increment(d)", "o.increment(a)", 0, 3),
        ("decrement()", "o.decrement()", 0, None),
        ("compare_and_swap(e, n)", "o.compare_and_swap(a, a)", 5, 5),
        ("fetch_and_add(d)", "o.fetch_and_add(a)", 0, 1),
    ]
    for label, stmt, initial, a in wrapper_ops:

        def mk(cls, initial=initial, a=a):
            return lambda: {"o": cls if initial is None else cls(initial), "a": a}

        row("AtomicCounterWrapper", label, stmt, mk(ours_wrapper), mk(floor_wrapper))

    # -- AtomicPointer -------------------------------------------------------
    def pointer(cls, holding=True):
        return lambda: {"o": cls(ITEM) if holding else cls, "x": ITEM}

    for label, stmt, ctor in [
        ("AtomicPointer(x)", "o(x)", True),
        ("load()", "o.load()", False),
        ("store(x)", "o.store(x)", False),
        ("compare_and_swap(x, y)", "o.compare_and_swap(x, x)", False),
        ("get_version()", "o.get_version()", False),
    ]:
        row("AtomicPointer", label, stmt,
            pointer(corlune.AtomicPointer, not ctor), pointer(floor.FnPointer, not ctor),
            pointer(floor.Pointer, not ctor), target=None if ctor else 1.15,
            alts=[] if ctor else [("locked", stmt, pointer(baselines.LockedSlot, True))])

    # -- LockFreeStack -------------------------------------------------------
    def stack(cls, items=0):
        def make():
            s = cls()
            for _ in range(items):
                s.push(ITEM)
            return {"o": s, "x": ITEM}

        return make

    def filled(cls):
        """A stack holding as many items as the sample will pop."""

        def make(ops):
            s = cls()
            push = s.push
            for _ in range(ops):
                push(ITEM)
            return {"o": s}

        return make

    def empty(cls):
        return lambda ops: {"o": cls(), "x": ITEM}

    g = "LockFreeStack"
    stack_impls = [("ours", corlune.LockFreeStack), ("floor", floor.FnStack), ("floor-builtin", floor.Stack),
                   ("locked", baselines.LockedStack)]
    rows.append(Row(g, "LockFreeStack()", case(f"{g}.new", "ours", "o()", lambda: {"o": corlune.LockFreeStack}),
                    [(1.0, case(f"{g}.new", "floor", "o()", lambda: {"o": floor.FnStack}))]))
    for label, stmt, make_for, target in [
        ("push(x)", "o.push(x)", empty, 1.15),
        ("pop()", "o.pop()", filled, 1.15),
    ]:
        cs = {impl: case(f"{g}.{label}", impl, stmt, make_for(cls), fresh=True) for impl, cls in stack_impls}
        rows.append(Row(g, label, cs["ours"], [(1.0, cs["floor"])], [(1.0, cs["floor-builtin"])], target,
                        alternatives=[cs["locked"]]))
    for label, stmt, items, target in [("is_empty()", "o.is_empty()", 1, 1.15), ("size()", "o.size()", 3, 1.10)]:
        cs = {impl: case(f"{g}.{label}", impl, stmt, stack(cls, items)) for impl, cls in stack_impls}
        rows.append(Row(g, label, cs["ours"], [(1.0, cs["floor"])], [(1.0, cs["floor-builtin"])], target,
                        alternatives=[cs["locked"]]))

    # -- LockFreeStatistics --------------------------------------------------
    g = "LockFreeStatistics"

    def component(label: str, stmt: str, make: Callable[[], dict]) -> Case:
        return case(g, f"floor {label}", stmt, make)

    fn = floor.FnCounter
    parts = {
        "inc": component("increment()", "o.increment()", lambda: {"o": fn(1000)}),
        "inc_d": component("increment(d)", "o.increment(a)", lambda: {"o": fn(1000), "a": 64}),
        "load": component("load() large", "o.load()", lambda: {"o": fn(10**6)}),
        "load_small": component("load() small", "o.load()", lambda: {"o": fn(5)}),
        "cas": component("compare_and_swap()", "o.compare_and_swap(a, a)", lambda: {"o": fn(10**6), "a": 10**6}),
        "store": component("store(0)", "o.store(a)", lambda: {"o": fn(5), "a": 0}),
        "section": component("lock enter/exit", "o.section()", lambda: {"o": floor.FnStats()}),
    }

    def stats(cls, warm=False):
        def make():
            s = cls()
            if warm:  # non-zero totals, so that the snapshot divides and formats
                for size in (64, 128, 256):
                    s.record_allocation(size, True, 8, 100)
                s.record_allocation(32, False, 0, 50)
                s.record_deallocation(64, 40)
            return {"o": s, "a": 64}

        return make

    def sums(*terms: tuple[str, float]) -> list[tuple[float, Case]]:
        return [(w, parts[k]) for k, w in terms]

    def one_release(label: str, stmt: str) -> list[tuple[float, Case]]:
        """The floor's recorder of the same name: one event in one release."""
        return [(1.0, case(g, f"floor {label}", stmt, stats(floor.FnStats)))]

    def stats_row(label, stmt, floor_cases, note, target=1.15, warm=False, locked_stmt=None, locked_target=None,
                  cls=corlune.LockFreeStatistics):
        ours = case(g, f"ours {label}", stmt, stats(cls, warm))
        alts = []
        if locked_stmt:
            alts.append(case(g, f"locked {label}", locked_stmt, stats(baselines.LockedStatistics, warm)))
        rows.append(Row(g, label, ours, floor_cases, target=target, floor_note=note, alternatives=alts,
                        locked_target=locked_target))

    class PerStep(corlune.LockFreeStatistics):
        """A subclass: its recorders take the path of calls by name."""

    rows.append(Row(g, "LockFreeStatistics()", case(g, "ours new", "o()", lambda: {"o": corlune.LockFreeStatistics}),
                    [(1.0, case(g, "floor new", "o()", lambda: {"o": floor.FnStats}))]))
    stats_row("record_allocation(64)", "o.record_allocation(a)",
              one_release("record_allocation(64)", "o.record_allocation(a)"),
              "one release: 4 additions, 2 loads, 2 peak load + compare-and-swap",
              locked_stmt="o.record_allocation(a)", locked_target=1.0)
    stats_row("record_deallocation(64)", "o.record_deallocation(a)",
              one_release("record_deallocation(64)", "o.record_deallocation(a)"), "one release: 3 additions",
              locked_stmt="o.record_deallocation(a)", locked_target=1.0)
    stats_row("py_record_allocation(64, True)", "o.py_record_allocation(a, True)",
              one_release("py_record_allocation(64, True)", "o.py_record_allocation(a, True)"),
              "one release: native atomics + 3 public additions")
    stats_row("py_record_deallocation(64)", "o.py_record_deallocation(a)",
              one_release("py_record_deallocation(64)", "o.py_record_deallocation(a)"),
              "one release: native atomics + 3 public additions")
    stats_row("_update_peaks(1, 1)", "o._update_peaks(1, 1)", one_release("_update_peaks(1, 1)", "o._update_peaks(1, 1)"),
              "one release: 2 peak loads, no rise", target=None)
    stats_row("get_snapshot()", "o.get_snapshot()", sums(("load_small", 12)), "12 load()", warm=True,
              locked_stmt="o.get_snapshot()")
    stats_row("reset()", "o.reset()", sums(("section", 1), ("store", 12)), "lock enter/exit + 12 store(0)",
              locked_stmt="o.reset()")
    # The path of calls by name, which subclasses and stand-in counters take.
    stats_row("record_allocation(64), subclass", "o.record_allocation(a)",
              sums(("inc", 3), ("inc_d", 1), ("load", 4), ("cas", 2)),
              "3 increment() + increment(d) + 4 load() + 2 compare_and_swap()", target=None, cls=PerStep)

    # -- PerformanceTimer ----------------------------------------------------
    def timer(cls, ctor=False):
        def make():
            if ctor:
                return {"o": cls}
            t = cls()
            t.start()
            return {"o": t}

        return make

    for label, stmt, ctor in [
        ("PerformanceTimer()", "o()", True),
        ("start()", "o.start()", False),
        ("elapsed_ns()", "o.elapsed_ns()", False),
        ("elapsed_us()", "o.elapsed_us()", False),
        ("elapsed_ms()", "o.elapsed_ms()", False),
    ]:
        row("PerformanceTimer", label, stmt, timer(corlune.PerformanceTimer, ctor), timer(floor.FnTimer, ctor),
            timer(floor.Timer, ctor))

    # Constructors of the counter, after the rest of its rows.
    row("AtomicCounter", "AtomicCounter(v)", "o(a)", lambda: {"o": corlune.AtomicCounter, "a": 5},
        lambda: {"o": floor.FnCounter, "a": 5}, lambda: {"o": floor.Counter, "a": 5})
    return rows


def groups(rows: list[Row]) -> dict[str, list[Case]]:
    """Every case of every row, grouped for interleaved measurement."""
    out: dict[str, list[Case]] = {}
    for r in rows:
        for c in [r.ours, *(c for _, c in r.floor), *(c for _, c in r.builtin), *r.alternatives]:
            bucket = out.setdefault(c.group, [])
            if all(c is not other for other in bucket):
                bucket.append(c)
    return out


# ---------------------------------------------------------------------------
# increment() from several threads

THREAD_COUNTS = (1, 2, 4, 8)
# The implementation names of brellum.memory.counters.ShardedCounter in the
# tables: one shared counter for all the threads; and of AtomicCounters of
# each thread's own beside it.
SHARDED = "sharded"
OURS_OWN = "ours-own"
# "<impl>-bound": the same counter, its increment method bound once per
# thread and called as o() (the peers' too). On a free-threaded 3.13 every
# o.increment() on one shared object raises and drops that object's
# reference count, one contended word whatever the object does inside; a
# method bound per thread holds its reference once, and its calls write no
# count but the bound method's own, which belongs to the thread.
BOUND = "-bound"
# One shared ShardedCounter against the fastest peer's shared counter, with
# the GIL at 1 and at 8 threads (o.increment()); without it at 8 threads,
# against AtomicCounters of each thread's own and the fastest peer's shared
# counter, each method bound per thread. Single thread on the free-threaded
# build: ShardedCounter.increment() / AtomicCounter.increment().
SHARDED_GIL_TARGETS = {1: {"peer": 1.0}, 8: {"peer": 1.0}}
SHARDED_GIL_FORM = ""
SHARDED_FREE_THREADED_TARGETS = {8: {OURS_OWN: 0.8, "peer": 5.0}}
SHARDED_FREE_THREADED_FORM = BOUND
SHARDED_SINGLE_TARGET = 1.10


def _bind_method(stmt: str) -> Callable[[dict], dict] | None:
    """For a statement `o.name()`: binds o.name once, to be called as o()."""
    import re

    m = re.fullmatch(r"o\.(\w+)\(\)", stmt)
    if m is None:
        return None
    name = m[1]
    return lambda ns: {**ns, "o": getattr(ns["o"], name)}


def sharded_counter() -> Any:
    from brellum.memory.counters import ShardedCounter

    return ShardedCounter
# On a free-threaded build every single-thread operation with a target must
# stay within this of its floor built for that interpreter, get_snapshot()
# within its own: it builds a dict where the floor only sums twelve loads.
FREE_THREADED_SINGLE_TARGET = 1.10
FREE_THREADED_ROW_TARGETS = {"get_snapshot()": 1.30}
THREAD_TARGET = 0.9  # ours must keep at least this share of the floor's throughput


def _load(ns: dict) -> int:
    return ns["o"].load()


# How each peer's counter, made as ns["o"], reports its count.
PEER_COUNT_READERS: dict[str, Callable[[dict], int]] = {
    "cereggii": lambda ns: ns["o"].get(),
    "atomicx": _load,
    "atomics": _load,
    "fastcounter": lambda ns: ns["o"].value,
    "ft_utils": lambda ns: ns["o"].get(),
}


def thread_cases(corlune: Any, floor: Any, peers: dict[str, Any], threads: int) -> list[ThreadCase]:
    load = _load
    impls: list[tuple[str, str, Callable[[], dict], Callable[[dict], int]]] = [
        ("ours", "o.increment()", lambda: {"o": corlune.AtomicCounter(0)}, load),
        ("floor", "o.increment()", lambda: {"o": floor.FnCounter(0)}, load),
        ("floor-builtin", "o.increment()", lambda: {"o": floor.Counter(0)}, load),
        ("locked", "o.increment()", lambda: {"o": baselines.LockedCounter(0)}, load),
        ("itertools.count", "next(o)", lambda: {"o": itertools.count()}, lambda ns: next(ns["o"])),
    ]
    for impl, ops in _peer_counter_ops(peers).items():
        make, stmt = ops["increment"]
        impls.append((impl, stmt, lambda make=make: {"o": make(0)}, PEER_COUNT_READERS[impl]))
    sharded = sharded_counter()
    impls.append((SHARDED, "o.increment()", lambda: {"o": sharded(0)}, load))
    out = [ThreadCase(impl, threads, stmt, make, count) for impl, stmt, make, count in impls]
    own = ThreadCase(OURS_OWN, threads, "o.increment()", lambda: {"o": corlune.AtomicCounter(0)}, load, own=True)
    out.append(own)
    # The bound forms of ShardedCounter, of own AtomicCounters and of the peers.
    for case in [own, *(c for c in out if c.impl == SHARDED or c.impl in PEER_COUNTER_OPS)]:
        bind = _bind_method(case.stmt)
        if bind is not None:
            out.append(ThreadCase(case.impl + BOUND, threads, "o()", case.make, case.count, own=case.own, bind=bind))
    return out


# ---------------------------------------------------------------------------
# LockFreeStatistics recorders from several threads

# The twelve public counters in field order, as the floor's counter(i) takes them.
STAT_FIELDS = (
    "total_allocations", "total_deallocations", "current_allocations", "bytes_allocated", "bytes_reserved",
    "peak_allocations", "peak_bytes_allocated", "bucketed_allocations", "fallback_allocations",
    "alignment_padding_bytes", "total_allocation_time_ns", "total_deallocation_time_ns",
)
# Operation label -> (statement, the public counter that counts its calls).
STATS_THREAD_OPS = {
    "record_allocation(64)": ("o.record_allocation(a)", "total_allocations"),
    "record_deallocation(64)": ("o.record_deallocation(a)", "total_deallocations"),
}
# With 2 threads and more, record_allocation must keep at least this share of
# LockedStatistics' throughput.
STATS_THREAD_TARGETS = {"record_allocation(64)": 0.5}


def stats_thread_cases(corlune: Any, floor: Any, label: str, threads: int) -> list[ThreadCase]:
    stmt, counted = STATS_THREAD_OPS[label]
    field_index = STAT_FIELDS.index(counted)
    impls: list[tuple[str, Callable[[], dict], Callable[[dict], int]]] = [
        ("ours", lambda: {"o": corlune.LockFreeStatistics(), "a": 64},
         lambda ns: getattr(ns["o"], counted).load()),
        ("floor", lambda: {"o": floor.FnStats(), "a": 64}, lambda ns: ns["o"].counter(field_index).load()),
        ("locked", lambda: {"o": baselines.LockedStatistics(), "a": 64}, lambda ns: getattr(ns["o"], counted)),
    ]
    return [ThreadCase(impl, threads, stmt, make, count) for impl, make, count in impls]


# ---------------------------------------------------------------------------
# Every type's operations from several threads, on objects of each thread's
# own and on one object they share

SCALING_THREAD_COUNTS = (1, 2, 4, 8)
# From 1 to 8 threads, an operation of ours on own objects must scale at
# least this share of what the plain Python method scales.
SCALING_OWN_TARGET = 0.8
# At 8 threads on one shared object, ours / the Lock-guarded equivalent.
SCALING_SHARED_TARGETS = {"AtomicCounter.increment()": 2.0, "LockFreeStatistics.record_allocation(64)": 1.5}
# The interpreter's own scaling: a plain Python method on own objects.
PYTHON_METHOD = "python method"


@dataclass
class ScalingOp:
    """One operation: the statement, and per implementation how to make the
    objects it runs on and how to read how many operations they counted."""

    label: str
    stmt: str
    impls: list[tuple[str, str, Callable[[], dict], Callable[[dict], int] | None]]  # impl, stmt, make, count


def scaling_ops(corlune: Any, floor: Any, peers: dict[str, Any]) -> list[ScalingOp]:
    def value(cls, initial=0):
        return lambda: {"o": cls(initial), "a": 1}

    count_load = _load
    peer_ops = _peer_counter_ops(peers)
    peer_readers = PEER_COUNT_READERS
    ops = []
    for name, stmt, peer_op, counted in [
        ("load()", "o.load()", "load", False),
        ("store(1)", "o.store(a)", "store", False),
        ("increment()", "o.increment()", "increment", True),
        ("decrement()", "o.decrement()", "decrement", False),
        ("compare_and_swap(1, 1)", "o.compare_and_swap(a, a)", "compare_and_swap", False),
        ("fetch_and_add(1)", "o.fetch_and_add(a)", "fetch_and_add", True),
    ]:
        count = count_load if counted else None
        impls = [
            ("ours", stmt, value(corlune.AtomicCounter), count),
            ("floor", stmt, value(floor.FnCounter), count),
            ("locked", stmt, value(baselines.LockedCounter), count),
        ]
        for impl, by_op in peer_ops.items():
            if peer_op in by_op:
                make, peer_stmt = by_op[peer_op]
                impls.append((impl, peer_stmt, lambda make=make: {"o": make(0), "a": 1},
                              peer_readers[impl] if counted else None))
        ops.append(ScalingOp(f"AtomicCounter.{name}", stmt, impls))

    # Each make() gets an item of its own: with one item for all, the threads
    # of the own-object cases would share its reference count.
    def slot(cls):
        def make():
            item = object()
            return {"o": cls(item), "a": item}
        return make

    def same_stmt(label, stmt, make, classes):
        """One statement run on each implementation's objects, made by make(cls)."""
        return ScalingOp(label, stmt, [(impl, stmt, make(cls), None) for impl, cls in classes])

    slots = [("ours", corlune.AtomicPointer), ("floor", floor.FnPointer), ("locked", baselines.LockedSlot)]
    for name, stmt in [("load()", "o.load()"), ("store(x)", "o.store(a)")]:
        ops.append(same_stmt(f"AtomicPointer.{name}", stmt, slot, slots))

    def stack(cls):
        return lambda: {"o": cls(), "a": object()}

    ops.append(same_stmt("LockFreeStack.push(x) + pop()", "o.push(a); o.pop()", stack,
                         [("ours", corlune.LockFreeStack), ("floor", floor.FnStack), ("locked", baselines.LockedStack)]))

    stmt = "o.record_allocation(a)"
    field_index = STAT_FIELDS.index("total_allocations")
    ops.append(ScalingOp("LockFreeStatistics.record_allocation(64)", stmt, [
        ("ours", stmt, lambda: {"o": corlune.LockFreeStatistics(), "a": 64},
         lambda ns: ns["o"].total_allocations.load()),
        ("floor", stmt, lambda: {"o": floor.FnStats(), "a": 64}, lambda ns: ns["o"].counter(field_index).load()),
        ("locked", stmt, lambda: {"o": baselines.LockedStatistics(), "a": 64},
         lambda ns: ns["o"].total_allocations),
    ]))

    def timer(cls):
        def make():
            t = cls()
            t.start()
            return {"o": t}
        return make

    timers = [("ours", corlune.PerformanceTimer), ("floor", floor.FnTimer), ("python", baselines.PlainTimer)]
    for name, stmt in [("start()", "o.start()"), ("elapsed_ns()", "o.elapsed_ns()")]:
        ops.append(same_stmt(f"PerformanceTimer.{name}", stmt, timer, timers))
    return ops


def python_method_case(threads: int) -> ThreadCase:
    """The plain Python method on objects of each thread's own."""
    return ThreadCase(PYTHON_METHOD, threads, "o.load()", lambda: {"o": baselines.PlainValue(0)}, None, own=True)


def scaling_cases(op: ScalingOp, threads: int, own: bool) -> list[ThreadCase]:
    return [ThreadCase(impl, threads, stmt, make, count, own=own) for impl, stmt, make, count in op.impls]
