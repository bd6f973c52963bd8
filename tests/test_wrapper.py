"""AtomicCounterWrapper: the plain-class facade that forwards to the py_*
aliases of the counter it owns."""

import copy
import pickle
import sys
import types
import weakref
from decimal import Decimal
from fractions import Fraction

import pytest

from _helpers import TRACE_PREFIX, HasIndex, IntSub, calls_through, raised_by, traceback_names
from brellum.memory import corlune
from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"

FORWARDING_CALLS = {
    "load": lambda w: w.load(),
    "store": lambda w: w.store(1),
    "increment": lambda w: w.increment(),
    "decrement": lambda w: w.decrement(),
    "compare_and_swap": lambda w: w.compare_and_swap(0, 1),
    "fetch_and_add": lambda w: w.fetch_and_add(1),
}


@calls_through("_record", "py_load", "py_store", "py_increment", "py_decrement", "py_compare_and_swap",
               "py_fetch_and_add")
class Duck:
    """Stands in for the counter: records each py_* call and returns a
    preset result. The plain names must never be used by the wrapper."""

    def __init__(self, result=None):
        self.result = result
        self.calls = []

    def _record(self, name, args, kwargs):
        self.calls.append((name, args, kwargs))
        return self.result

    def __getattr__(self, name):
        raise AssertionError(f"wrapper looked up {name!r} on its counter")


def with_duck(result=None):
    w = AtomicCounterWrapper()
    duck = Duck(result)
    w._counter = duck
    return w, duck


def test_examples():
    assert AtomicCounterWrapper().load() == 0
    assert AtomicCounterWrapper(5).increment() == 6
    assert AtomicCounterWrapper(5).decrement(2) == 3
    assert AtomicCounterWrapper(2.9).load() == 2
    w = AtomicCounterWrapper(10)
    assert w.increment() == 11
    assert w.decrement() == 10
    assert w.fetch_and_add(5) == 10
    assert w.load() == 15
    assert w.store(3) is None
    assert w.load() == 3
    assert w.compare_and_swap(3, 4) is True
    assert w.compare_and_swap(3, 5) is False
    assert w.compare_and_swap(expected=4, new_value=5) is True
    assert w.load() == 5


def test_constructor_errors():
    with pytest.raises(TypeError) as info:
        AtomicCounterWrapper("1")
    assert str(info.value) == "Argument 'initial_value' has incorrect type (expected int, got str)"
    with pytest.raises(OverflowError):
        AtomicCounterWrapper(2**63)


def test_fetch_and_add_has_no_default():
    w = AtomicCounterWrapper(1)
    with pytest.raises(TypeError) as info:
        w.fetch_and_add()
    assert str(info.value) == "fetch_and_add() takes exactly 2 positional arguments (1 given)"
    assert w.load() == 1


def test_owns_one_plain_counter():
    w = AtomicCounterWrapper(7)
    assert type(w._counter) is AtomicCounter
    assert vars(w) == {"_counter": w._counter}
    assert w._counter.load() == 7
    other = AtomicCounterWrapper(7)
    assert other._counter is not w._counter


def test_reinit_replaces_the_counter():
    w = AtomicCounterWrapper(3)
    old = w._counter
    assert w.__init__(9) is None
    assert w._counter is not old
    assert old.load() == 3 and w.load() == 9
    w.__init__()
    assert w.load() == 0


def test_subclass_setattr_takes_part_in_init():
    seen = []

    class Watching(AtomicCounterWrapper):
        def __setattr__(self, name, value):
            seen.append((name, type(value)))
            super().__setattr__(name, value)

    w = Watching(4)
    assert seen == [("_counter", AtomicCounter)]
    assert w.load() == 4


def test_rebinding_module_attribute_does_not_change_the_counter_type(monkeypatch):
    class Impostor:
        def __init__(self, *args):
            raise AssertionError("the wrapper used the module attribute")

    monkeypatch.setattr(corlune, "AtomicCounter", Impostor)
    w = AtomicCounterWrapper(6)
    assert type(w._counter) is AtomicCounter
    assert w.increment() == 7
    with pytest.raises(OverflowError):
        AtomicCounterWrapper(2**63)
    monkeypatch.setattr(corlune, "AtomicCounter", None)
    assert type(AtomicCounterWrapper()._counter) is AtomicCounter


@pytest.mark.parametrize(
    "call, expected_call",
    [
        (lambda w: w.load(), ("py_load", (), {})),
        (lambda w: w.store(5), ("py_store", (5,), {})),
        (lambda w: w.store(value=5), ("py_store", (5,), {})),
        (lambda w: w.increment(), ("py_increment", (1,), {})),
        (lambda w: w.increment(delta=4), ("py_increment", (4,), {})),
        (lambda w: w.decrement(), ("py_decrement", (1,), {})),
        (lambda w: w.decrement(2), ("py_decrement", (2,), {})),
        (lambda w: w.compare_and_swap(1, 2), ("py_compare_and_swap", (1, 2), {})),
        (lambda w: w.compare_and_swap(new_value=2, expected=1), ("py_compare_and_swap", (1, 2), {})),
        (lambda w: w.fetch_and_add(delta=3), ("py_fetch_and_add", (3,), {})),
    ],
)
def test_forwards_converted_arguments_positionally(call, expected_call):
    w, duck = with_duck(0)
    call(w)
    assert duck.calls == [expected_call]


@pytest.mark.parametrize(
    "argument, converted",
    [(True, 1), (2.9, 2), (Fraction(9, 2), 4), (Decimal("-3.5"), -3)],
)
def test_forwards_exact_ints(argument, converted):
    w, duck = with_duck(0)
    w.compare_and_swap(argument, argument)
    w.store(argument)
    for name, args, _ in duck.calls:
        assert args == (converted,) * len(args)
        assert all(type(a) is int for a in args), (name, args)
    # An exact int is handed on as the very same object.
    big = 10**40
    w.store(big)
    assert duck.calls[-1][1][0] is big


@pytest.mark.parametrize(
    "result, expected",
    [
        pytest.param(3.7, 3, id="float"),
        pytest.param(-3.7, -3, id="negative-float"),
        pytest.param(None, None, id="None"),
        pytest.param(True, 1, id="bool"),
        pytest.param(Fraction(7, 2), 3, id="Fraction"),
        pytest.param(Decimal("4.5"), 4, id="Decimal"),
        pytest.param(10**30, 10**30, id="huge-int"),
    ],
)
@pytest.mark.parametrize("method", ["load", "increment", "decrement", "fetch_and_add"])
def test_integer_check_on_results(method, result, expected):
    w, duck = with_duck(result)
    got = FORWARDING_CALLS[method](w)
    assert got == expected
    assert type(got) is type(expected)
    assert len(duck.calls) == 1


@pytest.mark.parametrize("method", ["load", "increment", "decrement", "fetch_and_add"])
def test_integer_check_converts_number_like_results(method):
    for result, expected in [(IntSub(8), 8), (HasIndex(21), 21)]:
        w, _ = with_duck(result)
        got = FORWARDING_CALLS[method](w)
        assert got == expected and type(got) is int


@pytest.mark.parametrize(
    "result, exc_type, message",
    [
        pytest.param("x", TypeError, "Expected int, got str", id="str"),
        pytest.param([1], TypeError, "Expected int, got list", id="list"),
        pytest.param(object(), TypeError, "Expected int, got object", id="object"),
        pytest.param(b"1", TypeError, "Expected int, got bytes", id="bytes"),
        pytest.param(1 + 2j, TypeError, None, id="complex"),
        pytest.param(float("nan"), ValueError, None, id="nan"),
        pytest.param(float("inf"), OverflowError, None, id="inf"),
    ],
)
@pytest.mark.parametrize("method", ["load", "increment", "decrement", "fetch_and_add"])
def test_integer_check_failures(method, result, exc_type, message):
    if message is None:
        message = raised_by(lambda: int(result))[1]
    w, duck = with_duck(result)
    with pytest.raises(exc_type) as info:
        FORWARDING_CALLS[method](w)
    assert str(info.value) == message
    # The counter operation already took place.
    assert len(duck.calls) == 1
    assert TRACE_PREFIX + "AtomicCounterWrapper." + method in traceback_names(info.value)


@pytest.mark.parametrize("result", ["anything", None, 3.5, 0])
def test_compare_and_swap_result_is_passed_through(result):
    w, _ = with_duck(result)
    assert w.compare_and_swap(0, 1) is result


@pytest.mark.parametrize("result", ["x", object(), 5])
def test_store_discards_the_result(result):
    w, duck = with_duck(result)
    assert w.store(1) is None
    assert len(duck.calls) == 1


def test_counter_exception_propagates_unchanged():
    class Failing(Duck):
        def py_increment(self, *args, **kwargs):
            raise self.error

    w = AtomicCounterWrapper()
    failing = Failing()
    failing.error = LookupError("counter failed")
    w._counter = failing
    with pytest.raises(LookupError) as info:
        w.increment()
    assert info.value is failing.error
    assert TRACE_PREFIX + "AtomicCounterWrapper.increment" in traceback_names(info.value)


def test_conversion_happens_before_the_counter_is_reached():
    w, duck = with_duck(0)
    for call in (
        lambda: w.store(None),
        lambda: w.compare_and_swap(0, "x"),
        lambda: w.compare_and_swap(1 + 1j, 0),
        lambda: w.fetch_and_add(float("nan")),
        lambda: w.increment([]),
    ):
        with pytest.raises((TypeError, ValueError)):
            call()
    assert duck.calls == []


def test_counter_is_read_afresh_each_call():
    w = AtomicCounterWrapper(1)
    first = w._counter
    w._counter = AtomicCounter(50)
    assert w.increment() == 51
    assert first.load() == 1
    w._counter = first
    assert w.load() == 1


@pytest.mark.parametrize("method", sorted(FORWARDING_CALLS))
def test_missing_counter_raises_attribute_error(method):
    w = AtomicCounterWrapper()
    del w._counter
    with pytest.raises(AttributeError, match="_counter") as info:
        FORWARDING_CALLS[method](w)
    assert TRACE_PREFIX + "AtomicCounterWrapper." + method in traceback_names(info.value)
    bare = AtomicCounterWrapper.__new__(AtomicCounterWrapper)
    with pytest.raises(AttributeError, match="_counter"):
        FORWARDING_CALLS[method](bare)


def test_arguments_checked_before_counter_lookup():
    w = AtomicCounterWrapper()
    del w._counter
    with pytest.raises(TypeError) as info:
        w.store(None)
    assert str(info.value) == "Argument 'value' has incorrect type (expected int, got NoneType)"


def test_store_refusals_keep_the_value():
    w = AtomicCounterWrapper(8)
    with pytest.raises(TypeError) as info:
        w.store(None)
    assert str(info.value) == "Argument 'value' has incorrect type (expected int, got NoneType)"
    with pytest.raises(OverflowError):
        w.store(2**63)
    assert w.load() == 8


def test_plain_functions_accept_any_self():
    holder = types.SimpleNamespace(_counter=AtomicCounter(4))
    assert AtomicCounterWrapper.load(holder) == 4
    assert AtomicCounterWrapper.increment(holder, 2) == 6
    AtomicCounterWrapper.__init__(holder, 11)
    assert type(holder._counter) is AtomicCounter
    assert holder._counter.load() == 11


def test_shallow_copy_shares_the_counter():
    w = AtomicCounterWrapper(3)
    clone = copy.copy(w)
    assert type(clone) is AtomicCounterWrapper and clone is not w
    assert clone._counter is w._counter
    clone.increment()
    assert w.load() == 4


@pytest.mark.parametrize(
    "operation",
    [pytest.param(lambda w, p=p: pickle.dumps(w, protocol=p), id=f"dumps-{p}") for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    + [pytest.param(copy.deepcopy, id="deepcopy")],
)
def test_pickling_and_deep_copy_fail_on_the_counter(operation):
    w = AtomicCounterWrapper(3)
    with pytest.raises(TypeError) as info:
        operation(w)
    assert str(info.value) == REFUSAL


def test_ordinary_instances():
    w = AtomicCounterWrapper()
    assert weakref.ref(w)() is w
    w.note = "free-form"
    assert w.note == "free-form"


def test_results_and_arguments_are_not_leaked():
    big = 10**30 + len(sys.argv)  # made at run time
    marker = object()
    w, _ = with_duck(big)
    store_w, _ = with_duck(marker)
    real = AtomicCounterWrapper()
    arg = float("2.5")
    before = [sys.getrefcount(big), sys.getrefcount(marker), sys.getrefcount(arg)]
    for _ in range(200):
        w.load()
        w.increment(arg)
        store_w.store(arg)
        real.store(arg)
        try:
            real.store("x")
        except TypeError:
            pass
    # The ducks keep their call logs; drop them before counting.
    w._counter.calls.clear()
    store_w._counter.calls.clear()
    after = [sys.getrefcount(big), sys.getrefcount(marker), sys.getrefcount(arg)]
    assert after == before
