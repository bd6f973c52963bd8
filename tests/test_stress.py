"""Concurrency stress: many threads on one object, with the interpreter
switching threads as often as it can, so that every operation is interrupted
between its steps. Each test checks an exact total or an exact set of
results afterwards; every join is bounded, so a deadlock fails the test
instead of hanging the suite.

CORLUNE_STRESS_SCALE (a float, default 1) scales the number of operations,
for slow runs such as valgrind.
"""

import ctypes
import gc
import os
import sys
import threading
import time
import weakref

import pytest

from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, AtomicPointer, LockFreeStack
from brellum.memory.corlune import LockFreeStatistics, PerformanceTimer
from _helpers import MIN64, FakeThreading, build_with, run_threads, wrap64
from _native_layout import internal_words
from _stat_names import STAT_NAMES

SCALE = float(os.environ.get("CORLUNE_STRESS_SCALE", "1"))
THREADS = 8
JOIN_TIMEOUT = 120.0


def ops(n):
    """`n` operations per thread, scaled; never fewer than 20."""
    return max(20, int(n * SCALE))


pytestmark = pytest.mark.usefixtures("fast_switching")


def give_up_at():
    """When a spinning worker stops waiting: before the join gives up, so
    that a lost update fails the test without leaving a thread spinning."""
    return time.monotonic() + JOIN_TIMEOUT - 10


INTERNAL = {name: i for i, name in enumerate(STAT_NAMES)}


# ---------------------------------------------------------------------------
# AtomicCounter and its facade


@pytest.mark.parametrize(
    "make, bump",
    [
        (AtomicCounter, lambda c: c.increment()),
        (AtomicCounter, lambda c: c.py_increment(1)),
        (AtomicCounterWrapper, lambda c: c.increment()),
        (AtomicCounterWrapper, lambda c: c.increment(delta=1)),
    ],
    ids=["counter", "counter-alias", "wrapper", "wrapper-keyword"],
)
def test_increments_are_counted_once_and_return_distinct_values(make, bump):
    counter = make()
    n = ops(4000)

    def work():
        return [bump(counter) for _ in range(n)]

    results = run_threads(*[work] * THREADS)
    total = THREADS * n
    assert counter.load() == total
    seen = sorted(v for r in results for v in r)
    # Each caller gets the value its own addition produced: exactly 1..total.
    assert seen == list(range(1, total + 1))
    for r in results:
        assert r == sorted(r), "one thread saw the counter go backwards"


def test_decrement_results_are_distinct_across_the_wrap_around():
    counter = AtomicCounter(MIN64 + 1000)
    n = ops(2000)

    def work():
        return [counter.decrement() for _ in range(n)]

    results = run_threads(*[work] * THREADS)
    total = THREADS * n
    seen = sorted(v for r in results for v in r)
    expected = sorted(wrap64(MIN64 + 1000 - k) for k in range(1, total + 1))
    assert seen == expected
    assert counter.load() == wrap64(MIN64 + 1000 - total)


def test_fetch_and_add_hands_out_disjoint_ranges():
    counter = AtomicCounter()
    n = ops(2000)

    def work(width):
        return [(counter.fetch_and_add(width), width) for _ in range(n)]

    widths = [1, 2, 3, 5, 7, 11, 13, 17]
    results = run_threads(*[lambda w=w: work(w) for w in widths])
    claims = sorted(c for r in results for c in r)
    # Every claimed range [start, start+width) follows the previous one.
    position = 0
    for start, width in claims:
        assert start == position
        position += width
    assert counter.load() == position == n * sum(widths)


def test_mixed_updates_sum_exactly():
    counter = AtomicCounter(10)
    n = ops(2000)

    def work(k):
        net = 0
        for i in range(n):
            step = (i % 7) - 3 + k
            op = i % 4
            if op == 0:
                counter.increment(step)
                net += step
            elif op == 1:
                counter.decrement(step)
                net -= step
            elif op == 2:
                counter.fetch_and_add(step)
                net += step
            else:
                counter.py_increment(delta=-step)
                net -= step
        return net

    nets = run_threads(*[lambda k=k: work(k) for k in range(THREADS)])
    assert counter.load() == 10 + sum(nets)


def test_compare_and_swap_retry_loop_never_loses_an_update():
    counter = AtomicCounter()
    n = ops(1500)

    def work():
        retries = 0
        give_up = give_up_at()
        for _ in range(n):
            while True:
                seen = counter.load()
                if counter.compare_and_swap(seen, seen + 1):
                    break
                retries += 1
                assert time.monotonic() < give_up, "compare_and_swap keeps failing"
        return retries

    run_threads(*[work] * THREADS)
    assert counter.load() == THREADS * n


def test_compare_and_swap_succeeds_for_exactly_one_contender():
    # All threads try to move the same value on at every round; exactly one
    # of them succeeds per round.
    counter = AtomicCounter()
    rounds = ops(1000)

    def work():
        won = []
        give_up = give_up_at()
        for target in range(rounds):
            while counter.load() < target:
                assert time.monotonic() < give_up, f"counter stuck below {target}"
            if counter.compare_and_swap(target, target + 1):
                won.append(target)
        return won

    results = run_threads(*[work] * THREADS)
    assert counter.load() == rounds
    # Every round was won, and by one thread only.
    assert sorted(r for won in results for r in won) == list(range(rounds))


def test_stores_and_loads_see_only_stored_values_and_never_an_older_own_one():
    counter = AtomicCounter(-1)
    n = ops(2000)

    def work(me):
        seen = []
        for i in range(n):
            counter.store((me << 32) | i)
            seen.append((i, counter.load()))
        return seen

    results = run_threads(*[lambda me=me: work(me) for me in range(THREADS)])
    stored = {(me << 32) | i for me in range(THREADS) for i in range(n)}
    for me, seen in enumerate(results):
        for i, value in seen:
            # Whatever it reads was stored by some thread; a value of its own
            # is the one it has just stored, never an earlier one.
            assert value in stored
            assert value >> 32 != me or value == (me << 32) | i
    assert counter.load() in {(me << 32) | (n - 1) for me in range(THREADS)}


def test_wrapper_compare_and_swap_retry_loop():
    wrapper = AtomicCounterWrapper(0)
    n = ops(1000)

    def work():
        give_up = give_up_at()
        for _ in range(n):
            while True:
                seen = wrapper.load()
                if wrapper.compare_and_swap(expected=seen, new_value=seen + 2):
                    break
                assert time.monotonic() < give_up, "compare_and_swap keeps failing"

    run_threads(*[work] * THREADS)
    assert wrapper.load() == 2 * THREADS * n


# Collections (stop-the-world pauses on a free-threaded build, where the
# atomic instructions run with the thread attached) while every other thread
# hammers one object: each pause completes, and no update is lost. The workers
# go on until the collector is done, so every pause falls among their calls.

COLLECTIONS = 20


def step_cas(counter, i):
    while True:
        seen = counter.load()
        if counter.compare_and_swap(seen, seen + 1):
            return 1


def step_up_and_down(counter, i):
    if i % 2:
        counter.increment(5)
        return 5
    counter.decrement(2)
    return -2


def steps(call, added):
    """A step that calls `call(obj)` and adds `added`."""
    def step(obj, i):
        call(obj)
        return added
    return step


PAUSE_CASES = [
    # id, the shared object, one step (returns what it adds), the total it shows
    ("increment", AtomicCounter, steps(lambda c: c.increment(), 1), lambda c: c.load()),
    ("increment-decrement", AtomicCounter, step_up_and_down, lambda c: c.load()),
    ("fetch_and_add", AtomicCounter, steps(lambda c: c.fetch_and_add(3), 3), lambda c: c.load()),
    ("compare_and_swap", AtomicCounter, step_cas, lambda c: c.load()),
    ("record_allocation", LockFreeStatistics, steps(lambda s: s.record_allocation(64), 1),
     lambda s: s.total_allocations.load()),
    ("py_record_allocation", LockFreeStatistics, steps(lambda s: s.py_record_allocation(64, True), 1),
     lambda s: internal_words(s)[INTERNAL["total_allocations"]]),
    ("record_deallocation", LockFreeStatistics, steps(lambda s: s.record_deallocation(8), -8),
     lambda s: s.bytes_allocated.load()),
]


@pytest.mark.parametrize("make, step, total", [c[1:] for c in PAUSE_CASES], ids=[c[0] for c in PAUSE_CASES])
def test_collections_complete_while_every_thread_updates_one_object(make, step, total):
    shared = make()
    n = ops(2000)
    collected = threading.Event()

    def work():
        added = 0
        i = 0
        give_up = give_up_at()
        while i < n or not collected.is_set():
            added += step(shared, i)
            i += 1
            assert time.monotonic() < give_up, "the collector never finished"
        return added

    def collect():
        try:
            for _ in range(COLLECTIONS):
                gc.collect()
        finally:
            collected.set()

    results = run_threads(collect, *[work] * THREADS, timeout=JOIN_TIMEOUT)
    assert total(shared) == sum(results[1:])


# ---------------------------------------------------------------------------
# AtomicPointer


class Token:
    """A distinct, weak-referenceable payload."""

    __slots__ = ("owner", "serial", "__weakref__")

    def __init__(self, owner, serial):
        self.owner = owner
        self.serial = serial

    def __repr__(self):
        return f"Token({self.owner}, {self.serial})"


def test_pointer_compare_and_swap_retry_loop_counts_every_swap():
    first = Token(-1, 0)
    pointer = AtomicPointer(first)
    n = ops(800)

    def work(me):
        replaced = []
        give_up = give_up_at()
        for serial in range(n):
            mine = Token(me, serial)
            while True:
                seen = pointer.load()
                if pointer.compare_and_swap(seen, mine):
                    replaced.append((seen, mine))
                    break
                assert time.monotonic() < give_up, "compare_and_swap keeps failing"
        return replaced

    results = run_threads(*[lambda me=me: work(me) for me in range(THREADS)])
    swaps = [pair for r in results for pair in r]
    assert len(swaps) == THREADS * n
    # The version counts the successful swaps, and the swaps form one chain:
    # every object left the slot exactly once, except the one still in it.
    assert pointer.get_version() == THREADS * n
    displaced = [id(old) for old, _ in swaps]
    assert len(set(displaced)) == len(displaced)
    installed = {id(new) for _, new in swaps} | {id(first)}
    final = pointer.load()
    assert set(displaced) == installed - {id(final)}


def test_pointer_compare_and_swap_has_exactly_one_winner_per_round():
    # The slot holds marks[r] while round r runs; every thread offers the
    # same swap to marks[r + 1] and only one may succeed. A thread that comes
    # late to a round finds a later mark there and fails.
    rounds = ops(600)
    marks = [Token(-1, r) for r in range(rounds + 1)]
    counts = [sys.getrefcount(m) for m in marks]
    pointer = AtomicPointer(marks[0])

    def work():
        won = []
        give_up = give_up_at()
        for r in range(rounds):
            while pointer.get_version() < r:
                assert time.monotonic() < give_up, f"slot stuck before round {r}"
            if pointer.compare_and_swap(marks[r], marks[r + 1]):
                won.append(r)
        return won

    results = run_threads(*[work] * THREADS)
    assert sorted(r for won in results for r in won) == list(range(rounds))
    assert pointer.get_version() == rounds
    assert pointer.load() is marks[rounds]
    # The slot holds the last mark once; every other mark is back to the
    # references it had before the rounds.
    assert [sys.getrefcount(m) for m in marks] == counts[:-1] + [counts[-1] + 1]
    pointer.store(None)
    assert [sys.getrefcount(m) for m in marks] == counts


def tokens_handed_over(n, hand_over):
    """Each of THREADS threads makes `n` Tokens and calls hand_over(token, i)
    with each, keeping no reference of its own; returns weak references to
    all of them."""
    refs = []
    lock = threading.Lock()

    def work(me):
        local = []
        for i in range(n):
            token = Token(me, i)
            local.append(weakref.ref(token))
            hand_over(token, i)
            del token
        with lock:
            refs.extend(local)

    run_threads(*[lambda me=me: work(me) for me in range(THREADS)])
    return refs


def test_pointer_releases_every_displaced_object_under_contention():
    pointer = AtomicPointer()

    def hand_over(token, serial):
        if serial % 3:
            pointer.store(token)
        else:
            pointer.compare_and_swap(pointer.load(), token)
        held = pointer.load()
        assert held is None or isinstance(held, Token)

    refs = tokens_handed_over(ops(800), hand_over)
    # Only the object still in the slot may be alive.
    assert [id(r()) for r in refs if r() is not None] == [id(pointer.load())]
    pointer.store(None)
    assert all(r() is None for r in refs)


def test_pointer_version_counts_stores_and_swaps_together():
    pointer = AtomicPointer()
    n = ops(1500)

    def work(me):
        successes = 0
        token = Token(me, 0)
        for i in range(n):
            if i % 2:
                pointer.store(token)
                successes += 1
            elif pointer.compare_and_swap(pointer.load(), None):
                successes += 1
            assert pointer.get_version() >= successes
        return successes

    counts = run_threads(*[lambda me=me: work(me) for me in range(THREADS)])
    assert pointer.get_version() == sum(counts)


# ---------------------------------------------------------------------------
# LockFreeStack


def test_stack_producers_and_consumers_lose_and_duplicate_nothing():
    stack = LockFreeStack()
    n = ops(3000)
    producers = THREADS // 2
    finished = AtomicCounter()

    def produce(me):
        for i in range(n):
            stack.push((me, i))
        finished.increment()

    def consume():
        got = []
        give_up = give_up_at()
        while time.monotonic() < give_up:
            item = stack.pop()
            if item is not None:
                got.append(item)
            elif finished.load() == producers:
                # Every push is done: one more look, then the stack is empty.
                item = stack.pop()
                if item is None:
                    return got
                got.append(item)
        return got

    results = run_threads(
        *[lambda me=me: produce(me) for me in range(producers)],
        *[consume] * (THREADS - producers),
    )
    popped = [item for r in results if r for item in r]
    assert len(popped) == producers * n
    assert sorted(popped) == [(me, i) for me in range(producers) for i in range(n)]
    assert stack.size() == 0
    assert stack.is_empty() is True
    assert stack.pop() is None


def test_stack_count_matches_the_chain_after_interleaved_push_and_pop():
    # Interleaved push and pop by many threads: the count read without the
    # lock always matches the chain once the threads are done.
    stack = LockFreeStack()
    n = ops(2000)

    def work(me):
        pushed = popped = 0
        for i in range(n):
            if i % 3 == 2:
                if stack.pop() is not None:
                    popped += 1
            else:
                stack.push(f"{me}:{i}")
                pushed += 1
            size = stack.size()
            assert 0 <= size <= THREADS * n
            if i % 5 == 0:
                assert type(stack.is_empty()) is bool
        return pushed - popped

    nets = run_threads(*[lambda me=me: work(me) for me in range(THREADS)])
    remaining = sum(nets)
    assert stack.size() == remaining
    drained = []
    while not stack.is_empty():
        drained.append(stack.pop())
    assert len(drained) == remaining
    assert len(set(drained)) == remaining
    assert stack.size() == 0


def test_stack_releases_every_item_under_contention():
    stack = LockFreeStack()

    def hand_over(token, i):
        stack.push(token)
        if i % 2:
            stack.pop()

    refs = tokens_handed_over(ops(1000), hand_over)
    assert stack.size() == sum(1 for r in refs if r() is not None)
    del stack
    assert all(r() is None for r in refs)


# ---------------------------------------------------------------------------
# An object lock that excludes nothing: Python code may hand the types any
# context manager as their lock, and the slot's and the stack's own state must
# stay whole all the same


class ExcludesNothing:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


def made_with_a_lock_that_excludes_nothing(factory, *args):
    return build_with(FakeThreading(ExcludesNothing), factory, *args)


def test_stack_with_a_lock_that_excludes_nothing_loses_and_duplicates_nothing():
    stack = made_with_a_lock_that_excludes_nothing(LockFreeStack)
    n = ops(2000)

    def work(me):
        popped = []
        for i in range(n):
            stack.push((me, i))
            if i % 3:
                item = stack.pop()
                assert item is not None  # this thread's own push is still counted
                popped.append(item)
        return popped

    results = run_threads(*[lambda me=me: work(me) for me in range(THREADS)])
    popped = [item for r in results for item in r]
    left = []
    while not stack.is_empty():
        left.append(stack.pop())
    assert stack.size() == 0
    assert sorted(popped + left) == [(me, i) for me in range(THREADS) for i in range(n)]


def test_slot_with_a_lock_that_excludes_nothing_counts_every_change():
    first = Token(-1, 0)
    pointer = made_with_a_lock_that_excludes_nothing(AtomicPointer, first)
    n = ops(1000)

    def work(me):
        changes = []
        for i in range(n):
            mine = Token(me, i)
            if i % 2:
                pointer.store(mine)
                changes.append(mine)
            else:
                seen = pointer.load()
                if pointer.compare_and_swap(seen, mine):
                    changes.append(mine)
        return changes

    results = run_threads(*[lambda me=me: work(me) for me in range(THREADS)])
    changes = [c for r in results for c in r]
    assert pointer.get_version() == len(changes)
    assert pointer.load() in changes
    # Every object the slot let go of was released, all but the one it holds.
    refs = [weakref.ref(c) for c in changes] + [weakref.ref(first)]
    held = pointer.load()
    del changes, results, first
    assert [r for r in refs if r() is not None] == [weakref.ref(held)]


# ---------------------------------------------------------------------------
# LockFreeStatistics


def sizes_for(me, n):
    return [(me * 31 + i * 7) % 509 + 1 for i in range(n)]


def counter_path_values(stats):
    """What the counter path keeps: the snapshot, and the two time sums it
    leaves out, read from the public counters."""
    return dict(stats.get_snapshot(), total_allocation_time_ns=stats.total_allocation_time_ns.load(),
                total_deallocation_time_ns=stats.total_deallocation_time_ns.load())


def native_path_values(stats):
    """What the native path keeps: the internal words."""
    return dict(zip(STAT_NAMES, internal_words(stats)))


def counter_path_leaves_the_internal_words_alone(stats, allocated, freed, total, nbytes):
    assert internal_words(stats) == [0] * 12


def native_path_moves_three_public_counters(stats, allocated, freed, total, nbytes):
    if not freed:
        assert stats.total_allocations.load() == total
        assert stats.current_allocations.load() == total
        assert stats.bytes_allocated.load() == nbytes
        assert stats.peak_allocations.load() == 0
        assert stats.bucketed_allocations.load() == 0
    else:
        assert stats.total_deallocations.load() == total
        assert stats.current_allocations.load() == 0
        assert stats.bytes_allocated.load() == 0


FAMILIES = [
    # events per thread, recorders (allocate, free), the family's values, what the other side shows
    pytest.param(600, lambda s: (s.record_allocation, s.record_deallocation), counter_path_values,
                 counter_path_leaves_the_internal_words_alone, id="counter-path"),
    pytest.param(1500, lambda s: (s.py_record_allocation, s.py_record_deallocation), native_path_values,
                 native_path_moves_three_public_counters, id="native-path"),
]
families = pytest.mark.parametrize("events, recorders, values, other_side", FAMILIES)


@families
def test_allocations_then_deallocations_are_exact(events, recorders, values, other_side):
    stats = LockFreeStatistics()
    n = ops(events)
    allocate, free = recorders(stats)

    def allocations(me):
        for i, size in enumerate(sizes_for(me, n)):
            allocate(size, i % 3 != 0, i % 4, (i % 5) * 10)

    def deallocations(me):
        for i, size in enumerate(sizes_for(me, n)):
            free(size, time_ns=i % 2)

    run_threads(*[lambda me=me: allocations(me) for me in range(THREADS)])
    total = THREADS * n
    nbytes = sum(s for me in range(THREADS) for s in sizes_for(me, n))
    idx = [i for _ in range(THREADS) for i in range(n)]
    got = values(stats)
    assert got["total_allocations"] == total
    assert got["current_allocations"] == total
    assert got["bytes_allocated"] == nbytes
    # Only allocations so far: on the counter path the last level reached is
    # the highest, and whichever thread produced it also offered it to the
    # peak loop; on the native path each event offers the exact level its own
    # addition produced. Either way the highest level is recorded.
    assert got["peak_allocations"] == total
    assert got["peak_bytes_allocated"] == nbytes
    assert got["bucketed_allocations"] == sum(1 for i in idx if i % 3 != 0)
    assert got["fallback_allocations"] == sum(1 for i in idx if i % 3 == 0)
    assert got["alignment_padding_bytes"] == sum(i % 4 for i in idx)
    assert got["total_allocation_time_ns"] == sum((i % 5) * 10 for i in idx)
    other_side(stats, allocated=True, freed=False, total=total, nbytes=nbytes)

    run_threads(*[lambda me=me: deallocations(me) for me in range(THREADS)])
    got = values(stats)
    assert got["total_deallocations"] == total
    assert got["current_allocations"] == 0
    assert got["bytes_allocated"] == 0
    assert got["peak_allocations"] == total
    assert got["total_deallocation_time_ns"] == sum(i % 2 for i in idx)
    other_side(stats, allocated=True, freed=True, total=total, nbytes=nbytes)


@pytest.mark.parametrize("size, bucketed", [(64, True), (32, False)], ids=["bucketed", "fallback"])
@families
def test_interleaved_peak_is_bounded_by_live_threads(events, recorders, values, other_side, size, bucketed):
    stats = LockFreeStatistics()
    n = ops(events)
    allocate, free = recorders(stats)

    def work():
        for _ in range(n):
            allocate(size, bucketed)
            free(size)

    run_threads(*[work] * THREADS)
    got = values(stats)
    assert got["total_allocations"] == got["total_deallocations"] == THREADS * n
    assert got["bucketed_allocations" if bucketed else "fallback_allocations"] == THREADS * n
    assert got["current_allocations"] == got["bytes_allocated"] == 0
    assert 1 <= got["peak_allocations"] <= THREADS
    assert size <= got["peak_bytes_allocated"] <= size * THREADS


def test_both_families_snapshots_and_resets_run_together_without_hanging():
    stats = LockFreeStatistics()
    n = ops(400)
    stop = threading.Event()

    def record(native):
        for i in range(n):
            if native:
                stats.py_record_allocation(8, True, 1, 1)
                stats.py_record_deallocation(8, 1)
            else:
                stats.record_allocation(8, i % 2 == 0, 1, 1)
                stats.record_deallocation(8, 1)

    def observe():
        while not stop.is_set():
            snap = stats.get_snapshot()
            assert len(snap) == 14
            assert snap["bucketed_allocation_ratio"].endswith("%")
            stats.reset()

    def recorders():
        try:
            run_threads(*[lambda k=k: record(k % 2 == 0) for k in range(THREADS - 2)])
        finally:
            stop.set()

    run_threads(recorders, observe, observe)
    stats.reset()
    assert internal_words(stats) == [0] * 12
    assert all(v in (0, "0.0%", 0.0) for v in list(stats.get_snapshot().values())[:-1])


def test_both_families_on_one_object_count_exactly():
    # Counter path and native path together: the three public counters both
    # move count every event once; everything else belongs to one family.
    stats = LockFreeStatistics()
    n = ops(600)

    def work(me):
        native = me % 2 == 1
        for i, size in enumerate(sizes_for(me, n)):
            if native:
                stats.py_record_allocation(size, i % 2 == 0, 3, 5)
                stats.py_record_deallocation(size, 7)
            else:
                stats.record_allocation(size, i % 2 == 0, 3, 5)
                stats.record_deallocation(size, 7)

    run_threads(*[lambda me=me: work(me) for me in range(THREADS)])
    per_family = THREADS // 2 * n
    words = internal_words(stats)
    assert stats.total_allocations.load() == stats.total_deallocations.load() == 2 * per_family
    assert stats.current_allocations.load() == stats.bytes_allocated.load() == 0
    assert stats.bucketed_allocations.load() + stats.fallback_allocations.load() == per_family
    assert stats.alignment_padding_bytes.load() == 3 * per_family
    assert stats.total_allocation_time_ns.load() == 5 * per_family
    assert stats.total_deallocation_time_ns.load() == 7 * per_family
    assert words[INTERNAL["total_allocations"]] == words[INTERNAL["total_deallocations"]] == per_family
    assert words[INTERNAL["current_allocations"]] == words[INTERNAL["bytes_allocated"]] == 0
    assert words[INTERNAL["alignment_padding_bytes"]] == 3 * per_family
    assert words[INTERNAL["total_deallocation_time_ns"]] == 7 * per_family


@pytest.mark.parametrize("native", [False, True], ids=["counter-path", "native-path"])
def test_peaks_hold_the_highest_level_and_later_lower_levels_leave_them(native):
    stats = LockFreeStatistics()
    n = ops(400)
    allocate = stats.py_record_allocation if native else stats.record_allocation
    free = stats.py_record_deallocation if native else stats.record_deallocation

    def climb(me):
        for size in sizes_for(me, n):
            allocate(size, True)

    def wander(me):
        # Every thread frees before it allocates again, and frees at least
        # as much: the levels stay below the top reached by climbing.
        for size in sizes_for(me, n)[: n // 2]:
            free(size)
            free(size)
            allocate(size, False)

    def peaks():
        if native:
            words = internal_words(stats)
            return words[INTERNAL["peak_allocations"]], words[INTERNAL["peak_bytes_allocated"]]
        return stats.peak_allocations.load(), stats.peak_bytes_allocated.load()

    run_threads(*[lambda me=me: climb(me) for me in range(THREADS)])
    top = (THREADS * n, sum(s for me in range(THREADS) for s in sizes_for(me, n)))
    assert peaks() == top
    run_threads(*[lambda me=me: wander(me) for me in range(THREADS)])
    assert peaks() == top
    assert stats.current_allocations.load() == THREADS * (n - n // 2)


def test_update_peaks_from_many_threads_keeps_the_highest_level_offered():
    stats = LockFreeStatistics()
    n = ops(1000)
    offers = [[((me * 7919 + i * 104729) % 100003, (me * 31 + i * 613) % 1000003 - 500000) for i in range(n)]
              for me in range(THREADS - 2)]

    def offer(me):
        for allocs, nbytes in offers[me]:
            stats._update_peaks(allocs, nbytes)

    def allocate():
        for _ in range(n):
            stats.record_allocation(1000)

    run_threads(*[lambda me=me: offer(me) for me in range(THREADS - 2)], allocate, allocate)
    offered = [o for mine in offers for o in mine]
    # The allocations alone climb to 2n live and 2000n bytes, their last levels.
    assert stats.peak_allocations.load() == max(2 * n, max(a for a, _ in offered))
    assert stats.peak_bytes_allocated.load() == max(2000 * n, max(b for _, b in offered))


# Replacing the public counters while other threads read them: every read
# must take its own reference before the attribute can change again, and
# every replaced object must lose exactly the record's reference.


class Tracked(AtomicCounter):
    """A counter of the test's own, put in place of a record's counter."""

    __slots__ = ()


class NotACounter:
    """Anything Python code may store in a public attribute."""


def references_beyond_the_record(stats, pools):
    """The reference count of every pooled object, less the one the record
    holds when the object is in place."""
    return [sys.getrefcount(c) - (getattr(stats, name) is c) for name, pool in pools.items() for c in pool]


def until_done(done, expected, step):
    """A worker that calls step(k) for k = 0, 1, ... until `done` counts
    `expected` finished workers (bounded by the join timeout)."""

    def work():
        give_up = give_up_at()
        k = 0
        while done.load() < expected:
            assert time.monotonic() < give_up, "the workers it waits for never finished"
            step(k)
            k += 1
        return k

    return work


def test_public_counters_replaced_while_both_families_record_lose_no_event():
    stats = LockFreeStatistics()
    n = ops(1000)
    # Each attribute moves between the record's own counter and spares; an
    # event lands on whichever counter the attribute held when it was read,
    # so each attribute's pool adds up to the exact count.
    pools = {name: [getattr(stats, name)] + [Tracked() for _ in range(6)] for name in STAT_NAMES}
    before = references_beyond_the_record(stats, pools)
    recorders = 4
    done = AtomicCounter()

    def record(native):
        allocate, free = ((stats.py_record_allocation, stats.py_record_deallocation) if native
                          else (stats.record_allocation, stats.record_deallocation))
        try:
            for i in range(n):
                allocate(8, i % 2 == 0, 1, 3)
                free(8, 5)
        finally:
            done.increment()

    def replace(names):
        def step(k):
            for j, name in enumerate(names):
                pool = pools[name]
                setattr(stats, name, pool[(k + j) % len(pool)])

        return until_done(done, recorders, step)

    def snapshot(k):
        snap = stats.get_snapshot()
        assert len(snap) == 14 and snap["bucketed_allocation_ratio"].endswith("%")

    def peaks(k):
        stats._update_peaks(k % 5, 8 * (k % 5))
        assert type(stats.peak_allocations) in (AtomicCounter, Tracked)

    run_threads(
        *[lambda native=native: record(native) for native in (False, True, False, True)],
        replace(STAT_NAMES[0::2]), replace(STAT_NAMES[1::2]),
        until_done(done, recorders, snapshot), until_done(done, recorders, peaks),
    )
    per_family = 2 * n
    landed = {name: sum(c.load() for c in pool) for name, pool in pools.items()}
    assert {k: v for k, v in landed.items() if not k.startswith("peak")} == {
        "total_allocations": 2 * per_family,
        "total_deallocations": 2 * per_family,
        "current_allocations": 0,
        "bytes_allocated": 0,
        "bytes_reserved": 0,
        "bucketed_allocations": 2 * ((n + 1) // 2),
        "fallback_allocations": 2 * (n // 2),
        "alignment_padding_bytes": per_family,
        "total_allocation_time_ns": 3 * per_family,
        "total_deallocation_time_ns": 5 * per_family,
    }
    words = dict(zip(STAT_NAMES, internal_words(stats)))
    assert 1 <= words.pop("peak_allocations") <= 2 and 8 <= words.pop("peak_bytes_allocated") <= 16
    assert words == {
        "total_allocations": per_family, "total_deallocations": per_family, "current_allocations": 0,
        "bytes_allocated": 0, "bytes_reserved": 0, "bucketed_allocations": (n + 1) // 2 * 2,
        "fallback_allocations": n // 2 * 2, "alignment_padding_bytes": per_family,
        "total_allocation_time_ns": 3 * per_family, "total_deallocation_time_ns": 5 * per_family,
    }
    # No reference was lost or kept: the record holds each object in place
    # once, and nothing else changed.
    assert references_beyond_the_record(stats, pools) == before
    del stats
    assert [sys.getrefcount(c) for pool in pools.values() for c in pool] == before


def test_public_attributes_deleted_and_replaced_while_read_keep_every_reference():
    stats = LockFreeStatistics()
    pools = {name: [getattr(stats, name), Tracked(), NotACounter(), Tracked()] for name in STAT_NAMES}
    before = references_beyond_the_record(stats, pools)
    rounds = ops(1500)
    writers = 2
    done = AtomicCounter()
    written = AtomicCounter()

    def write(offset):
        try:
            for k in range(rounds):
                name = STAT_NAMES[(k + offset) % len(STAT_NAMES)]
                if k % 3 == 0:
                    delattr(stats, name)
                else:
                    pool = pools[name]
                    setattr(stats, name, pool[k % len(pool)])
                written.increment()
        finally:
            done.increment()

    def tolerant(call):
        # A deleted attribute reads None, and neither None nor a stand-in
        # has the counter methods: those calls fail, and nothing else may.
        def step(k):
            try:
                call(k)
            except AttributeError as exc:
                assert "has no attribute" in str(exc), exc

        return until_done(done, writers, step)

    def read(k):
        value = getattr(stats, STAT_NAMES[k % len(STAT_NAMES)])
        assert value is None or any(value is c for pool in pools.values() for c in pool)

    collected_at = [0]

    def collect(k):
        # Paced by the writers' progress, not by its own loop: a collection
        # stops every thread, and back to back they would starve the writers
        # on a slow or busy machine (the heap it walks is the whole
        # process's).
        now = written.load()
        if now - collected_at[0] >= 25:
            collected_at[0] = now
            gc.collect()

    run_threads(
        lambda: write(0), lambda: write(5),
        tolerant(read), tolerant(lambda k: stats.get_snapshot()), tolerant(lambda k: stats.reset()),
        tolerant(lambda k: stats.record_allocation(8)), tolerant(lambda k: stats.py_record_allocation(8, True)),
        tolerant(lambda k: stats._update_peaks(k, k)),
        # The collector stops every thread, wherever it is, and visits the
        # record's attributes while they are being replaced.
        tolerant(collect),
    )
    for name in STAT_NAMES:  # a deleted attribute holds nothing
        if getattr(stats, name) is None:
            setattr(stats, name, pools[name][0])
    assert references_beyond_the_record(stats, pools) == before
    del stats
    assert [sys.getrefcount(c) for pool in pools.values() for c in pool] == before


# ---------------------------------------------------------------------------
# PerformanceTimer


def test_timers_on_many_threads_stay_monotonic():
    n = ops(1500)
    shared = PerformanceTimer()
    shared.start()

    def work():
        own = PerformanceTimer()
        own.start()
        last = 0
        for _ in range(n):
            now = own.elapsed_ns()
            assert now >= last
            last = now
            assert isinstance(shared.elapsed_us(), float)
            shared.start()
        return last

    run_threads(*[work] * THREADS)
    assert shared.elapsed_ns() >= 0


def test_one_timer_started_and_read_by_every_thread():
    # A shared timer has one start reading, which every start() overwrites
    # and every elapsed_*() reads: each result is measured from a start some
    # thread stored during the run, so it lies within the run's span either
    # way, and the reading left behind is one of those starts.
    timer = PerformanceTimer()
    n = ops(1500)
    begin = time.perf_counter_ns()
    timer.start()

    def work(me):
        results = []
        for i in range(n):
            if (i + me) % 4 == 0:
                timer.start()
            results.append((timer.elapsed_ns(), timer.elapsed_us(), timer.elapsed_ms()))
        return results

    results = run_threads(*[lambda me=me: work(me) for me in range(THREADS)])
    span = time.perf_counter_ns() - begin
    for ns, us, ms in (r for per_thread in results for r in per_thread):
        assert type(ns) is int and type(us) is float and type(ms) is float
        assert -span <= ns <= span and -span <= us * 1000 <= span and -span <= ms * 1e6 <= span
    start = ctypes.c_int64.from_address(id(timer) + object.__basicsize__).value
    assert begin <= start <= begin + span


def test_clock_replaced_while_other_threads_read_it_is_seen_by_every_later_read(monkeypatch):
    # One thread swaps time.perf_counter_ns between the interpreter's own and
    # a stand-in while the others read timers of their own; once it stops
    # with the stand-in in place, every read anywhere is the stand-in's.
    real = time.perf_counter_ns
    monkeypatch.setattr(time, "perf_counter_ns", real)
    n = ops(3000)
    done = threading.Event()

    def stand_in():
        return 123

    def swapper():
        for i in range(n):
            time.perf_counter_ns = stand_in if i % 2 else real
        time.perf_counter_ns = stand_in
        done.set()

    def reader():
        own = PerformanceTimer()
        while not done.is_set():
            own.start()
            own.elapsed_ns()
        own.start()
        return own.elapsed_ns()

    results = run_threads(swapper, *[reader] * (THREADS - 1))
    assert results[1:] == [0] * (THREADS - 1)
    timer = PerformanceTimer()
    timer.start()
    assert timer.elapsed_ns() == 0


def test_wrapper_shared_while_its_counter_is_replaced_counts_every_call_once():
    # Forwarded calls land on whichever counter `_counter` held when they
    # read it: over the counters it ever held, every call counts once.
    wrapper = AtomicCounterWrapper(0)
    pool = [wrapper._counter] + [AtomicCounter() for _ in range(7)]
    before = [sys.getrefcount(c) - (wrapper._counter is c) for c in pool]
    n = ops(2000)
    callers = THREADS - 2
    done = AtomicCounter()

    def call(me):
        try:
            for i in range(n):
                if i % 2:
                    wrapper.increment()
                else:
                    wrapper.fetch_and_add(2)
                assert type(wrapper.load()) is int
        finally:
            done.increment()

    def replace(offset):
        def step(k):
            wrapper._counter = pool[(k + offset) % len(pool)]

        return until_done(done, callers, step)

    run_threads(*[lambda me=me: call(me) for me in range(callers)], replace(0), replace(3))
    assert sum(c.load() for c in pool) == callers * (n // 2 + 2 * (n - n // 2))
    assert [sys.getrefcount(c) - (wrapper._counter is c) for c in pool] == before
    del wrapper
    assert [sys.getrefcount(c) for c in pool] == before


def test_every_type_constructed_on_many_threads_at_once():
    n = ops(500)

    def work(me):
        for i in range(n):
            token = Token(me, i)
            assert AtomicCounter(i).load() == i
            assert AtomicCounterWrapper(i).increment() == i + 1
            assert AtomicPointer(token).load() is token
            stack = LockFreeStack()
            stack.push(token)
            assert stack.pop() is token and stack.size() == 0
            stats = LockFreeStatistics()
            stats.py_record_allocation(8, True)
            stats.record_allocation(8)
            assert stats.total_allocations.load() == 2
            assert PerformanceTimer().elapsed_ns() > 0

    run_threads(*[lambda me=me: work(me) for me in range(THREADS)])


# ---------------------------------------------------------------------------
# Finalisers that re-enter the object whose operation released them, from
# many threads at once, with the real locks: a release under a lock would
# deadlock here (and the bounded join would fail the test).


class Reenters:
    """Runs `action` from its finaliser, at most `depth` levels deep."""

    def __init__(self, action, depth=1):
        self.action = action
        self.depth = depth

    def __del__(self):
        if self.depth > 0:
            self.action(self.depth - 1)


def test_finalisers_reentering_under_contention_never_deadlock():
    pointer = AtomicPointer()
    stack = LockFreeStack()
    stats = LockFreeStatistics()
    n = ops(300)

    def pointer_work(depth):
        pointer.store(Reenters(pointer_work, depth))
        pointer.compare_and_swap(pointer.load(), Reenters(pointer_work, depth))

    def stack_work(depth):
        stack.push(Reenters(stack_work, depth))
        stack.pop()

    class DropsItself:
        """A stand-in counter that replaces itself on store(), so reset holds
        its last reference, and whose finaliser resets the record again.
        Each worker has an attribute of its own, and only its owner replaces
        it: a store() run by another thread's reset would drop whatever the
        owner had just put there, from inside that reset's lock, which is the
        stand-in's doing and not the module's."""

        def __init__(self, attribute, depth):
            self.attribute, self.depth = attribute, depth
            self.owner = threading.get_ident()

        def store(self, value):
            if threading.get_ident() != self.owner:
                return
            replacement = DropsItself(self.attribute, self.depth - 1) if self.depth else AtomicCounter()
            setattr(stats, self.attribute, replacement)

        def __del__(self):
            if self.depth:
                stats.reset()

    stats_attributes = iter(["bytes_reserved", "fallback_allocations", "alignment_padding_bytes"])

    def stats_worker():
        attribute = next(stats_attributes)

        def stats_work(depth):
            setattr(stats, attribute, DropsItself(attribute, depth))
            stats.reset()

        return stats_work

    def worker(work):
        def run():
            for _ in range(n):
                work(1)

        return run

    works = [pointer_work] * 3 + [stack_work] * 3 + [stats_worker() for _ in range(3)]
    run_threads(*[worker(w) for w in works])
    pointer.store(None)
    while stack.pop() is not None:
        pass
    assert stack.size() == 0


# ---------------------------------------------------------------------------
# Deeply nested objects are freed without recursing on the C stack

NESTING_SCRIPT = """
import json, sys
from brellum.memory.corlune import AtomicPointer, LockFreeStack, LockFreeStatistics

kind, depth = sys.argv[1], int(sys.argv[2])
freed = []

class Bottom:
    def __del__(self):
        freed.append(True)

def pointer(inner):
    return AtomicPointer(inner)

def stack(inner):
    s = LockFreeStack()
    s.push(inner)
    return s

def record(inner):
    r = LockFreeStatistics()
    r.bytes_reserved = inner
    return r

makers = {"pointer": [pointer], "stack": [stack], "record": [record],
          "mixed": [pointer, stack, record]}[kind]
top = Bottom()
for i in range(depth):
    top = makers[i % len(makers)](top)
del top
print(json.dumps(freed))
"""


@pytest.mark.parametrize("kind", ["pointer", "stack", "record", "mixed"])
def test_a_million_nested_objects_are_freed(run_python, kind):
    depth = max(1000, int(1_000_000 * SCALE))
    assert run_python(NESTING_SCRIPT, kind, depth, timeout=600) == [True]


# ---------------------------------------------------------------------------
# A method object's code is built once, however many threads ask first

CODE_RACE_SCRIPT = """
import inspect, json, sys, threading, time
from brellum.memory import corlune

functions = []
for cls in (corlune.AtomicCounter, corlune.AtomicPointer, corlune.LockFreeStack,
            corlune.LockFreeStatistics, corlune.PerformanceTimer, corlune.AtomicCounterWrapper):
    functions += [v for k, v in vars(cls).items() if type(v).__name__ == "corlune_function"]
functions += [corlune.LockFreeStatistics.py_record_allocation]

def hook(event, args):
    # Building a code object is audited: let the other threads run here.
    if event == "code.__new__":
        time.sleep(0.001)

sys.addaudithook(hook)
threads = 8
barrier = threading.Barrier(threads)
seen = [[] for _ in range(threads)]

def work(i):
    barrier.wait()
    # Half the threads ask for the code itself, half through inspect, which
    # reads it too; then each reads everything else a signature is made of.
    order = range(len(functions)) if i % 2 else reversed(range(len(functions)))
    for k in order:
        f = functions[k]
        if i % 2:
            code = f.__code__
        else:
            inspect.signature(f)
            code = f.__code__
        seen[i].append((k, id(code), id(f.__defaults__), id(f.__annotations__), str(inspect.signature(f))))

workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
for t in workers: t.start()
for t in workers: t.join()
by_function = {}
for per_thread in seen:
    for k, *values in per_thread:
        by_function.setdefault(k, set()).add(tuple(values))
differing = sorted(functions[k].__qualname__ for k, values in by_function.items() if len(values) != 1)
print(json.dumps([len(functions), sum(map(len, seen)), differing]))
"""


def test_concurrent_first_reads_of_code_agree(run_python):
    # Every thread must get one and the same code object (and defaults,
    # annotations and signature) for each method, however many build it at
    # once.
    count, reads, differing = run_python(CODE_RACE_SCRIPT)
    assert count >= 30 and reads == 8 * count
    assert differing == []


# ---------------------------------------------------------------------------
# A traceback entry's code is made once, however many threads fail first

ENTRY_RACE_SCRIPT = """
import json, threading
from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, LockFreeStatistics

peakless = LockFreeStatistics()
peakless.peak_allocations = object()
# First errors of every kind of entry, in a fresh interpreter: none is made yet.
calls = [
    lambda: AtomicCounter().increment("x"),          # a method object's entry
    lambda: AtomicCounter("x"),                      # a constructor's
    lambda: AtomicCounter().__reduce__(),            # an entry of the type's own table
    lambda: AtomicCounterWrapper().store("x"),       # a plain function's
    lambda: peakless.record_allocation(1),           # the peaks a recorder raises itself
]
threads = 8
barrier = threading.Barrier(threads)
entries = [[] for _ in range(threads)]  # (name, file, code), the tracebacks kept alive

def work(i):
    barrier.wait()
    for call in calls:
        try:
            call()
        except (TypeError, AttributeError) as exc:
            tb = exc.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            entries[i].append(tb)

workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
for t in workers: t.start()
for t in workers: t.join()
by_call = [set() for _ in calls]
for per_thread in entries:
    for k, tb in enumerate(per_thread):
        code = tb.tb_frame.f_code
        by_call[k].add((code.co_name, code.co_filename, id(code)))
print(json.dumps([sorted(map(list, found)) for found in by_call]))
"""


def test_concurrent_first_errors_share_one_entry(run_python):
    # Threads that fail at once may each make an entry's code object: exactly
    # one is kept, and every error's entry shows it.
    found = run_python(ENTRY_RACE_SCRIPT)
    names = [(n, f) for per_call in found for n, f, _ in per_call]
    assert names == [
        ("brellum.memory.corlune.AtomicCounter.increment", "counter.cpp"),
        ("brellum.memory.corlune.AtomicCounter.__cinit__", "counter.cpp"),
        ("brellum.memory.corlune.AtomicCounter.__reduce_cython__", "counter.cpp"),
        ("brellum.memory.corlune.AtomicCounterWrapper.store", "counter.cpp"),
        ("brellum.memory.corlune.LockFreeStatistics._update_peaks", "statistics.cpp"),
    ]


# ---------------------------------------------------------------------------
# Imports racing each other: every import after the first hands out the one
# module object and runs nothing again

IMPORT_RACE_SCRIPT = """
import importlib, json, logging, sys, threading

NAME = "brellum.memory.corlune"
records = []

class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())

logging.getLogger(NAME).addHandler(Keep())
logging.getLogger(NAME).setLevel(logging.INFO)
threads, rounds = 8, int(sys.argv[1])
barrier = threading.Barrier(threads, timeout=60)
got = [[] for _ in range(threads)]

errors = []
# reload() takes the entry out of sys.modules and puts it back, outside any
# lock a second reload() would take: two reloads at once race the import
# system itself, so reloads wait for each other (imports don't).
one_reload_at_a_time = threading.Lock()

def work(i):
    try:
        for r in range(rounds):
            # One thread drops the entry while the others wait, so that the
            # import system's own bookkeeping is never raced; then all import
            # at once, or half of them reload while the other half import,
            # and the module's create and exec steps run again against the
            # module they made the first time.
            barrier.wait()
            if i == 0 and r % 4 in (0, 2):
                del sys.modules[NAME]
            barrier.wait()
            if r % 4 == 3 and i % 2 == 0:
                with one_reload_at_a_time:
                    module = importlib.reload(sys.modules[NAME])
            else:
                module = importlib.import_module(NAME)
            got[i].append(id(module))
            assert module.AtomicCounter(r).increment() == r + 1
    except BaseException as exc:
        errors.append(repr(exc))
        barrier.abort()

import brellum.memory.corlune as first
workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
for t in workers: t.start()
for t in workers: t.join()
print(json.dumps({"errors": errors, "same": sorted({m == id(first) for g in got for m in g}),
                  "imports": sum(map(len, got)), "records": records,
                  "in_sys_modules": sys.modules[NAME] is first}))
"""


def test_imports_racing_on_many_threads_share_one_module(run_python):
    rounds = max(8, int(40 * SCALE))
    result = run_python(IMPORT_RACE_SCRIPT, rounds)
    assert result["errors"] == []
    assert result == {"errors": [], "same": [True], "imports": 8 * rounds,
                      "records": ["Brellum Cython Corlune loaded - C11 atomics active (10-20\u00d7 speedup)"],
                      "in_sys_modules": True}


# ---------------------------------------------------------------------------
# fork(): a program that keeps reset() and fork() apart, as the README
# advises, gets a working record in every child

FORK_SCRIPT = """
import json, os, signal, threading, warnings
from brellum.memory.corlune import LockFreeStatistics

warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
stats = LockFreeStatistics()
guard = threading.Lock()
os.register_at_fork(before=guard.acquire, after_in_parent=guard.release,
                    after_in_child=guard.release)
stop = threading.Event()

def resetter():
    while not stop.is_set():
        stats.record_allocation(8)
        with guard:
            stats.reset()

worker = threading.Thread(target=resetter)
worker.start()
codes = []
for _ in range(int(os.environ.get("FORKS", "10"))):
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a child whose reset blocks is killed, not waited for
        stats.record_allocation(64)
        stats.reset()
        os._exit(0 if stats.get_snapshot()["total_allocations"] == 0 else 3)
    codes.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
stop.set()
worker.join()
print(json.dumps(codes))
"""


def test_forking_while_another_thread_resets_with_the_documented_guard(run_python):
    codes = run_python(FORK_SCRIPT, timeout=300)
    assert codes == [0] * len(codes) and codes
