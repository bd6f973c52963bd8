"""Paths that must not allocate, checked by counting the interpreter's
allocated memory blocks (sys.getallocatedblocks) around many calls.

The result of every call is kept until the count is taken, so that a result
made afresh by each call (instead of a shared object: None, True, False, a
cached small int, the very object held) stays counted; so does anything a
call leaks. A temporary that a call allocates and frees again is not seen.
Nothing here measures time.
"""

import gc
import itertools
import sys
import tracemalloc

import pytest

from _stat_names import STAT_NAMES
from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, AtomicPointer, LockFreeStack
from brellum.memory.corlune import LockFreeStatistics, PerformanceTimer

def _blocks_are_counted():
    before = sys.getallocatedblocks()
    held = [object() for _ in range(1000)]
    counted = sys.getallocatedblocks() - before >= len(held)
    del held
    return counted


# With PYTHONMALLOC=malloc (the sanitizer runs) the interpreter counts no blocks.
pytestmark = pytest.mark.skipif(
    not _blocks_are_counted(), reason="sys.getallocatedblocks() counts nothing under this allocator"
)

CALLS = 20_000
# Blocks that the measuring loop itself may hold at the end (its iterator, the
# last loop index): a path that allocates per call is off by about CALLS.
SLACK = 16


def blocks_kept(call, calls=CALLS, keep_results=True):
    """Blocks still allocated after `calls` calls, results kept alive."""
    results = [None] * calls
    for _ in range(200):  # specialise the call sites, fill lazy caches
        call()
    gc.collect()
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        before = sys.getallocatedblocks()
        if keep_results:
            for i in range(calls):
                results[i] = call()
        else:
            for _ in range(calls):
                call()
        after = sys.getallocatedblocks()
    finally:
        if was_enabled:
            gc.enable()
    del results
    return after - before


def assert_allocates_nothing(call, **kw):
    kept = blocks_kept(call, **kw)
    assert kept <= SLACK, f"{kept} blocks kept after {CALLS} calls"


# --- Nothing but a shared result, or the very object held --------------------
#
# Counter results that are small ints are the interpreter's cached ones; the
# pointer keeps nothing of its own; the stack allocates only nodes, and a
# pushed node is freed by its pop.

X, Y, OTHER = object(), object(), object()
LARGE = 2**62 + 12345
LARGE_40 = 2**40 + 7


def stack_of(*items):
    s = LockFreeStack()
    for item in items:
        s.push(item)
    return s


def up_and_down(c):
    c.increment()
    return c.decrement()


def up_and_down_by_3(c):
    c.increment(3)
    return c.decrement(3)


def there_and_back(c):
    c.fetch_and_add(4)
    return c.fetch_and_add(-4)


def aliases(c):
    c.py_store(11)
    c.py_increment()
    c.py_decrement()
    c.py_fetch_and_add(0)
    c.py_compare_and_swap(11, 10)
    return c.py_load()


def swap_back_and_forth(p):
    p.store(Y)
    return p.store(X)


def stored_none():
    p = AtomicPointer()
    p.store(None)
    return p


def push_pop(s):
    s.push(X)
    return s.pop()


# id: (make the object, the call to measure on it, what must hold afterwards)
ALLOCATION_FREE = {
    "counter.store": (lambda: AtomicCounter(5), lambda c: lambda: c.store(7), None),
    "counter.store(large)": (AtomicCounter, lambda c: lambda: c.store(LARGE), lambda c: c.load() == LARGE),
    "counter.store(keyword)": (AtomicCounter, lambda c: lambda: c.store(value=3), None),
    "counter.compare_and_swap-swap": (lambda: AtomicCounter(5), lambda c: lambda: c.compare_and_swap(5, 5),
                                      lambda c: c.load() == 5),
    "counter.compare_and_swap-no-swap": (lambda: AtomicCounter(5), lambda c: lambda: c.compare_and_swap(6, 5),
                                         lambda c: c.load() == 5),
    "counter.compare_and_swap(large)": (lambda: AtomicCounter(LARGE_40),
                                        lambda c: lambda: c.compare_and_swap(LARGE_40, LARGE_40), None),
    "counter.load(small)": (lambda: AtomicCounter(200), lambda c: c.load, None),
    "counter.increment+decrement": (lambda: AtomicCounter(10), lambda c: lambda: up_and_down(c),
                                    lambda c: c.load() == 10),
    "counter.increment(3)+decrement(3)": (lambda: AtomicCounter(10), lambda c: lambda: up_and_down_by_3(c), None),
    "counter.fetch_and_add": (lambda: AtomicCounter(10), lambda c: lambda: there_and_back(c), None),
    "counter.py_aliases": (lambda: AtomicCounter(10), lambda c: lambda: aliases(c), None),
    "pointer.load": (lambda: AtomicPointer(X), lambda p: p.load, lambda p: p.load() is X),
    "pointer.load(empty)": (AtomicPointer, lambda p: p.load, None),
    "pointer.store": (lambda: AtomicPointer(X), lambda p: lambda: swap_back_and_forth(p), lambda p: p.load() is X),
    "pointer.store(None)": (AtomicPointer, lambda p: lambda: p.store(None), None),
    "pointer.compare_and_swap-swap": (lambda: AtomicPointer(X), lambda p: lambda: p.compare_and_swap(X, X),
                                      lambda p: p.load() is X),
    "pointer.compare_and_swap-no-swap": (lambda: AtomicPointer(X), lambda p: lambda: p.compare_and_swap(OTHER, X),
                                         lambda p: p.load() is X),
    "pointer.get_version(small)": (stored_none, lambda p: p.get_version, lambda p: p.get_version() == 1),
    "stack.size(small)": (lambda: stack_of(0, 1, 2), lambda s: s.size, None),
    "stack.is_empty(empty)": (LockFreeStack, lambda s: s.is_empty, None),
    "stack.is_empty(non-empty)": (lambda: stack_of(None), lambda s: s.is_empty, None),
    "stack.pop(empty)": (LockFreeStack, lambda s: s.pop, None),
    "stack.push+pop": (LockFreeStack, lambda s: lambda: push_pop(s), lambda s: s.size() == 0),
}


@pytest.mark.parametrize("case", list(ALLOCATION_FREE))
def test_path_allocates_nothing(case):
    make, measured, holds = ALLOCATION_FREE[case]
    obj = make()
    assert_allocates_nothing(measured(obj))
    if holds is not None:
        assert holds(obj)


def test_counter_large_results_are_one_int_each():
    # The one allocation a large result may cost: its int, and nothing more.
    c = AtomicCounter(10**12)
    kept = blocks_kept(c.increment)
    assert CALLS - SLACK <= kept <= CALLS + SLACK


def test_stack_push_allocates_exactly_one_block_per_item_and_pop_frees_it():
    x = object()
    s = LockFreeStack()
    gc.collect()
    gc.disable()
    try:
        before = sys.getallocatedblocks()
        for _ in range(CALLS):
            s.push(x)
        pushed = sys.getallocatedblocks()
        for _ in range(CALLS):
            s.pop()
        popped = sys.getallocatedblocks()
    finally:
        gc.enable()
    assert CALLS - SLACK <= pushed - before <= CALLS + SLACK
    assert abs(popped - before) <= SLACK
    assert s.size() == 0


# --- LockFreeStatistics on its own counters: not even a temporary ------------
#
# With every counter the module's own, a recording event makes all its steps
# on the counter words and builds no int on the way (not for a load, not for
# a level it offers to the peaks). Temporaries are freed within the call, so
# they are invisible to the block count above; the peak of the traced memory
# sees them. The counters start high enough that every int a step could make
# is a fresh object.


def traced_growth(call, calls=2000):
    """(current, peak) traced memory growth over `calls` calls."""
    for _ in range(200):
        call()
    gc.collect()
    tracemalloc.start()
    try:
        for _ in itertools.repeat(None, 50):
            call()
        tracemalloc.reset_peak()
        base, _ = tracemalloc.get_traced_memory()
        for _ in itertools.repeat(None, calls):
            call()
        current, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return current - base, peak - base


def _high_stats():
    s = LockFreeStatistics()
    for name in STAT_NAMES:
        if name != "bytes_reserved":
            getattr(s, name).store(10**9)
    return s


ONE_RELEASE_CASES = {
    "record_allocation": lambda s: s.record_allocation(64, True, 8, 100),
    "record_allocation(defaults)": lambda s: s.record_allocation(64),
    "record_deallocation": lambda s: s.record_deallocation(64, 5),
    "py_record_allocation": lambda s: s.py_record_allocation(64, False, 8, 100),
    "py_record_deallocation": lambda s: s.py_record_deallocation(64, 5),
    "_update_peaks(no rise)": lambda s: s._update_peaks(10**6, 10**6),
}


@pytest.mark.parametrize("case", list(ONE_RELEASE_CASES), ids=list(ONE_RELEASE_CASES))
def test_statistics_on_own_counters_allocate_not_even_a_temporary(case):
    s = _high_stats()
    op = ONE_RELEASE_CASES[case]
    nothing = traced_growth(lambda: None)  # what the measuring loop itself costs
    grown = traced_growth(lambda: op(s))
    smallest = sys.getsizeof(10**9)  # one int made by a step would show
    assert grown[0] <= nothing[0]
    assert grown[1] - nothing[1] < smallest, f"{grown[1] - nothing[1]} bytes at the peak"


# --- Nothing leaks: every operation, results dropped -------------------------


def _stats():
    s = LockFreeStatistics()
    s.record_allocation(64, True, 8, 100)
    s.record_deallocation(64, 50)
    return s


def _timer():
    t = PerformanceTimer()
    t.start()
    return t


LEAK_CASES = {
    "counter.increment(large)": (lambda: AtomicCounter(10**12), lambda c: c.increment()),
    "counter.decrement(large)": (lambda: AtomicCounter(-(10**12)), lambda c: c.decrement(7)),
    "counter.fetch_and_add(large)": (lambda: AtomicCounter(10**12), lambda c: c.fetch_and_add(1)),
    "counter.load(large)": (lambda: AtomicCounter(10**12), lambda c: c.load()),
    "counter(v)": (lambda: None, lambda _: AtomicCounter(10**12)),
    "wrapper.increment": (lambda: AtomicCounterWrapper(10**12), lambda w: w.increment()),
    "wrapper.store": (lambda: AtomicCounterWrapper(), lambda w: w.store(10**12)),
    "wrapper.compare_and_swap": (lambda: AtomicCounterWrapper(3), lambda w: w.compare_and_swap(3, 3)),
    "pointer.get_version(large)": (lambda: AtomicPointer(), lambda p: (p.store(None), p.get_version())),
    "pointer(x)": (lambda: None, lambda _: AtomicPointer(object)),
    "stack()": (lambda: None, lambda _: LockFreeStack()),
    "stats.record_allocation": (_stats, lambda s: s.record_allocation(64, True, 8, 100)),
    "stats.record_deallocation": (_stats, lambda s: s.record_deallocation(64, 50)),
    "stats.py_record_allocation": (_stats, lambda s: s.py_record_allocation(64, True, 8, 100)),
    "stats.py_record_deallocation": (_stats, lambda s: s.py_record_deallocation(64, 50)),
    "stats._update_peaks": (_stats, lambda s: s._update_peaks(10**12, 10**12)),
    "stats.get_snapshot": (_stats, lambda s: s.get_snapshot()),
    "stats.reset": (_stats, lambda s: s.reset()),
    "stats()": (lambda: None, lambda _: LockFreeStatistics()),
    "timer.start": (_timer, lambda t: t.start()),
    "timer.elapsed_ns": (_timer, lambda t: t.elapsed_ns()),
    "timer.elapsed_us": (_timer, lambda t: t.elapsed_us()),
    "timer.elapsed_ms": (_timer, lambda t: t.elapsed_ms()),
}


@pytest.mark.parametrize("case", list(LEAK_CASES), ids=list(LEAK_CASES))
def test_operation_keeps_nothing_once_its_result_is_dropped(case):
    make, op = LEAK_CASES[case]
    obj = make()
    assert_allocates_nothing(lambda: op(obj), keep_results=False)
