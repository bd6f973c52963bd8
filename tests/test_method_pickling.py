"""Method objects pickle and copy the way functions do: by their module and
qualified name, with pickle checking that the name finds the very same
object, and copies that are the object itself. Instances keep refusing."""

import copy
import functools
import gc
import io
import pickle
import sys

import pytest

from _helpers import raised_by
from brellum.memory import corlune
from brellum.memory.corlune import (
    AtomicCounter,
    AtomicCounterWrapper,
    AtomicPointer,
    LockFreeStack,
    LockFreeStatistics,
    PerformanceTimer,
)

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"
MODULE = "brellum.memory.corlune"
ALL_PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)

COUNTER_METHODS = ["load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"]
# Every method object of the module's classes, by class and attribute name.
METHODS = {
    AtomicCounter: COUNTER_METHODS + ["py_" + name for name in COUNTER_METHODS],
    AtomicPointer: ["load", "store", "compare_and_swap", "get_version"],
    LockFreeStack: ["push", "pop", "is_empty", "size"],
    LockFreeStatistics: [
        "record_allocation",
        "record_deallocation",
        "_update_peaks",
        "get_snapshot",
        "reset",
        "py_record_allocation",
        "py_record_deallocation",
    ],
    PerformanceTimer: ["start", "elapsed_ns", "elapsed_us", "elapsed_ms"],
    AtomicCounterWrapper: ["__init__"] + COUNTER_METHODS,
}
# Separate objects whose __qualname__ names another method of their class (the
# counter-path recorders): pickle must refuse them, as a shadowed function.
SHADOWED = {
    (LockFreeStatistics, "py_record_allocation"): "record_allocation",
    (LockFreeStatistics, "py_record_deallocation"): "record_deallocation",
}


def _param(cls, attr):
    return pytest.param(vars(cls)[attr], id=f"{cls.__name__}.{attr}")


ALL_METHODS = [_param(cls, attr) for cls, attrs in METHODS.items() for attr in attrs]
FOUND_BY_NAME = [_param(cls, attr) for cls, attrs in METHODS.items() for attr in attrs if (cls, attr) not in SHADOWED]
SHADOWED_METHODS = [
    pytest.param(vars(cls)[attr], target, id=f"{cls.__name__}.{attr}") for (cls, attr), target in SHADOWED.items()
]


def c_dumps(obj, protocol):
    return pickle.dumps(obj, protocol)


def python_dumps(obj, protocol):
    out = io.BytesIO()
    pickle._Pickler(out, protocol).dump(obj)
    return out.getvalue()


PICKLERS = [pytest.param(c_dumps, id="C"), pytest.param(python_dumps, id="Python")]


def test_the_table_holds_every_method_object():
    # A method added to a class without a row here would go untested.
    function_type = type(AtomicCounter.load)
    found = {
        (value, name, attr)
        for name, value in vars(corlune).items()
        if isinstance(value, type) and value.__module__ == MODULE
        for attr, member in vars(value).items()
        if type(member) is function_type
    }
    listed = {(cls, cls.__name__, attr) for cls, attrs in METHODS.items() for attr in attrs}
    assert found == listed


@pytest.mark.parametrize("dumps", PICKLERS)
@pytest.mark.parametrize("protocol", ALL_PROTOCOLS)
@pytest.mark.parametrize("method", FOUND_BY_NAME)
def test_pickle_round_trip_is_the_same_object(method, protocol, dumps):
    data = dumps(method, protocol)
    assert pickle.loads(data) is method
    assert pickle._loads(data) is method


@pytest.mark.parametrize("method", ALL_METHODS)
@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_copies_are_the_object_itself(method, copier):
    assert copier(method) is method


def _shadowed():
    pass


SHADOWED_FUNCTION = _shadowed


def _shadowed():  # noqa: F811 - rebinds the name, as the second of two definitions does
    pass


@pytest.mark.parametrize("dumps", PICKLERS)
@pytest.mark.parametrize("protocol", ALL_PROTOCOLS)
@pytest.mark.parametrize("method, target", SHADOWED_METHODS)
def test_a_shadowed_method_fails_as_a_shadowed_function_does(method, target, protocol, dumps):
    with pytest.raises(pickle.PicklingError) as info:
        dumps(method, protocol)
    assert str(info.value) == (
        f"Can't pickle {method!r}: it's not the same object as {MODULE}.LockFreeStatistics.{target}"
    )
    with pytest.raises(pickle.PicklingError) as function_info:
        dumps(SHADOWED_FUNCTION, protocol)
    assert str(function_info.value) == (
        f"Can't pickle {SHADOWED_FUNCTION!r}: it's not the same object as {__name__}._shadowed"
    )
    assert type(info.value) is type(function_info.value)


def test_containers_of_methods():
    table = {f"{cls.__name__}.{attr}": vars(cls)[attr] for cls, attr in [(AtomicCounter, "increment"),
                                                                        (AtomicCounter, "py_increment"),
                                                                        (AtomicCounterWrapper, "increment"),
                                                                        (LockFreeStack, "push")]}
    for protocol in ALL_PROTOCOLS:
        loaded = pickle.loads(pickle.dumps(table, protocol))
        assert loaded == table and all(loaded[k] is table[k] for k in table)
    deep = copy.deepcopy({"f": AtomicCounterWrapper.increment, "fs": [AtomicCounter.load] * 2})
    assert deep["f"] is AtomicCounterWrapper.increment
    assert deep["fs"][0] is AtomicCounter.load and deep["fs"][1] is AtomicCounter.load


@pytest.mark.parametrize("protocol", ALL_PROTOCOLS)
def test_a_partial_of_a_method_still_calls_it(protocol):
    step = functools.partial(AtomicCounter.fetch_and_add, delta=3)
    for clone in (pickle.loads(pickle.dumps(step, protocol)), copy.deepcopy(step)):
        assert clone.func is AtomicCounter.fetch_and_add and clone.keywords == {"delta": 3}
        counter = AtomicCounter(4)
        assert clone(counter) == 4 and counter.load() == 7


def test_another_interpreter_loads_the_same_method(run_python):
    data = pickle.dumps([AtomicCounter.py_increment, AtomicCounterWrapper.__init__, LockFreeStack.size])
    result = run_python(
        """
        import json, pickle, sys
        from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, LockFreeStack
        increment, init, size = pickle.loads(bytes.fromhex(sys.argv[1]))
        counter = AtomicCounter(1)
        print(json.dumps([increment is AtomicCounter.increment, init is AtomicCounterWrapper.__init__,
                          size is LockFreeStack.size, increment(counter, 5)]))
        """,
        data.hex(),
    )
    assert result == [True, True, True, 6]


def test_pickling_and_copying_methods_leak_nothing():
    method = AtomicCounter.increment
    shadowed = LockFreeStatistics.py_record_allocation
    names = [method.__qualname__, shadowed.__qualname__]

    def run():
        for protocol in ALL_PROTOCOLS:
            pickle.loads(pickle.dumps(method, protocol))
            with pytest.raises(pickle.PicklingError):
                pickle.dumps(shadowed, protocol)
        copy.copy(method)
        copy.deepcopy(method)
        method.__reduce__()
        with pytest.raises(TypeError):
            method.__reduce__(1)

    def counts():
        # Earlier tests may leave cycles that hold references to these.
        gc.collect()
        return [sys.getrefcount(o) for o in (method, shadowed, *names)]

    run()
    before = counts()
    for _ in range(200):
        run()
    assert counts() == before


# --------------------------------------------------------------------------
# Instances keep refusing, also when reached through a bound method or a
# container that holds method objects too.

INSTANCES = [
    pytest.param(lambda: AtomicCounter(5), id="AtomicCounter"),
    pytest.param(lambda: AtomicPointer(object()), id="AtomicPointer"),
    pytest.param(LockFreeStack, id="LockFreeStack"),
    pytest.param(LockFreeStatistics, id="LockFreeStatistics"),
    pytest.param(PerformanceTimer, id="PerformanceTimer"),
    pytest.param(lambda: type("CounterSub", (AtomicCounter,), {})(5), id="AtomicCounter-subclass"),
]
REFUSED = (
    [pytest.param(lambda o, p=p: pickle.dumps(o, p), id=f"dumps-{p}") for p in ALL_PROTOCOLS]
    + [pytest.param(lambda o, p=p: python_dumps(o, p), id=f"python-dumps-{p}") for p in ALL_PROTOCOLS]
    + [pytest.param(copy.copy, id="copy"), pytest.param(copy.deepcopy, id="deepcopy")]
)


@pytest.mark.parametrize("operation", REFUSED)
@pytest.mark.parametrize("make", INSTANCES)
def test_instances_still_refuse(make, operation):
    assert raised_by(lambda: operation(make())) == (TypeError, REFUSAL)


@pytest.mark.parametrize(
    "operation",
    [pytest.param(lambda o, p=p: pickle.dumps(o, p), id=f"dumps-{p}") for p in ALL_PROTOCOLS]
    + [pytest.param(copy.deepcopy, id="deepcopy")],
)
@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: AtomicCounterWrapper(3), id="wrapper"),
        pytest.param(lambda: AtomicCounter(3).load, id="bound-method"),
        pytest.param(lambda: AtomicCounterWrapper(3).increment, id="wrapper-bound-method"),
        pytest.param(lambda: {"f": AtomicCounter.load, "o": AtomicCounter(3)}, id="beside-a-method"),
    ],
)
def test_what_holds_an_instance_still_refuses(make, operation):
    assert raised_by(lambda: operation(make())) == (TypeError, REFUSAL)
