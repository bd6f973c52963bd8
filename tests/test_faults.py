"""Faults from outside: interrupts arriving all the time under contention,
finalisers that re-enter an object while it releases what it took, the
collector's clear, allocation failures, conversion and comparison methods
that raise, a clock or `time` module that cannot be had, and an import that
fails halfway. (The object lock's own faults, for all three types that have
one: an interrupt while waiting for it, enter or exit raising, a lock that
cannot be made, are in tests/test_object_lock.py.)

After each fault the object must be in a state that makes sense (unchanged,
or changed exactly as far as the operation got), hold no reference it
should not, and keep working.
"""

import contextlib
import gc
import itertools
import signal
import sys
import threading
import time
import weakref

import pytest

from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, AtomicPointer, LockFreeStack
from brellum.memory.corlune import LockFreeStatistics, PerformanceTimer
from _helpers import Boom, CallsBack, ComparesThrough, FakeThreading, FixedAnswerCounter, HasInt, IntSub, Payload
from _helpers import RaisingBool, RaisingIndex, RaisingInt, RaisingLen, ScriptedLock, build_with, build_with_lock
from _helpers import TRACE_PREFIX, raised_at, run_gc_clear, traceback_names
from _native_layout import internal_words
from _stat_names import STAT_NAMES

_testcapi = pytest.importorskip("_testcapi")



def refcounts(*objects):
    """Reference counts, taken outside any assert statement (the assertion
    rewriter keeps its own temporary references to the values it shows)."""
    return [sys.getrefcount(o) - 2 for o in objects]


def public_values(stats):
    return [getattr(stats, n).load() for n in STAT_NAMES]


# ---------------------------------------------------------------------------
# Interrupts under contention


def test_interrupt_storm_under_contention_leaves_every_object_consistent():
    """Another thread interrupts the main thread every half millisecond while
    the main thread works on objects whose locks a third thread keeps busy.
    Whatever call each interrupt hits, no lock stays held and no reference
    is lost or kept."""
    stand_in = FakeThreading(threading.Lock)
    stack = build_with(stand_in, LockFreeStack)
    pointer = build_with(stand_in, AtomicPointer)
    stats = build_with(stand_in, LockFreeStatistics)
    items = [Payload(i) for i in range(20)]
    baseline = refcounts(*items)
    stop = threading.Event()
    main = threading.main_thread().ident

    def contend():
        while not stop.is_set():
            stack.push(items[0])
            stack.pop()
            pointer.compare_and_swap(pointer.load(), items[1])
            stats.reset()

    def interrupt():
        # The sender needs the interpreter lock for each signal, so however
        # slow the interpreter runs, the main thread gets on between them.
        while not stop.is_set():
            signal.pthread_kill(main, signal.SIGUSR1)
            time.sleep(0.0005)

    # Interrupts are raised only inside the window of calls; raising one
    # closes the window, so the handling code itself is never interrupted.
    window = [False]
    interrupts = 0

    def handler(signum, frame):
        if window[0]:
            window[0] = False
            raise KeyboardInterrupt("storm")

    def round_of_calls():
        # A function of its own: an interrupted round leaves no local behind.
        window[0] = True
        for item in items:
            stack.push(item)
            pointer.store(item)
            stats.py_record_allocation(8, True)
        while stack.pop() is not None:
            pass
        window[0] = False

    previous = signal.signal(signal.SIGUSR1, handler)
    helpers = [threading.Thread(target=f, daemon=True) for f in (contend, interrupt)]
    try:
        for t in helpers:
            t.start()
        # Up to 2000 rounds or about a second, and longer until one interrupt
        # has landed: on a busy machine the sender may not have run by then.
        enough, give_up = time.monotonic() + 1.0, time.monotonic() + 60.0
        for rounds in itertools.count():
            now = time.monotonic()
            if now > give_up or ((rounds >= 2000 or now > enough) and interrupts > 0):
                break
            try:
                round_of_calls()
            except KeyboardInterrupt:
                interrupts += 1
    finally:
        window[0] = False
        stop.set()
        for t in helpers:
            t.join(30)
        signal.signal(signal.SIGUSR1, previous)
    assert not any(t.is_alive() for t in helpers)
    assert interrupts > 0
    assert [lock.locked() for lock in stand_in.locks] == [False] * 3
    while stack.pop() is not None:
        pass
    assert stack.size() == 0 and stack.is_empty()
    pointer.store(None)
    after = refcounts(*items)
    assert after == baseline


# ---------------------------------------------------------------------------
# Finalisers of released objects run outside the lock


@pytest.fixture
def patient():
    # A lock that gives up after a few seconds: a re-entry deadlock fails
    # the test instead of hanging it.
    lock = ScriptedLock(record=False)
    lock.timeout = 5
    return lock, lambda factory, *args: build_with_lock(lock, factory, *args)


@pytest.mark.parametrize(
    "replace",
    [
        lambda p, new: p.store(new),
        lambda p, new: p.compare_and_swap(p.load(), new),
        lambda p, new: p.store(value=None) if new is None else p.store(value=new),
    ],
    ids=["store", "compare_and_swap", "store-keyword"],
)
def test_displaced_object_is_released_after_the_lock_is_left(patient, replace):
    lock, build = patient
    pointer = build(AtomicPointer)
    seen = []

    def finaliser():
        # Runs while the displacing call returns: the lock is free and the
        # same pointer can be used again.
        seen.append(lock.real.locked())
        seen.append(pointer.load())
        pointer.store(Payload("from the finaliser"))

    pointer.store(CallsBack(finaliser))
    new = Payload("new")
    replace(pointer, new)
    assert seen[0] is False
    assert seen[1] is new
    assert pointer.load().tag == "from the finaliser"
    assert pointer.get_version() == 3


def test_stack_items_are_released_outside_the_lock(patient):
    lock, build = patient
    stack = build(LockFreeStack)
    seen = []
    stack.push(CallsBack(lambda: seen.append((lock.real.locked(), stack.size(), stack.is_empty()))))
    stack.push(None)
    assert stack.pop() is None
    stack.pop()  # the result is dropped at once: its finaliser runs now
    assert seen == [(False, 0, True)]


# ---------------------------------------------------------------------------
# The counters that reset called are released after its lock is left (what
# entering the lock produced: tests/test_object_lock.py)


class FailingStore:
    """A duck counter whose store raises."""

    def __init__(self):
        self.calls = 0

    def store(self, value):
        self.calls += 1
        raise Boom("store")

    def load(self):
        return 7


class DroppingStore:
    """A stand-in counter whose store() replaces the attribute it sits in,
    so the reference that reset took is the last one, and whose finaliser
    runs `on_release`."""

    def __init__(self, stats, attribute, on_release):
        self.stats, self.attribute, self.on_release = stats, attribute, on_release

    def store(self, value):
        setattr(self.stats, self.attribute, AtomicCounter())

    def __del__(self):
        self.on_release()


class FinalisedResultStore:
    """A stand-in counter whose store() returns an object with a finaliser."""

    def __init__(self, on_release):
        self.on_release = on_release

    def store(self, value):
        return CallsBack(self.on_release)


def _reset_with_store_dropping(stats, reenter):
    stats.total_allocations = DroppingStore(stats, "total_allocations", reenter)


def _reset_with_finalised_result(stats, reenter):
    stats.bytes_reserved = FinalisedResultStore(reenter)


def _reset_dropping_then_failing(stats, reenter):
    stats.total_allocations = DroppingStore(stats, "total_allocations", reenter)
    stats.fallback_allocations = FailingStore()


# (id, how the record's counters are replaced, what reset() then raises)
RESET_RELEASE_CASES = [
    ("store-drops-the-counter", _reset_with_store_dropping, None),
    ("store-result-finalised", _reset_with_finalised_result, None),
    ("a-later-store-fails", _reset_dropping_then_failing, Boom),
]


@pytest.mark.parametrize("exit_fails", [False, True], ids=["exit-ok", "exit-raises"])
@pytest.mark.parametrize(
    "prepare, raised", [c[1:] for c in RESET_RELEASE_CASES], ids=[c[0] for c in RESET_RELEASE_CASES]
)
def test_reset_releases_the_counters_it_called_after_the_lock_is_left(prepare, raised, exit_fails):
    class ExitLock(ScriptedLock):
        timeout = 2

        def __exit__(self, *exc_info):
            super().__exit__(*exc_info)
            if exit_fails:
                raise RuntimeError("exit")

    lock = ExitLock(record=False)
    stats = build_with_lock(lock, LockFreeStatistics)
    stats.record_allocation(10)
    seen = []

    def reenter():
        if seen:  # once: a stand-in may hand out another finaliser per reset
            return
        seen.append(lock.real.locked())
        try:
            stats.reset()
        except Exception as exc:  # the patient lock gave up, or a stand-in failed
            seen.append(str(exc))
        else:
            seen.append("reset")

    prepare(stats, reenter)
    expected = RuntimeError if exit_fails else raised
    if expected is None:
        stats.reset()
    else:
        with pytest.raises(expected):
            stats.reset()
    gc.collect()
    assert seen[0] is False
    # The re-entered reset got the lock and ran into the same stand-ins.
    assert seen[1] == ("exit" if exit_fails else "store" if raised else "reset")
    assert not lock.real.locked()


def test_finaliser_resetting_inside_reset_with_the_real_lock(run_python):
    # A threading.Lock is not re-entrant: a release inside the lock would
    # hang here for ever (the child is given a minute).
    result = run_python(
        """
        import json
        from brellum.memory.corlune import LockFreeStatistics, AtomicCounter
        s = LockFreeStatistics()
        resets = []
        class Standin:
            def store(self, v): s.total_allocations = AtomicCounter()
            def __del__(self):
                s.reset()
                resets.append(1)
        s.total_allocations = Standin()
        s.record_deallocation(5)
        s.reset()
        print(json.dumps([len(resets), s.get_snapshot()["bytes_allocated"]]))
        """,
        timeout=60,
    )
    assert result == [1, 0]


def test_pointer_compares_by_identity_only():
    class RaisingEq:
        def __eq__(self, other):
            raise Boom("__eq__")

        __hash__ = object.__hash__

    held = RaisingEq()
    pointer = AtomicPointer(held)
    assert pointer.compare_and_swap(RaisingEq(), 1) is False
    assert pointer.compare_and_swap(held, 2) is True
    assert pointer.load() == 2


# ---------------------------------------------------------------------------
# After the collector's clear


def test_statistics_after_clear_fail_with_attribute_errors():
    stats = LockFreeStatistics()
    run_gc_clear(stats)
    assert all(getattr(stats, n) is None for n in STAT_NAMES)
    for call in (
        lambda: stats.record_allocation(1),
        lambda: stats.record_deallocation(1),
        lambda: stats.py_record_allocation(1, True),
        lambda: stats.py_record_deallocation(1),
        lambda: stats._update_peaks(1, 1),
        stats.get_snapshot,
        stats.reset,
    ):
        with pytest.raises(AttributeError):
            call()
    # The native path did its internal part before failing.
    assert internal_words(stats)[0] == 1


# ---------------------------------------------------------------------------
# Allocation failures


@contextlib.contextmanager
def failing_allocations(start, stop):
    _testcapi.set_nomemory(start, stop)
    try:
        yield
    finally:
        _testcapi.remove_mem_hooks()


@pytest.mark.serial
def test_push_whose_node_cannot_be_allocated_changes_nothing():
    stack = LockFreeStack()
    below, item = Payload("below"), Payload("item")
    stack.push(below)
    refs = sys.getrefcount(item)
    error = None
    with failing_allocations(0, 1):
        try:
            stack.push(item)
        except MemoryError as exc:
            error = exc
    assert error is not None
    assert str(error) == "Failed to allocate stack node"
    assert TRACE_PREFIX + "LockFreeStack.push" in traceback_names(error)
    del error
    assert sys.getrefcount(item) == refs
    assert stack.size() == 1
    assert stack.pop() is below
    assert stack.pop() is None


@pytest.mark.serial
def test_get_version_whose_int_cannot_be_made_leaves_the_lock():
    stand_in = FakeThreading(threading.Lock)
    pointer = build_with(stand_in, AtomicPointer)
    for _ in range(1000):  # past the cached small ints
        pointer.store(None)
    error = None
    with failing_allocations(0, 1):
        try:
            pointer.get_version()
        except MemoryError as exc:
            error = exc
    assert isinstance(error, MemoryError)
    assert TRACE_PREFIX + "AtomicPointer.get_version" in traceback_names(error)
    del error
    assert not stand_in.locks[0].locked()
    assert pointer.get_version() == 1000


def _pointer_ops(build):
    a, b = Payload("a"), Payload("b")
    p = build(AtomicPointer, a)
    # The version counts changes: a failed operation may leave it as it was,
    # never lower.
    last_version = [p.get_version()]

    def usable():
        version = p.get_version()
        kept_order = last_version[0] <= version
        last_version[0] = version
        return p.load() in (a, b, None) and kept_order

    return [weakref.ref(a), weakref.ref(b)], [
        lambda: p.load(),
        lambda: p.store(b),
        lambda: p.compare_and_swap(b, a),
        lambda: p.compare_and_swap(b, None),
        lambda: p.get_version(),
        lambda: AtomicPointer(initial_value=a),
    ], usable


def _stack_ops(build):
    a, b = Payload("a"), Payload("b")
    s = build(LockFreeStack)
    s.push(a)
    return [weakref.ref(a), weakref.ref(b)], [
        lambda: s.push(b),
        lambda: s.pop(),
        lambda: s.is_empty(),
        lambda: s.size(),
        lambda: LockFreeStack(1, k=2),
    ], lambda: s.size() >= 0


def _counter_ops(build):
    big = 2**40 + 3
    c = AtomicCounter(big)
    w = AtomicCounterWrapper(big)
    return [], [
        lambda: c.load(),
        lambda: c.store(big),
        lambda: c.increment(big),
        lambda: c.decrement(delta=big),
        lambda: c.compare_and_swap(big, big + 1),
        lambda: c.fetch_and_add(2.5),
        lambda: AtomicCounter(big),
        lambda: w.load(),
        lambda: w.store(3.5),
        lambda: w.increment(big),
        lambda: w.compare_and_swap(expected=big, new_value=1),
        lambda: w.fetch_and_add(True),
        lambda: AtomicCounterWrapper(big),
    ], lambda: isinstance(c.load(), int) and isinstance(w.load(), int)


def _stats_ops(build):
    s = build(LockFreeStatistics)
    big = 2**40 + 5
    return [], [
        lambda: s.record_allocation(big, False, 8, big),
        lambda: s.record_deallocation(big, big),
        lambda: s.py_record_allocation(big, True, 8, big),
        lambda: s.py_record_deallocation(size=big, time_ns=big),
        lambda: s._update_peaks(big * 2, big * 3),
        lambda: s.get_snapshot(),
        lambda: s.reset(),
        lambda: LockFreeStatistics(),
    ], lambda: len(s.get_snapshot()) == 14


def _timer_ops(build):
    t = PerformanceTimer()
    return [], [
        lambda: t.start(),
        lambda: t.elapsed_ns(),
        lambda: t.elapsed_us(),
        lambda: t.elapsed_ms(),
        lambda: PerformanceTimer(),
    ], lambda: t.elapsed_ns() >= 0


def is_allocation_failure(error):
    # threading.Lock() reports its own allocation failure as RuntimeError.
    if isinstance(error, RuntimeError) and str(error) == "can't allocate lock":
        return True
    return isinstance(error, MemoryError)


@pytest.mark.parametrize(
    "scenario", [_pointer_ops, _stack_ops, _counter_ops, _stats_ops, _timer_ops],
    ids=["pointer", "stack", "counter", "statistics", "timer"],
)
@pytest.mark.serial
def test_every_single_allocation_failure_is_a_clean_memory_error(scenario):
    """Fails the k-th allocation of each operation, for every k until the
    operation no longer allocates that many times: the result is either the
    operation's own or a MemoryError, never another error or a crash; the
    object lock is free again and the object stays usable. Afterwards every
    payload dies with the objects that held it."""
    stand_in = FakeThreading(threading.Lock)
    payloads, operations, usable = scenario(lambda factory, *args: build_with(stand_in, factory, *args))
    outcome = [None, None]
    for op in operations:
        op()  # first call: lazily made objects exist from now on
        for k in range(60):
            outcome[0] = outcome[1] = None
            _testcapi.set_nomemory(k, k + 1)
            try:
                outcome[0] = op()
            except BaseException as exc:  # checked below, with the hooks gone
                outcome[1] = exc
            finally:
                _testcapi.remove_mem_hooks()
            error = outcome[1]
            if error is not None and not is_allocation_failure(error):
                raise AssertionError(f"allocation {k} failed: {error!r}") from error
            outcome[0] = outcome[1] = error = None
            held = [lock for lock in stand_in.locks if lock.locked()]
            assert not held, f"allocation {k} failed: an object lock is still held"
            assert usable()
    del operations, usable, outcome, op
    gc.collect()
    assert [ref() for ref in payloads] == [None] * len(payloads)


@pytest.mark.serial
def test_stack_push_under_each_allocation_failure_keeps_count_and_references():
    stack = LockFreeStack()
    item = Payload("item")
    refs = sys.getrefcount(item)
    pushed = 0
    for k in range(40):
        box = [None]
        _testcapi.set_nomemory(k, k + 1)
        try:
            stack.push(item)
        except MemoryError as exc:
            box[0] = exc
        finally:
            _testcapi.remove_mem_hooks()
        if box[0] is None:
            pushed += 1
        assert stack.size() == pushed
        assert sys.getrefcount(item) == refs + pushed
    while stack.pop() is not None:
        pass
    assert sys.getrefcount(item) == refs


# ---------------------------------------------------------------------------
# Conversion, truth and comparison methods that raise


SIXTY_FOUR_BIT_CALLS = [
    ("AtomicCounter", lambda c, x: AtomicCounter(x), "__cinit__"),
    ("store", lambda c, x: c.store(x), "store"),
    ("increment", lambda c, x: c.increment(x), "increment"),
    ("decrement", lambda c, x: c.py_decrement(delta=x), "decrement"),
    ("cas-expected", lambda c, x: c.compare_and_swap(x, 1), "compare_and_swap"),
    ("cas-new", lambda c, x: c.compare_and_swap(5, x), "compare_and_swap"),
    ("fetch_and_add", lambda c, x: c.fetch_and_add(x), "fetch_and_add"),
]


@pytest.mark.parametrize(
    "argument, error, message",
    [
        (RaisingInt(), Boom, "__int__"),
        (HasInt("seven"), TypeError, "__int__ returned non-int (type str)"),
        (RaisingIndex(), TypeError, "an integer is required"),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (float("-inf"), OverflowError, "cannot convert float infinity to integer"),
        (2**64, OverflowError, "Python int too large to convert to C long"),
    ],
    ids=["int-raises", "int-returns-str", "index-only", "nan", "inf", "too-big"],
)
@pytest.mark.parametrize("call", [c[1:] for c in SIXTY_FOUR_BIT_CALLS], ids=[c[0] for c in SIXTY_FOUR_BIT_CALLS])
def test_sixty_four_bit_conversion_failures_leave_the_counter(call, argument, error, message):
    fn, method = call
    counter = AtomicCounter(5)
    raised_at(error, lambda: fn(counter, argument), TRACE_PREFIX + "AtomicCounter." + method, message)
    assert counter.load() == 5


@pytest.mark.parametrize("call", [c[1:] for c in SIXTY_FOUR_BIT_CALLS], ids=[c[0] for c in SIXTY_FOUR_BIT_CALLS])
def test_int_subclass_warning_turned_error_leaves_the_counter(call):
    import warnings

    fn, method = call
    counter = AtomicCounter(5)
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        with pytest.raises(DeprecationWarning, match=r"__int__ returned non-int \(type IntSub\)"):
            fn(counter, HasInt(IntSub(5)))
    assert counter.load() == 5


INT_CHECK_CALLS = [
    ("wrapper-init", lambda w, s, x: AtomicCounterWrapper(x)),
    ("wrapper-store", lambda w, s, x: w.store(x)),
    ("wrapper-increment", lambda w, s, x: w.increment(x)),
    ("wrapper-decrement", lambda w, s, x: w.decrement(delta=x)),
    ("wrapper-cas-expected", lambda w, s, x: w.compare_and_swap(x, 1)),
    ("wrapper-cas-new", lambda w, s, x: w.compare_and_swap(5, x)),
    ("wrapper-fetch_and_add", lambda w, s, x: w.fetch_and_add(x)),
    ("record_allocation-size", lambda w, s, x: s.record_allocation(x)),
    ("record_allocation-padding", lambda w, s, x: s.record_allocation(1, True, x)),
    ("record_allocation-time", lambda w, s, x: s.record_allocation(1, True, 0, time_ns=x)),
    ("record_deallocation-size", lambda w, s, x: s.record_deallocation(x)),
    ("record_deallocation-time", lambda w, s, x: s.record_deallocation(1, x)),
    ("py_record_allocation-size", lambda w, s, x: s.py_record_allocation(x, True)),
    ("py_record_allocation-padding", lambda w, s, x: s.py_record_allocation(1, True, padding=x)),
    ("py_record_allocation-time", lambda w, s, x: s.py_record_allocation(1, False, 0, x)),
    ("py_record_deallocation-size", lambda w, s, x: s.py_record_deallocation(x)),
    ("py_record_deallocation-time", lambda w, s, x: s.py_record_deallocation(1, x)),
    ("_update_peaks-allocs", lambda w, s, x: s._update_peaks(x, 1)),
    ("_update_peaks-bytes", lambda w, s, x: s._update_peaks(1, x)),
]


@pytest.mark.parametrize(
    "argument, error, message",
    [
        (RaisingInt(), Boom, "__int__"),
        (RaisingIndex(), Boom, "__index__"),
        (float("nan"), ValueError, "cannot convert float NaN to integer"),
        (1 + 2j, TypeError, None),
        ("3", TypeError, None),
        (None, TypeError, None),
    ],
    ids=["int-raises", "index-raises", "nan", "complex", "str", "None"],
)
@pytest.mark.parametrize("call", [c[1] for c in INT_CHECK_CALLS], ids=[c[0] for c in INT_CHECK_CALLS])
def test_int_check_failures_change_nothing(call, argument, error, message):
    wrapper = AtomicCounterWrapper(5)
    stats = LockFreeStatistics()
    stats.record_allocation(10)
    stats.py_record_allocation(10, True)
    before = public_values(stats), internal_words(stats)
    with pytest.raises(error) as info:
        call(wrapper, stats, argument)
    if message is not None:
        assert str(info.value) == message
    assert wrapper.load() == 5
    assert (public_values(stats), internal_words(stats)) == before


@pytest.mark.parametrize("truth", [RaisingBool(), RaisingLen()], ids=["__bool__", "__len__"])
@pytest.mark.parametrize(
    "call",
    [
        lambda s, b: s.record_allocation(1, b),
        lambda s, b: s.record_allocation(1, is_bucketed=b, padding=2),
        lambda s, b: s.py_record_allocation(1, b),
        lambda s, b: s.py_record_allocation(size=1, is_bucketed=b),
    ],
    ids=["counter-path", "counter-path-keyword", "native-path", "native-path-keyword"],
)
def test_truth_test_that_raises_changes_nothing(call, truth):
    stats = LockFreeStatistics()
    with pytest.raises(Boom):
        call(stats, truth)
    assert public_values(stats) == [0] * 12
    assert internal_words(stats) == [0] * 12


class GreaterRaises(int):
    def __gt__(self, other):
        raise Boom("__gt__")

    __lt__ = __ge__ = __le__ = __gt__


def test_padding_and_time_are_converted_before_they_are_compared():
    # An int subclass becomes a plain int under the int() check, so its own
    # comparison methods never run.
    stats = LockFreeStatistics()
    stats.record_allocation(GreaterRaises(3), True, GreaterRaises(8), GreaterRaises(250))
    stats.record_deallocation(GreaterRaises(3), GreaterRaises(20))
    assert stats.alignment_padding_bytes.load() == 8
    assert stats.total_allocation_time_ns.load() == 250
    assert stats.total_deallocation_time_ns.load() == 20
    assert stats.peak_bytes_allocated.load() == 3


class FailingLevel(ComparesThrough):
    """A value that stand-in counters load; its comparisons and divisions
    named in `fail` raise Boom."""

    def __init__(self, value, fail=()):
        self.value = value
        self.fail = fail

    def _cmp(self, name, other, op):
        if name in self.fail:
            raise Boom(name)
        other = other.value if isinstance(other, FailingLevel) else other
        return op(self.value, other)


class BoolRaises:
    def __bool__(self):
        raise Boom("__bool__ of a result")


class Murky:
    """Compares with anything, answering with a result whose truth raises."""

    def __le__(self, other):
        return BoolRaises()

    __ge__ = __lt__ = __gt__ = __le__


@pytest.mark.parametrize(
    "attribute, duck, call",
    [
        # current <= peak: int.__le__ gives way to the reflected FailingLevel.__ge__
        ("peak_allocations", FixedAnswerCounter(FailingLevel(3, {"__ge__"})), lambda s: s._update_peaks(5, 10)),
        ("peak_bytes_allocated", FixedAnswerCounter(FailingLevel(3, {"__ge__"})), lambda s: s._update_peaks(5, 10)),
        ("peak_allocations", FixedAnswerCounter(FailingLevel(3, {"__ge__"})), lambda s: s.record_allocation(1)),
        # the comparison's own result cannot be tested for truth
        ("peak_allocations", FixedAnswerCounter(Murky()), lambda s: s._update_peaks(5, 10)),
        # compare_and_swap answers with something whose truth raises
        ("peak_allocations", FixedAnswerCounter(0, swap_result=BoolRaises()), lambda s: s._update_peaks(5, 10)),
        ("peak_bytes_allocated", FixedAnswerCounter(0, swap_result=BoolRaises()), lambda s: s.record_allocation(7)),
        # snapshot: total > 0, bucketed / total, time / total
        ("total_allocations", FixedAnswerCounter(FailingLevel(2, {"__gt__"})), lambda s: s.get_snapshot()),
        ("total_deallocations", FixedAnswerCounter(FailingLevel(2, {"__gt__"})), lambda s: s.get_snapshot()),
        ("total_allocations", FixedAnswerCounter(FailingLevel(2, {"__rtruediv__"})), lambda s: s.get_snapshot()),
        ("bucketed_allocations", FixedAnswerCounter(FailingLevel(2, {"__truediv__"})), lambda s: s.get_snapshot()),
    ],
    ids=[
        "peaks-allocs-compare",
        "peaks-bytes-compare",
        "record-peaks-compare",
        "peaks-compare-result-truth",
        "peaks-swap-result-truth",
        "record-swap-result-truth",
        "snapshot-total-compare",
        "snapshot-deallocs-compare",
        "snapshot-ratio-division",
        "snapshot-bucketed-division",
    ],
)
def test_comparisons_of_duck_counter_values_that_raise(attribute, duck, call):
    stats = LockFreeStatistics()
    if attribute == "bucketed_allocations":
        stats.record_allocation(1)
    setattr(stats, attribute, duck)
    with pytest.raises(Boom):
        call(stats)
    if attribute == "peak_allocations":
        # The first loop failed: the bytes peak was left alone.
        assert stats.peak_bytes_allocated.load() == 0
    # Nothing about the object broke: the real counters keep working.
    for name in STAT_NAMES:
        counter = getattr(stats, name)
        if isinstance(counter, AtomicCounter):
            counter.increment()


def test_counter_path_step_failure_keeps_earlier_steps():
    class FailingIncrement(FixedAnswerCounter):
        def increment(self, delta=1):
            raise Boom("increment")

    stats = LockFreeStatistics()
    stats.bucketed_allocations = FailingIncrement(0)
    with pytest.raises(Boom):
        stats.record_allocation(64, True, 8, 9)
    assert [stats.total_allocations.load(), stats.current_allocations.load(), stats.bytes_allocated.load()] == [1, 1, 64]
    assert stats.alignment_padding_bytes.load() == 0
    assert stats.peak_allocations.load() == 0


# ---------------------------------------------------------------------------
# The clock and the `time` module


class BlockImport:
    """A meta-path finder refusing some module names."""

    def __init__(self, *names):
        self.names = names

    def find_spec(self, name, path=None, target=None):
        if name in self.names:
            raise ImportError(f"{name} blocked for the test")
        return None


@pytest.fixture
def fake_clock(monkeypatch):
    readings = []

    def perf_counter_ns():
        return readings.pop(0)

    monkeypatch.setattr(time, "perf_counter_ns", perf_counter_ns)
    return readings


@pytest.mark.parametrize("method", ["start", "elapsed_ns", "elapsed_us", "elapsed_ms"])
@pytest.mark.parametrize("how", ["None-in-sys-modules", "finder-refuses"])
def test_timer_without_time_module_fails_and_keeps_its_start(monkeypatch, fake_clock, method, how):
    timer = PerformanceTimer()
    fake_clock[:] = [100]
    timer.start()
    with monkeypatch.context() as m:
        if how == "None-in-sys-modules":
            m.setitem(sys.modules, "time", None)
        else:
            m.delitem(sys.modules, "time")
            m.setattr(sys, "meta_path", [BlockImport("time"), *sys.meta_path])
        with pytest.raises(ImportError) as info:
            getattr(timer, method)()
        assert TRACE_PREFIX + "PerformanceTimer." + method in traceback_names(info.value)
        del info
    assert sys.modules["time"] is time
    fake_clock[:] = [350]
    assert timer.elapsed_ns() == 250


@pytest.mark.parametrize("method", ["start", "elapsed_ns", "elapsed_us"])
@pytest.mark.parametrize(
    "clock, error",
    [
        (lambda: (_ for _ in ()).throw(Boom("clock")), Boom),
        (None, AttributeError),
        (lambda: "now", TypeError),
        (lambda: 2**70, OverflowError),
    ],
    ids=["raises", "missing", "str", "too-big"],
)
def test_timer_with_a_broken_clock(monkeypatch, fake_clock, method, clock, error):
    timer = PerformanceTimer()
    fake_clock[:] = [100]
    timer.start()
    if clock is None:
        monkeypatch.delattr(time, "perf_counter_ns")
    else:
        monkeypatch.setattr(time, "perf_counter_ns", clock)
    if method != "start" and error in (TypeError, OverflowError):
        # elapsed_* do not narrow the reading: str - int fails, a big int works
        error = TypeError if error is TypeError else None
    if error is None:
        getattr(timer, method)()
    else:
        with pytest.raises(error):
            getattr(timer, method)()
    monkeypatch.setattr(time, "perf_counter_ns", lambda: 350, raising=False)
    assert timer.elapsed_ns() == 250


def test_timer_reads_a_fresh_time_module_after_it_was_dropped(monkeypatch):
    monkeypatch.delitem(sys.modules, "time")
    timer = PerformanceTimer()
    timer.start()
    assert timer.elapsed_ns() >= 0
    # The import machinery made a new module and registered it.
    assert sys.modules["time"] is not time


# ---------------------------------------------------------------------------
# An import that fails halfway, then succeeds


IMPORT_SCRIPT = r"""
import json, sys

mode, blocked = sys.argv[1], sys.argv[2]

class Block:
    def find_spec(self, name, path=None, target=None):
        if name == blocked:
            raise ImportError(f"{name} blocked for the test")
        return None

saved = sys.modules.pop(blocked, None)
finder = Block()
if mode == "finder":
    sys.meta_path.insert(0, finder)
else:
    sys.modules[blocked] = None

failures = []
for attempt in range(2):
    try:
        import brellum.memory.corlune
    except ImportError as exc:
        failures.append([type(exc).__name__, str(exc)])
    assert "brellum.memory.corlune" not in sys.modules, "a failed import stayed registered"

if mode == "finder":
    sys.meta_path.remove(finder)
if saved is not None:
    sys.modules[blocked] = saved
else:
    sys.modules.pop(blocked, None)

import threading
from brellum.memory import corlune

assert sys.modules["brellum.memory.corlune"] is corlune
assert corlune.threading is threading

c = corlune.AtomicCounter(1)
assert c.increment(2) == 3 and c.compare_and_swap(3, 9) and c.load() == 9
w = corlune.AtomicCounterWrapper(4)
assert w.increment() == 5
p = corlune.AtomicPointer()
item = object()
p.store(item)
assert p.load() is item and p.get_version() == 1
s = corlune.LockFreeStack()
s.push(item); s.push(None)
assert s.size() == 2 and s.pop() is None and s.pop() is item and s.is_empty()
st = corlune.LockFreeStatistics()
st.record_allocation(100, False, 8, 5)
st.py_record_allocation(10, True)
snap = st.get_snapshot()
assert snap["total_allocations"] == 2 and snap["fallback_allocations"] == 1
st.reset()
t = corlune.PerformanceTimer()
t.start()
assert t.elapsed_ns() >= 0
from _helpers import traceback_names
try:
    corlune.AtomicCounter().increment(2**63)
except OverflowError as exc:
    names = traceback_names(exc)
else:
    raise AssertionError("no overflow")
print(json.dumps({"failures": failures, "trace": names}))
"""


@pytest.mark.parametrize("blocked", ["threading", "time", "typing", "logging"])
@pytest.mark.parametrize("mode", ["finder", "none-entry"])
def test_import_failing_halfway_then_succeeding(run_python, mode, blocked):
    result = run_python(IMPORT_SCRIPT, mode, blocked)
    assert len(result["failures"]) == 2
    for kind, message in result["failures"]:
        assert kind in ("ImportError", "ModuleNotFoundError")
        assert blocked in message
    assert "brellum.memory.corlune.AtomicCounter.increment" in result["trace"]
