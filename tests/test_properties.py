"""Property-based tests: random operation sequences on every type, checked
step by step against small pure-Python models (64-bit wrap-around, slot
identity and version, a LIFO list, the statistics counters and snapshot
formulas, the stopwatch), and random argument objects checked against
models of the conversion rules: same result, or same exception type and
message.

CORLUNE_PROPERTY_EXAMPLES sets the examples per property (default 150).
"""

import os
import sys
import time
import warnings
from decimal import Decimal
from fractions import Fraction

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, AtomicPointer, LockFreeStack
from brellum.memory.corlune import LockFreeStatistics, PerformanceTimer
from _helpers import RAISE, Boom, HasFloat, HasIndex, HasInt, HasIntAndIndex, IntSub, IntSubOwnInt
from _helpers import RaisingBool, wrap64
from _native_layout import internal_words
from _models import MAX64, MIN64, TA, TD, CA, BA, PA, PB, BU, FA, AP, AT, DT, checked_int, convert64
from _models import int_check, record_allocation_words, record_deallocation_words, snapshot_of
from _stat_names import METHOD_PARAMETERS, STAT_NAMES

EXAMPLES = int(os.environ.get("CORLUNE_PROPERTY_EXAMPLES", "150"))
SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)
DEFAULT = object()  # an argument left out


def outcome(call):
    """("ok", result) or ("raise", exception type, message)."""
    try:
        result = call()
    except Exception as exc:  # compared, never swallowed
        return ("raise", type(exc), str(exc))
    return ("ok", result)


def same(real, model):
    """Outcomes agree, results compared by type and value (bools are not
    ints here, and an object result by identity)."""
    if real[0] != model[0]:
        return False
    if real[0] == "raise":
        return real == model
    r, m = real[1], model[1]
    if isinstance(m, (int, float, str, type(None))):
        return type(r) is type(m) and r == m
    return r is m


def check(real, model):
    assert same(real, model), f"module {real!r}, model {model!r}"


# ---------------------------------------------------------------------------
# Argument objects


EDGES = [
    0, 1, -1, 2, MAX64, MAX64 - 1, MIN64, MIN64 + 1, MAX64 + 1, MIN64 - 1,
    2**64, -(2**64), 2**64 - 1, 2**100, -(2**100), 2**31, -(2**31), 2**32,
]

int64s = st.one_of(st.integers(MIN64, MAX64), st.sampled_from(EDGES[:8]))
any_ints = st.one_of(st.integers(), st.sampled_from(EDGES), st.integers(-(2**70), 2**70))
floats = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([float("nan"), float("inf"), -float("inf"), -0.0, 2.9, -2.9, 9.3e18, -9.3e18, 2.0**63]),
)
int_results = st.one_of(
    any_ints,
    any_ints.map(IntSub),
    st.booleans(),
    floats,
    st.text(max_size=2),
    st.just(None),
    st.just(RAISE),
)
argument_objects = st.one_of(
    any_ints,
    st.booleans(),
    any_ints.map(IntSub),
    any_ints.map(IntSubOwnInt),
    floats,
    int_results.map(HasInt),
    st.one_of(any_ints, any_ints.map(IntSub), st.booleans(), st.text(max_size=2), st.just(RAISE)).map(HasIndex),
    floats.map(HasFloat),
    st.sampled_from(
        [None, "3", "", b"7", 1 + 2j, 0j, Decimal("2.5"), Decimal("-7.9"), Decimal("nan"),
         Fraction(7, 2), Fraction(-9, 4), HasIntAndIndex(), [], object()]
    ),
)


# ---------------------------------------------------------------------------
@pytest.fixture(params=["error", "ignore"])
def warning_mode(request):
    """DeprecationWarning of the __int__-based conversion turned into an error, or ignored."""
    with warnings.catch_warnings():
        warnings.simplefilter(request.param, DeprecationWarning)
        yield request.param


# ---------------------------------------------------------------------------
# AtomicCounter


class CounterValueModel:
    def __init__(self, value=0):
        self.value = value

    def load(self):
        return self.value

    def store(self, value):
        self.value = convert64(value)

    def increment(self, delta=1):
        self.value = wrap64(self.value + convert64(delta))
        return self.value

    def decrement(self, delta=1):
        self.value = wrap64(self.value - convert64(delta))
        return self.value

    def compare_and_swap(self, expected, new_value):
        expected, new_value = convert64(expected), convert64(new_value)
        if self.value == expected:
            self.value = new_value
            return True
        return False

    def fetch_and_add(self, delta):
        delta = convert64(delta)
        old, self.value = self.value, wrap64(self.value + delta)
        return old


PARAMETERS = {
    "load": (),
    "store": ("value",),
    "increment": ("delta",),
    "decrement": ("delta",),
    "compare_and_swap": ("expected", "new_value"),
    "fetch_and_add": ("delta",),
}


def invoke(obj, name, args, by_keyword, prefix=""):
    """Calls obj.<prefix><name> with the given arguments (DEFAULT ones left
    out), by position or by keyword."""
    names = PARAMETERS[name]
    given_args = [(n, a) for n, a in zip(names, args) if a is not DEFAULT]
    method = getattr(obj, prefix + name)
    if by_keyword:
        return method(**dict(given_args))
    return method(*[a for _, a in given_args])


def mixed_values(values):
    """Mostly well-behaved values, sometimes any argument object."""
    return st.one_of(values, values, values, argument_objects)


def counter_operations(values):
    v = mixed_values(values)
    optional = st.one_of(st.just(DEFAULT), v)
    return st.lists(
        st.one_of(
            st.tuples(st.just("load"), st.just(())),
            st.tuples(st.just("store"), st.tuples(v)),
            st.tuples(st.just("increment"), st.tuples(optional)),
            st.tuples(st.just("decrement"), st.tuples(optional)),
            st.tuples(st.just("compare_and_swap"), st.tuples(v, v)),
            st.tuples(st.just("fetch_and_add"), st.tuples(v)),
        ).flatmap(lambda op: st.tuples(st.just(op[0]), st.just(op[1]), st.booleans(), st.booleans())),
        max_size=25,
    )


@SETTINGS
@given(initial=int64s, operations=counter_operations(int64s))
def test_counter_follows_the_wrapping_model(warning_mode, initial, operations):
    counter = AtomicCounter(initial)
    model = CounterValueModel(initial)
    for name, args, by_keyword, alias in operations:
        real = outcome(lambda: invoke(counter, name, args, by_keyword, "py_" if alias else ""))
        expected = outcome(lambda: invoke(model, name, args, by_keyword))
        check(real, expected)
        assert counter.load() == model.value


def wrapper_model_call(model, name, args):
    """AtomicCounterWrapper: the int() check of every argument, then the
    counter, then the integer check."""
    converted = [a if a is DEFAULT else int_check(a, p) for a, p in zip(args, PARAMETERS[name])]
    result = invoke(model, name, converted, False)
    if name == "store":
        return None
    if name == "compare_and_swap":
        return result
    return checked_int(result)


@SETTINGS
@given(initial=int64s, operations=counter_operations(st.one_of(int64s, any_ints)))
def test_wrapper_follows_the_model_of_the_int_check(warning_mode, initial, operations):
    wrapper = AtomicCounterWrapper(initial)
    model = CounterValueModel(initial)
    for name, args, by_keyword, _ in operations:
        real = outcome(lambda: invoke(wrapper, name, args, by_keyword))
        expected = outcome(lambda: wrapper_model_call(model, name, args))
        check(real, expected)
        assert wrapper.load() == model.value


def converted(rule, result):
    """A model call: convert the argument by `rule`, then answer `result`
    (a function of the converted value)."""
    return lambda x: result(rule(x))


COUNTER_CALLS = [
    ("AtomicCounter", lambda x: AtomicCounter(x).load(), converted(convert64, lambda v: v)),
    ("initial_value", lambda x: AtomicCounter(initial_value=x).load(), converted(convert64, lambda v: v)),
    ("store", lambda x: AtomicCounter().store(x), converted(convert64, lambda v: None)),
    ("increment", lambda x: AtomicCounter(1).increment(x), converted(convert64, lambda v: wrap64(1 + v))),
    ("decrement", lambda x: AtomicCounter(1).decrement(delta=x), converted(convert64, lambda v: wrap64(1 - v))),
    ("cas-expected", lambda x: AtomicCounter(7).compare_and_swap(x, 3), converted(convert64, lambda v: v == 7)),
    ("cas-new", lambda x: AtomicCounter(7).compare_and_swap(7, x), converted(convert64, lambda v: True)),
    ("fetch_and_add", lambda x: AtomicCounter(4).fetch_and_add(x), converted(convert64, lambda v: 4)),
]


@pytest.mark.parametrize("real, model", [c[1:] for c in COUNTER_CALLS], ids=[c[0] for c in COUNTER_CALLS])
@SETTINGS
@given(argument=argument_objects)
def test_sixty_four_bit_conversion_matches_its_model(warning_mode, real, model, argument):
    check(outcome(lambda: real(argument)), outcome(lambda: model(argument)))


def int_then_64(parameter):
    return lambda x: convert64(int_check(x, parameter))


WRAPPER_CALLS = [
    ("init", lambda x: AtomicCounterWrapper(x).load(), converted(int_then_64("initial_value"), lambda v: v)),
    (
        "init-keyword",
        lambda x: AtomicCounterWrapper(initial_value=x).load(),
        converted(int_then_64("initial_value"), lambda v: v),
    ),
    ("store", lambda x: AtomicCounterWrapper().store(x), converted(int_then_64("value"), lambda v: None)),
    ("increment", lambda x: AtomicCounterWrapper(1).increment(x), converted(int_then_64("delta"), lambda v: wrap64(1 + v))),
    (
        "decrement",
        lambda x: AtomicCounterWrapper(1).decrement(delta=x),
        converted(int_then_64("delta"), lambda v: wrap64(1 - v)),
    ),
    (
        "cas-expected",
        lambda x: AtomicCounterWrapper(7).compare_and_swap(x, 3),
        converted(int_then_64("expected"), lambda v: v == 7),
    ),
    (
        "cas-new",
        lambda x: AtomicCounterWrapper(7).compare_and_swap(7, new_value=x),
        converted(int_then_64("new_value"), lambda v: True),
    ),
    ("fetch_and_add", lambda x: AtomicCounterWrapper(4).fetch_and_add(x), converted(int_then_64("delta"), lambda v: 4)),
]


@pytest.mark.parametrize("real, model", [c[1:] for c in WRAPPER_CALLS], ids=[c[0] for c in WRAPPER_CALLS])
@SETTINGS
@given(argument=argument_objects)
def test_int_check_matches_its_model(warning_mode, real, model, argument):
    check(outcome(lambda: real(argument)), outcome(lambda: model(argument)))


@SETTINGS
@given(first=argument_objects, second=argument_objects)
def test_conversions_run_in_parameter_order(warning_mode, first, second):
    # The first argument that fails is the one reported.
    def model_counter():
        CounterValueModel(7).compare_and_swap(first, second)
        return None

    def real_counter():
        AtomicCounter(7).compare_and_swap(first, second)
        return None

    check(outcome(real_counter), outcome(model_counter))

    def model_wrapper():
        # every int() check first, then the counter's own conversion of both
        a, b = int_check(first, "expected"), int_check(second, "new_value")
        CounterValueModel(7).compare_and_swap(a, b)

    def real_wrapper():
        AtomicCounterWrapper(7).compare_and_swap(first, second)

    check(outcome(real_wrapper), outcome(model_wrapper))


# ---------------------------------------------------------------------------
# AtomicPointer


class Twin:
    """Equal to every other Twin: the slot must compare by identity only."""

    def __eq__(self, other):
        return isinstance(other, Twin)

    __hash__ = None


def pointer_pool():
    return [Twin(), Twin(), Twin(), object(), "".join(["te", "xt"]), None]


pool_index = st.integers(0, 5)
pointer_operations = st.lists(
    st.one_of(
        st.tuples(st.just("load")),
        st.tuples(st.just("get_version")),
        st.tuples(st.just("store"), pool_index, st.booleans()),
        st.tuples(st.just("cas"), pool_index, pool_index, st.booleans()),
    ),
    max_size=30,
)


@SETTINGS
@given(initial=pool_index, operations=pointer_operations)
def test_pointer_follows_the_slot_model(initial, operations):
    # The model keeps pool indices, not objects, so that it holds no
    # references of its own.
    pool = pointer_pool()
    baseline = [sys.getrefcount(o) for o in pool]
    pointer = AtomicPointer(pool[initial]) if initial % 2 else AtomicPointer(initial_value=pool[initial])
    slot, version = initial, 0
    for op in operations:
        if op[0] == "load":
            assert pointer.load() is pool[slot]
        elif op[0] == "get_version":
            assert pointer.get_version() == version
        elif op[0] == "store":
            _, i, kw = op
            assert (pointer.store(value=pool[i]) if kw else pointer.store(pool[i])) is None
            slot, version = i, version + 1
        else:
            _, i, j, kw = op
            if kw:
                swapped = pointer.compare_and_swap(new_value=pool[j], expected=pool[i])
            else:
                swapped = pointer.compare_and_swap(pool[i], pool[j])
            assert swapped is (slot == i)  # identity: the pool holds distinct objects
            if swapped:
                slot, version = j, version + 1
    assert pointer.load() is pool[slot]
    assert pointer.get_version() == version
    # The slot owns one reference to what it holds and none to anything else.
    now = [sys.getrefcount(o) for o in pool]
    held = [1 if k == slot else 0 for k in range(5)]
    assert [n - b for n, b in zip(now[:5], baseline[:5])] == held
    del pointer
    after = [sys.getrefcount(o) for o in pool]
    assert after[:5] == baseline[:5]


# ---------------------------------------------------------------------------
# LockFreeStack


stack_operations = st.lists(
    st.one_of(
        st.tuples(st.just("push"), pool_index, st.booleans()),
        st.tuples(st.just("pop")),
        st.tuples(st.just("is_empty")),
        st.tuples(st.just("size")),
    ),
    max_size=40,
)


@SETTINGS
@given(operations=stack_operations)
def test_stack_follows_the_lifo_model(operations):
    pool = pointer_pool()
    baseline = [sys.getrefcount(o) for o in pool]
    stack, model = LockFreeStack(), []
    for op in operations:
        if op[0] == "push":
            _, i, kw = op
            assert (stack.push(item=pool[i]) if kw else stack.push(pool[i])) is None
            model.append(i)  # indices: the model holds no references
        elif op[0] == "pop":
            assert stack.pop() is (pool[model.pop()] if model else None)
        elif op[0] == "is_empty":
            assert stack.is_empty() is (not model)
        else:
            assert stack.size() == len(model)
    # One reference per stacked occurrence.
    now = [sys.getrefcount(o) for o in pool]
    occurrences = [model.count(k) for k in range(len(pool))]
    assert [n - b for n, b in zip(now[:-1], baseline[:-1])] == occurrences[:-1]
    del stack
    after = [sys.getrefcount(o) for o in pool]
    assert after[:-1] == baseline[:-1]


# ---------------------------------------------------------------------------
# LockFreeStatistics

STATS = list(STAT_NAMES)


class StatsValueModel:
    """Both copies of the twelve statistics, as the operations change them."""

    def __init__(self):
        self.public = [0] * 12
        self.internal = [0] * 12

    # public counters: AtomicCounter semantics, one call at a time
    def _inc(self, i, delta=1):
        self.public[i] = wrap64(self.public[i] + convert64(delta))

    def _dec(self, i, delta=1):
        self.public[i] = wrap64(self.public[i] - convert64(delta))

    def _cas(self, i, expected, new_value):
        expected, new_value = convert64(expected), convert64(new_value)
        if self.public[i] == expected:
            self.public[i] = new_value
            return True
        return False

    def record_allocation(self, size, is_bucketed=True, padding=0, time_ns=0):
        size, bucketed = int_check(size, "size"), bool(is_bucketed)
        padding, time_ns = int_check(padding, "padding"), int_check(time_ns, "time_ns")
        self._inc(TA)
        self._inc(CA)
        self._inc(BA, size)
        self._inc(BU if bucketed else FA)
        if padding > 0:
            self._inc(AP, padding)
        if time_ns > 0:
            self._inc(AT, time_ns)
        self._update_peaks(self.public[CA], self.public[BA])

    def record_deallocation(self, size, time_ns=0):
        size, time_ns = int_check(size, "size"), int_check(time_ns, "time_ns")
        self._inc(TD)
        self._dec(CA)
        self._dec(BA, size)
        if time_ns > 0:
            self._inc(DT, time_ns)

    def _update_peaks(self, current_allocs, current_bytes):
        current_allocs = int_check(current_allocs, "current_allocs")
        current_bytes = int_check(current_bytes, "current_bytes")
        for peak, level in ((PA, current_allocs), (PB, current_bytes)):
            seen = self.public[peak]
            if not level <= seen:
                assert self._cas(peak, seen, level)

    def py_record_allocation(self, size, is_bucketed, padding=0, time_ns=0):
        size, bucketed = int_check(size, "size"), bool(is_bucketed)
        padding, time_ns = int_check(padding, "padding"), int_check(time_ns, "time_ns")
        size, padding, time_ns = convert64(size), convert64(padding), convert64(time_ns)
        record_allocation_words(self.internal, size, bucketed, padding, time_ns)
        self._inc(TA)
        self._inc(CA)
        self._inc(BA, size)

    def py_record_deallocation(self, size, time_ns=0):
        size, time_ns = int_check(size, "size"), int_check(time_ns, "time_ns")
        size, time_ns = convert64(size), convert64(time_ns)
        record_deallocation_words(self.internal, size, time_ns)
        self._inc(TD)
        self._dec(CA)
        self._dec(BA, size)

    def reset(self):
        self.public = [0] * 12
        self.internal = [0] * 12

    def get_snapshot(self):
        return snapshot_of(self.public)


sizes = st.one_of(
    st.integers(-1000, 100_000), st.sampled_from([0, MAX64, MIN64, MAX64 + 1, 2**64]), int64s, argument_objects
)
amounts = st.one_of(st.integers(-50, 5000), st.sampled_from([0, -1, MAX64, MAX64 + 1]), int64s, argument_objects)
truths = st.sampled_from([True, False, None, 0, 1, 2, "", "x", [], [0], 0.0, float("nan"), RaisingBool()])
levels = st.one_of(st.integers(-10, 10**6), st.sampled_from([MAX64, MAX64 + 1, MIN64 - 1, 2**70]))

stats_operations = st.lists(
    st.one_of(
        st.tuples(st.just("record_allocation"), st.tuples(sizes, st.one_of(st.just(DEFAULT), truths), st.one_of(st.just(DEFAULT), amounts), st.one_of(st.just(DEFAULT), amounts))),
        st.tuples(st.just("record_deallocation"), st.tuples(sizes, st.one_of(st.just(DEFAULT), amounts))),
        st.tuples(st.just("py_record_allocation"), st.tuples(sizes, truths, st.one_of(st.just(DEFAULT), amounts), st.one_of(st.just(DEFAULT), amounts))),
        st.tuples(st.just("py_record_deallocation"), st.tuples(sizes, st.one_of(st.just(DEFAULT), amounts))),
        st.tuples(st.just("_update_peaks"), st.tuples(levels, levels)),
        st.tuples(st.just("reset"), st.just(())),
        st.tuples(st.just("get_snapshot"), st.just(())),
        st.tuples(st.just("poke"), st.tuples(st.integers(0, 11), int64s)),
    ),
    max_size=25,
)



def stats_call(obj, name, args, by_keyword):
    given_args = [(n, a) for n, a in zip(METHOD_PARAMETERS[name], args) if a is not DEFAULT]
    method = getattr(obj, name)
    if by_keyword:
        return method(**dict(given_args))
    return method(*[a for _, a in given_args])


@SETTINGS
@given(operations=stats_operations, keywords=st.lists(st.booleans(), min_size=25, max_size=25))
def test_statistics_follow_the_model_of_both_families(warning_mode, operations, keywords):
    stats, model = LockFreeStatistics(), StatsValueModel()
    for (name, args), by_keyword in zip(operations, keywords):
        if name == "poke":
            index, value = args
            getattr(stats, STATS[index]).store(value)
            model.public[index] = value
            continue
        real = outcome(lambda: stats_call(stats, name, args, by_keyword))
        expected = outcome(lambda: stats_call(model, name, args, by_keyword))
        if name == "get_snapshot" and real[0] == expected[0] == "ok":
            assert list(real[1].items()) == list(expected[1].items())
        else:
            check(real, expected)
        assert [getattr(stats, n).load() for n in STATS] == model.public
        assert internal_words(stats) == model.internal


@SETTINGS
@given(
    total=st.integers(-5, 10**12),
    bucketed=st.integers(-5, 10**12),
    deallocs=st.integers(-5, 10**12),
    times=st.tuples(st.integers(-(10**15), 10**15), st.integers(-(10**15), 10**15)),
)
def test_snapshot_formulas(total, bucketed, deallocs, times):
    stats, model = LockFreeStatistics(), StatsValueModel()
    for index, value in ((TA, total), (BU, bucketed), (TD, deallocs), (AT, times[0]), (DT, times[1])):
        getattr(stats, STATS[index]).store(value)
        model.public[index] = value
    snapshot = stats.get_snapshot()
    assert list(snapshot.items()) == list(model.get_snapshot().items())
    assert all(type(snapshot[k]) is float for k in ("average_allocation_time_ns", "average_deallocation_time_ns"))


# ---------------------------------------------------------------------------
# PerformanceTimer


readings = st.one_of(
    st.integers(0, 10**15),
    st.sampled_from([MAX64, MAX64 + 1, MIN64, -1, 2**1100]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from(["now", None, Fraction(5, 2)]),
)
timer_operations = st.lists(
    st.tuples(st.sampled_from(["start", "elapsed_ns", "elapsed_us", "elapsed_ms"]), readings), max_size=20
)


class TimerValueModel:
    def __init__(self):
        self.start_reading = 0

    def start(self, reading):
        self.start_reading = convert64(reading)

    def elapsed_ns(self, reading):
        return checked_int(reading - self.start_reading)

    def _scaled(self, reading, divisor):
        ns = self.elapsed_ns(reading)
        if type(ns) is float:
            return ns / divisor
        if type(ns) is int:
            return float(ns) / divisor
        return ns / divisor

    def elapsed_us(self, reading):
        return self._scaled(reading, 1000.0)

    def elapsed_ms(self, reading):
        return self._scaled(reading, 1e6)


@SETTINGS
@given(operations=timer_operations)
def test_timer_follows_the_stopwatch_model(monkeypatch, operations):
    timer, model = PerformanceTimer(), TimerValueModel()
    clock = []
    monkeypatch.setattr(time, "perf_counter_ns", lambda: clock.pop())
    for name, reading in operations:
        clock[:] = [reading]
        real = outcome(getattr(timer, name))
        expected = outcome(lambda: getattr(model, name)(reading))
        assert same(real, expected), f"{name}({reading!r}): module {real!r}, model {expected!r}"
        assert clock == []  # one reading per call


# ---------------------------------------------------------------------------
# Any call at all: a result or a clean exception, and the object still works


KEYWORD_NAMES = [
    "initial_value", "value", "delta", "expected", "new_value", "item", "size", "is_bucketed",
    "padding", "time_ns", "current_allocs", "current_bytes", "x", "self", "__pyx_state",
]
METHODS = {
    AtomicCounter: ["load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add",
                    "py_load", "py_store", "py_increment", "py_decrement", "py_compare_and_swap",
                    "py_fetch_and_add", "__reduce__", "__setstate__"],
    AtomicCounterWrapper: ["__init__", "load", "store", "increment", "decrement", "compare_and_swap",
                           "fetch_and_add"],
    AtomicPointer: ["load", "store", "compare_and_swap", "get_version", "__reduce__", "__setstate__"],
    LockFreeStack: ["push", "pop", "is_empty", "size", "__reduce__", "__setstate__"],
    LockFreeStatistics: ["record_allocation", "record_deallocation", "py_record_allocation",
                         "py_record_deallocation", "_update_peaks", "get_snapshot", "reset",
                         "__reduce__", "__setstate__"],
    PerformanceTimer: ["start", "elapsed_ns", "elapsed_us", "elapsed_ms", "__reduce__", "__setstate__"],
}
CLEAN_ERRORS = (TypeError, ValueError, OverflowError, Boom, DeprecationWarning, AttributeError)

calls = st.tuples(
    st.sampled_from(sorted(METHODS, key=lambda t: t.__name__)),
    st.data(),
    st.lists(argument_objects, max_size=5),
    st.dictionaries(
        # fresh copies of the names too: keywords are matched by value, not only by identity
        st.sampled_from(KEYWORD_NAMES).flatmap(lambda n: st.sampled_from([n, "".join(list(n))])),
        argument_objects,
        max_size=3,
    ),
)


def still_works(obj):
    if isinstance(obj, AtomicCounter):
        obj.store(3)
        return obj.increment() == 4
    if isinstance(obj, AtomicCounterWrapper):
        obj.__init__(3)
        return obj.increment() == 4
    if isinstance(obj, AtomicPointer):
        token = object()
        obj.store(token)
        return obj.load() is token
    if isinstance(obj, LockFreeStack):
        size = obj.size()
        obj.push(obj)
        return obj.pop() is obj and obj.size() == size
    if isinstance(obj, LockFreeStatistics):
        obj.reset()
        obj.record_allocation(1)
        return obj.get_snapshot()["total_allocations"] == 1
    obj.start()
    return obj.elapsed_ns() >= 0


@SETTINGS
@given(call=calls)
def test_any_call_gives_a_result_or_a_clean_error(warning_mode, call):
    kind, data, args, kwargs = call
    obj = kind()
    method = data.draw(st.sampled_from(METHODS[kind]))
    bound = getattr(obj, method)
    try:
        bound(*args, **kwargs)
    except CLEAN_ERRORS:
        pass
    # The same call through the class, with a wrong or missing first argument.
    try:
        getattr(kind, method)(*args, **kwargs)
    except CLEAN_ERRORS:
        pass
    assert still_works(obj)
