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

from brellum.memory.corlune import (
    AtomicCounter,
    AtomicCounterWrapper,
    AtomicPointer,
    LockFreeStack,
    LockFreeStatistics,
    PerformanceTimer,
)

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


# --- AtomicCounter: nothing but the result, and small results are shared ---


def test_counter_store_allocates_nothing():
    c = AtomicCounter(5)
    assert_allocates_nothing(lambda: c.store(7))


def test_counter_store_of_a_large_value_allocates_nothing():
    c = AtomicCounter()
    big = 2**62 + 12345
    assert_allocates_nothing(lambda: c.store(big))
    assert c.load() == big


def test_counter_store_by_keyword_allocates_nothing():
    c = AtomicCounter()
    assert_allocates_nothing(lambda: c.store(value=3))


@pytest.mark.parametrize("expected", [5, 6], ids=["swap", "no-swap"])
def test_counter_compare_and_swap_returns_shared_bools(expected):
    c = AtomicCounter(5)
    assert_allocates_nothing(lambda: c.compare_and_swap(expected, 5))
    assert c.load() == 5


def test_counter_compare_and_swap_of_large_values_allocates_nothing():
    big = 2**40 + 7
    c = AtomicCounter(big)
    assert_allocates_nothing(lambda: c.compare_and_swap(big, big))


def test_counter_load_of_a_small_value_allocates_nothing():
    c = AtomicCounter(200)
    assert_allocates_nothing(c.load)


def test_counter_increment_and_decrement_with_small_results_allocate_nothing():
    c = AtomicCounter(10)

    def up_and_down():
        c.increment()
        return c.decrement()

    assert_allocates_nothing(up_and_down)
    assert c.load() == 10


def test_counter_increment_by_an_amount_with_small_results_allocates_nothing():
    c = AtomicCounter(10)

    def up_and_down():
        c.increment(3)
        return c.decrement(3)

    assert_allocates_nothing(up_and_down)


def test_counter_fetch_and_add_with_small_results_allocates_nothing():
    c = AtomicCounter(10)

    def there_and_back():
        c.fetch_and_add(4)
        return c.fetch_and_add(-4)

    assert_allocates_nothing(there_and_back)


def test_counter_aliases_allocate_nothing():
    c = AtomicCounter(10)

    def aliases():
        c.py_store(11)
        c.py_increment()
        c.py_decrement()
        c.py_fetch_and_add(0)
        c.py_compare_and_swap(11, 10)
        return c.py_load()

    assert_allocates_nothing(aliases)


def test_counter_large_results_are_one_int_each():
    # The one allocation a large result may cost: its int, and nothing more.
    c = AtomicCounter(10**12)
    kept = blocks_kept(c.increment)
    assert CALLS - SLACK <= kept <= CALLS + SLACK


# --- AtomicPointer: nothing of its own ---------------------------------------


def test_pointer_load_allocates_nothing():
    x = object()
    p = AtomicPointer(x)
    assert_allocates_nothing(p.load)
    assert p.load() is x


def test_pointer_load_of_an_empty_slot_allocates_nothing():
    assert_allocates_nothing(AtomicPointer().load)


def test_pointer_store_allocates_nothing():
    x, y = object(), object()
    p = AtomicPointer(x)

    def swap_back_and_forth():
        p.store(y)
        return p.store(x)

    assert_allocates_nothing(swap_back_and_forth)
    assert p.load() is x


def test_pointer_store_of_none_allocates_nothing():
    p = AtomicPointer()
    assert_allocates_nothing(lambda: p.store(None))


@pytest.mark.parametrize("succeeds", [True, False], ids=["swap", "no-swap"])
def test_pointer_compare_and_swap_allocates_nothing(succeeds):
    x = object()
    p = AtomicPointer(x)
    expected = x if succeeds else object()
    assert_allocates_nothing(lambda: p.compare_and_swap(expected, x))
    assert p.load() is x


def test_pointer_get_version_with_a_small_version_allocates_nothing():
    p = AtomicPointer()
    p.store(None)
    assert_allocates_nothing(p.get_version)
    assert p.get_version() == 1


# --- LockFreeStack: one node per push, nothing else --------------------------


def test_stack_size_small_allocates_nothing():
    s = LockFreeStack()
    for i in range(3):
        s.push(i)
    assert_allocates_nothing(s.size)


def test_stack_is_empty_allocates_nothing():
    s = LockFreeStack()
    assert_allocates_nothing(s.is_empty)
    s.push(None)
    assert_allocates_nothing(s.is_empty)


def test_stack_pop_of_an_empty_stack_allocates_nothing():
    assert_allocates_nothing(LockFreeStack().pop)


def test_stack_push_and_pop_pair_allocates_nothing():
    x = object()
    s = LockFreeStack()

    def push_pop():
        s.push(x)
        return s.pop()

    assert_allocates_nothing(push_pop)
    assert s.size() == 0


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
    for counter in (s.total_allocations, s.total_deallocations, s.current_allocations, s.bytes_allocated,
                    s.peak_allocations, s.peak_bytes_allocated, s.bucketed_allocations,
                    s.fallback_allocations, s.alignment_padding_bytes, s.total_allocation_time_ns,
                    s.total_deallocation_time_ns):
        counter.store(10**9)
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
