"""brellum.memory.counters.ShardedCounter from Python: arithmetic and its
wrap-around, argument errors, pickling, copying, subclassing, weak
references, the interpreter lock, and exact totals from many Python threads
while load() and reset() race them. Native threads on the same counters:
tests/test_sharded_counter_native.py."""

import copy
import fractions
import gc
import os
import pickle
import re
import subprocess
import sys
import sysconfig
import threading
import weakref

import pytest

from _helpers import wrap64
from brellum.memory import corlune, counters
from brellum.memory.counters import ShardedCounter

INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
RANGE = "[-9223372036854775808, 9223372036854775807]"
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


class Index:
    """Not an int, but has __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntSub(int):
    pass


class Sub(ShardedCounter):
    pass


class Slotted(ShardedCounter):
    __slots__ = ("label",)


class Loud(ShardedCounter):
    """Overrides increment in Python: the override is what Python callers get."""

    def increment(self, delta=1):
        super().increment(10 * delta)


# ---------------------------------------------------------------------------
# Arithmetic

@pytest.mark.parametrize(
    "initial, calls, expected",
    [
        (0, [("increment", ())], 1),
        (5, [("increment", (3,)), ("decrement", ())], 7),
        (0, [("decrement", (Index(4),)), ("increment", (True,))], -3),
        (0, [("increment", (IntSub(6),)), ("decrement", (2**40,))], 6 - 2**40),
        (0, [("increment", (INT64_MIN,)), ("decrement", (INT64_MIN,))], 0),
        # Wrap-around at both ends, as AtomicCounter's words do.
        (INT64_MAX, [("increment", ())], INT64_MIN),
        (INT64_MIN, [("decrement", ())], INT64_MAX),
        (INT64_MAX, [("increment", (INT64_MAX,)), ("increment", (2,))], 0),
        (0, [("decrement", (INT64_MIN,))], INT64_MIN),
    ],
)
def test_arithmetic_wraps_modulo_two_to_the_64(initial, calls, expected):
    c = ShardedCounter(initial)
    for name, args in calls:
        assert getattr(c, name)(*args) is None
    assert c.load() == expected
    assert repr(c) == f"ShardedCounter({expected})"


def test_keywords_and_defaults():
    c = ShardedCounter(initial_value=Index(10))
    c.increment(delta=5)
    c.decrement(delta=2)
    assert c.load() == 13
    assert ShardedCounter().load() == 0


@pytest.mark.parametrize("initial", [0, 41, -7, INT64_MIN])
def test_reset_returns_what_it_removed(initial):
    c = ShardedCounter(initial)
    c.increment(1)
    assert c.reset() == wrap64(initial + 1)
    assert c.load() == 0
    assert c.reset() == 0
    c.decrement(3)
    assert c.load() == -3


# ---------------------------------------------------------------------------
# Arguments

CALLS = {
    "ShardedCounter()": (lambda v: ShardedCounter(v), "initial_value"),
    "ShardedCounter() by keyword": (lambda v: ShardedCounter(initial_value=v), "initial_value"),
    "increment()": (lambda v: ShardedCounter(5).increment(v), "delta"),
    "increment() by keyword": (lambda v: ShardedCounter(5).increment(delta=v), "delta"),
    "decrement()": (lambda v: ShardedCounter(5).decrement(v), "delta"),
}
BAD_TYPES = [1.0, 2.5, float("nan"), "3", b"3", None, fractions.Fraction(1, 1), 1j, [1]]
OUT_OF_RANGE = [2**63, -(2**63) - 1, 2**200, Index(2**64)]


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("value", BAD_TYPES, ids=repr)
def test_non_integers_are_refused_naming_the_argument(call, value):
    make, param = call
    with pytest.raises(TypeError) as info:
        make(value)
    message = str(info.value)
    assert f"argument '{param}' must be an int or an object with __index__" in message
    assert type(value).__name__ in message


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("value", OUT_OF_RANGE, ids=lambda v: repr(v) if isinstance(v, int) else "index")
def test_out_of_range_is_refused_naming_the_argument_and_the_range(call, value):
    make, param = call
    with pytest.raises(OverflowError) as info:
        make(value)
    assert f"argument '{param}' must be within the signed 64-bit range {RANGE}" in str(info.value)


class Boom(Exception):
    pass


class BadIndex:
    def __index__(self):
        raise Boom


class NotIntIndex:
    def __index__(self):
        return 1.5


@pytest.mark.parametrize("value, error", [(BadIndex(), Boom), (NotIntIndex(), TypeError)],
                         ids=["raises", "returns-a-float"])
def test_index_errors_propagate_and_change_nothing(value, error):
    c = ShardedCounter(5)
    for method in (c.increment, c.decrement):
        with pytest.raises(error):
            method(value)
    assert c.load() == 5


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.increment(1, 2), "takes at most 1 argument (2 given)"),
        (lambda c: c.increment(1, delta=2), "got multiple values for argument 'delta'"),
        (lambda c: c.increment(amount=2), "got an unexpected keyword argument 'amount'"),
        (lambda c: c.decrement(1, 2, 3), "takes at most 1 argument (3 given)"),
        (lambda c: c.load(1), "takes no arguments (1 given)"),
        (lambda c: c.reset(1), "takes no arguments (1 given)"),
        (lambda c: ShardedCounter(1, 2), "takes at most 1 argument (2 given)"),
        (lambda c: ShardedCounter(start=1), "got an unexpected keyword argument 'start'"),
    ],
)
def test_wrong_arity_and_keywords(call, message):
    c = ShardedCounter(5)
    with pytest.raises(TypeError, match=re.escape(message) + "$"):
        call(c)
    assert c.load() == 5


# ---------------------------------------------------------------------------
# Pickling, copying, subclassing, weak references

def with_state(obj, **attrs):
    for k, v in attrs.items():
        setattr(obj, k, v)
    return obj


OBJECTS = {
    "plain": lambda: ShardedCounter(-12),
    "subclass with attributes": lambda: with_state(Sub(7), tag="x", items=[1, 2]),
    "subclass with slots": lambda: with_state(Slotted(INT64_MAX), label="l"),
}


def same_state(a, b):
    assert type(a) is type(b)
    assert a.load() == b.load()
    assert getattr(a, "__dict__", None) == getattr(b, "__dict__", None)
    if isinstance(a, Slotted):
        assert a.label == b.label


@pytest.mark.parametrize("make", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickles_by_value(make, protocol):
    original = make()
    original.increment(3)  # a value held partly outside the initial word
    restored = pickle.loads(pickle.dumps(original, protocol))
    same_state(original, restored)
    restored.increment()
    assert restored.load() == wrap64(original.load() + 1)


@pytest.mark.parametrize("make", OBJECTS.values(), ids=OBJECTS.keys())
@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_by_value_and_independently(make, how):
    original = make()
    duplicate = how(original)
    same_state(original, duplicate)
    duplicate.increment(5)
    assert duplicate.load() == wrap64(original.load() + 5)


def test_subclasses():
    c = Sub(3)
    c.increment()
    assert isinstance(c, ShardedCounter) and c.load() == 4
    assert repr(c) == "Sub(4)"
    loud = Loud()
    loud.increment(2)
    assert loud.load() == 20
    s = Slotted()
    with pytest.raises(AttributeError):
        s.other = 1


def test_weak_references():
    c = ShardedCounter(1)
    called = []
    ref = weakref.ref(c, called.append)
    assert ref() is c
    del c
    gc.collect()
    assert ref() is None and len(called) == 1
    sub = Sub()
    assert weakref.ref(sub)() is sub


def test_module_and_type():
    assert ShardedCounter.__module__ == "brellum.memory.counters"
    assert counters.ShardedCounter is ShardedCounter
    # The specified module is unchanged.
    assert not hasattr(corlune, "ShardedCounter")
    # Counters compare by identity, as AtomicCounter's do.
    assert ShardedCounter(1) != ShardedCounter(1)


# ---------------------------------------------------------------------------
# The interpreter lock

@pytest.mark.skipif(FREE_THREADED, reason="a free-threaded build has no interpreter lock to keep")
def test_operations_keep_the_interpreter_lock():
    # A thread woken while the main thread runs gets the lock only when the
    # main thread gives it up: with a long switch interval, only an operation
    # that released it would let the thread run.
    c = ShardedCounter()
    go = threading.Event()
    ran = []

    def waiter():
        go.wait()
        ran.append(True)

    t = threading.Thread(target=waiter)
    t.start()
    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    try:
        go.set()
        for _ in range(20_000):
            c.increment()
            c.decrement(2)
            c.load()
            c.reset()
        kept = not ran
    finally:
        sys.setswitchinterval(old)
    t.join()
    assert kept, "another thread ran during the operations"


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build can run without the GIL")
def test_gil_stays_off_after_import():
    code = ("import sys\n"
            "from brellum.memory.counters import ShardedCounter\n"
            "c = ShardedCounter(); c.increment(); c.load(); c.reset()\n"
            "print(sys._is_gil_enabled())\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    proc = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False"


# ---------------------------------------------------------------------------
# Many Python threads

THREADS = 8
ITERATIONS = 5_000


def run_adders(c, deltas, iterations, started):
    def add(delta):
        started.wait()
        inc, dec = c.increment, c.decrement
        for i in range(iterations):
            if i % 4 == 3:
                dec(-delta)  # the same amount added by the other method
            else:
                inc(delta)

    threads = [threading.Thread(target=add, args=(d,)) for d in deltas]
    for t in threads:
        t.start()
    return threads


@pytest.mark.parametrize("initial", [0, INT64_MAX - 1000], ids=["from-zero", "across-the-limit"])
def test_python_threads_with_resets_racing_count_each_add_once(initial):
    c = ShardedCounter(initial)
    deltas = list(range(1, THREADS + 1))
    started = threading.Barrier(THREADS + 1)
    threads = run_adders(c, deltas, ITERATIONS, started)
    started.wait()
    removed = 0
    while any(t.is_alive() for t in threads):
        removed += c.reset()
    for t in threads:
        t.join()
    total = initial + sum(deltas) * ITERATIONS
    assert wrap64(removed + c.load()) == wrap64(total)


def test_loads_between_the_sums_before_and_after():
    # With only positive adds, each word only grows, so a load is at least
    # the one before it and at most everything added.
    c = ShardedCounter()
    started = threading.Barrier(THREADS + 1)
    threads = run_adders(c, [1] * THREADS, ITERATIONS, started)
    started.wait()
    seen = [c.load()]
    while any(t.is_alive() for t in threads):
        seen.append(c.load())
    for t in threads:
        t.join()
    seen.append(c.load())
    assert seen == sorted(seen)
    assert 0 <= seen[0] and seen[-1] == THREADS * ITERATIONS
