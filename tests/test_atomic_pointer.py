"""AtomicPointer: a versioned one-object slot guarded by its own lock."""

import gc
import sys
import weakref

import pytest

from brellum.memory.corlune import AtomicPointer

from _helpers import Boom, CallsBackOnDeath, Holder, Same, build_with_scripted_lock, deltas, raise_once, refcounts
from _helpers import run_gc_clear, run_threads, run_with_timeout

rc = sys.getrefcount


class Bomb:
    """Comparing a Bomb by value is a bug: it raises."""

    def __eq__(self, other):
        raise AssertionError("compared by value")

    __ne__ = __eq__
    __hash__ = object.__hash__


@pytest.fixture
def objs():
    return {
        "x": Same("x"),
        "twin": Same("x"),  # equal to x, not x
        "y": Same("y"),
        "bomb": Bomb(),
        "bomb2": Bomb(),
    }


# ---------------------------------------------------------------------------
# The type (its docstring, methods, and instances as plain objects:
# tests/test_types.py)



def test_subclass():
    class PointerSub(AtomicPointer):
        pass

    x = object()
    s = PointerSub(x)
    assert s.load() is x and s.get_version() == 0
    s.note = "subclasses get a dict"
    assert s.note == "subclasses get a dict"
    assert PointerSub(initial_value=x).load() is x
    assert gc.is_tracked(s)


def test_subclass_initialiser_does_not_relax_constructor_arguments():
    # The constructor binds its arguments when the instance is allocated,
    # before any __init__ of a subclass runs.
    class PointerWithInit(AtomicPointer):
        def __init__(self, a, b):
            self.ab = (a, b)

    with pytest.raises(TypeError) as info:
        PointerWithInit(1, 2)
    assert str(info.value) == "__cinit__() takes at most 1 positional argument (2 given)"


# ---------------------------------------------------------------------------
# Construction, load, store, compare_and_swap, versions


@pytest.mark.parametrize(
    "make", [AtomicPointer, lambda: AtomicPointer(None), lambda: AtomicPointer(initial_value=None)]
)
def test_new_empty(make):
    p = make()
    assert p.load() is None
    assert p.get_version() == 0


def test_initial_value_is_held_by_identity_and_does_not_count_as_change():
    x = Same("x")
    base = rc(x)
    p = AtomicPointer(x)
    assert rc(x) == base + 1
    assert p.load() is x
    assert p.get_version() == 0


def test_load_gives_a_new_reference_and_slot_keeps_its_own():
    x = object()
    p = AtomicPointer(x)
    base = rc(x)
    got = p.load()
    assert got is x and rc(x) == base + 1
    del got
    for _ in range(5):
        p.load()
    assert rc(x) == base
    assert p.get_version() == 0


@pytest.mark.parametrize(
    "held, value, held_after, changes",
    [
        pytest.param(None, "y", "y", {"y": +1}, id="empty-to-y"),
        pytest.param(None, None, None, {}, id="empty-to-none"),
        pytest.param("x", "y", "y", {"x": -1, "y": +1}, id="x-to-y"),
        pytest.param("x", None, None, {"x": -1}, id="x-to-none"),
        pytest.param("x", "x", "x", {}, id="x-to-x"),
        pytest.param("x", "twin", "twin", {"x": -1, "twin": +1}, id="x-to-equal-twin"),
        pytest.param("bomb", "bomb2", "bomb2", {"bomb": -1, "bomb2": +1}, id="no-comparison"),
    ],
)
def test_store(objs, held, value, held_after, changes):
    p = AtomicPointer(objs.get(held))
    before = refcounts(objs)
    assert p.store(objs.get(value)) is None
    assert deltas(before, refcounts(objs)) == changes
    assert p.load() is objs.get(held_after)
    assert p.get_version() == 1


def test_storing_the_same_object_twice_counts_twice():
    x = object()
    base = rc(x)
    p = AtomicPointer()
    p.store(x)
    p.store(x)
    assert p.get_version() == 2
    assert rc(x) == base + 1  # one reference, owned by the slot


@pytest.mark.parametrize(
    "held, expected, new, swapped, held_after, changes",
    [
        pytest.param(None, None, "y", True, "y", {"y": +1}, id="empty-none-to-y"),
        pytest.param(None, None, None, True, None, {}, id="empty-none-to-none"),
        pytest.param(None, "x", "y", False, None, {}, id="empty-vs-object"),
        pytest.param("x", "x", "y", True, "y", {"x": -1, "y": +1}, id="hit-to-y"),
        pytest.param("x", "x", None, True, None, {"x": -1}, id="hit-to-none"),
        pytest.param("x", "x", "x", True, "x", {}, id="hit-to-same"),
        pytest.param("x", "twin", "y", False, "x", {}, id="equal-but-distinct"),
        pytest.param("x", None, "y", False, "x", {}, id="none-vs-held"),
        pytest.param("x", "y", "x", False, "x", {}, id="miss-to-held"),
        pytest.param("bomb", "bomb2", "y", False, "bomb", {}, id="eq-never-called-miss"),
        pytest.param("bomb", "bomb", "bomb2", True, "bomb2", {"bomb": -1, "bomb2": +1},
                     id="eq-never-called-hit"),
    ],
)
def test_compare_and_swap(objs, held, expected, new, swapped, held_after, changes):
    p = AtomicPointer(objs.get(held))
    before = refcounts(objs)
    assert p.compare_and_swap(objs.get(expected), objs.get(new)) is swapped
    assert deltas(before, refcounts(objs)) == changes
    assert p.load() is objs.get(held_after)
    assert p.get_version() == (1 if swapped else 0)


def test_version_counts_changes_not_values():
    x, y = object(), object()
    p = AtomicPointer(x)
    steps = [
        (lambda: p.load(), 0),
        (lambda: p.store(y), 1),
        (lambda: p.store(y), 2),
        (lambda: p.compare_and_swap(x, y), 2),  # miss
        (lambda: p.compare_and_swap(y, x), 3),  # hit
        (lambda: p.get_version(), 3),
        (lambda: p.store(None), 4),
        (lambda: p.compare_and_swap(None, None), 5),
        (lambda: p.compare_and_swap(x, None), 5),
    ]
    for step, version in steps:
        step()
        got = p.get_version()
        assert type(got) is int
        assert got == version


def test_version_exposes_aba():
    a, b = object(), object()
    p = AtomicPointer(a)
    seen, version = p.load(), p.get_version()
    p.store(b)
    p.store(a)  # back to the same object
    assert p.load() is seen
    assert p.get_version() == version + 2
    assert p.compare_and_swap(seen, b) is True  # identity alone cannot tell


# ---------------------------------------------------------------------------
# Finalisers of displaced objects run outside the lock


REENTRY = {
    "load": lambda p, spare: p.load() is spare,
    "store": lambda p, spare: p.store(spare),
    "compare_and_swap": lambda p, spare: p.compare_and_swap(spare, None),
    "get_version": lambda p, spare: p.get_version(),
}


@pytest.mark.parametrize("reentry", REENTRY)
@pytest.mark.parametrize(
    "displace",
    [
        pytest.param(lambda p, spare: p.store(spare), id="store"),
        pytest.param(lambda p, spare: p.store(None), id="store-none"),
    ],
)
def test_finaliser_of_displaced_object_may_use_the_pointer(reentry, displace):
    def scenario():
        log = []
        p = AtomicPointer()
        spare = object()
        p.store(CallsBackOnDeath(lambda: REENTRY[reentry](p, spare), log))
        displace(p, spare)  # the slot held the only reference
        return log

    log = run_with_timeout(scenario)
    assert len(log) == 1 and log[0][0] == "ok", log


def test_finaliser_runs_after_exit_even_when_exit_raises():
    p, lock = build_with_scripted_lock(AtomicPointer)
    log = []

    def scenario():
        p.store(CallsBackOnDeath(lambda: p.get_version(), log))
        lock.after_release = raise_once()
        with pytest.raises(Boom):
            p.store(None)

    run_with_timeout(scenario)
    assert log == [("ok", 2)]


# ---------------------------------------------------------------------------
# Lifetime and the cyclic collector


def test_deleting_releases_the_held_object():
    x = object()
    base = rc(x)
    p = AtomicPointer(x)
    del p
    assert rc(x) == base

    only = Holder()
    ref = weakref.ref(only)
    p = AtomicPointer(only)
    del only
    assert ref() is not None
    del p
    assert ref() is None


def test_traverse_reports_held_object_and_lock():
    x = Holder()
    p, lock = build_with_scripted_lock(AtomicPointer, x)
    referents = gc.get_referents(p)
    assert any(r is x for r in referents)
    assert any(r is lock for r in referents)


def test_after_collector_clear():
    x = Holder()
    ref = weakref.ref(x)
    p = AtomicPointer(x)
    del x
    run_gc_clear(p)
    assert ref() is None  # clear released the held object
    # With its lock gone, every operation is refused: tests/test_object_lock.py.
    del p  # deallocation after clear is fine
    gc.collect()


# ---------------------------------------------------------------------------
# The lock: what this type adds to the protocol every locked operation
# follows (tests/test_object_lock.py)


def test_load_takes_its_reference_before_leaving_the_lock(run_python):
    # __exit__ stores into the same pointer, displacing the object that load
    # is about to return. It is the slot's only owner, so load must already
    # hold its own reference or it hands back freed memory. Run in a child so
    # a use-after-free cannot take the test process down.
    assert run_python(
        """
        import json, sys, weakref
        from brellum.memory import corlune
        from _helpers import FakeThreading

        class Tagged:
            def __init__(self, tag):
                self.tag = tag

        fake = FakeThreading()
        real_threading, corlune.threading = corlune.threading, fake
        p = corlune.AtomicPointer(Tagged("old"))
        corlune.threading = real_threading
        (lock,) = fake.locks
        old = weakref.ref(p.load())
        clobber = []

        def store_new():
            p.store(Tagged("new"))
            clobber.extend(Tagged("clobber") for _ in range(200))

        lock.after_release = store_new
        got = p.load()
        assert old() is not None, "the loaded object was freed"
        assert old() is got
        assert type(got) is Tagged and got.tag == "old"
        assert all(got is not c for c in clobber)
        assert p.load().tag == "new" and p.get_version() == 1
        assert sys.getrefcount(got) == 2
        del got
        assert old() is None
        print(json.dumps("ok"))
        """
    ) == "ok"


GET_VERSION_UNDER_ALLOCATION_FAILURE = """
    import _testcapi, json
    from brellum.memory import corlune
    from _helpers import FakeThreading, traceback_names

    def sweep(p):
        get_version = p.get_version
        seen = []
        for k in range(80):
            _testcapi.set_nomemory(k, k + 1)
            try:
                result = get_version()
            except MemoryError as exc:
                result = exc
            finally:
                _testcapi.remove_mem_hooks()
            seen.append(result)
        return seen
"""


def test_get_version_memory_error_leaves_real_lock_released(run_python):
    assert run_python(
        GET_VERSION_UNDER_ALLOCATION_FAILURE
        + """
    p = corlune.AtomicPointer()
    for _ in range(300):  # large enough to need a fresh int
        p.store(None)
    seen = sweep(p)
    errors = [r for r in seen if isinstance(r, MemoryError)]
    assert errors, seen
    assert all(r == 300 or isinstance(r, MemoryError) for r in seen), seen
    assert any("brellum.memory.corlune.AtomicPointer.get_version" in traceback_names(e)
               for e in errors)
    assert p.get_version() == 300  # would block if the lock were still held
    p.store(None)
    assert p.get_version() == 301
    print(json.dumps("ok"))
    """,
        timeout=60,
    ) == "ok"


@pytest.mark.parametrize("exit_result", [True, 1, None, 0])
def test_get_version_failure_suppressed_only_by_true_exit(run_python, exit_result):
    assert run_python(
        GET_VERSION_UNDER_ALLOCATION_FAILURE
        + f"""
    fake = FakeThreading()
    corlune.threading = fake
    p = corlune.AtomicPointer()
    (lock,) = fake.locks
    for _ in range(300):
        p.store(None)
    lock.exit_result = {exit_result!r}
    seen = sweep(p)
    assert all(r is None or r == 300 or isinstance(r, MemoryError) for r in seen), seen
    suppressed = [r for r in seen if r is None]
    if lock.exit_result:
        assert suppressed, seen
        failed_exits = [e for e in lock.events if e != "enter" and e[1] is not None]
        assert failed_exits
        for _, exc_type, exc, tb in failed_exits:
            assert exc_type is MemoryError and isinstance(exc, MemoryError)
            assert "brellum.memory.corlune.AtomicPointer.get_version" in traceback_names(tb)
    else:
        assert not suppressed, seen
        assert any(isinstance(r, MemoryError) for r in seen), seen
    assert not lock.real.locked()
    assert p.get_version() == 300
    print(json.dumps("ok"))
    """,
        timeout=60,
    ) == "ok"


# ---------------------------------------------------------------------------
# Threads


class Box:
    __slots__ = ("n",)

    def __init__(self, n):
        self.n = n


def test_concurrent_cas_increments(fast_switching):
    p = AtomicPointer(Box(0))
    n_threads, per_thread = 6, 1500
    wins = [0] * n_threads

    def worker(t):
        for _ in range(per_thread):
            while True:
                current = p.load()
                if p.compare_and_swap(current, Box(current.n + 1)):
                    wins[t] += 1
                    break

    run_threads(*[lambda t=t: worker(t) for t in range(n_threads)])
    assert sum(wins) == n_threads * per_thread
    assert p.load().n == n_threads * per_thread
    assert p.get_version() == sum(wins)


def test_concurrent_stores_and_swaps_count_every_change(fast_switching):
    p = AtomicPointer()
    n_threads, per_thread = 6, 1500
    changes = [0] * n_threads

    def storer(t):
        for i in range(per_thread):
            p.store(Box(i))
            changes[t] += 1

    def swapper(t):
        for _ in range(per_thread):
            if p.compare_and_swap(p.load(), Box(-1)):
                changes[t] += 1
            if p.compare_and_swap(None, Box(-2)):
                changes[t] += 1

    run_threads(*[lambda t=t: (storer if t % 2 else swapper)(t) for t in range(n_threads)])
    assert p.get_version() == sum(changes)
