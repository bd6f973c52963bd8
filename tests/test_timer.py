"""PerformanceTimer: the nanosecond stopwatch read from time.perf_counter_ns
at every call."""

import importlib.util
import math
import sys
import time
import types
from decimal import Decimal
from fractions import Fraction

import pytest

from _helpers import RefusingFinder, raised_by, traceback_names
from _subclasses import FixedElapsedTimer, TimerSub
from brellum.memory import corlune
from brellum.memory.corlune import PerformanceTimer

TIMER_TRACE = "brellum.memory.corlune.PerformanceTimer."


class Clock:
    """A scripted clock: each read returns the next reading (a callable
    reading is called and its result used); reading past the script fails."""

    def __init__(self, *readings):
        self.readings = list(readings)
        self.reads = 0

    def __call__(self, *args, **kwargs):
        assert not args and not kwargs, "the clock takes no arguments"
        if self.reads >= len(self.readings):
            raise AssertionError("clock read more often than expected")
        value = self.readings[self.reads]
        self.reads += 1
        return value() if callable(value) else value


@pytest.fixture
def clock(monkeypatch):
    def install(*readings):
        fake = Clock(*readings)
        monkeypatch.setattr(time, "perf_counter_ns", fake)
        return fake

    return install


def close_to(a, b):
    """Equal up to the last bit: division and multiplication by the
    reciprocal may round differently."""
    return type(a) is float and abs(a - b) <= math.ulp(b)


def test_construction_ignores_arguments(clock):
    t = PerformanceTimer(1, 2, x=3)
    assert type(t) is PerformanceTimer
    clock(555)
    assert t.elapsed_ns() == 555

    s = TimerSub("anything", key=None)
    clock(9)
    assert s.elapsed_ns() == 9
    assert t.__init__(1, y=2) is None


def test_scripted_start_and_elapsed(clock):
    fake = clock(100, 350, 600, 1000, 1100)
    t = PerformanceTimer()
    assert t.start() is None
    assert fake.reads == 1
    first = t.elapsed_ns()
    assert first == 250 and type(first) is int
    assert fake.reads == 2
    # elapsed_* never moves the start reading
    assert t.elapsed_ns() == 500
    assert t.start() is None
    assert t.elapsed_ns() == 100
    assert fake.reads == 5


def test_unstarted_timer_measures_from_zero(clock):
    clock(12345)
    assert PerformanceTimer().elapsed_ns() == 12345


def test_real_clock_without_start():
    t = PerformanceTimer()
    before = time.perf_counter_ns()
    value = t.elapsed_ns()
    after = time.perf_counter_ns()
    assert before <= value <= after


def test_real_clock_after_start_is_monotonic():
    t = PerformanceTimer()
    before = time.perf_counter_ns()
    t.start()
    values = [t.elapsed_ns() for _ in range(1000)]
    after = time.perf_counter_ns()
    assert values[0] >= 0
    assert all(a <= b for a, b in zip(values, values[1:]))
    assert values[-1] <= after - before
    us, ms = t.elapsed_us(), t.elapsed_ms()
    assert type(us) is float and type(ms) is float
    assert 0.0 <= us <= (time.perf_counter_ns() - before) / 1000.0 * (1 + 1e-12)


def test_clock_is_looked_up_at_every_call(monkeypatch):
    t = PerformanceTimer()
    monkeypatch.setattr(time, "perf_counter_ns", lambda: 40)
    t.start()
    monkeypatch.setattr(time, "perf_counter_ns", lambda: 100)
    assert t.elapsed_ns() == 60


def swap_clock(monkeypatch, fake):
    monkeypatch.setattr(time, "perf_counter_ns", fake)


def swap_module(monkeypatch, fake, key="time"):
    stand_in = types.ModuleType("time")
    stand_in.perf_counter_ns = fake
    monkeypatch.setitem(sys.modules, key, stand_in)
    # Whatever the key, the entry that `import time` finds is the one replaced.
    assert sys.modules["time"] is stand_in


class LikeTime:
    """Hashes and compares as the str "time"."""

    def __hash__(self):
        return hash("time")

    def __eq__(self, other):
        return isinstance(other, str) and str.__eq__(other, "time")


class StrEqualToTime(LikeTime, str):
    """A str other than "time" that hashes and compares as "time"."""


class EqualToTime(LikeTime):
    """No str, but hashes and compares as "time"."""


def swap_module_by_str_subclass_key(monkeypatch, fake):
    swap_module(monkeypatch, fake, StrEqualToTime("not time"))


def swap_module_by_other_key(monkeypatch, fake):
    swap_module(monkeypatch, fake, EqualToTime())


def swap_module_class(monkeypatch, fake):
    # Attribute lookup finds a property of the module's class before the
    # module's own entry.
    class WithClockProperty(types.ModuleType):
        perf_counter_ns = property(lambda self: fake)

    monkeypatch.setattr(time, "__class__", WithClockProperty)


@pytest.mark.parametrize(
    "swap", [swap_clock, swap_module, swap_module_by_str_subclass_key, swap_module_by_other_key, swap_module_class]
)
def test_a_clock_read_many_times_still_sees_every_replacement(monkeypatch, swap):
    # Many reads of the interpreter's own clock first, so that a build which
    # reads it without the lookups while nothing changed has started to.
    t = PerformanceTimer()
    for _ in range(100):
        t.start()
    fake = Clock(4000, 4321)
    swap(monkeypatch, fake)
    t.start()
    assert t.elapsed_ns() == 321 and fake.reads == 2
    monkeypatch.undo()
    before = time.perf_counter_ns()
    t.start()
    assert 0 <= t.elapsed_ns() <= time.perf_counter_ns() - before


def test_a_clock_removed_after_many_reads_raises(monkeypatch):
    t = PerformanceTimer()
    for _ in range(100):
        t.start()
    monkeypatch.delattr(time, "perf_counter_ns")
    with pytest.raises(AttributeError):
        t.start()


def test_module_time_attribute_is_not_the_clock(clock, monkeypatch):
    stand_in = types.ModuleType("time")
    stand_in.perf_counter_ns = lambda: 10**9
    monkeypatch.setattr(corlune, "time", stand_in)
    clock(70, 100)
    t = PerformanceTimer()
    t.start()
    assert t.elapsed_ns() == 30


def test_sys_modules_entry_is_the_clock(monkeypatch):
    t = PerformanceTimer()  # made before the replacement
    stand_in = types.ModuleType("time")
    stand_in.perf_counter_ns = Clock(1000, 1700)
    monkeypatch.setitem(sys.modules, "time", stand_in)
    t.start()
    assert t.elapsed_ns() == 700
    assert stand_in.perf_counter_ns.reads == 2


def test_missing_sys_modules_entry_goes_through_import(monkeypatch):
    stand_in = types.ModuleType("time")
    stand_in.perf_counter_ns = Clock(5, 8)

    class Loader:
        def create_module(self, spec):
            return stand_in

        def exec_module(self, module):
            pass

    class Finder:
        def find_spec(self, name, path=None, target=None):
            if name == "time":
                return importlib.util.spec_from_loader("time", Loader())
            return None

    monkeypatch.delitem(sys.modules, "time")
    monkeypatch.setattr(sys, "meta_path", [Finder()] + sys.meta_path)
    t = PerformanceTimer()
    t.start()
    assert sys.modules["time"] is stand_in
    assert t.elapsed_ns() == 3


def test_import_failure_propagates(monkeypatch, clock):
    clock(50)
    t = PerformanceTimer()
    t.start()

    monkeypatch.delitem(sys.modules, "time")
    monkeypatch.setattr(sys, "meta_path", [RefusingFinder("time", "no clock today")] + sys.meta_path)
    with pytest.raises(ImportError, match="^no clock today$") as info:
        t.start()
    assert TIMER_TRACE + "start" in traceback_names(info.value)
    monkeypatch.undo()
    clock(80)
    assert t.elapsed_ns() == 30


def test_missing_perf_counter_ns(monkeypatch):
    monkeypatch.setitem(sys.modules, "time", types.ModuleType("time"))
    t = PerformanceTimer()
    for method in ("start", "elapsed_ns", "elapsed_us"):
        with pytest.raises(AttributeError, match="perf_counter_ns") as info:
            getattr(t, method)()
        assert TIMER_TRACE + method in traceback_names(info.value)


def test_clock_exception_propagates_and_start_is_kept(clock):
    error = RuntimeError("clock broke")

    def broken():
        raise error

    clock(100, broken, broken, 400)
    t = PerformanceTimer()
    t.start()
    with pytest.raises(RuntimeError) as info:
        t.start()
    assert info.value is error
    assert TIMER_TRACE + "start" in traceback_names(info.value)
    with pytest.raises(RuntimeError) as info:
        t.elapsed_ns()
    assert TIMER_TRACE + "elapsed_ns" in traceback_names(info.value)
    assert t.elapsed_ns() == 300


@pytest.mark.parametrize(
    "reading, exc_type, message",
    [
        pytest.param("12", TypeError, "an integer is required", id="str"),
        pytest.param(None, TypeError, "an integer is required", id="None"),
        pytest.param(2**63, OverflowError, None, id="too-big"),
        pytest.param(-(2**63) - 1, OverflowError, None, id="too-small"),
        pytest.param(float("nan"), ValueError, None, id="nan"),
    ],
)
def test_refused_reading_keeps_the_start(clock, reading, exc_type, message):
    clock(100, reading, 350)
    t = PerformanceTimer()
    t.start()
    with pytest.raises(exc_type) as info:
        t.start()
    if message is not None:
        assert str(info.value) == message
    assert TIMER_TRACE + "start" in traceback_names(info.value)
    assert t.elapsed_ns() == 250


@pytest.mark.parametrize(
    "reading, stored",
    [
        pytest.param(10.7, 10, id="float"),
        pytest.param(True, 1, id="bool"),
        pytest.param(2**63 - 1, 2**63 - 1, id="max"),
        pytest.param(-(2**63), -(2**63), id="min"),
        pytest.param(Fraction(41, 2), 20, id="Fraction"),
    ],
)
def test_start_converts_reading_to_signed_64_bits(clock, reading, stored):
    clock(reading, stored + 5)
    t = PerformanceTimer()
    t.start()
    assert t.elapsed_ns() == 5


def test_float_readings_example(clock):
    clock(10.7, 20.9)
    t = PerformanceTimer()
    t.start()
    result = t.elapsed_ns()
    assert result == 10 and type(result) is int


def test_difference_does_not_wrap(clock):
    clock(2**70, -5)
    t = PerformanceTimer()
    assert t.elapsed_ns() == 2**70
    assert t.elapsed_ns() == -5
    clock(-(2**63), 2**63 - 1)
    t.start()
    assert t.elapsed_ns() == 2**64 - 1


class Reading:
    """A clock reading whose subtraction result is chosen by the test."""

    def __init__(self, difference):
        self.difference = difference
        self.subtracted = []

    def __sub__(self, other):
        self.subtracted.append(other)
        return self.difference


@pytest.mark.parametrize(
    "difference, expected",
    [
        pytest.param(None, None, id="None"),
        pytest.param(7.9, 7, id="float"),
        pytest.param(-7.9, -7, id="negative-float"),
        pytest.param(True, 1, id="bool"),
        pytest.param(Fraction(15, 2), 7, id="Fraction"),
        pytest.param(Decimal("3.99"), 3, id="Decimal"),
        pytest.param(2**100, 2**100, id="huge-int"),
    ],
)
def test_integer_check_on_difference(clock, difference, expected):
    reading = Reading(difference)
    clock(40, reading)
    t = PerformanceTimer()
    t.start()
    result = t.elapsed_ns()
    assert result == expected and type(result) is type(expected)
    # clock value on the left, start reading on the right
    assert reading.subtracted == [40] and type(reading.subtracted[0]) is int


@pytest.mark.parametrize(
    "difference, exc_type, message",
    [
        pytest.param("x", TypeError, "Expected int, got str", id="str"),
        pytest.param([], TypeError, "Expected int, got list", id="list"),
        pytest.param(1 + 2j, TypeError, None, id="complex"),
        pytest.param(float("inf"), OverflowError, None, id="inf"),
    ],
)
def test_integer_check_failures(clock, difference, exc_type, message):
    if message is None:
        message = raised_by(lambda: int(difference))[1]
    clock(Reading(difference))
    with pytest.raises(exc_type) as info:
        PerformanceTimer().elapsed_ns()
    assert str(info.value) == message
    assert TIMER_TRACE + "elapsed_ns" in traceback_names(info.value)


def test_unsubtractable_reading(clock):
    clock("abc")
    with pytest.raises(TypeError) as info:
        PerformanceTimer().elapsed_ns()
    assert str(info.value) == "unsupported operand type(s) for -: 'str' and 'int'"
    assert TIMER_TRACE + "elapsed_ns" in traceback_names(info.value)


def test_clock_read_before_start_reading(clock):
    t = PerformanceTimer()
    # Reading the clock restarts the timer (start becomes 1000) before the
    # clock value 5000 is returned: the difference must use the new start.
    clock(100, lambda: (t.start(), 5000)[1], 1000)
    t.start()
    assert t.elapsed_ns() == 4000


def test_unit_conversions_from_the_clock(clock):
    clock(1000, 1250, 251000)
    t = PerformanceTimer()
    t.start()
    us = t.elapsed_us()
    assert close_to(us, 0.25)
    ms = t.elapsed_ms()
    assert close_to(ms, 0.25)


def overriding(value):
    timer = FixedElapsedTimer()
    timer.elapsed = value
    return timer


@pytest.mark.parametrize(
    "value, us, ms",
    [
        pytest.param(250, 0.25, 0.00025, id="int"),
        pytest.param(2.0, 0.002, 2e-06, id="float"),
        pytest.param(0, 0.0, 0.0, id="zero"),
        pytest.param(-1500, -1.5, -0.0015, id="negative"),
        pytest.param(2**53 + 1, float(2**53 + 1) / 1000.0, float(2**53 + 1) / 1e6, id="int-beyond-53-bits"),
    ],
)
def test_units_from_overridden_elapsed_ns(value, us, ms):
    t = overriding(value)
    assert close_to(t.elapsed_us(), us)
    assert close_to(t.elapsed_ms(), ms)


def test_units_by_true_division_for_other_types():
    t = overriding(Fraction(3))
    assert t.elapsed_us() == Fraction(3) / 1000.0 == 0.003
    assert t.elapsed_ms() == Fraction(3) / 1e6
    assert type(t.elapsed_us()) is float

    divisors = []

    class Quantity:
        def __truediv__(self, other):
            divisors.append(other)
            return "divided"

    t = overriding(Quantity())
    assert t.elapsed_us() == "divided"
    assert t.elapsed_ms() == "divided"
    assert divisors == [1000.0, 1e6]
    assert all(type(d) is float for d in divisors)


@pytest.mark.parametrize(
    "value, exc_type, message",
    [
        pytest.param(2**1100, OverflowError, "int too large to convert to float", id="huge-int"),
        pytest.param(None, TypeError, "unsupported operand type(s) for /: 'NoneType' and 'float'", id="None"),
        pytest.param(
            Decimal(5), TypeError, "unsupported operand type(s) for /: 'decimal.Decimal' and 'float'", id="Decimal"
        ),
    ],
)
@pytest.mark.parametrize("method", ["elapsed_us", "elapsed_ms"])
def test_unit_conversion_failures(method, value, exc_type, message):
    with pytest.raises(exc_type) as info:
        getattr(overriding(value), method)()
    assert str(info.value) == message
    assert TIMER_TRACE + method in traceback_names(info.value)


def test_units_use_the_instance_lookup():
    t = TimerSub()
    t.elapsed_ns = lambda: 5000
    assert t.elapsed_us() == 5.0
    assert close_to(t.elapsed_ms(), 0.005)


def test_units_propagate_elapsed_ns_errors():
    class Broken(PerformanceTimer):
        def elapsed_ns(self):
            raise KeyError("inner")

    for method in ("elapsed_us", "elapsed_ms"):
        with pytest.raises(KeyError) as info:
            getattr(Broken(), method)()
        names = traceback_names(info.value)
        assert TIMER_TRACE + method in names and "elapsed_ns" in names


def test_timer_does_not_leak_readings(monkeypatch):
    reading = 10**17 + len(sys.argv)  # made at run time
    monkeypatch.setattr(time, "perf_counter_ns", lambda: reading)
    t = PerformanceTimer()
    before = sys.getrefcount(reading)
    for _ in range(200):
        t.start()
        t.elapsed_ns()
        t.elapsed_us()
    assert sys.getrefcount(reading) == before
