"""Argument binding, conversion rules, the pickling refusal of every extension
type and the extra traceback entries shared by every operation."""

import copy
import inspect
import pickle
import sys
import threading
import warnings
from decimal import Decimal
from fractions import Fraction

import pytest

from _helpers import Boom, HasFloat, HasIndex, HasInt, HasIntAndIndex, IntSub, IntSubOwnInt
from _helpers import MAX64, MIN64, TRACE_PREFIX, RaisingInt, fresh_str, raised_at, raised_by, traceback_names, wrap64
from _subclasses import CounterSub
from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, AtomicPointer, LockFreeStack
from brellum.memory.corlune import LockFreeStatistics, PerformanceTimer

REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


# --------------------------------------------------------------------------
# Arity and keyword errors


def _counter():
    return AtomicCounter(5)


def _wrapper():
    return AtomicCounterWrapper(5)


ARITY_CASES = [
    # class-bound methods: self not counted
    (lambda: _counter().increment(1, 2), "increment() takes at most 1 positional argument (2 given)"),
    (lambda: _counter().decrement(1, 2), "decrement() takes at most 1 positional argument (2 given)"),
    (lambda: _counter().load(1), "load() takes exactly 0 positional arguments (1 given)"),
    (lambda: _counter().load(1, 2), "load() takes exactly 0 positional arguments (2 given)"),
    (lambda: _counter().store(), "store() takes exactly 1 positional argument (0 given)"),
    (lambda: _counter().store(1, 2), "store() takes exactly 1 positional argument (2 given)"),
    (lambda: _counter().compare_and_swap(), "compare_and_swap() takes exactly 2 positional arguments (0 given)"),
    (lambda: _counter().compare_and_swap(1), "compare_and_swap() takes exactly 2 positional arguments (1 given)"),
    (
        lambda: _counter().compare_and_swap(1, 2, 3),
        "compare_and_swap() takes exactly 2 positional arguments (3 given)",
    ),
    (lambda: _counter().fetch_and_add(), "fetch_and_add() takes exactly 1 positional argument (0 given)"),
    (lambda: _counter().fetch_and_add(1, 2), "fetch_and_add() takes exactly 1 positional argument (2 given)"),
    (lambda: _counter().py_fetch_and_add(), "fetch_and_add() takes exactly 1 positional argument (0 given)"),
    (lambda: _counter().py_load(7), "load() takes exactly 0 positional arguments (1 given)"),
    # a required parameter missing after keywords: count what was filled before it
    (
        lambda: _counter().compare_and_swap(new_value=1),
        "compare_and_swap() takes exactly 2 positional arguments (0 given)",
    ),
    (
        lambda: _counter().compare_and_swap(expected=1),
        "compare_and_swap() takes exactly 2 positional arguments (1 given)",
    ),
    # constructor
    (lambda: AtomicCounter(1, 2), "__cinit__() takes at most 1 positional argument (2 given)"),
    (lambda: CounterSub(1, 2, 3), "__cinit__() takes at most 1 positional argument (3 given)"),
    # plain methods of the wrapper: self counted
    (lambda: AtomicCounterWrapper.increment(), "increment() takes at least 1 positional argument (0 given)"),
    (lambda: _wrapper().increment(1, 2), "increment() takes at most 2 positional arguments (3 given)"),
    (lambda: _wrapper().decrement(1, 2), "decrement() takes at most 2 positional arguments (3 given)"),
    (lambda: AtomicCounterWrapper.load(), "load() takes exactly 1 positional argument (0 given)"),
    (lambda: _wrapper().load(1), "load() takes exactly 1 positional argument (2 given)"),
    (lambda: _wrapper().store(), "store() takes exactly 2 positional arguments (1 given)"),
    (lambda: _wrapper().fetch_and_add(), "fetch_and_add() takes exactly 2 positional arguments (1 given)"),
    (lambda: _wrapper().compare_and_swap(1), "compare_and_swap() takes exactly 3 positional arguments (2 given)"),
    (
        lambda: _wrapper().compare_and_swap(new_value=1),
        "compare_and_swap() takes exactly 3 positional arguments (1 given)",
    ),
    (
        lambda: _wrapper().compare_and_swap(expected=1),
        "compare_and_swap() takes exactly 3 positional arguments (2 given)",
    ),
    (
        lambda: AtomicCounterWrapper.compare_and_swap(expected=1, new_value=2),
        "compare_and_swap() takes exactly 3 positional arguments (0 given)",
    ),
    (lambda: AtomicCounterWrapper.store(value=1), "store() takes exactly 2 positional arguments (0 given)"),
    (lambda: AtomicCounterWrapper.increment(delta=1), "increment() takes at least 1 positional argument (0 given)"),
    (lambda: AtomicCounterWrapper(1, 2), "__init__() takes at most 2 positional arguments (3 given)"),
    (lambda: AtomicCounterWrapper.__init__(), "__init__() takes at least 1 positional argument (0 given)"),
    # timer methods take nothing
    (lambda: PerformanceTimer().start(1), "start() takes exactly 0 positional arguments (1 given)"),
    (lambda: PerformanceTimer().elapsed_ns(1), "elapsed_ns() takes exactly 0 positional arguments (1 given)"),
    (lambda: PerformanceTimer().elapsed_us(1, 2), "elapsed_us() takes exactly 0 positional arguments (2 given)"),
    (lambda: PerformanceTimer().elapsed_ms(None), "elapsed_ms() takes exactly 0 positional arguments (1 given)"),
]


@pytest.mark.parametrize("call, message", ARITY_CASES)
def test_arity_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# --------------------------------------------------------------------------
# Every method of every type, from the signature it shows (test_types pins
# each signature): too many positionals, a required one missing, an unknown
# keyword, a parameter given twice, and for class-bound methods the class
# called without an instance or with a foreign one. Each error is the
# binder's TypeError with the method's traceback entry, and leaves the
# object as it was.


def _kept_stack():
    s = LockFreeStack()
    s.push("keep")
    return s


_HELD = object()
BINDING_TYPES = [
    # (class, a fresh instance, what a failed call must leave unchanged)
    (AtomicCounter, lambda: AtomicCounter(5), lambda c: c.load()),
    (AtomicPointer, lambda: AtomicPointer(_HELD), lambda p: (p.load(), p.get_version())),
    (LockFreeStack, _kept_stack, lambda s: s.size()),
    (LockFreeStatistics, LockFreeStatistics, lambda s: s.get_snapshot()),
    (PerformanceTimer, PerformanceTimer, lambda t: None),
    (AtomicCounterWrapper, lambda: AtomicCounterWrapper(5), lambda w: w.load()),
]


def _plural(n):
    return "" if n == 1 else "s"


def _binding_cases():
    for cls, make, state in BINDING_TYPES:
        plain = cls is AtomicCounterWrapper  # plain functions: self is counted
        for attribute, func in vars(cls).items():
            if type(func).__name__ != "corlune_function":
                continue
            params = list(inspect.signature(func).parameters.values())
            counted = params if plain else params[1:]
            n = len(counted)
            required = sum(p.default is inspect.Parameter.empty for p in counted)
            given_self = 1 if plain else 0  # a bound call passes self positionally
            name, entry = func.__name__, f"{cls.__name__}.{func.__name__}"
            cases = [("too-many", [0] * (n + 1 - given_self), {},
                      f"{name}() takes {'exactly' if required == n else 'at most'} {n} positional "
                      f"argument{_plural(n)} ({n + 1} given)"),
                     ("unknown-keyword", [], {"bogus": 0}, f"{name}() got an unexpected keyword argument 'bogus'")]
            if required > given_self:
                cases.append(("missing", [], {},
                              f"{name}() takes {'exactly' if required == n else 'at least'} {required} positional "
                              f"argument{_plural(required)} ({given_self} given)"))
            if n > given_self:
                first = counted[given_self].name
                cases.append(("twice", [0], {first: 0}, f"{name}() got multiple values for keyword argument '{first}'"))
            for kind, args, kwargs, message in cases:
                yield pytest.param(make, state, attribute, args, kwargs, message, entry,
                                   id=f"{cls.__name__}.{attribute}-{kind}")


@pytest.mark.parametrize("make, state, attribute, args, kwargs, message, entry", list(_binding_cases()))
def test_every_method_binds_by_the_rules(make, state, attribute, args, kwargs, message, entry):
    obj = make()
    before = state(obj)
    raised_at(TypeError, lambda: getattr(obj, attribute)(*args, **kwargs), TRACE_PREFIX + entry, message)
    assert state(obj) == before


def _class_bound_methods():
    for cls, make, _ in BINDING_TYPES:
        if cls is AtomicCounterWrapper:
            continue
        for attribute, func in vars(cls).items():
            if type(func).__name__ == "corlune_function":
                yield pytest.param(cls, attribute, func.__name__, id=f"{cls.__name__}.{attribute}")


@pytest.mark.parametrize("cls, attribute, name", list(_class_bound_methods()))
def test_every_class_bound_method_needs_its_own_instance(cls, attribute, name):
    method = getattr(cls, attribute)
    raised_at(TypeError, method, TRACE_PREFIX + f"{cls.__name__}.{name}", f"{name}() needs an argument")
    for foreign in (object(), AtomicCounterWrapper(1)):
        raised_at(TypeError, lambda: method(foreign), TRACE_PREFIX + f"{cls.__name__}.{name}",
                  f"descriptor '{name}' for '{TRACE_PREFIX}{cls.__name__}' objects doesn't apply to a "
                  f"'{type(foreign).__name__}' object")


# --------------------------------------------------------------------------
# AtomicPointer's and LockFreeStack's own binding cases: the constructor,
# arguments missing after keywords, and the references a failed binding
# leaves alone.

rc = sys.getrefcount
POINTER_ENTRY = TRACE_PREFIX + "AtomicPointer."
STACK_ENTRY = TRACE_PREFIX + "LockFreeStack."


@pytest.mark.parametrize(
    "call, message, entry",
    [
        (lambda p: AtomicPointer(1, 2),
         "__cinit__() takes at most 1 positional argument (2 given)", "__cinit__"),
        (lambda p: AtomicPointer(value=1),
         "__cinit__() got an unexpected keyword argument 'value'", "__cinit__"),
        (lambda p: AtomicPointer(1, initial_value=2),
         "__cinit__() got multiple values for keyword argument 'initial_value'", "__cinit__"),
        (lambda p: AtomicPointer(**{1: 2}), "__cinit__() keywords must be strings", "__cinit__"),
        (lambda p: p.load(1), "load() takes exactly 0 positional arguments (1 given)", "load"),
        (lambda p: p.load(x=1), "load() got an unexpected keyword argument 'x'", "load"),
        (lambda p: p.store(), "store() takes exactly 1 positional argument (0 given)", "store"),
        (lambda p: p.store(1, 2), "store() takes exactly 1 positional argument (2 given)", "store"),
        (lambda p: p.store(val=1), "store() got an unexpected keyword argument 'val'", "store"),
        (lambda p: p.store(1, value=2),
         "store() got multiple values for keyword argument 'value'", "store"),
        (lambda p: p.compare_and_swap(1),
         "compare_and_swap() takes exactly 2 positional arguments (1 given)", "compare_and_swap"),
        (lambda p: p.compare_and_swap(1, 2, 3),
         "compare_and_swap() takes exactly 2 positional arguments (3 given)", "compare_and_swap"),
        (lambda p: p.compare_and_swap(new_value=1),
         "compare_and_swap() takes exactly 2 positional arguments (0 given)", "compare_and_swap"),
        (lambda p: p.compare_and_swap(expected=1),
         "compare_and_swap() takes exactly 2 positional arguments (1 given)", "compare_and_swap"),
        (lambda p: p.compare_and_swap(1, expected=2),
         "compare_and_swap() got multiple values for keyword argument 'expected'",
         "compare_and_swap"),
        (lambda p: p.compare_and_swap(1, 2, other=3),
         "compare_and_swap() got an unexpected keyword argument 'other'", "compare_and_swap"),
        (lambda p: p.get_version(1),
         "get_version() takes exactly 0 positional arguments (1 given)", "get_version"),
        (lambda p: p.get_version(v=1),
         "get_version() got an unexpected keyword argument 'v'", "get_version"),
    ],
    ids=[
        "cinit-too-many", "cinit-unknown-keyword", "cinit-both-ways",
        "cinit-non-string-keyword", "load-positional", "load-keyword", "store-none-given",
        "store-too-many", "store-unknown-keyword-only", "store-both-ways", "cas-one-given",
        "cas-three-given", "cas-only-new-value", "cas-only-expected",
        "cas-missing-and-both-ways", "cas-unknown-keyword", "get_version-positional",
        "get_version-keyword",
    ],
)
def test_pointer_argument_errors(call, message, entry):
    p = AtomicPointer()
    raised_at(TypeError, lambda: call(p), POINTER_ENTRY + entry, message)


def test_pointer_method_through_class_rejects_foreign_self():
    for foreign in (5, LockFreeStack(), object()):
        with pytest.raises(TypeError):
            AtomicPointer.load(foreign)
        with pytest.raises(TypeError):
            AtomicPointer.get_version(foreign)
    x = object()
    base = rc(x)
    with pytest.raises(TypeError):
        AtomicPointer.store(LockFreeStack(), x)
    assert rc(x) == base


def test_pointer_keyword_arguments_accepted():
    x, y = object(), object()
    assert AtomicPointer(initial_value=x).load() is x
    p = AtomicPointer(initial_value=None)
    assert p.load() is None
    p.store(value=x)
    assert p.load() is x
    assert p.compare_and_swap(new_value=y, expected=x) is True
    assert AtomicPointer.load(p) is y
    assert p.get_version() == 2


def test_pointer_failed_binding_changes_nothing():
    x, y, z = object(), object(), object()
    p = AtomicPointer(x)
    before = [rc(x), rc(y), rc(z)]
    for call in (
        lambda: p.store(y, z),
        lambda: p.store(y, value=z),
        lambda: p.compare_and_swap(x, y, z),
        lambda: p.compare_and_swap(x, expected=y),
        lambda: p.compare_and_swap(expected=x),
        lambda: AtomicPointer(y, z),
        lambda: AtomicPointer(y, initial_value=z),
        lambda: AtomicPointer(y, nope=z),
    ):
        with pytest.raises(TypeError):
            call()
    assert [rc(x), rc(y), rc(z)] == before
    assert p.load() is x
    assert p.get_version() == 0


@pytest.mark.parametrize(
    "call, message, entry",
    [
        (lambda s: s.push(), "push() takes exactly 1 positional argument (0 given)", "push"),
        (lambda s: s.push(1, 2), "push() takes exactly 1 positional argument (2 given)", "push"),
        (lambda s: s.push(1, item=2), "push() got multiple values for keyword argument 'item'",
         "push"),
        (lambda s: s.push(thing=1), "push() got an unexpected keyword argument 'thing'", "push"),
        (lambda s: s.push(1, thing=2), "push() got an unexpected keyword argument 'thing'", "push"),
        (lambda s: s.pop(1), "pop() takes exactly 0 positional arguments (1 given)", "pop"),
        (lambda s: s.pop(x=1), "pop() got an unexpected keyword argument 'x'", "pop"),
        (lambda s: s.is_empty(1), "is_empty() takes exactly 0 positional arguments (1 given)",
         "is_empty"),
        (lambda s: s.is_empty(x=1), "is_empty() got an unexpected keyword argument 'x'",
         "is_empty"),
        (lambda s: s.size(1), "size() takes exactly 0 positional arguments (1 given)", "size"),
        (lambda s: s.size(x=1), "size() got an unexpected keyword argument 'x'", "size"),
    ],
    ids=[
        "push-none-given", "push-too-many", "push-both-ways", "push-unknown-keyword-only",
        "push-unknown-keyword", "pop-positional", "pop-keyword", "is_empty-positional",
        "is_empty-keyword", "size-positional", "size-keyword",
    ],
)
def test_stack_argument_errors(call, message, entry):
    s = LockFreeStack()
    s.push("keep")
    raised_at(TypeError, lambda: call(s), STACK_ENTRY + entry, message)
    assert s.size() == 1 and s.pop() == "keep"


def test_stack_failed_binding_takes_no_reference():
    a, b = object(), object()
    s = LockFreeStack()
    before = rc(a), rc(b)
    for call in (lambda: s.push(a, b), lambda: s.push(a, item=b), lambda: s.push(a, x=b)):
        with pytest.raises(TypeError):
            call()
    assert (rc(a), rc(b)) == before
    assert s.size() == 0


def test_stack_methods_through_class_with_instance_and_keyword():
    s = LockFreeStack()
    x = object()
    LockFreeStack.push(s, item=x)
    assert LockFreeStack.size(s) == 1
    assert LockFreeStack.is_empty(s) is False
    assert LockFreeStack.pop(s) is x


KEYWORD_CASES = [
    (lambda: _counter().load(x=1), "load() got an unexpected keyword argument 'x'"),
    (lambda: _counter().load(b=1, a=2), "load() got an unexpected keyword argument 'b'"),
    (lambda: _counter().load(**{fresh_str("xy"): 1}), "load() got an unexpected keyword argument 'xy'"),
    (lambda: _counter().store(1, x=2), "store() got an unexpected keyword argument 'x'"),
    (lambda: _counter().increment(delta=1, x=2), "increment() got an unexpected keyword argument 'x'"),
    (lambda: _counter().increment(y=1, x=2), "increment() got an unexpected keyword argument 'y'"),
    (lambda: _counter().compare_and_swap(1, 2, x=3), "compare_and_swap() got an unexpected keyword argument 'x'"),
    (lambda: _counter().py_increment(Delta=1), "increment() got an unexpected keyword argument 'Delta'"),
    (lambda: AtomicCounter(value=1), "__cinit__() got an unexpected keyword argument 'value'"),
    (lambda: _wrapper().load(x=1), "load() got an unexpected keyword argument 'x'"),
    (lambda: AtomicCounterWrapper(x=1), "__init__() got an unexpected keyword argument 'x'"),
    (lambda: _wrapper().fetch_and_add(1, amount=2), "fetch_and_add() got an unexpected keyword argument 'amount'"),
    (lambda: PerformanceTimer().start(x=1), "start() got an unexpected keyword argument 'x'"),
    (lambda: PerformanceTimer().elapsed_ns(x=1), "elapsed_ns() got an unexpected keyword argument 'x'"),
    (lambda: PerformanceTimer().elapsed_us(x=1), "elapsed_us() got an unexpected keyword argument 'x'"),
    (lambda: PerformanceTimer().elapsed_ms(x=1), "elapsed_ms() got an unexpected keyword argument 'x'"),
    # given both positionally and by keyword
    (lambda: _counter().increment(1, delta=2), "increment() got multiple values for keyword argument 'delta'"),
    (
        lambda: _counter().increment(1, **{fresh_str("delta"): 2}),
        "increment() got multiple values for keyword argument 'delta'",
    ),
    (lambda: _counter().store(1, value=2), "store() got multiple values for keyword argument 'value'"),
    (
        lambda: _counter().compare_and_swap(1, new_value=2, expected=3),
        "compare_and_swap() got multiple values for keyword argument 'expected'",
    ),
    (
        lambda: AtomicCounter(1, initial_value=2),
        "__cinit__() got multiple values for keyword argument 'initial_value'",
    ),
    (lambda: _wrapper().store(1, value=2), "store() got multiple values for keyword argument 'value'"),
    (lambda: _wrapper().store(value=1, self=None), "store() got multiple values for keyword argument 'self'"),
    (
        lambda: AtomicCounterWrapper(1, initial_value=2),
        "__init__() got multiple values for keyword argument 'initial_value'",
    ),
]


@pytest.mark.parametrize("call, message", KEYWORD_CASES)
def test_keyword_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


# Keywords are matched before missing parameters are looked for, so a bad
# keyword is what gets reported even when a required parameter is also absent.
KEYWORD_BEFORE_MISSING_CASES = [
    (lambda: _counter().store(x=1), "store() got an unexpected keyword argument 'x'"),
    (lambda: _counter().compare_and_swap(1, x=2), "compare_and_swap() got an unexpected keyword argument 'x'"),
    (
        lambda: _counter().compare_and_swap(1, expected=2),
        "compare_and_swap() got multiple values for keyword argument 'expected'",
    ),
    (lambda: _counter().fetch_and_add(amount=1), "fetch_and_add() got an unexpected keyword argument 'amount'"),
    (lambda: _wrapper().fetch_and_add(amount=1), "fetch_and_add() got an unexpected keyword argument 'amount'"),
    (lambda: _wrapper().store(valeu=1), "store() got an unexpected keyword argument 'valeu'"),
    (lambda: AtomicCounter().__setstate__(state=1), "__setstate_cython__() got an unexpected keyword argument 'state'"),
]


@pytest.mark.parametrize("call, message", KEYWORD_BEFORE_MISSING_CASES)
def test_keyword_errors_reported_before_missing_parameters(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: _counter().increment(**{1: 2}),
        lambda: _counter().load(**{None: 2}),
        lambda: AtomicCounter(**{1: 2}),
        lambda: _wrapper().increment(**{1: 2}),
    ],
)
def test_keyword_names_must_be_strings(call):
    with pytest.raises(TypeError, match="keywords must be strings"):
        call()


class KeywordName(str):
    pass


@pytest.mark.parametrize("make_name", [fresh_str, KeywordName], ids=["runtime-str", "str-subclass"])
def test_keywords_match_by_string_equality(make_name):
    c = AtomicCounter(**{make_name("initial_value"): 10})
    assert c.load() == 10
    assert c.increment(**{make_name("delta"): 2}) == 12
    assert c.decrement(**{make_name("delta"): 5}) == 7
    assert c.fetch_and_add(**{make_name("delta"): 1}) == 7
    assert c.store(**{make_name("value"): 20}) is None
    assert c.compare_and_swap(**{make_name("new_value"): 30, make_name("expected"): 20}) is True
    assert c.load() == 30

    w = AtomicCounterWrapper(**{make_name("initial_value"): 1})
    assert w.increment(**{make_name("delta"): 2}) == 3
    assert w.compare_and_swap(**{make_name("expected"): 3, make_name("new_value"): 4}) is True
    assert AtomicCounterWrapper.load(**{make_name("self"): w}) == 4


def test_wrapper_self_may_be_given_by_keyword():
    w = AtomicCounterWrapper(2)
    assert AtomicCounterWrapper.load(self=w) == 2
    assert AtomicCounterWrapper.store(self=w, value=8) is None
    assert AtomicCounterWrapper.increment(delta=2, self=w) == 10
    assert w.load() == 10


@pytest.mark.parametrize(
    "method, name",
    [
        (AtomicCounter.load, "load"),
        (AtomicCounter.increment, "increment"),
        (AtomicCounter.py_store, "store"),
        (AtomicCounter.compare_and_swap, "compare_and_swap"),
        (PerformanceTimer.start, "start"),
        (PerformanceTimer.elapsed_ms, "elapsed_ms"),
    ],
)
def test_class_bound_method_without_instance_needs_an_argument(method, name):
    with pytest.raises(TypeError) as info:
        method()
    assert str(info.value) == f"{name}() needs an argument"


@pytest.mark.parametrize(
    "call",
    [
        lambda: AtomicCounter.load(5),
        lambda: AtomicCounter.load(None),
        lambda: AtomicCounter.increment(object()),
        lambda: AtomicCounter.store(PerformanceTimer(), 1),
        lambda: AtomicCounter.compare_and_swap(AtomicCounterWrapper(), 0, 1),
        lambda: AtomicCounter.py_fetch_and_add(1, 1),
        lambda: PerformanceTimer.start(AtomicCounter()),
        lambda: PerformanceTimer.elapsed_ns(3),
    ],
)
def test_class_bound_method_refuses_foreign_self(call):
    with pytest.raises(TypeError):
        call()


def test_class_bound_method_accepts_subclass_self():
    c = CounterSub(4)
    assert AtomicCounter.load(c) == 4
    assert AtomicCounter.increment(c, delta=3) == 7
    assert AtomicCounter.py_store(c, 1) is None
    assert c.load() == 1


# --------------------------------------------------------------------------
# Signed 64-bit conversion: ints by value, other objects through __int__


class Sink:
    """One parameter of a counter or wrapper that starts at 42: `feed(obj,
    value, converted)` passes `value` to it and returns what the counter then
    took (given what it should take, `converted`, or None when the value is
    to be refused). `where` names the parameter's operation (the traceback
    entry) or the parameter itself (the error message)."""

    def __init__(self, name, where, feed):
        self.name, self.where, self.feed = name, where, feed

    def __repr__(self):
        return self.name


def feed_cas_expected(obj, v, conv):
    if conv is not None:
        obj.store(conv)
    assert obj.compare_and_swap(v, 7) is True
    assert obj.load() == 7
    return conv


SINKS_64 = [
    Sink("constructor", "__cinit__", lambda c, v, conv: AtomicCounter(v).load()),
    Sink("constructor-keyword", "__cinit__", lambda c, v, conv: AtomicCounter(initial_value=v).load()),
    Sink("store", "store", lambda c, v, conv: (c.store(v), c.load())[1]),
    Sink("increment", "increment", lambda c, v, conv: wrap64(c.increment(v) - 42)),
    Sink("py_increment", "increment", lambda c, v, conv: wrap64(c.py_increment(delta=v) - 42)),
    Sink("decrement", "decrement", lambda c, v, conv: wrap64(42 - c.decrement(v))),
    Sink("fetch_and_add", "fetch_and_add", lambda c, v, conv: (c.fetch_and_add(v), wrap64(c.load() - 42))[1]),
    Sink("cas-expected", "compare_and_swap", feed_cas_expected),
    Sink(
        "cas-new_value",
        "compare_and_swap",
        lambda c, v, conv: (c.compare_and_swap(42, new_value=v), c.load())[1],
    ),
]

ACCEPTED_64 = [
    pytest.param(5, 5, id="int"),
    pytest.param(-3, -3, id="negative"),
    pytest.param(0, 0, id="zero"),
    pytest.param(True, 1, id="True"),
    pytest.param(False, 0, id="False"),
    pytest.param(IntSub(7), 7, id="int-subclass"),
    pytest.param(IntSubOwnInt(5), 5, id="int-subclass-value-not-__int__"),
    pytest.param(MAX64, MAX64, id="max"),
    pytest.param(MIN64, MIN64, id="min"),
    pytest.param(2.9, 2, id="float-truncated"),
    pytest.param(-2.9, -2, id="negative-float-truncated"),
    pytest.param(0.5, 0, id="small-float"),
    pytest.param(1e18, 10**18, id="large-float"),
    pytest.param(float(MIN64), MIN64, id="float-min"),
    pytest.param(HasInt(11), 11, id="__int__"),
    pytest.param(HasInt(MAX64), MAX64, id="__int__-max"),
    pytest.param(HasIntAndIndex(), 12, id="__int__-preferred-to-__index__"),
    pytest.param(Decimal("-7.9"), -7, id="Decimal"),
    pytest.param(Fraction(7, 2), 3, id="Fraction"),
]


@pytest.mark.parametrize("sink", SINKS_64, ids=repr)
@pytest.mark.parametrize("value, converted", ACCEPTED_64)
def test_64bit_conversion_accepts(sink, value, converted):
    c = AtomicCounter(42)
    result = sink.feed(c, value, converted)
    assert result == converted
    assert type(result) is int


REFUSED_64 = [
    pytest.param(None, TypeError, "an integer is required", id="None"),
    pytest.param("3", TypeError, "an integer is required", id="str"),
    pytest.param(b"3", TypeError, "an integer is required", id="bytes"),
    pytest.param([], TypeError, "an integer is required", id="list"),
    pytest.param(object(), TypeError, "an integer is required", id="object"),
    pytest.param(1 + 2j, TypeError, "an integer is required", id="complex"),
    pytest.param(HasIndex(3), TypeError, "an integer is required", id="__index__-only"),
    pytest.param(HasFloat(4.0), TypeError, "an integer is required", id="__float__-only"),
    pytest.param(2**63, OverflowError, None, id="2**63"),
    pytest.param(MIN64 - 1, OverflowError, None, id="-2**63-1"),
    pytest.param(2**64, OverflowError, None, id="2**64"),
    pytest.param(-(2**100), OverflowError, None, id="-2**100"),
    pytest.param(IntSub(2**63), OverflowError, None, id="int-subclass-too-big"),
    pytest.param(HasInt(2**63), OverflowError, None, id="__int__-too-big"),
    pytest.param(1e19, OverflowError, None, id="float-too-big"),
    pytest.param(float("nan"), *raised_by(lambda: float("nan").__int__()), id="nan"),
    pytest.param(float("inf"), *raised_by(lambda: float("inf").__int__()), id="inf"),
    pytest.param(float("-inf"), *raised_by(lambda: float("-inf").__int__()), id="-inf"),
    pytest.param(HasInt(2.5), TypeError, "__int__ returned non-int (type float)", id="__int__-float"),
    pytest.param(HasInt("7"), TypeError, "__int__ returned non-int (type str)", id="__int__-str"),
    pytest.param(HasInt(None), TypeError, "__int__ returned non-int (type NoneType)", id="__int__-None"),
    pytest.param(RaisingInt(), Boom, "__int__", id="__int__-raises"),
]


@pytest.mark.parametrize("sink", SINKS_64, ids=repr)
@pytest.mark.parametrize("value, exc_type, message", REFUSED_64)
def test_64bit_conversion_refuses_and_changes_nothing(sink, value, exc_type, message):
    c = AtomicCounter(42)
    with pytest.raises(exc_type) as info:
        sink.feed(c, value, None)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message
    assert c.load() == 42
    assert TRACE_PREFIX + "AtomicCounter." + sink.where in traceback_names(info.value)


DEPRECATION_TEXT = (
    "__int__ returned non-int (type {}).  The ability to return an instance of a strict subclass of int "
    "is deprecated, and may be removed in a future version of Python."
)


@pytest.mark.parametrize(
    "result, type_name, converted",
    [(IntSub(9), "IntSub", 9), (True, "bool", 1), (IntSubOwnInt(4), "IntSubOwnInt", 4)],
)
def test_64bit_conversion_warns_for_int_subclass_from___int__(result, type_name, converted):
    c = AtomicCounter(42)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        c.store(HasInt(result))
    assert [(w.category, str(w.message)) for w in caught] == [
        (DeprecationWarning, DEPRECATION_TEXT.format(type_name))
    ]
    assert c.load() == converted


@pytest.mark.parametrize(
    "call, op",
    [
        (lambda c: c.store(HasInt(IntSub(9))), "store"),
        (lambda c: c.increment(HasInt(True)), "increment"),
        (lambda c: c.compare_and_swap(42, HasInt(IntSub(1))), "compare_and_swap"),
        (lambda c: AtomicCounter(HasInt(IntSub(1))), "__cinit__"),
    ],
)
def test_64bit_conversion_deprecation_as_error(call, op):
    c = AtomicCounter(42)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(DeprecationWarning) as info:
            call(c)
    assert str(info.value).startswith("__int__ returned non-int (type ")
    assert c.load() == 42
    assert TRACE_PREFIX + "AtomicCounter." + op in traceback_names(info.value)


def test_conversion_runs_in_parameter_order():
    c = AtomicCounter(0)
    with pytest.raises(TypeError, match="^an integer is required$"):
        c.compare_and_swap(None, 2**63)
    with pytest.raises(OverflowError):
        c.compare_and_swap(2**63, None)
    calls = []

    class Tracing:
        def __init__(self, tag):
            self.tag = tag

        def __int__(self):
            calls.append(self.tag)
            return 0

    assert c.compare_and_swap(new_value=Tracing("new"), expected=Tracing("expected")) is True
    assert calls == ["expected", "new"]


def test_arguments_and_conversion_results_are_not_leaked():
    big = int("1" * 20) // 1000  # fits in 64 bits, made at run time
    holder = HasInt(big)
    keyword = fresh_str("delta")
    text = fresh_str("not a number")
    fl = float("2.5")
    c = AtomicCounter()
    watched = (big, holder, keyword, text, fl)
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(200):
        c.store(big)
        c.store(holder)
        c.store(fl)
        c.increment(**{keyword: 1})
        c.compare_and_swap(holder, big)
        AtomicCounter(holder)
        try:
            c.store(text)
        except TypeError:
            pass
        try:
            c.increment(1, **{keyword: 1})
        except TypeError:
            pass
    after = [sys.getrefcount(o) for o in watched]
    assert after == before


# --------------------------------------------------------------------------
# The int() check of `int`-annotated parameters, through the wrapper


SINKS_INT = [
    Sink("__init__", "initial_value", lambda w, v, conv: AtomicCounterWrapper(v).load()),
    Sink("__init__-keyword", "initial_value", lambda w, v, conv: AtomicCounterWrapper(initial_value=v).load()),
    Sink("store", "value", lambda w, v, conv: (w.store(v), w.load())[1]),
    Sink("increment", "delta", lambda w, v, conv: wrap64(w.increment(v) - 42)),
    Sink("decrement", "delta", lambda w, v, conv: wrap64(42 - w.decrement(delta=v))),
    Sink("fetch_and_add", "delta", lambda w, v, conv: (w.fetch_and_add(v), wrap64(w.load() - 42))[1]),
    Sink("cas-expected", "expected", feed_cas_expected),
    Sink("cas-new_value", "new_value", lambda w, v, conv: (w.compare_and_swap(42, v), w.load())[1]),
]

ACCEPTED_INT = [
    pytest.param(5, 5, id="int"),
    pytest.param(True, 1, id="True"),
    pytest.param(False, 0, id="False"),
    pytest.param(2.9, 2, id="float-truncated"),
    pytest.param(-2.9, -2, id="negative-float-truncated"),
    pytest.param(IntSub(7), 7, id="int-subclass"),
    pytest.param(IntSubOwnInt(5), 99, id="int-subclass-goes-through-int()"),
    pytest.param(HasIndex(6), 6, id="__index__-only"),
    pytest.param(HasInt(11), 11, id="__int__"),
    pytest.param(Decimal("7.9"), 7, id="Decimal"),
    pytest.param(Fraction(7, 2), 3, id="Fraction"),
    pytest.param(MAX64, MAX64, id="max"),
    pytest.param(MIN64, MIN64, id="min"),
]


@pytest.mark.parametrize("sink", SINKS_INT, ids=repr)
@pytest.mark.parametrize("value, converted", ACCEPTED_INT)
def test_int_check_accepts(sink, value, converted):
    w = AtomicCounterWrapper(42)
    result = sink.feed(w, value, converted)
    assert result == converted
    assert type(result) is int


def _incorrect_type(param, type_name):
    return f"Argument '{param}' has incorrect type (expected int, got {type_name})"


REFUSED_BY_WRAPPER = [
    pytest.param(None, "NoneType", id="None"),
    pytest.param("3", "str", id="str"),
    pytest.param(b"3", "bytes", id="bytes"),
    pytest.param([], "list", id="list"),
    pytest.param(object(), "object", id="object"),
]


@pytest.mark.parametrize("sink", SINKS_INT, ids=repr)
@pytest.mark.parametrize("value, type_name", REFUSED_BY_WRAPPER)
def test_int_check_refuses_non_numbers(sink, value, type_name):
    w = AtomicCounterWrapper(42)
    counter = w._counter
    with pytest.raises(TypeError) as info:
        sink.feed(w, value, None)
    assert str(info.value) == _incorrect_type(sink.where, type_name)
    assert w._counter is counter and counter.load() == 42
    names = traceback_names(info.value)
    assert any(n.startswith(TRACE_PREFIX + "AtomicCounterWrapper.") for n in names)
    assert not any(n.startswith(TRACE_PREFIX + "AtomicCounter.") for n in names)


CONVERSION_FAILURES = [
    pytest.param(1 + 2j, id="complex"),
    pytest.param(HasFloat(4.0), id="__float__-only"),
    pytest.param(float("nan"), id="nan"),
    pytest.param(float("inf"), id="inf"),
    pytest.param(float("-inf"), id="-inf"),
    pytest.param(HasInt(2.5), id="__int__-float"),
    pytest.param(RaisingInt(), id="__int__-raises"),
]


@pytest.mark.parametrize("sink", SINKS_INT, ids=repr)
@pytest.mark.parametrize("value", CONVERSION_FAILURES)
def test_int_check_propagates_int_conversion_errors(sink, value):
    exc_type, message = raised_by(lambda: int(value))
    w = AtomicCounterWrapper(42)
    with pytest.raises(exc_type) as info:
        sink.feed(w, value, None)
    assert type(info.value) is exc_type
    assert str(info.value) == message
    assert w.load() == 42


@pytest.mark.parametrize("sink", SINKS_INT, ids=repr)
@pytest.mark.parametrize("value", [2**63, MIN64 - 1, 2**200], ids=["2**63", "-2**63-1", "2**200"])
def test_int_check_passes_huge_ints_and_counter_refuses(sink, value):
    w = AtomicCounterWrapper(42)
    counter = w._counter
    with pytest.raises(OverflowError) as info:
        sink.feed(w, value, None)
    assert w._counter is counter and counter.load() == 42
    names = traceback_names(info.value)
    wrapper_entries = [n for n in names if n.startswith(TRACE_PREFIX + "AtomicCounterWrapper.")]
    counter_entries = [n for n in names if n.startswith(TRACE_PREFIX + "AtomicCounter.")]
    assert len(wrapper_entries) == 1 and len(counter_entries) == 1
    # The counter's entry is the inner one.
    assert names.index(wrapper_entries[0]) < names.index(counter_entries[0])


def test_int_check_checks_parameters_in_order():
    w = AtomicCounterWrapper(0)
    with pytest.raises(TypeError) as info:
        w.compare_and_swap("a", None)
    assert str(info.value) == _incorrect_type("expected", "str")
    with pytest.raises(TypeError) as info:
        w.compare_and_swap(new_value=None, expected="a")
    assert str(info.value) == _incorrect_type("expected", "str")
    with pytest.raises(TypeError) as info:
        w.compare_and_swap(0, None)
    assert str(info.value) == _incorrect_type("new_value", "NoneType")
    assert w.load() == 0


# --------------------------------------------------------------------------
# Refusal to pickle


class PicklableCounter(AtomicCounter):
    def __reduce__(self):
        return (PicklableCounter, (self.load(),))


# Every extension type refuses, and so does a plain subclass of each: each row
# makes an instance with some state and reads that state back, which the
# refused attempt must leave as it was.
HELD = object()


def stacked(cls):
    stack = cls()
    stack.push(HELD)
    return stack


REFUSING_TYPES = [
    # type, make an instance, its state
    (AtomicCounter, lambda cls: cls(5), lambda o: o.load()),
    (AtomicPointer, lambda cls: cls(HELD), lambda o: (o.load() is HELD, o.get_version())),
    (LockFreeStack, stacked, lambda o: o.size()),
    (LockFreeStatistics, lambda cls: cls(), lambda o: o.get_snapshot()),
    (PerformanceTimer, lambda cls: cls(), lambda o: type(o.elapsed_ns())),
]
REFUSING_FACTORIES = [
    pytest.param(cls, make, state, id=cls.__name__) for cls, make, state in REFUSING_TYPES
] + [
    pytest.param(type(cls.__name__ + "Sub", (cls,), {}), make, state, id=cls.__name__ + "-subclass")
    for cls, make, state in REFUSING_TYPES
]

ALL_PROTOCOLS = range(pickle.HIGHEST_PROTOCOL + 1)
REFUSING_OPERATIONS = (
    # the attempt, the refusal's traceback entry
    [pytest.param(pickle.dumps, "__reduce_cython__", id="dumps")]
    + [pytest.param(lambda o, p=p: pickle.dumps(o, protocol=p), "__reduce_cython__", id=f"dumps-{p}")
       for p in ALL_PROTOCOLS]
    + [pytest.param(lambda o, p=p: o.__reduce_ex__(p), "__reduce_cython__", id=f"reduce_ex-{p}")
       for p in ALL_PROTOCOLS]
    + [
        pytest.param(lambda o: o.__reduce__(), "__reduce_cython__", id="reduce"),
        pytest.param(copy.copy, "__reduce_cython__", id="copy"),
        pytest.param(copy.deepcopy, "__reduce_cython__", id="deepcopy"),
        pytest.param(lambda o: o.__setstate__(None), "__setstate_cython__", id="setstate"),
        pytest.param(lambda o: o.__setstate__({}), "__setstate_cython__", id="setstate-empty-dict"),
        pytest.param(lambda o: o.__setstate__({"_value": 1}), "__setstate_cython__", id="setstate-dict"),
        pytest.param(lambda o: o.__setstate__(()), "__setstate_cython__", id="setstate-tuple"),
        pytest.param(lambda o: o.__setstate__(**{"__pyx_state": 1}), "__setstate_cython__", id="setstate-keyword"),
    ]
)


@pytest.mark.parametrize("factory, make, state", REFUSING_FACTORIES)
@pytest.mark.parametrize("operation, entry", REFUSING_OPERATIONS)
def test_pickling_is_refused(factory, make, state, operation, entry):
    obj = make(factory)
    before = state(obj)
    base = next(c for c in type.mro(factory) if c.__module__ == "brellum.memory.corlune")
    raised_at(TypeError, lambda: operation(obj), TRACE_PREFIX + base.__name__ + "." + entry, REFUSAL)
    assert state(obj) == before


@pytest.mark.parametrize("factory", [row[0] for row in REFUSING_TYPES], ids=[row[0].__name__ for row in REFUSING_TYPES])
@pytest.mark.parametrize(
    "call, message",
    [
        (lambda o: o.__reduce__(1), "__reduce_cython__() takes exactly 0 positional arguments (1 given)"),
        (lambda o: o.__reduce__(x=1), "__reduce_cython__() got an unexpected keyword argument 'x'"),
        (lambda o: o.__setstate__(), "__setstate_cython__() takes exactly 1 positional argument (0 given)"),
        (lambda o: o.__setstate__(1, 2), "__setstate_cython__() takes exactly 1 positional argument (2 given)"),
        (lambda o: o.__setstate__(1, state=2), "__setstate_cython__() got an unexpected keyword argument 'state'"),
        (
            lambda o: o.__setstate__(1, **{"__pyx_state": 2}),
            "__setstate_cython__() got multiple values for keyword argument '__pyx_state'",
        ),
    ],
)
def test_pickling_refusal_argument_errors(factory, call, message):
    method = message.split("(")[0]
    raised_at(TypeError, lambda: call(factory()), TRACE_PREFIX + factory.__name__ + "." + method, message)


def test_subclass_may_override_the_refusal():
    c = PicklableCounter(17)
    clone = pickle.loads(pickle.dumps(c))
    assert type(clone) is PicklableCounter and clone.load() == 17
    assert copy.copy(c).load() == 17
    assert copy.deepcopy(c).load() == 17


# --------------------------------------------------------------------------
# Extra traceback entries

TRACEBACK_CASES = [
    pytest.param(lambda: AtomicCounter().increment(1, 2), "AtomicCounter.increment", id="increment-arity"),
    pytest.param(lambda: AtomicCounter().increment(x=1), "AtomicCounter.increment", id="increment-keyword"),
    pytest.param(lambda: AtomicCounter().increment("3"), "AtomicCounter.increment", id="increment-conversion"),
    pytest.param(lambda: AtomicCounter().increment(2**63), "AtomicCounter.increment", id="increment-overflow"),
    pytest.param(lambda: AtomicCounter().decrement(None), "AtomicCounter.decrement", id="decrement"),
    pytest.param(lambda: AtomicCounter().load(1), "AtomicCounter.load", id="load-positional"),
    pytest.param(lambda: AtomicCounter().load(x=1), "AtomicCounter.load", id="load-keyword"),
    pytest.param(lambda: AtomicCounter().store(), "AtomicCounter.store", id="store-arity"),
    pytest.param(lambda: AtomicCounter().compare_and_swap(0, "x"), "AtomicCounter.compare_and_swap", id="cas"),
    pytest.param(lambda: AtomicCounter().fetch_and_add(float("nan")), "AtomicCounter.fetch_and_add", id="faa"),
    pytest.param(lambda: AtomicCounter().py_increment(None), "AtomicCounter.increment", id="alias-conversion"),
    pytest.param(lambda: AtomicCounter().py_fetch_and_add(), "AtomicCounter.fetch_and_add", id="alias-arity"),
    pytest.param(lambda: AtomicCounter().py_load(x=1), "AtomicCounter.load", id="alias-keyword"),
    pytest.param(lambda: AtomicCounter(None), "AtomicCounter.__cinit__", id="constructor-conversion"),
    pytest.param(lambda: AtomicCounter(1, 2), "AtomicCounter.__cinit__", id="constructor-arity"),
    pytest.param(lambda: CounterSub(x=1), "AtomicCounter.__cinit__", id="subclass-constructor"),
    pytest.param(lambda: AtomicCounter().store(RaisingInt()), "AtomicCounter.store", id="__int__-raises"),
    pytest.param(lambda: PerformanceTimer().start(1), "PerformanceTimer.start", id="start-arity"),
    pytest.param(lambda: PerformanceTimer().elapsed_ns(x=1), "PerformanceTimer.elapsed_ns", id="elapsed_ns"),
    pytest.param(lambda: PerformanceTimer().elapsed_us(1), "PerformanceTimer.elapsed_us", id="elapsed_us"),
    pytest.param(lambda: PerformanceTimer().elapsed_ms(x=1), "PerformanceTimer.elapsed_ms", id="elapsed_ms"),
    pytest.param(lambda: AtomicCounterWrapper("1"), "AtomicCounterWrapper.__init__", id="wrapper-init"),
    pytest.param(lambda: AtomicCounterWrapper(1, 2), "AtomicCounterWrapper.__init__", id="wrapper-init-arity"),
    pytest.param(lambda: AtomicCounterWrapper.increment(), "AtomicCounterWrapper.increment", id="wrapper-no-self"),
    pytest.param(lambda: AtomicCounterWrapper().load(1), "AtomicCounterWrapper.load", id="wrapper-load"),
    pytest.param(lambda: AtomicCounterWrapper().store(None), "AtomicCounterWrapper.store", id="wrapper-store"),
    pytest.param(
        lambda: AtomicCounterWrapper().fetch_and_add(), "AtomicCounterWrapper.fetch_and_add", id="wrapper-faa"
    ),
    pytest.param(
        lambda: AtomicCounterWrapper().compare_and_swap(1 + 2j, 0),
        "AtomicCounterWrapper.compare_and_swap",
        id="wrapper-cas",
    ),
    pytest.param(
        lambda: AtomicCounterWrapper().decrement(float("inf")), "AtomicCounterWrapper.decrement", id="wrapper-dec"
    ),
]


@pytest.mark.parametrize("call, entry", TRACEBACK_CASES)
def test_errors_carry_one_entry_named_after_the_operation(call, entry):
    with pytest.raises(Exception) as info:
        call()
    names = traceback_names(info.value)
    assert names.count(TRACE_PREFIX + entry) == 1, names
    assert not any(n.startswith(TRACE_PREFIX) and ".py_" in n for n in names)


# The source file that each class's traceback entries name.
ENTRY_FILES = {"AtomicCounter": "counter.cpp", "AtomicCounterWrapper": "counter.cpp", "PerformanceTimer": "timer.cpp"}


def entry_after_caller(call):
    """The traceback entry that follows `call`'s own frame in the traceback of
    the error `call()` raises (frames of code that the operation called come
    after it): its function name, file and line, and its frame."""
    try:
        call()
    except Exception as exc:
        tb = exc.__traceback__
    while tb.tb_frame.f_code is not call.__code__:
        tb = tb.tb_next
    entry = tb.tb_next
    code = entry.tb_frame.f_code
    return (code.co_name, code.co_filename, entry.tb_lineno), entry.tb_frame


@pytest.mark.parametrize("call, entry", TRACEBACK_CASES)
def test_every_error_gets_the_same_entry_in_a_frame_of_its_own(call, entry):
    # Raised twice here and once on another thread: the same entry each time,
    # right after the caller's frame, and each in a frame of its own.
    seen = [entry_after_caller(call), entry_after_caller(call)]
    thread = threading.Thread(target=lambda: seen.append(entry_after_caller(call)))
    thread.start()
    thread.join()
    expected = (TRACE_PREFIX + entry, ENTRY_FILES[entry.split(".")[0]], 1)
    assert [shown for shown, _ in seen] == [expected] * 3
    assert len({id(frame) for _, frame in seen}) == 3

