"""The object lock of AtomicPointer, LockFreeStack and LockFreeStatistics.

Every instance of the three types gets a lock of its own from the module
attribute `threading` when it is constructed, and each locked operation (the
pointer's four, the stack's push, pop and is_empty, the record's reset)
enters it, does its work and leaves it as a `with` statement would. One table
of those operations, over the three types, checks the protocol: the work is
done inside, a failing enter changes nothing, a failing exit keeps the work
and settles every reference, a true exit result does not hide a result, a
lock without a context method is refused before anything changes, an
interrupt while waiting changes nothing, another thread may release the lock
meanwhile, and what entering produced is released only after the lock was
left, and after the collector's clear the lock is gone. The operations that
take no lock (the stack's size, the record's
recorders and snapshot) never touch it.
"""

import builtins
import contextlib
import gc
import signal
import sys
import threading
import time
import types
from dataclasses import dataclass
from typing import Any, Callable

import pytest

from _helpers import TRACE_PREFIX, BareLock, Boom, CallsBack, EnterlessLock, ExitlessLock, FakeThreading, Payload
from _helpers import Same, ScriptedLock, become, build_with, build_with_lock, deltas, refcounts
from _helpers import run_gc_clear, traceback_names
from _native_layout import internal_words
from _stat_names import STAT_NAMES
from brellum.memory import corlune
from brellum.memory.corlune import AtomicPointer, LockFreeStack, LockFreeStatistics


@pytest.fixture
def objs():
    """The payloads the operations hand to the objects (and get back)."""
    return {"x": Same("x"), "twin": Same("x"), "y": Same("y"), "a": Payload("a"), "b": Payload("b"), "c": Payload("c")}


def key_of(value, objs):
    """The name in `objs` of the object `value` (None for None)."""
    if value is None:
        return None
    (key,) = [key for key, obj in objs.items() if obj is value]
    return key


# ---------------------------------------------------------------------------
# The objects in a known state, and how that state is read


@dataclass(frozen=True)
class Scene:
    """How to make an object in a known state and read that state back."""

    name: str
    cls: type  # whose operations these are
    make: Callable  # make(build, objs) -> obj, build(factory, *args) constructs
    state: Callable  # state(obj, objs) -> a comparable value; changes nothing
    start: Any  # the state `make` leaves


def stack_state(stack, objs):
    """The stack's items by name, top first (popped and pushed back in order),
    and checks that its lock-free size agrees."""
    size = stack.size()
    items = []
    while not stack.is_empty():
        items.append(stack.pop())
    for item in reversed(items):
        stack.push(item)
    assert size == len(items) == stack.size()
    return [key_of(item, objs) for item in items]


def stack_of(build, objs, *keys):
    stack = build(LockFreeStack)
    for key in keys:
        stack.push(objs[key])
    return stack


def recorded_statistics(build, objs):
    stats = build(LockFreeStatistics)
    stats.record_allocation(100, True, 8, 50)
    stats.py_record_allocation(40, False, 4, 20)
    return stats


def statistics_state(stats, objs):
    """(the twelve public counters, the twelve internal words), in field order."""
    return [getattr(stats, name).load() for name in STAT_NAMES], internal_words(stats)


POINTER = Scene(
    "pointer",
    AtomicPointer,
    lambda build, objs: build(AtomicPointer, objs["x"]),
    lambda pointer, objs: (key_of(pointer.load(), objs), pointer.get_version()),
    ("x", 0),
)
STACK = Scene("stack", LockFreeStack, lambda build, objs: stack_of(build, objs, "a", "b"), stack_state, ["b", "a"])
EMPTY_STACK = Scene("empty-stack", LockFreeStack, lambda build, objs: stack_of(build, objs), stack_state, [])
STATISTICS = Scene(
    "statistics",
    LockFreeStatistics,
    recorded_statistics,
    statistics_state,
    (
        [2, 0, 2, 140, 0, 1, 100, 1, 0, 8, 50, 0],  # both recordings' public counters
        [1, 0, 1, 40, 0, 1, 40, 0, 1, 4, 20, 0],  # the native path's internal words
    ),
)
ZEROED = ([0] * 12, [0] * 12)


@dataclass(frozen=True)
class Op:
    """One operation on a scene's object: `call(obj, objs)` returns `result`
    (a str names an object of objs), leaves the state `after` and, once its
    result is dropped, moves the reference counts of objs by `changes`."""

    id: str
    scene: Scene
    method: str  # the traceback entry of the operation
    call: Callable
    result: Any = None
    after: Any = None
    changes: dict = None


# fmt: off
LOCKED = [
    Op("pointer-load", POINTER, "load", lambda o, p: o.load(), "x", ("x", 0), {}),
    Op("pointer-store", POINTER, "store", lambda o, p: o.store(p["y"]), None, ("y", 1), {"x": -1, "y": +1}),
    Op("pointer-store-same", POINTER, "store", lambda o, p: o.store(p["x"]), None, ("x", 1), {}),
    Op("pointer-store-none", POINTER, "store", lambda o, p: o.store(None), None, (None, 1), {"x": -1}),
    Op("pointer-cas-hit", POINTER, "compare_and_swap", lambda o, p: o.compare_and_swap(p["x"], p["y"]),
       True, ("y", 1), {"x": -1, "y": +1}),
    Op("pointer-cas-hit-same", POINTER, "compare_and_swap", lambda o, p: o.compare_and_swap(p["x"], p["x"]),
       True, ("x", 1), {}),
    Op("pointer-cas-miss", POINTER, "compare_and_swap", lambda o, p: o.compare_and_swap(p["twin"], p["y"]),
       False, ("x", 0), {}),
    Op("pointer-cas-miss-none", POINTER, "compare_and_swap", lambda o, p: o.compare_and_swap(None, p["x"]),
       False, ("x", 0), {}),
    Op("pointer-get_version", POINTER, "get_version", lambda o, p: o.get_version(), 0, ("x", 0), {}),
    Op("stack-push", STACK, "push", lambda o, p: o.push(p["c"]), None, ["c", "b", "a"], {"c": +1}),
    Op("stack-push-none", STACK, "push", lambda o, p: o.push(None), None, [None, "b", "a"], {}),
    Op("stack-pop", STACK, "pop", lambda o, p: o.pop(), "b", ["a"], {"b": -1}),
    Op("stack-pop-empty", EMPTY_STACK, "pop", lambda o, p: o.pop(), None, [], {}),
    Op("stack-is_empty", STACK, "is_empty", lambda o, p: o.is_empty(), False, ["b", "a"], {}),
    Op("stack-is_empty-empty", EMPTY_STACK, "is_empty", lambda o, p: o.is_empty(), True, [], {}),
    Op("stats-reset", STATISTICS, "reset", lambda o, p: o.reset(), None, ZEROED, {}),
]
ANY = object()  # a result that is not compared
UNLOCKED = [
    Op("stack-size", STACK, "size", lambda o, p: o.size(), 2),
    Op("stack-size-empty", EMPTY_STACK, "size", lambda o, p: o.size(), 0),
    Op("stats-record_allocation", STATISTICS, "record_allocation", lambda o, p: o.record_allocation(1)),
    Op("stats-record_deallocation", STATISTICS, "record_deallocation", lambda o, p: o.record_deallocation(1)),
    Op("stats-py_record_allocation", STATISTICS, "record_allocation", lambda o, p: o.py_record_allocation(1, True)),
    Op("stats-py_record_deallocation", STATISTICS, "record_deallocation",
       lambda o, p: o.py_record_deallocation(1)),
    Op("stats-_update_peaks", STATISTICS, "_update_peaks", lambda o, p: o._update_peaks(3, 3)),
    Op("stats-get_snapshot", STATISTICS, "get_snapshot", lambda o, p: o.get_snapshot(), ANY),
]
# fmt: on

locked_operations = pytest.mark.parametrize("op", LOCKED, ids=[op.id for op in LOCKED])


def entry(op):
    return TRACE_PREFIX + op.scene.cls.__name__ + "." + op.method


def check_result(got, op, objs):
    if op.result is ANY:
        return
    if isinstance(op.result, str):
        assert got is objs[op.result]
    else:
        assert type(got) is type(op.result) and got == op.result


def made(scene, objs, lock):
    """The scene's object, with `lock` as its object lock, in its start state."""
    obj = scene.make(lambda factory, *args: build_with_lock(lock, factory, *args), objs)
    assert scene.state(obj, objs) == scene.start
    return obj


@pytest.fixture
def scripted(objs):
    """make(op) -> (the op's scene object with a ScriptedLock, the lock)."""

    def make(op):
        lock = ScriptedLock()
        obj = made(op.scene, objs, lock)
        lock.events.clear()
        return obj, lock

    return make


def assert_state(obj, lock, objs, scene, expected):
    """The state, read with the lock made whole again."""
    become(lock, ScriptedLock)
    lock.enter_error = lock.exit_error = lock.exit_result = None
    assert scene.state(obj, objs) == expected
    assert not lock.real.locked()


# ---------------------------------------------------------------------------
# Where the lock comes from

LOCK_OWNERS = [
    # type, constructor arguments (none of which reach Lock()), one locked call, what it returns
    (AtomicPointer, (object(),), {}, lambda o: (o.store(None), o.get_version())[1], 1),
    (LockFreeStack, (1, 2), {"k": 3}, lambda o: (o.push(1), o.pop())[1], 1),
    (LockFreeStatistics, (1, 2), {"x": 3}, lambda o: o.reset(), None),
]
lock_owners = pytest.mark.parametrize(
    "cls, args, kwargs, use, used", LOCK_OWNERS, ids=[row[0].__name__ for row in LOCK_OWNERS]
)


@lock_owners
def test_lock_is_made_by_module_threading_at_each_construction(monkeypatch, cls, args, kwargs, use, used):
    before = cls()
    fake = FakeThreading()
    monkeypatch.setattr(corlune, "threading", fake)
    made = [cls(), cls(*args, **kwargs)]
    assert fake.calls == [((), {}), ((), {})]  # one Lock() each, given nothing
    for obj, lock in zip(made, fake.locks):
        assert any(r is lock for r in gc.get_referents(obj))  # held by the instance it was made for
    assert use(before) == used  # an instance made earlier keeps its real lock
    assert all(lock.events == [] for lock in fake.locks)


@lock_owners
def test_threading_falls_back_to_builtins(monkeypatch, cls, args, kwargs, use, used):
    fake = FakeThreading()
    monkeypatch.delattr(corlune, "threading")
    monkeypatch.setattr(builtins, "threading", fake, raising=False)
    obj = cls()
    assert use(obj) == used
    assert fake.calls == [((), {})]
    assert fake.locks[0].events[:2] == ["enter", ("exit", None, None, None)]


class WeakrefableStatistics(LockFreeStatistics):
    __slots__ = ("__weakref__",)


CONSTRUCTIONS = [
    pytest.param(AtomicPointer, (), id="pointer"),
    pytest.param(AtomicPointer, (Payload("initial"),), id="pointer-initial"),
    pytest.param(LockFreeStack, (Payload("ignored"),), id="stack"),
    pytest.param(LockFreeStatistics, (Payload("ignored"),), id="statistics"),
    pytest.param(type("PointerSub", (AtomicPointer,), {}), (Payload("initial"),), id="pointer-subclass"),
    pytest.param(type("StackSub", (LockFreeStack,), {}), (), id="stack-subclass"),
    pytest.param(type("StatsSub", (LockFreeStatistics,), {"__del__": lambda self: None}), (),
                 id="statistics-subclass-del"),
    pytest.param(WeakrefableStatistics, (), id="statistics-subclass-slots"),
]


def refuse_lock():
    raise Boom("no lock")


def no_memory_for_a_lock():
    raise MemoryError


LOCK_FAULTS = {
    # stand-in for `threading` (None: no `threading` anywhere), error, message
    "no-threading": (None, NameError, "name 'threading' is not defined"),
    "Lock-raises": (lambda: types.SimpleNamespace(Lock=refuse_lock), Boom, "no lock"),
    "no-Lock-attribute": (lambda: types.SimpleNamespace(), AttributeError, None),
    "Lock-not-callable": (lambda: types.SimpleNamespace(Lock=42), TypeError, None),
    "Lock-raises-MemoryError": (lambda: types.SimpleNamespace(Lock=no_memory_for_a_lock), MemoryError, None),
}


@pytest.mark.parametrize("fault", list(LOCK_FAULTS))
@pytest.mark.parametrize("factory, args", CONSTRUCTIONS)
def test_constructor_whose_lock_cannot_be_made_leaves_nothing(monkeypatch, factory, args, fault):
    make_stand_in, error, message = LOCK_FAULTS[fault]
    refs = [sys.getrefcount(a) for a in args]
    gc.collect()
    live = sum(1 for o in gc.get_objects() if isinstance(o, factory))
    with pytest.raises(error) as info:
        if make_stand_in is None:
            monkeypatch.delattr(corlune, "threading")
            monkeypatch.delattr(builtins, "threading", raising=False)
            factory(*args)
        else:
            build_with(make_stand_in(), factory, *args)
    if message:
        assert str(info.value) == message
    base = next(c for c in type.mro(factory) if c.__module__ == corlune.__name__)
    assert TRACE_PREFIX + base.__name__ + ".__cinit__" in traceback_names(info.value)
    del info
    gc.collect()
    # The half-built instance gave its references back and is gone.
    assert [sys.getrefcount(a) for a in args] == refs
    assert sum(1 for o in gc.get_objects() if isinstance(o, factory)) == live


# ---------------------------------------------------------------------------
# The protocol around each locked operation


@locked_operations
def test_locked_operation_does_its_work_inside_the_lock(scripted, objs, op):
    obj, lock = scripted(op)
    before = refcounts(objs)
    got = op.call(obj, objs)
    assert lock.events == ["enter", ("exit", None, None, None)]
    assert not lock.real.locked()
    check_result(got, op, objs)
    del got
    assert deltas(before, refcounts(objs)) == op.changes
    assert_state(obj, lock, objs, op.scene, op.after)


@pytest.mark.parametrize("op", UNLOCKED, ids=[op.id for op in UNLOCKED])
def test_unlocked_operation_never_touches_the_lock(scripted, objs, op):
    obj, lock = scripted(op)
    check_result(op.call(obj, objs), op, objs)
    assert lock.events == []
    # Not even a lock without context methods stops it.
    become(lock, BareLock)
    op.call(obj, objs)


# What a failing enter or exit leaves: (the lock's events, the reference
# changes, the state). A failing enter changes nothing; a failing exit keeps
# the work and settles every reference: displaced references are released, a
# failed swap gives back the new value's reference, a popped item is
# released, and load keeps nothing.
FAILING_SIDE = {
    "enter": lambda op: (["enter"], {}, op.scene.start),
    "exit": lambda op: (["enter", ("exit", None, None, None)], op.changes, op.after),
}


@pytest.mark.parametrize("side", list(FAILING_SIDE))
@locked_operations
def test_enter_or_exit_raising(scripted, objs, op, side):
    obj, lock = scripted(op)
    error = Boom(f"{side} failed")
    setattr(lock, side + "_error", error)
    before = refcounts(objs)
    with pytest.raises(Boom) as info:
        op.call(obj, objs)
    assert info.value is error
    assert entry(op) in traceback_names(info.value)
    del info
    events, changes, state = FAILING_SIDE[side](op)
    assert lock.events == events
    assert deltas(before, refcounts(objs)) == changes
    assert_state(obj, lock, objs, op.scene, state)


@locked_operations
def test_exit_result_is_ignored_after_normal_work(scripted, objs, op):
    obj, lock = scripted(op)
    lock.exit_result = True
    before = refcounts(objs)
    got = op.call(obj, objs)
    check_result(got, op, objs)
    del got
    assert deltas(before, refcounts(objs)) == op.changes
    assert_state(obj, lock, objs, op.scene, op.after)


def instance_attributes_only(lock):
    """Context methods as instance attributes, which `with` ignores."""
    become(lock, BareLock)
    lock.__enter__ = lambda: None
    lock.__exit__ = lambda *args: True


def lock_class(cls):
    return lambda lock: become(lock, cls)


@pytest.mark.parametrize(
    "strip, missing",
    [
        (lock_class(ExitlessLock), "__exit__"),
        (lock_class(EnterlessLock), "__enter__"),
        (lock_class(BareLock), "__exit__"),
        (instance_attributes_only, "__exit__"),
    ],
    ids=["exitless", "enterless", "bare", "instance-attributes-only"],
)
@locked_operations
def test_lock_without_context_methods_is_refused_before_any_change(scripted, objs, op, strip, missing):
    obj, lock = scripted(op)
    strip(lock)
    before = refcounts(objs)
    with pytest.raises(AttributeError) as info:
        op.call(obj, objs)
    assert type(info.value) is AttributeError
    assert info.value.args == (missing,)
    assert entry(op) in traceback_names(info.value)
    del info
    assert lock.events == []  # neither method was called
    assert deltas(before, refcounts(objs)) == {}
    vars(lock).pop("__enter__", None)
    vars(lock).pop("__exit__", None)
    assert_state(obj, lock, objs, op.scene, op.scene.start)


@locked_operations
def test_locked_operation_after_the_collectors_clear_is_refused(objs, op):
    # The collector's clear drops the lock with everything else the object
    # holds; what the object itself keeps after it: the type files.
    obj = op.scene.make(lambda factory, *args: factory(*args), objs)
    run_gc_clear(obj)
    before = refcounts(objs)
    with pytest.raises(AttributeError) as info:
        op.call(obj, objs)
    assert info.value.args == ("__exit__",)
    assert entry(op) in traceback_names(info.value)
    del info
    assert deltas(before, refcounts(objs)) == {}
    del obj  # deallocation after clear is fine
    gc.collect()


# ---------------------------------------------------------------------------
# Waiting for a real lock that another thread holds


@contextlib.contextmanager
def interrupt_inside(code, after=0.2):
    """Raises KeyboardInterrupt in the main thread, from a signal handler as
    Ctrl-C would, once it is running `code` (a call blocked in it), from
    `after` seconds on.

    The signal goes to the main thread itself: a signal sent to the process
    may be delivered to any other thread that is running, and then nothing
    wakes the main thread from its wait for the lock. It is sent again every
    50 ms until the handler finds the main thread inside `code` (bounded at
    60 s): on a busy machine the main thread may not have reached the call
    by the first one, and an interrupt raised anywhere else would leave the
    test, or stop the pytest-xdist worker that runs it."""
    main = threading.main_thread()
    assert threading.current_thread() is main
    raised, stop = threading.Event(), threading.Event()

    def handler(signum, frame):
        if frame is not None and frame.f_code is code and not raised.is_set():
            raised.set()
            raise KeyboardInterrupt("interrupted while waiting")

    def send():
        give_up = time.monotonic() + 60.0
        stop.wait(after)
        while not (stop.is_set() or raised.is_set()) and time.monotonic() < give_up:
            signal.pthread_kill(main.ident, signal.SIGALRM)
            stop.wait(0.05)

    previous = signal.signal(signal.SIGALRM, handler)
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        yield
    finally:
        stop.set()
        sender.join()
        # A signal sent last is handled here, by the handler above, which
        # lets it pass: the previous handler never sees it.
        for _ in range(100):
            pass
        signal.signal(signal.SIGALRM, previous)


def with_real_lock(op, objs):
    """The op's scene object with a real threading.Lock, and that lock."""
    lock = threading.Lock()
    return made(op.scene, objs, lock), lock


@locked_operations
def test_interrupt_while_waiting_for_the_lock_changes_nothing(objs, op):
    obj, lock = with_real_lock(op, objs)
    before = refcounts(objs)
    assert lock.acquire(timeout=5)
    try:
        with interrupt_inside(op.call.__code__):
            with pytest.raises(KeyboardInterrupt) as info:
                op.call(obj, objs)
    finally:
        lock.release()
    # The interrupt left the operation itself, not the test before the call.
    assert entry(op) in traceback_names(info.value)
    del info
    assert deltas(before, refcounts(objs)) == {}
    assert op.scene.state(obj, objs) == op.scene.start
    # The lock is free again and the object works.
    check_result(op.call(obj, objs), op, objs)
    assert not lock.locked()
    assert op.scene.state(obj, objs) == op.after


@locked_operations
def test_waiting_on_a_held_lock_lets_other_threads_run(objs, op):
    # Entering the lock waits without the interpreter lock; another thread
    # can release the object lock meanwhile and the call then completes.
    obj, lock = with_real_lock(op, objs)
    lock.acquire()
    releaser = threading.Timer(0.1, lock.release)
    releaser.start()
    try:
        got = op.call(obj, objs)
    finally:
        releaser.join(10)
    check_result(got, op, objs)
    del got
    assert op.scene.state(obj, objs) == op.after


# ---------------------------------------------------------------------------
# Nothing an operation takes inside its critical section is released there:
# a finaliser that re-enters the same object must find the lock free.


class ReentryProbe:
    """Runs `action` once, from a finaliser, and records whether the object
    lock was held at that moment and whether the re-entry got through."""

    def __init__(self, lock):
        self.lock = lock
        self.action = None
        self.seen = []

    def finaliser(self):
        action, self.action = self.action, None
        if action is None:
            return
        locked = self.lock.real.locked()
        try:
            action()
        except RuntimeError as exc:  # the lock gave up waiting: a deadlock
            self.seen.append((locked, repr(exc)))
        else:
            self.seen.append((locked, "re-entered"))


class EnterResultLock(ScriptedLock):
    """What __enter__ returns is the last reference to an object whose
    finaliser re-enters."""

    timeout = 2

    def __init__(self):
        super().__init__(record=False)
        self.probe = ReentryProbe(self)

    def __enter__(self):
        super().__enter__()
        return CallsBack(self.probe.finaliser)


class FinalisedBinding:
    """A descriptor whose binding is a fresh callable with a finaliser, so
    the bound __enter__ itself is the object to release."""

    def __get__(self, lock, owner=None):
        enter = CallsBack(lock.probe.finaliser)
        enter.__class__ = type("BoundEnter", (CallsBack,), {"__call__": lambda _: ScriptedLock.__enter__(lock)})
        return enter


class EnterBindingLock(EnterResultLock):
    __enter__ = FinalisedBinding()


@pytest.mark.parametrize("lock_type", [EnterResultLock, EnterBindingLock], ids=["enter-result", "bound-enter"])
@locked_operations
def test_what_entering_produced_is_released_after_the_lock_is_left(objs, op, lock_type):
    lock = lock_type()
    obj = made(op.scene, objs, lock)
    lock.probe.action = lambda: op.call(obj, objs)
    op.call(obj, objs)
    gc.collect()
    assert lock.probe.seen == [(False, "re-entered")]
