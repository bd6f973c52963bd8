"""LockFreeStack: a LIFO stack of object references with a lock-free size."""

import gc
import sys
import threading

import _testcapi
import pytest

from brellum.memory.corlune import LockFreeStack

from _helpers import Boom, CallsBackOnDeath, Payload, build_with_scripted_lock, join_all, raise_once
from _helpers import TRACE_PREFIX, run_gc_clear, run_threads, run_with_timeout, traceback_names

rc = sys.getrefcount
ENTRY = TRACE_PREFIX + "LockFreeStack."


def drain(s):
    out = []
    while not s.is_empty():
        out.append(s.pop())
    return out


# ---------------------------------------------------------------------------
# The type (its docstring, methods, and instances as plain objects:
# tests/test_types.py)



@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1, 2), {"k": 3}), ((None,), {}), ((), {"item": 1}), ((), {1: 2})],
    ids=["none", "mixed", "positional", "keyword", "non-string-keyword"],
)
def test_constructor_ignores_its_arguments(args, kwargs):
    s = LockFreeStack(*args, **kwargs)
    assert s.size() == 0 and s.is_empty() and s.pop() is None


def test_subclass():
    class StackWithInit(LockFreeStack):
        def __init__(self, name, *, limit=0):
            self.name, self.limit = name, limit

    s = StackWithInit("jobs", limit=4)
    assert (s.name, s.limit) == ("jobs", 4)
    s.push(1)
    assert s.size() == 1 and s.pop() == 1
    assert gc.is_tracked(s)


# ---------------------------------------------------------------------------
# Push, pop, is_empty, size


def test_new_stack():
    s = LockFreeStack()
    assert s.size() == 0
    assert s.is_empty() is True
    assert s.pop() is None
    assert s.size() == 0 and s.is_empty() is True


def test_last_in_first_out_by_identity():
    a, b = Payload("a"), Payload("b")
    s = LockFreeStack()
    assert s.push(a) is None
    s.push(b)
    assert s.size() == 2 and s.is_empty() is False
    assert s.pop() is b
    assert s.size() == 1
    assert s.pop() is a
    assert s.pop() is None
    assert s.size() == 0 and s.is_empty() is True


def test_longer_sequence_keeps_order():
    s = LockFreeStack()
    items = [Payload(i) for i in range(100)]
    for item in items[:60]:
        s.push(item)
    popped = [s.pop() for _ in range(20)]
    for item in items[60:]:
        s.push(item)
    assert s.size() == 80
    rest = drain(s)
    assert popped == items[40:60][::-1]
    assert rest == items[60:][::-1] + items[:40][::-1]
    assert all(x is y for x, y in zip(rest, items[60:][::-1] + items[:40][::-1]))


def test_none_is_a_real_item():
    s = LockFreeStack()
    s.push(None)
    assert s.is_empty() is False and s.size() == 1
    assert s.pop() is None
    assert s.is_empty() is True and s.size() == 0


def test_sizes_are_ints():
    s = LockFreeStack()
    for expected in range(1, 6):
        s.push(expected)
        got = s.size()
        assert type(got) is int and got == expected


@pytest.mark.parametrize("times", [1, 2, 5])
def test_push_pop_reference_counts(times):
    x = Payload()
    base = rc(x)
    s = LockFreeStack()
    for i in range(times):
        s.push(x)
        assert rc(x) == base + i + 1
    for i in range(times):
        got = s.pop()
        assert got is x
        # the node's reference went to the caller: only `got` adds one
        assert rc(x) == base + times - i
        del got
    assert rc(x) == base
    assert s.pop() is None
    assert rc(x) == base


def test_is_empty_and_size_change_nothing():
    x = Payload()
    s = LockFreeStack()
    s.push(x)
    base = rc(x)
    for _ in range(3):
        assert s.is_empty() is False
        assert s.size() == 1
    assert rc(x) == base
    assert s.pop() is x


# ---------------------------------------------------------------------------
# Node allocation failure


@pytest.mark.serial
def test_node_allocation_failure():
    x = Payload()
    s = LockFreeStack()
    s.push("below")
    push = s.push  # bind now: nothing but push may allocate below
    base = rc(x)
    with pytest.raises(MemoryError) as info:
        _testcapi.set_nomemory(0, 1)  # fail only the next allocation: the node
        try:
            push(x)
        finally:
            _testcapi.remove_mem_hooks()
    assert str(info.value) == "Failed to allocate stack node"
    assert ENTRY + "push" in traceback_names(info.value)
    assert rc(x) == base
    assert s.size() == 1 and s.pop() == "below"
    s.push(x)  # the lock is free again
    assert s.pop() is x


@pytest.mark.serial
def test_node_allocation_failure_when_nothing_can_be_allocated():
    x = Payload()
    s = LockFreeStack()
    push = s.push
    base = rc(x)
    with pytest.raises(MemoryError):
        _testcapi.set_nomemory(0)
        try:
            push(x)
        finally:
            _testcapi.remove_mem_hooks()
    assert rc(x) == base
    assert s.size() == 0 and s.is_empty()


# ---------------------------------------------------------------------------
# Deletion and the cyclic collector


class Recorder:
    def __init__(self, tag, log):
        self.tag, self.log = tag, log

    def __del__(self):
        self.log.append(self.tag)


def test_deletion_releases_items_top_first():
    log = []
    s = LockFreeStack()
    for tag in range(6):
        s.push(Recorder(tag, log))
    assert log == []
    del s
    assert log == [5, 4, 3, 2, 1, 0]


def test_deletion_releases_each_reference_exactly_once():
    a, b = Payload(), Payload()
    base_a, base_b = rc(a), rc(b)
    s = LockFreeStack()
    for item in (a, b, a, None, a):
        s.push(item)
    del item
    s.pop()
    assert rc(a) == base_a + 2 and rc(b) == base_b + 1
    del s
    assert rc(a) == base_a and rc(b) == base_b


def test_deleting_a_million_items_does_not_recurse(run_python):
    assert run_python(
        """
        import json
        from brellum.memory.corlune import LockFreeStack
        s = LockFreeStack()
        push = s.push
        for _ in range(1_000_000):
            push(None)
        assert s.size() == 1_000_000
        del s
        print(json.dumps("ok"))
        """,
        timeout=120,
    ) == "ok"


def test_collecting_a_million_item_cycle_does_not_recurse(run_python):
    assert run_python(
        """
        import gc, json, weakref
        from brellum.memory.corlune import LockFreeStack

        class StackSub(LockFreeStack):
            pass

        s = StackSub()
        push = s.push
        push(s)  # the stack holds itself: a cycle through a stacked item
        for _ in range(1_000_000):
            push(None)
        del push
        ref = weakref.ref(s)
        del s
        gc.collect()
        assert ref() is None
        print(json.dumps("ok"))
        """,
        timeout=120,
    ) == "ok"


def test_traverse_reports_items_and_lock():
    a, b = Payload(), Payload()
    s, lock = build_with_scripted_lock(LockFreeStack)
    for item in (a, b, a):
        s.push(item)
    referents = gc.get_referents(s)
    assert sum(r is a for r in referents) == 2
    assert sum(r is b for r in referents) == 1
    assert any(r is lock for r in referents)


def test_after_collector_clear():
    log = []
    keep = Payload()
    base = rc(keep)
    s = LockFreeStack()
    s.push(keep)
    for tag in range(3):
        s.push(Recorder(tag, log))
    run_gc_clear(s)
    assert log == [2, 1, 0]  # released, top first
    assert rc(keep) == base
    assert s.size() == 0  # size needs no lock and follows the emptied chain
    # With its lock gone, push, pop and is_empty are refused: tests/test_object_lock.py.
    del s
    gc.collect()


# ---------------------------------------------------------------------------
# Finalisers of released items may use the stack


@pytest.mark.parametrize(
    "reentry, result",
    [
        (lambda s: s.push("from finaliser"), None),
        (lambda s: s.pop(), "below"),
        (lambda s: s.is_empty(), False),
        (lambda s: s.size(), 1),
    ],
    ids=["push", "pop", "is_empty", "size"],
)
def test_finaliser_of_item_dropped_by_failed_pop(reentry, result):
    # __exit__ fails after the pop took the node off the chain: the item is
    # released, and its finaliser must run after the lock was left.
    s, lock = build_with_scripted_lock(LockFreeStack)
    log = []
    s.push("below")
    s.push(CallsBackOnDeath(lambda: reentry(s), log))

    def scenario():
        lock.after_release = raise_once()
        with pytest.raises(Boom):
            s.pop()

    run_with_timeout(scenario)
    assert log == [("ok", result)]


def test_finaliser_of_popped_item_may_use_the_stack():
    def scenario():
        log = []
        s = LockFreeStack()
        s.push(CallsBackOnDeath(lambda: (s.push(1), s.pop(), s.pop())[1:], log))
        s.pop()  # dropped at once
        return log, s.size()

    log, size = run_with_timeout(scenario)
    assert log == [("ok", (1, None))] and size == 0


# ---------------------------------------------------------------------------
# The lock: what this type adds to the protocol every locked operation
# follows (tests/test_object_lock.py)


def test_size_reads_without_the_lock():
    # While one thread is stuck entering the lock, size() still answers.
    s, lock = build_with_scripted_lock(LockFreeStack)
    s.push(1)
    lock.real.acquire()  # as if another thread were inside
    pusher = threading.Thread(target=s.push, args=(2,), daemon=True)
    pusher.start()
    try:
        assert run_with_timeout(s.size, timeout=5) == 1
    finally:
        lock.real.release()
    join_all([pusher], timeout=10)
    assert s.size() == 2


# ---------------------------------------------------------------------------
# Threads


def test_concurrent_pushes_and_pops_lose_and_duplicate_nothing(fast_switching):
    s = LockFreeStack()
    producers, consumers, per_thread = 4, 4, 3000
    popped = [[] for _ in range(consumers)]
    sizes_seen = []
    total = producers * per_thread

    def produce(t):
        for i in range(per_thread):
            s.push((t, i))

    def consume(c):
        out = popped[c]
        for _ in range(per_thread):
            item = s.pop()
            if item is not None:
                out.append(item)

    def watch():
        for _ in range(2000):
            sizes_seen.append(s.size())

    run_threads(
        *[lambda t=t: produce(t) for t in range(producers)],
        *[lambda c=c: consume(c) for c in range(consumers)],
        watch,
    )

    taken = [item for out in popped for item in out]
    assert s.size() == total - len(taken)
    rest = drain(s)
    assert s.size() == 0 and s.is_empty()
    everything = taken + rest
    assert len(everything) == total
    assert set(everything) == {(t, i) for t in range(producers) for i in range(per_thread)}
    # What is left keeps each producer's order: later pushes sit higher.
    for t in range(producers):
        mine = [i for (u, i) in rest if u == t]
        assert mine == sorted(mine, reverse=True)
    assert all(0 <= n <= total for n in sizes_seen)


def test_concurrent_pushes_then_concurrent_pops(fast_switching):
    s = LockFreeStack()
    n_threads, per_thread = 6, 2000

    def produce(t):
        for i in range(per_thread):
            s.push((t, i))

    run_threads(*[lambda t=t: produce(t) for t in range(n_threads)])
    assert s.size() == n_threads * per_thread

    popped = [[] for _ in range(n_threads)]

    def consume(c):
        while (item := s.pop()) is not None:
            popped[c].append(item)

    run_threads(*[lambda c=c: consume(c) for c in range(n_threads)])
    taken = [item for out in popped for item in out]
    assert len(taken) == len(set(taken)) == n_threads * per_thread
    assert s.size() == 0 and s.pop() is None
