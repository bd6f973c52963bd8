"""LockFreeStatistics: construction, the twelve public counters, the counter-path
and native-path recorders, peak updates, snapshot, reset and its lock.

Public counters are reached only by calling their methods by name, so most
behaviour is observed by replacing them with `RecordingCounter`s (from `_helpers`),
which record every call.
The internal words are read through ctypes at the offsets of the installed C
header (see `_native_layout`).
"""

import ctypes
import gc
import sys
import threading
import types
import weakref
from decimal import Decimal
from fractions import Fraction

import pytest

from brellum.memory import corlune

import _native_layout as native
from _helpers import Boom, HasIndex, Holder, IntSub, RaisingBool, RecordingCounter, ScriptedLock, build_with_lock
from _helpers import MAX64, MIN64, calls_through, fresh_str, raised_by, run_threads, run_with_timeout, traceback_names
from _stat_names import METHOD_PARAMETERS, SNAPSHOT_KEYS, STAT_NAMES

S = corlune.LockFreeStatistics
MODULE = "brellum.memory.corlune"
STATS_TRACE = MODULE + ".LockFreeStatistics."

FIELDS = STAT_NAMES


METHODS = (
    "record_allocation",
    "record_deallocation",
    "py_record_allocation",
    "py_record_deallocation",
    "_update_peaks",
    "get_snapshot",
    "reset",
)

# Parameter names of each method, in order, and a valid value for each.
PARAMS = METHOD_PARAMETERS
VALID = {"size": 1, "is_bucketed": True, "padding": 1, "time_ns": 1, "current_allocs": 1, "current_bytes": 1}


# ---------------------------------------------------------------------------
# helpers


def state(**nonzero):
    """The twelve statistics by name: 0 except where given."""
    unknown = set(nonzero) - set(FIELDS)
    assert not unknown, unknown
    values = dict.fromkeys(FIELDS, 0)
    values.update(nonzero)
    return values


def public(stats):
    return {field: getattr(stats, field).load() for field in FIELDS}


def plain_name(method):
    """The name an alias reports: the method whose object it copies."""
    return method.removeprefix("py_")


class Ducks:
    """Replaces the twelve public counters of `stats` by RecordingCounters sharing one log."""

    def __init__(self, stats, **values):
        self.log = []
        self.counters = {}
        for field in FIELDS:
            duck = RecordingCounter(field, self.log, values.get(field, 0))
            setattr(stats, field, duck)
            self.counters[field] = duck

    def __getitem__(self, field):
        return self.counters[field]

    def values(self):
        return {field: duck.value for field, duck in self.counters.items()}


class Truth:
    def __init__(self, value):
        self.value = value
        self.calls = 0

    def __bool__(self):
        self.calls += 1
        return self.value


class Sized:
    def __init__(self, length):
        self.length = length

    def __len__(self):
        return self.length


class Weakrefable(S):
    __slots__ = ("__weakref__",)


class PlainSub(S):
    pass


@pytest.fixture
def stats():
    return S()


@pytest.fixture
def ducks(stats):
    return Ducks(stats)


# ---------------------------------------------------------------------------
# native layout, type and construction


def documented_layout():
    """{field: offset} of the documented instance layout. Offsets are past
    the object header, whose size the build decides (16 bytes with the
    interpreter lock, 32 on a free-threaded build)."""
    head = object.__basicsize__
    expected = {"__pyx_vtab": head, "_update_lock": head + 104}
    expected.update({"_" + field: head + 8 + 8 * i for i, field in enumerate(FIELDS)})
    expected.update({field: head + 112 + 8 * i for i, field in enumerate(FIELDS)})
    return expected


def test_the_compiler_lays_out_the_header_as_documented():
    expected = documented_layout()
    compiled = native.compiled_layout("corlune_LockFreeStatistics", list(expected))
    if compiled is None:
        pytest.skip("gcc not found: the layout is compiled from the installed header")
    assert compiled == dict(expected, sizeof=object.__basicsize__ + 208)


def test_header_layout_is_the_documented_one():
    # The view the other tests read the instance's words through.
    head = object.__basicsize__
    expected = documented_layout()
    assert {name: native.OFFSETS[name] for name in expected} == expected
    assert native.INTERNAL_WORDS == tuple("_" + field for field in FIELDS)
    assert native.SIZE == head + 208
    assert S.__basicsize__ == native.SIZE


def test_the_header_lists_the_statistics_in_the_tests_order():
    # The installed header's instance struct: object header, table pointer,
    # the twelve internal words, the lock, the twelve public attributes.
    head = len(native.OBJECT_HEAD)
    names = [name for name, _ in native.FIELDS[head:]]
    kinds = [kind for _, kind in native.FIELDS[head:]]
    assert native.FIELDS[:head] == native.OBJECT_HEAD
    assert names[0] == "__pyx_vtab"
    internal, lock, attributes = names[1:13], names[13], names[14:]
    assert internal == ["_" + name for name in STAT_NAMES]
    assert kinds[1:13] == [ctypes.c_int64] * 12
    assert lock == "_update_lock"
    assert attributes == list(STAT_NAMES)
    assert kinds[13:] == [ctypes.c_void_p] * 13


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((1, 2), {"x": 3}), ((None,), {"threading": None, "size": "x"})],
    ids=["no-arguments", "positional-and-keyword", "odd-values"],
)
def test_construction_ignores_arguments_and_starts_at_zero(args, kwargs):
    s = S(*args, **kwargs)
    counters = [getattr(s, field) for field in FIELDS]
    assert all(type(counter) is corlune.AtomicCounter for counter in counters)
    assert len({id(counter) for counter in counters}) == 12
    assert public(s) == state()
    assert native.internal(s) == state()
    assert [native.pointer(s, field) for field in FIELDS] == [id(c) for c in counters]
    assert native.pointer(s, "_update_lock") != 0


def test_each_object_has_its_own_counters_and_lock():
    a, b = S(), S()
    assert all(getattr(a, field) is not getattr(b, field) for field in FIELDS)
    assert native.pointer(a, "_update_lock") != native.pointer(b, "_update_lock")
    a.record_allocation(10)
    a.py_record_allocation(10, True)
    assert public(b) == state()
    assert native.internal(b) == state()


def test_init_is_inherited_and_does_nothing(stats):
    assert S.__init__ is object.__init__
    stats.record_allocation(5)
    before = public(stats)
    stats.__init__(1, 2, x=3)
    assert public(stats) == before


def test_the_lock_from_module_threading_sits_in_the_header_field():
    # How the lock is made, for all three lock-holding types, is in
    # tests/test_object_lock.py; here: where this record keeps it.
    lock = threading.Lock()
    s = build_with_lock(lock, S, 1, 2, x=3)
    assert native.pointer(s, "_update_lock") == id(lock)
    # only the lock came from the stand-in; the counters are the module's own
    assert all(type(getattr(s, field)) is corlune.AtomicCounter for field in FIELDS)


# ---------------------------------------------------------------------------
# public attributes


@pytest.mark.parametrize("field", FIELDS)
def test_public_attribute_get_set_delete(stats, field):
    original = getattr(stats, field)
    others = {f: getattr(stats, f) for f in FIELDS if f != field}
    marker = object()
    setattr(stats, field, marker)
    assert getattr(stats, field) is marker
    assert native.pointer(stats, field) == id(marker)
    setattr(stats, field, "any object at all")
    assert getattr(stats, field) == "any object at all"
    delattr(stats, field)
    assert getattr(stats, field) is None
    delattr(stats, field)  # deleting again never fails
    assert getattr(stats, field) is None
    setattr(stats, field, original)
    assert getattr(stats, field) is original
    assert all(getattr(stats, f) is obj for f, obj in others.items())


def test_attributes_release_what_they_held():
    s = S()
    token = Holder()
    ref = weakref.ref(token)
    s.bytes_reserved = token
    del token
    assert ref() is not None
    s.bytes_reserved = 1
    assert ref() is None

    token = Holder()
    ref = weakref.ref(token)
    s.bytes_reserved = token
    del token
    del s.bytes_reserved
    assert ref() is None

    token = Holder()
    ref = weakref.ref(token)
    s.peak_allocations = token
    del token, s
    assert ref() is None


def test_type_dictionary_holds_the_attributes_and_methods():
    names = {name for name in S.__dict__ if not name.startswith("_")}
    assert names == set(FIELDS) | {m for m in METHODS if not m.startswith("_")}
    assert "_update_peaks" in S.__dict__
    assert all(S.__dict__[field].__doc__ is None for field in FIELDS)


def test_subclass_is_allowed_and_behaves_as_a_python_class():
    class StatsWithInit(S):
        def __init__(self, label, other=None):
            self.label = label

    s = StatsWithInit("x", other=2)
    assert s.label == "x"
    s.extra = 3
    assert s.extra == 3
    s.record_allocation(8)
    assert public(s) == state(
        total_allocations=1, current_allocations=1, bytes_allocated=8,
        bucketed_allocations=1, peak_allocations=1, peak_bytes_allocated=8,
    )
    s.py_record_allocation(8, False)
    assert native.internal(s)["fallback_allocations"] == 1
    assert gc.is_tracked(s)


# ---------------------------------------------------------------------------
# method objects: their names, docstrings, annotations, defaults, signatures
# and binding are in tests/test_types.py


def test_alias_objects():
    d = S.__dict__
    assert d["record_allocation"] is not d["py_record_allocation"]
    assert d["record_deallocation"] is not d["py_record_deallocation"]
    assert d["record_allocation"] is not d["record_deallocation"]
    assert "return" not in d["py_record_allocation"].__annotations__
    assert "return" not in d["py_record_deallocation"].__annotations__


# ---------------------------------------------------------------------------
# argument binding

ARITY = [
    ("py_record_allocation", (64,), {}, "record_allocation() takes at least 2 positional arguments (1 given)"),
    ("py_record_allocation", (), {}, "record_allocation() takes at least 2 positional arguments (0 given)"),
    ("py_record_allocation", (), {"size": 64}, "record_allocation() takes at least 2 positional arguments (1 given)"),
    ("py_record_allocation", (), {"is_bucketed": True}, "record_allocation() takes at least 2 positional arguments (0 given)"),
    ("py_record_allocation", (1, True, 0, 0, 0), {}, "record_allocation() takes at most 4 positional arguments (5 given)"),
    ("py_record_allocation", (1, True), {"is_bucketed": False}, "record_allocation() got multiple values for keyword argument 'is_bucketed'"),
    ("record_allocation", (), {}, "record_allocation() takes at least 1 positional argument (0 given)"),
    ("record_allocation", (), {"padding": 1, "time_ns": 2}, "record_allocation() takes at least 1 positional argument (0 given)"),
    ("record_allocation", (1, True, 0, 0, 0), {}, "record_allocation() takes at most 4 positional arguments (5 given)"),
    ("record_allocation", (1,), {"size": 2}, "record_allocation() got multiple values for keyword argument 'size'"),
    ("record_allocation", (1,), {"bogus": 2}, "record_allocation() got an unexpected keyword argument 'bogus'"),
    ("record_deallocation", (), {}, "record_deallocation() takes at least 1 positional argument (0 given)"),
    ("record_deallocation", (1, 2, 3), {}, "record_deallocation() takes at most 2 positional arguments (3 given)"),
    ("record_deallocation", (1,), {"is_bucketed": True}, "record_deallocation() got an unexpected keyword argument 'is_bucketed'"),
    ("py_record_deallocation", (), {"time_ns": 1}, "record_deallocation() takes at least 1 positional argument (0 given)"),
    ("py_record_deallocation", (1, 2), {"time_ns": 3}, "record_deallocation() got multiple values for keyword argument 'time_ns'"),
    ("py_record_deallocation", (1, 2, 3), {}, "record_deallocation() takes at most 2 positional arguments (3 given)"),
    ("_update_peaks", (1,), {}, "_update_peaks() takes exactly 2 positional arguments (1 given)"),
    ("_update_peaks", (1, 2, 3), {}, "_update_peaks() takes exactly 2 positional arguments (3 given)"),
    ("_update_peaks", (), {"current_bytes": 2}, "_update_peaks() takes exactly 2 positional arguments (0 given)"),
    ("_update_peaks", (1,), {"current_allocs": 2}, "_update_peaks() got multiple values for keyword argument 'current_allocs'"),
    ("get_snapshot", (1,), {}, "get_snapshot() takes exactly 0 positional arguments (1 given)"),
    ("get_snapshot", (), {"x": 1}, "get_snapshot() got an unexpected keyword argument 'x'"),
    ("reset", (), {"x": 1}, "reset() got an unexpected keyword argument 'x'"),
    ("reset", (1,), {}, "reset() takes exactly 0 positional arguments (1 given)"),
]


@pytest.mark.parametrize("method, args, kwargs, message", ARITY)
def test_binding_errors_change_nothing(stats, method, args, kwargs, message):
    stats.py_record_allocation(32, True)
    internal_before = native.internal(stats)
    log = Ducks(stats).log
    with pytest.raises(TypeError) as exc:
        getattr(stats, method)(*args, **kwargs)
    assert str(exc.value) == message
    assert log == []
    assert native.internal(stats) == internal_before
    assert STATS_TRACE + plain_name(method) in traceback_names(exc.value)


def test_all_parameters_by_keyword_including_non_interned_names(stats, ducks):
    stats.record_allocation(**{fresh_str("time_ns"): 4, fresh_str("size"): 10,
                               fresh_str("padding"): 3, fresh_str("is_bucketed"): False})
    stats.record_deallocation(time_ns=6, size=10)
    stats._update_peaks(current_bytes=50, current_allocs=5)
    assert ducks.values() == state(
        total_allocations=1, total_deallocations=1, current_allocations=0, bytes_allocated=0,
        fallback_allocations=1, alignment_padding_bytes=3, total_allocation_time_ns=4,
        total_deallocation_time_ns=6, peak_allocations=5, peak_bytes_allocated=50,
    )
    stats.py_record_allocation(**{fresh_str("size"): 7, fresh_str("is_bucketed"): 0, fresh_str("time_ns"): 9})
    stats.py_record_deallocation(**{fresh_str("size"): 2, fresh_str("time_ns"): 5})
    assert native.internal(stats) == state(
        total_allocations=1, total_deallocations=1, bytes_allocated=5, peak_allocations=1,
        peak_bytes_allocated=7, fallback_allocations=1, total_allocation_time_ns=9,
        total_deallocation_time_ns=5,
    )


@pytest.mark.parametrize("attribute", METHODS)
def test_method_through_class_needs_an_instance(attribute):
    fn = getattr(S, attribute)
    with pytest.raises(TypeError) as exc:
        fn()
    assert str(exc.value) == "%s() needs an argument" % plain_name(attribute)
    # an object that merely looks like one (same attribute names) is refused too
    impostor = types.SimpleNamespace(**{field: corlune.AtomicCounter() for field in FIELDS})
    args = [VALID[p] for p in PARAMS[attribute]]
    with pytest.raises(TypeError):
        fn(impostor, *args)
    with pytest.raises(TypeError):
        fn(5, *args)
    assert all(getattr(impostor, field).load() == 0 for field in FIELDS)


def test_methods_through_class_with_instance(stats):
    S.record_allocation(stats, 5)
    S.py_record_allocation(stats, 5, True)
    assert public(stats)["total_allocations"] == 2
    assert native.internal(stats)["total_allocations"] == 1


# ---------------------------------------------------------------------------
# argument conversion: int() checks of the integer parameters, a truth test of is_bucketed

INT_PARAMS = [(method, param) for method, params in PARAMS.items() for param in params if param != "is_bucketed"]


def call_with(stats, method, **override):
    values = [override.get(p, VALID[p]) for p in PARAMS[method]]
    return getattr(stats, method)(*values)


@pytest.mark.parametrize("method, param", INT_PARAMS)
@pytest.mark.parametrize(
    "value, type_name",
    [("3", "str"), (None, "NoneType"), (b"3", "bytes"), ([3], "list"), (object(), "object")],
    ids=["str", "None", "bytes", "list", "object"],
)
def test_non_numbers_are_refused_with_the_parameter_name(stats, ducks, method, param, value, type_name):
    with pytest.raises(TypeError) as exc:
        call_with(stats, method, **{param: value})
    assert str(exc.value) == "Argument '%s' has incorrect type (expected int, got %s)" % (param, type_name)
    assert ducks.log == []
    assert native.internal(stats) == state()


@pytest.mark.parametrize("method, param", INT_PARAMS)
@pytest.mark.parametrize("value", [1 + 2j, float("nan"), float("inf")], ids=["complex", "nan", "inf"])
def test_numbers_that_int_refuses_raise_its_error(stats, ducks, method, param, value):
    expected = raised_by(lambda: int(value))
    assert raised_by(lambda: call_with(stats, method, **{param: value})) == expected
    assert ducks.log == []
    assert native.internal(stats) == state()


CONVERTED = [
    pytest.param(2.9, 2, id="float-truncates"),
    pytest.param(-2.9, -2, id="negative-float"),
    pytest.param(True, 1, id="bool"),
    pytest.param(IntSub(6), 6, id="int-subclass"),
    pytest.param(HasIndex(5), 5, id="index-only"),
    pytest.param(Decimal("7.9"), 7, id="decimal"),
    pytest.param(Fraction(7, 2), 3, id="fraction"),
]


@pytest.mark.parametrize("value, expected", CONVERTED)
def test_size_is_converted_like_int(stats, ducks, value, expected):
    stats.record_allocation(value)
    passed = ducks.log[2]
    assert passed == ("bytes_allocated", "increment", expected)
    assert type(passed[2]) is int

    del ducks.log[:]
    stats.py_record_allocation(value, True)
    assert ducks.log[2] == ("bytes_allocated", "increment", expected)
    assert type(ducks.log[2][2]) is int
    assert native.internal(stats)["bytes_allocated"] == expected


def test_other_int_parameters_are_converted_like_int(stats, ducks):
    stats.record_allocation(1, True, 8.7, Fraction(501, 2))
    assert ducks["alignment_padding_bytes"].value == 8
    assert ducks["total_allocation_time_ns"].value == 250
    stats.record_deallocation(1, Decimal("30.9"))
    assert ducks["total_deallocation_time_ns"].value == 30
    stats.py_record_allocation(1, True, HasIndex(4), 9.99)
    stats.py_record_deallocation(True, IntSub(12))
    assert native.internal(stats) == state(
        total_allocations=1, total_deallocations=1, current_allocations=0, bytes_allocated=0,
        peak_allocations=1, peak_bytes_allocated=1, bucketed_allocations=1,
        alignment_padding_bytes=4, total_allocation_time_ns=9, total_deallocation_time_ns=12,
    )
    del ducks.log[:]
    stats._update_peaks(7.5, True)  # both peaks are at 1 here
    assert ducks.log == [
        ("peak_allocations", "load"), ("peak_allocations", "compare_and_swap", 1, 7),
        ("peak_bytes_allocated", "load"),
    ]
    assert type(ducks.log[1][3]) is int


def test_exact_ints_are_passed_unchanged_on_the_counter_path(stats, ducks):
    size, padding, time_ns = int("123456789012"), int("987654321"), int("5555555555")
    stats.record_allocation(size, True, padding, time_ns)
    assert ducks.log[2][2] is size
    assert ducks.log[4][2] is padding
    assert ducks.log[5][2] is time_ns


TRUTH = [
    (True, True), (False, False), (None, False), (0, False), (2, True), ("", False),
    ("no", True), ([], False), ([0], True), (0.0, False), (Sized(0), False), (Sized(3), True),
]


@pytest.mark.parametrize("value, truth", TRUTH, ids=[repr(v) if not isinstance(v, Sized) else "len%d" % v.length for v, _ in TRUTH])
def test_is_bucketed_is_taken_by_truth(stats, value, truth):
    stats.record_allocation(1, value)
    stats.py_record_allocation(1, value)
    hit, miss = ("bucketed_allocations", "fallback_allocations")[:: 1 if truth else -1]
    assert (public(stats)[hit], public(stats)[miss]) == (1, 0)
    assert (native.internal(stats)[hit], native.internal(stats)[miss]) == (1, 0)


@pytest.mark.parametrize("method", ["record_allocation", "py_record_allocation"])
def test_truth_of_is_bucketed_is_taken_once(stats, method):
    flag = Truth(False)
    getattr(stats, method)(1, flag)
    assert flag.calls == 1


@pytest.mark.parametrize("method", ["record_allocation", "py_record_allocation"])
def test_failing_truth_test_changes_nothing(stats, ducks, method):
    with pytest.raises(Boom, match="__bool__") as exc:
        getattr(stats, method)(1, RaisingBool())
    assert ducks.log == []
    assert native.internal(stats) == state()
    assert STATS_TRACE + "record_allocation" in traceback_names(exc.value)


CONVERSION_ORDER = [
    (("x", RaisingBool(), "y", "z"), TypeError, "Argument 'size' has incorrect type (expected int, got str)"),
    ((None, RaisingBool(), None, None), TypeError, "Argument 'size' has incorrect type (expected int, got NoneType)"),
    ((1, RaisingBool(), "y", "z"), Boom, "__bool__"),
    ((1, True, "y", "z"), TypeError, "Argument 'padding' has incorrect type (expected int, got str)"),
    ((1, True, 1, "z"), TypeError, "Argument 'time_ns' has incorrect type (expected int, got str)"),
    ((1, True, float("nan"), "z"), ValueError, None),
]


@pytest.mark.parametrize("method", ["record_allocation", "py_record_allocation"])
@pytest.mark.parametrize("args, error, message", CONVERSION_ORDER)
def test_first_failing_parameter_is_reported(stats, ducks, method, args, error, message):
    with pytest.raises(error) as exc:
        getattr(stats, method)(*args)
    if message is not None:
        assert str(exc.value) == message
    assert ducks.log == []
    assert native.internal(stats) == state()


@pytest.mark.parametrize("method", ["record_deallocation", "py_record_deallocation"])
@pytest.mark.parametrize(
    "args, message",
    [(("x", "y"), "Argument 'size' has incorrect type (expected int, got str)"),
     ((1, "y"), "Argument 'time_ns' has incorrect type (expected int, got str)")],
)
def test_first_failing_deallocation_parameter_is_reported(stats, ducks, method, args, message):
    with pytest.raises(TypeError) as exc:
        getattr(stats, method)(*args)
    assert str(exc.value) == message
    assert ducks.log == []


# ---------------------------------------------------------------------------
# counter path: record_allocation, record_deallocation, _update_peaks


def test_record_allocation_on_fresh_object(stats):
    assert stats.record_allocation(100) is None
    assert public(stats) == state(
        total_allocations=1, current_allocations=1, bytes_allocated=100, bucketed_allocations=1,
        peak_allocations=1, peak_bytes_allocated=100,
    )
    assert native.internal(stats) == state()


COUNTER_SEQUENCES = [
    pytest.param(
        [("record_allocation", 100, False, 8, 250)],
        state(total_allocations=1, current_allocations=1, bytes_allocated=100, fallback_allocations=1,
              alignment_padding_bytes=8, total_allocation_time_ns=250, peak_allocations=1,
              peak_bytes_allocated=100),
        id="all-arguments",
    ),
    pytest.param(
        [("record_allocation", 100), ("record_allocation", 100), ("record_deallocation", 100)],
        state(total_allocations=2, total_deallocations=1, current_allocations=1, bytes_allocated=100,
              bucketed_allocations=2, peak_allocations=2, peak_bytes_allocated=200),
        id="two-allocations-one-free",
    ),
    pytest.param(
        [("record_deallocation", 50)],
        state(total_deallocations=1, current_allocations=-1, bytes_allocated=-50),
        id="free-on-fresh-object",
    ),
    pytest.param(
        [("record_allocation", 10, True, 0, 0), ("record_allocation", 10, False, -3, -9)],
        state(total_allocations=2, current_allocations=2, bytes_allocated=20, bucketed_allocations=1,
              fallback_allocations=1, peak_allocations=2, peak_bytes_allocated=20),
        id="padding-and-time-not-positive",
    ),
    pytest.param(
        [("record_allocation", -40)],
        state(total_allocations=1, current_allocations=1, bytes_allocated=-40, bucketed_allocations=1,
              peak_allocations=1),
        id="negative-size",
    ),
    pytest.param(
        [("record_allocation", 0)],
        state(total_allocations=1, current_allocations=1, bucketed_allocations=1, peak_allocations=1),
        id="zero-size",
    ),
    pytest.param(
        [("record_deallocation", 10, 30), ("record_deallocation", 10, 0), ("record_deallocation", 10, -4)],
        state(total_deallocations=3, current_allocations=-3, bytes_allocated=-30, total_deallocation_time_ns=30),
        id="deallocation-times",
    ),
    pytest.param(
        [("record_allocation", 100), ("record_deallocation", 100), ("record_allocation", 30)],
        state(total_allocations=2, total_deallocations=1, current_allocations=1, bytes_allocated=30,
              bucketed_allocations=2, peak_allocations=1, peak_bytes_allocated=100),
        id="peaks-keep-the-highest",
    ),
    pytest.param(
        [("record_allocation", 5, True, 2, 3), ("record_allocation", 7, True, 4, 5)],
        state(total_allocations=2, current_allocations=2, bytes_allocated=12, bucketed_allocations=2,
              alignment_padding_bytes=6, total_allocation_time_ns=8, peak_allocations=2,
              peak_bytes_allocated=12),
        id="sums",
    ),
    pytest.param(
        [("record_deallocation", -5)],
        state(total_deallocations=1, current_allocations=-1, bytes_allocated=5),
        id="negative-free-raises-bytes-but-no-peak",
    ),
]


@pytest.mark.parametrize("calls, expected", COUNTER_SEQUENCES)
def test_counter_path_sequences(stats, calls, expected):
    for method, *args in calls:
        assert getattr(stats, method)(*args) is None
    assert public(stats) == expected
    assert native.internal(stats) == state()


def test_counter_path_wraps_at_64_bits(stats):
    stats.bytes_allocated.store(MAX64)
    stats.record_allocation(1)
    assert stats.bytes_allocated.load() == MIN64
    assert stats.peak_bytes_allocated.load() == 0  # the wrapped level is not a new peak


def peaks(cas_allocs, cas_bytes):
    """The calls _update_peaks makes when no compare_and_swap has to be retried."""
    calls = [("peak_allocations", "load")]
    if cas_allocs:
        calls.append(("peak_allocations", "compare_and_swap") + cas_allocs)
    calls.append(("peak_bytes_allocated", "load"))
    if cas_bytes:
        calls.append(("peak_bytes_allocated", "compare_and_swap") + cas_bytes)
    return calls


CALL_SEQUENCES = [
    pytest.param(
        "record_allocation", (100, False, 8, 250), {},
        [("total_allocations", "increment"), ("current_allocations", "increment"),
         ("bytes_allocated", "increment", 100), ("fallback_allocations", "increment"),
         ("alignment_padding_bytes", "increment", 8), ("total_allocation_time_ns", "increment", 250),
         ("current_allocations", "load"), ("bytes_allocated", "load")]
        + peaks((0, 1), (0, 100)),
        id="allocation-all-arguments",
    ),
    pytest.param(
        "record_allocation", (100,), {},
        [("total_allocations", "increment"), ("current_allocations", "increment"),
         ("bytes_allocated", "increment", 100), ("bucketed_allocations", "increment"),
         ("current_allocations", "load"), ("bytes_allocated", "load")]
        + peaks((0, 1), (0, 100)),
        id="allocation-defaults",
    ),
    pytest.param(
        "record_allocation", (-5, True, -1, 0), {},
        [("total_allocations", "increment"), ("current_allocations", "increment"),
         ("bytes_allocated", "increment", -5), ("bucketed_allocations", "increment"),
         ("current_allocations", "load"), ("bytes_allocated", "load")]
        + peaks((0, 1), None),
        id="allocation-negative-values",
    ),
    pytest.param(
        "record_allocation", (), {"time_ns": 9, "padding": 2, "is_bucketed": 0, "size": 3},
        [("total_allocations", "increment"), ("current_allocations", "increment"),
         ("bytes_allocated", "increment", 3), ("fallback_allocations", "increment"),
         ("alignment_padding_bytes", "increment", 2), ("total_allocation_time_ns", "increment", 9),
         ("current_allocations", "load"), ("bytes_allocated", "load")]
        + peaks((0, 1), (0, 3)),
        id="allocation-keywords-in-any-order",
    ),
    pytest.param(
        "record_deallocation", (50, 7), {},
        [("total_deallocations", "increment"), ("current_allocations", "decrement"),
         ("bytes_allocated", "decrement", 50), ("total_deallocation_time_ns", "increment", 7)],
        id="deallocation-with-time",
    ),
    pytest.param(
        "record_deallocation", (50,), {},
        [("total_deallocations", "increment"), ("current_allocations", "decrement"),
         ("bytes_allocated", "decrement", 50)],
        id="deallocation-defaults",
    ),
    pytest.param(
        "record_deallocation", (-5, -1), {},
        [("total_deallocations", "increment"), ("current_allocations", "decrement"),
         ("bytes_allocated", "decrement", -5)],
        id="deallocation-negative-values",
    ),
    pytest.param(
        "py_record_allocation", (64, False, 8, 250), {},
        [("total_allocations", "increment"), ("current_allocations", "increment"),
         ("bytes_allocated", "increment", 64)],
        id="native-allocation",
    ),
    pytest.param(
        "py_record_deallocation", (64, 30), {},
        [("total_deallocations", "increment"), ("current_allocations", "decrement"),
         ("bytes_allocated", "decrement", 64)],
        id="native-deallocation",
    ),
    pytest.param("_update_peaks", (5, 10), {}, peaks((0, 5), (0, 10)), id="peaks-raised"),
    pytest.param("_update_peaks", (0, 0), {}, peaks(None, None), id="peaks-equal"),
    pytest.param("_update_peaks", (-3, 2), {}, peaks(None, (0, 2)), id="peaks-bytes-only"),
]


@pytest.mark.parametrize("method, args, kwargs, expected", CALL_SEQUENCES)
def test_public_counter_calls_in_order(stats, ducks, method, args, kwargs, expected):
    assert getattr(stats, method)(*args, **kwargs) is None
    assert ducks.log == expected


@calls_through("_logged", "increment", "decrement", "load", "store", "compare_and_swap")
class LoggingCounter(corlune.AtomicCounter):
    """A real counter whose methods are overridden: calls must reach them."""

    def _logged(self, name, args, kwargs):
        self.log.append((self.name, name) + args + ((kwargs,) if kwargs else ()))
        return getattr(super(), name)(*args, **kwargs)


@pytest.mark.parametrize(
    "method, args",
    [
        ("record_allocation", (100, False, 8, 250)),
        ("record_deallocation", (50, 7)),
        ("py_record_allocation", (64, True, 8, 250)),
        ("py_record_deallocation", (64, 30)),
        ("_update_peaks", (5, 10)),
        ("get_snapshot", ()),
        ("reset", ()),
    ],
)
def test_counter_subclasses_are_called_by_name(method, args):
    reference = S()
    expected = Ducks(reference).log
    getattr(reference, method)(*args)

    s = S()
    log = []
    for field in FIELDS:
        counter = LoggingCounter(0)
        counter.name, counter.log = field, log
        setattr(s, field, counter)
    getattr(s, method)(*args)
    assert log == expected
    # read through the base method so that reading is not logged
    values = {field: corlune.AtomicCounter.load(getattr(s, field)) for field in FIELDS}
    assert values == {field: getattr(reference, field).value for field in FIELDS}


def test_update_peaks_only_raises(stats):
    assert stats._update_peaks(5, 10) is None
    assert (stats.peak_allocations.load(), stats.peak_bytes_allocated.load()) == (5, 10)
    stats._update_peaks(3, 4)
    assert (stats.peak_allocations.load(), stats.peak_bytes_allocated.load()) == (5, 10)
    stats._update_peaks(7, 3)
    assert (stats.peak_allocations.load(), stats.peak_bytes_allocated.load()) == (7, 10)
    stats._update_peaks(-1, 11)
    assert public(stats) == state(peak_allocations=7, peak_bytes_allocated=11)
    assert native.internal(stats) == state()


@pytest.mark.parametrize("current", [(5, 10), (3, 4), (5, 4), (-9, 10)], ids=["equal", "lower", "mixed", "negative"])
def test_update_peaks_makes_no_swap_when_not_higher(stats, current):
    log = Ducks(stats, peak_allocations=5, peak_bytes_allocated=10).log
    stats._update_peaks(*current)
    assert log == [("peak_allocations", "load"), ("peak_bytes_allocated", "load")]


class RacingPeak(RecordingCounter):
    """A peak counter that another thread moves to `race_to` just before the
    first compare_and_swap, so that swap fails."""

    def __init__(self, name, log, race_to):
        super().__init__(name, log)
        self.race_to = race_to
        self.raced = False

    def compare_and_swap(self, expected, new_value):
        if not self.raced:
            self.raced = True
            self.log.append((self.name, "compare_and_swap", expected, new_value))
            self.value = self.race_to
            return False
        return super().compare_and_swap(expected, new_value)


@pytest.mark.parametrize("field", ["peak_allocations", "peak_bytes_allocated"])
@pytest.mark.parametrize(
    "race_to, retry, final",
    [
        (2, [("load",), ("compare_and_swap", 2, 5)], 5),
        (7, [("load",)], 7),
        (5, [("load",)], 5),
    ],
    ids=["raced-lower-retries", "raced-higher-stops", "raced-equal-stops"],
)
def test_update_peaks_retries_a_failed_swap(stats, field, race_to, retry, final):
    ducks = Ducks(stats)
    racer = RacingPeak(field, ducks.log, race_to)
    setattr(stats, field, racer)
    args = (5, 0) if field == "peak_allocations" else (0, 5)
    stats._update_peaks(*args)
    loop = [(field, "load"), (field, "compare_and_swap", 0, 5)] + [(field,) + step for step in retry]
    if field == "peak_allocations":
        assert ducks.log == loop + [("peak_bytes_allocated", "load")]
    else:
        assert ducks.log == [("peak_allocations", "load")] + loop
    assert racer.value == final


def test_update_peaks_takes_truth_of_swap_result(stats):
    log = []

    class Unlucky(RecordingCounter):
        results = [0, None, "", "done"]

        def compare_and_swap(self, *args):
            self.log.append((self.name, "compare_and_swap") + args)
            return self.results.pop(0)

    Ducks(stats)
    stats.peak_allocations = Unlucky("peak_allocations", log)
    stats._update_peaks(5, 0)
    assert log == [("peak_allocations", "load"), ("peak_allocations", "compare_and_swap", 0, 5)] * 4


def test_update_peaks_compares_with_python_operators(stats):
    ducks = Ducks(stats, peak_allocations=Fraction(9, 2), peak_bytes_allocated=2.5)
    stats._update_peaks(5, 2)
    assert ducks.log == [
        ("peak_allocations", "load"), ("peak_allocations", "compare_and_swap", Fraction(9, 2), 5),
        ("peak_bytes_allocated", "load"),
    ]


class Answers:
    """A loaded peak whose reflected `<=` gives a chosen object."""

    def __init__(self, answer):
        self.answer = answer

    def __ge__(self, other):
        return self.answer


@pytest.mark.parametrize(
    "answer, swaps",
    [([], True), ([0], False), ("", True), (Truth(True), False)],
    ids=["empty-list", "list", "empty-str", "truthy-object"],
)
def test_update_peaks_takes_truth_of_the_comparison(stats, answer, swaps):
    peak = Answers(answer)
    ducks = Ducks(stats, peak_allocations=peak)
    stats._update_peaks(5, 0)
    calls = [("peak_allocations", "load")]
    if swaps:
        calls.append(("peak_allocations", "compare_and_swap", peak, 5))
    assert ducks.log == calls + [("peak_bytes_allocated", "load")]


def test_update_peaks_comparison_truth_error_propagates(stats):
    ducks = Ducks(stats, peak_allocations=Answers(RaisingBool()))
    with pytest.raises(Boom):
        stats._update_peaks(5, 0)
    assert ducks.log == [("peak_allocations", "load")]


def test_update_peaks_errors_in_first_loop_leave_bytes_peak_alone(stats):
    ducks = Ducks(stats, peak_allocations="not a number")
    with pytest.raises(TypeError) as exc:
        stats._update_peaks(5, 10)
    assert ducks.log == [("peak_allocations", "load")]
    assert STATS_TRACE + "_update_peaks" in traceback_names(exc.value)


def test_update_peaks_swap_overflow_propagates(stats):
    # the value is a Python int of any size; the counter's own conversion fails
    with pytest.raises(OverflowError) as exc:
        stats._update_peaks(2**70, 5)
    assert public(stats) == state()
    names = traceback_names(exc.value)
    assert names.index(STATS_TRACE + "_update_peaks") < names.index(MODULE + ".AtomicCounter.compare_and_swap")


class PeakSpy(S):
    def __init__(self):
        self.seen = []

    def _update_peaks(self, current_allocs, current_bytes):
        self.seen.append((current_allocs, current_bytes))


@pytest.mark.parametrize(
    "calls, seen",
    [
        ([("record_allocation", 100)], [(1, 100)]),
        ([("record_allocation", 100), ("record_allocation", 28, False)], [(1, 100), (2, 128)]),
        ([("py_record_allocation", 100, True)], []),
        ([("record_deallocation", 100), ("py_record_deallocation", 100)], []),
    ],
    ids=["counter-path", "counter-path-twice", "native-path", "deallocations"],
)
def test_subclass_override_of_update_peaks(calls, seen):
    s = PeakSpy()
    for method, *args in calls:
        getattr(s, method)(*args)
    assert s.seen == seen
    assert s.peak_allocations.load() == s.peak_bytes_allocated.load() == 0


def test_loaded_levels_reach_update_peaks_unchanged():
    s = PeakSpy()
    ducks = Ducks(s)
    level, nbytes = object(), object()

    class FixedLoadCounter(RecordingCounter):
        def __init__(self, name, log, result):
            super().__init__(name, log)
            self.result = result

        def increment(self, *args):
            self._note("increment", args, {})

        def load(self):
            self._note("load", (), {})
            return self.result

    s.current_allocations = FixedLoadCounter("current_allocations", ducks.log, level)
    s.bytes_allocated = FixedLoadCounter("bytes_allocated", ducks.log, nbytes)
    s.record_allocation(3)
    assert len(s.seen) == 1
    assert s.seen[0][0] is level and s.seen[0][1] is nbytes


# ---------------------------------------------------------------------------
# the module's own counters: all steps of an event in one release, with the
# values, order and partial effects of the calls by name


class ByName(corlune.AtomicCounter):
    """Counts exactly like an AtomicCounter but is not one exactly, so every
    step on it is a call by name."""


class PerStep(S):
    """Reaches _update_peaks by name, so its recorders go step by step."""


def values_of(stats):
    """The twelve counters' values, read without going through `stats` and
    without logging."""
    return {
        field: (c.value if isinstance(c, RecordingCounter) else corlune.AtomicCounter.load(c))
        for field, c in ((field, getattr(stats, field)) for field in FIELDS)
    }


def with_counters(cls, counter_type, values):
    s = cls()
    for field in FIELDS:
        setattr(s, field, counter_type(values.get(field, 0)))
    return s


def outcome(stats, method, args):
    try:
        result = getattr(stats, method)(*args)
    except Exception as exc:  # compared with the reference's
        result = (type(exc), str(exc))
    return result, values_of(stats), native.internal(stats)


START_VALUES = {
    "zero": {},
    "high-peaks": {"peak_allocations": 10**6, "peak_bytes_allocated": 10**12},
    "near-the-top": dict.fromkeys(FIELDS, MAX64 - 1),
    "near-the-bottom": dict.fromkeys(FIELDS, MIN64 + 1),
}

EVENTS = [
    ("record_allocation", (100,)),
    ("record_allocation", (100, False, 8, 250)),
    ("record_allocation", (-5, True, -1, 0)),
    ("record_allocation", (0, 0, 0, -7)),
    ("record_allocation", (MAX64, True, MAX64, MAX64)),
    ("record_allocation", (MIN64, False, MIN64, MIN64)),
    ("record_allocation", (2**63,)),
    ("record_allocation", (1, True, 2**63)),
    ("record_allocation", (1, False, -(2**70), -(2**64))),
    ("record_deallocation", (50,)),
    ("record_deallocation", (50, 7)),
    ("record_deallocation", (MIN64, MAX64)),
    ("record_deallocation", (-5, -1)),
    ("record_deallocation", (1, 2**64)),
    ("_update_peaks", (5, 10)),
    ("_update_peaks", (-3, MAX64)),
    ("_update_peaks", (MIN64, MIN64)),
    ("_update_peaks", (2**70, 5)),
    ("_update_peaks", (-(2**70), 5)),
    ("py_record_allocation", (64, False, 8, 250)),
    ("py_record_allocation", (MAX64, True)),
    ("py_record_deallocation", (64, 30)),
    ("py_record_deallocation", (MIN64,)),
]


@pytest.mark.parametrize("start", START_VALUES)
@pytest.mark.parametrize("method, args", EVENTS, ids=[f"{m}{a}" for m, a in EVENTS])
def test_own_counters_end_as_the_calls_by_name_leave_them(start, method, args):
    values = START_VALUES[start]
    own = with_counters(S, corlune.AtomicCounter, values)
    references = [with_counters(S, ByName, values), with_counters(PerStep, corlune.AtomicCounter, values)]
    for _ in range(2):  # the second time from the state the first one left
        expected = outcome(own, method, args)
        assert [outcome(r, method, args) for r in references] == [expected] * len(references)


class Witness(RecordingCounter):
    """A stand-in that notes, at every call made on it, the values of all
    twelve counters at that moment."""

    def __init__(self, name, log, stats):
        super().__init__(name, log)
        self.stats = stats

    def _note(self, method, args, kwargs):
        super()._note(method, args, kwargs)
        self.log.append(values_of(self.stats))


def witnessed(stats, fields):
    log = []
    for field in fields:
        setattr(stats, field, Witness(field, log, stats))
    return log


WITNESSED_EVENTS = [
    ("record_allocation", (100, False, 8, 250)),
    ("record_allocation", (100,)),
    ("record_deallocation", (50, 7)),
    ("py_record_allocation", (64, True, 8, 250)),
    ("py_record_deallocation", (64, 30)),
    ("_update_peaks", (5, 10)),
]


@pytest.mark.parametrize("cls", [S, PerStep], ids=["base", "subclass"])
@pytest.mark.parametrize("method, args", WITNESSED_EVENTS, ids=[f"{m}{a}" for m, a in WITNESSED_EVENTS])
def test_one_stand_in_among_own_counters_sees_every_earlier_step_and_no_later_one(cls, method, args):
    reference = cls()
    full = witnessed(reference, FIELDS)
    getattr(reference, method)(*args)
    calls = list(zip(full[::2], full[1::2]))  # (call, the twelve values as it was made)
    for field in dict.fromkeys(call[0] for call, _ in calls):
        s = cls()
        log = witnessed(s, [field])
        getattr(s, method)(*args)
        assert list(zip(log[::2], log[1::2])) == [c for c in calls if c[0][0] == field], field
        assert values_of(s) == values_of(reference), field


class LevelsSeen(S):
    def _update_peaks(self, current_allocs, current_bytes):
        self.seen = (current_allocs, current_bytes, values_of(self))


def test_an_override_of_update_peaks_runs_after_every_other_step():
    s = LevelsSeen()
    s.record_allocation(100, False, 8, 250)
    assert s.seen == (1, 100, state(total_allocations=1, current_allocations=1, bytes_allocated=100,
                                    fallback_allocations=1, alignment_padding_bytes=8,
                                    total_allocation_time_ns=250))
    assert s.peak_allocations.load() == s.peak_bytes_allocated.load() == 0


class Dropper(RecordingCounter):
    """A stand-in that replaces its own attribute at the first call made on
    it, which leaves the call in progress as the only thing holding it."""

    def __init__(self, name, log, stats):
        super().__init__(name, log)
        self.stats = stats

    def _note(self, method, args, kwargs):
        super()._note(method, args, kwargs)
        if getattr(self.stats, self.name) is self:
            setattr(self.stats, self.name, corlune.AtomicCounter(self.value))


class GoneYet(RecordingCounter):
    def __init__(self, name, log, ref):
        super().__init__(name, log)
        self.ref = ref

    def _note(self, method, args, kwargs):
        self.log.append(self.ref() is None)


@pytest.mark.parametrize(
    "method, args, dropper, checker",
    [
        ("record_allocation", (1, True, 1, 1), "current_allocations", "total_allocation_time_ns"),
        ("record_allocation", (1,), "bucketed_allocations", "peak_bytes_allocated"),
        ("record_deallocation", (1, 5), "total_deallocations", "total_deallocation_time_ns"),
        ("py_record_allocation", (1, True), "total_allocations", "bytes_allocated"),
        ("py_record_deallocation", (1,), "current_allocations", "bytes_allocated"),
        ("_update_peaks", (1, 1), "peak_allocations", "peak_bytes_allocated"),
    ],
)
def test_counters_taken_for_one_release_are_let_go_before_the_calls_by_name(method, args, dropper, checker):
    s = S()
    log = []
    setattr(s, dropper, Dropper(dropper, [], s))
    setattr(s, checker, GoneYet(checker, log, weakref.ref(getattr(s, dropper))))
    getattr(s, method)(*args)
    assert log and all(log), "the stand-in outlived its own step"


def test_one_release_paths_hold_the_counters_only_while_they_run(stats):
    counters = [getattr(stats, field) for field in FIELDS]
    before = [sys.getrefcount(c) for c in counters]
    for _ in range(20):
        stats.record_allocation(64, True, 8, 100)
        stats.record_allocation(64, False)
        stats.record_deallocation(64, 5)
        stats._update_peaks(10**6, 10**6)
        stats.py_record_allocation(64, True, 8, 100)
        stats.py_record_deallocation(64, 5)
    assert [sys.getrefcount(c) for c in counters] == before


# partial failures: every step that ran before the failing one keeps its effect

OVERFLOW_PARTIAL = [
    (("record_allocation", 2**63), state(total_allocations=1, current_allocations=1), "increment"),
    (("record_allocation", -(2**63) - 1, True), state(total_allocations=1, current_allocations=1), "increment"),
    (("record_allocation", 1, True, 2**63),
     state(total_allocations=1, current_allocations=1, bytes_allocated=1, bucketed_allocations=1), "increment"),
    (("record_allocation", 1, False, 0, 2**64),
     state(total_allocations=1, current_allocations=1, bytes_allocated=1, fallback_allocations=1), "increment"),
    (("record_deallocation", 2**63), state(total_deallocations=1, current_allocations=-1), "decrement"),
    (("record_deallocation", 1, 2**63),
     state(total_deallocations=1, current_allocations=-1, bytes_allocated=-1), "increment"),
]


@pytest.mark.parametrize("call, expected, failing", OVERFLOW_PARTIAL)
def test_counter_path_out_of_range_fails_inside_the_counter(stats, call, expected, failing):
    method, *args = call
    with pytest.raises(OverflowError) as exc:
        getattr(stats, method)(*args)
    assert public(stats) == expected
    names = traceback_names(exc.value)
    assert names.index(STATS_TRACE + method) < names.index(MODULE + ".AtomicCounter." + failing)


def test_counter_replaced_by_an_int_fails_at_the_first_step(stats):
    stats.total_allocations = 5
    with pytest.raises(AttributeError) as exc:
        stats.record_allocation(100)
    assert str(exc.value) == "'int' object has no attribute 'increment'"
    assert stats.total_allocations == 5
    assert {f: getattr(stats, f).load() for f in FIELDS if f != "total_allocations"} == {
        f: 0 for f in FIELDS if f != "total_allocations"
    }


STOP_POINTS = (
    [("record_allocation", (100, False, 8, 250), f) for f in (
        "total_allocations", "current_allocations", "bytes_allocated", "fallback_allocations",
        "alignment_padding_bytes", "total_allocation_time_ns", "peak_allocations", "peak_bytes_allocated")]
    + [("record_deallocation", (100, 7), f) for f in (
        "total_deallocations", "current_allocations", "bytes_allocated", "total_deallocation_time_ns")]
    + [("_update_peaks", (3, 4), f) for f in ("peak_allocations", "peak_bytes_allocated")]
    + [("py_record_allocation", (100, False, 8, 250), f) for f in (
        "total_allocations", "current_allocations", "bytes_allocated")]
    + [("py_record_deallocation", (100, 7), f) for f in (
        "total_deallocations", "current_allocations", "bytes_allocated")]
    + [("get_snapshot", (), f) for f in ("total_allocations", "bytes_reserved", "total_deallocation_time_ns")]
    + [("reset", (), f) for f in ("total_allocations", "fallback_allocations", "total_deallocation_time_ns")]
)


@pytest.mark.parametrize("method, args, field", STOP_POINTS)
def test_counter_replaced_by_none_stops_the_operation_there(method, args, field):
    reference = S()
    full = Ducks(reference).log
    getattr(reference, method)(*args)
    cut = next(i for i, entry in enumerate(full) if entry[0] == field)

    s = S()
    log = Ducks(s).log
    setattr(s, field, None)
    with pytest.raises(AttributeError) as exc:
        getattr(s, method)(*args)
    assert str(exc.value) == "'NoneType' object has no attribute '%s'" % full[cut][1]
    assert log == full[:cut]
    # the native path made all its internal updates before the public calls
    assert native.internal(s) == native.internal(reference)
    assert STATS_TRACE + plain_name(method) in traceback_names(exc.value)


# a counter method that drops its own attribute while it runs

SELF_REPLACING = [
    ("record_allocation", (1,), "total_allocations", "increment"),
    ("record_allocation", (1,), "bytes_allocated", "load"),
    ("record_allocation", (1,), "peak_allocations", "compare_and_swap"),
    ("record_deallocation", (1, 5), "current_allocations", "decrement"),
    ("record_deallocation", (1, 5), "total_deallocation_time_ns", "increment"),
    ("_update_peaks", (1, 1), "peak_bytes_allocated", "load"),
    ("py_record_allocation", (1, True), "bytes_allocated", "increment"),
    ("py_record_deallocation", (1,), "total_deallocations", "increment"),
    ("get_snapshot", (), "total_deallocation_time_ns", "load"),
    ("get_snapshot", (), "bucketed_allocations", "load"),
    ("reset", (), "bytes_reserved", "store"),
]

RESULTS = {"increment": 1, "decrement": -1, "load": 0, "store": None, "compare_and_swap": True}


class Bare(RecordingCounter):
    pass


@pytest.mark.parametrize("how", ["replace", "delete"])
@pytest.mark.parametrize("method, args, field, counter_method", SELF_REPLACING)
def test_counter_stays_alive_while_its_method_drops_it(stats, how, method, args, field, counter_method):
    ducks = Ducks(stats)
    duck = Bare(field, ducks.log)
    alive = []
    ref = weakref.ref(duck)

    # Stored on the instance, so calling it binds nothing to the duck: the
    # object that holds the attribute is the only thing keeping it alive.
    def drop_myself(*call_args):
        if how == "replace":
            setattr(stats, field, corlune.AtomicCounter())
        else:
            delattr(stats, field)
        gc.collect()
        alive.append(ref() is not None)
        return RESULTS[counter_method]

    setattr(duck, counter_method, drop_myself)
    setattr(stats, field, duck)
    del duck
    try:
        getattr(stats, method)(*args)
    except AttributeError:
        # a deleted counter may be needed again later in the same operation
        assert how == "delete"
    assert alive == [True]
    assert ref() is None


# ---------------------------------------------------------------------------
# native path: py_record_allocation, py_record_deallocation


def test_native_allocation_moves_internal_words_and_three_public_counters(stats):
    with pytest.raises(TypeError) as exc:
        stats.py_record_allocation(64)
    assert str(exc.value) == "record_allocation() takes at least 2 positional arguments (1 given)"
    assert stats.py_record_allocation(64, True) is None
    assert native.internal(stats) == state(
        total_allocations=1, current_allocations=1, bytes_allocated=64, peak_allocations=1,
        peak_bytes_allocated=64, bucketed_allocations=1,
    )
    assert public(stats) == state(total_allocations=1, current_allocations=1, bytes_allocated=64)


NATIVE_CASES = [
    pytest.param(
        [("py_record_allocation", 64, False, 8, 250)],
        state(total_allocations=1, current_allocations=1, bytes_allocated=64, peak_allocations=1,
              peak_bytes_allocated=64, fallback_allocations=1, alignment_padding_bytes=8,
              total_allocation_time_ns=250),
        state(total_allocations=1, current_allocations=1, bytes_allocated=64),
        id="all-arguments",
    ),
    pytest.param(
        [("py_record_allocation", 64, True, 0, 0), ("py_record_allocation", 64, True, -8, -250)],
        state(total_allocations=2, current_allocations=2, bytes_allocated=128, peak_allocations=2,
              peak_bytes_allocated=128, bucketed_allocations=2),
        state(total_allocations=2, current_allocations=2, bytes_allocated=128),
        id="padding-and-time-not-positive",
    ),
    pytest.param(
        [("py_record_allocation", -10, True)],
        state(total_allocations=1, current_allocations=1, bytes_allocated=-10, peak_allocations=1,
              bucketed_allocations=1),
        state(total_allocations=1, current_allocations=1, bytes_allocated=-10),
        id="negative-size",
    ),
    pytest.param(
        [("py_record_deallocation", 64, 30)],
        state(total_deallocations=1, current_allocations=-1, bytes_allocated=-64, total_deallocation_time_ns=30),
        state(total_deallocations=1, current_allocations=-1, bytes_allocated=-64),
        id="deallocation",
    ),
    pytest.param(
        [("py_record_deallocation", 64, 0), ("py_record_deallocation", 64, -3)],
        state(total_deallocations=2, current_allocations=-2, bytes_allocated=-128),
        state(total_deallocations=2, current_allocations=-2, bytes_allocated=-128),
        id="deallocation-time-not-positive",
    ),
    pytest.param(
        [("py_record_allocation", 64, True), ("py_record_allocation", 64, True),
         ("py_record_deallocation", 64), ("py_record_allocation", 10, True)],
        state(total_allocations=3, total_deallocations=1, current_allocations=2, bytes_allocated=74,
              peak_allocations=2, peak_bytes_allocated=128, bucketed_allocations=3),
        state(total_allocations=3, total_deallocations=1, current_allocations=2, bytes_allocated=74),
        id="peaks-keep-the-highest",
    ),
    pytest.param(
        [("py_record_allocation", MAX64, True), ("py_record_deallocation", MAX64),
         ("py_record_allocation", MIN64, False)],
        state(total_allocations=2, total_deallocations=1, current_allocations=1, bytes_allocated=MIN64,
              peak_allocations=1, peak_bytes_allocated=MAX64, bucketed_allocations=1,
              fallback_allocations=1),
        state(total_allocations=2, total_deallocations=1, current_allocations=1, bytes_allocated=MIN64),
        id="64-bit-limits",
    ),
]


@pytest.mark.parametrize("calls, internal, expected_public", NATIVE_CASES)
def test_native_path(stats, calls, internal, expected_public):
    for method, *args in calls:
        assert getattr(stats, method)(*args) is None
    assert native.internal(stats) == internal
    assert public(stats) == expected_public


WRAP_CASES = [
    ("bytes_allocated", MAX64, ("py_record_allocation", 1, True),
     state(total_allocations=1, current_allocations=1, bytes_allocated=MIN64, peak_allocations=1,
           bucketed_allocations=1)),
    ("current_allocations", MAX64, ("py_record_allocation", 1, True),
     state(total_allocations=1, current_allocations=MIN64, bytes_allocated=1, peak_bytes_allocated=1,
           bucketed_allocations=1)),
    ("total_allocations", MAX64, ("py_record_allocation", 1, True),
     state(total_allocations=MIN64, current_allocations=1, bytes_allocated=1, peak_allocations=1,
           peak_bytes_allocated=1, bucketed_allocations=1)),
    ("current_allocations", MIN64, ("py_record_deallocation", 1),
     state(total_deallocations=1, current_allocations=MAX64, bytes_allocated=-1)),
    ("bytes_allocated", MIN64, ("py_record_deallocation", 1),
     state(total_deallocations=1, current_allocations=-1, bytes_allocated=MAX64)),
    ("alignment_padding_bytes", MAX64, ("py_record_allocation", 1, True, 1),
     state(total_allocations=1, current_allocations=1, bytes_allocated=1, peak_allocations=1,
           peak_bytes_allocated=1, bucketed_allocations=1, alignment_padding_bytes=MIN64)),
    ("total_deallocation_time_ns", MAX64, ("py_record_deallocation", 1, 2),
     state(total_deallocations=1, current_allocations=-1, bytes_allocated=-1,
           total_deallocation_time_ns=MIN64 + 1)),
]


@pytest.mark.parametrize("field, start, call, expected", WRAP_CASES)
def test_internal_words_wrap_around(stats, field, start, call, expected):
    native.set_internal(stats, field, start)
    method, *args = call
    getattr(stats, method)(*args)  # no error: the words wrap in two's complement
    assert native.internal(stats) == expected


@pytest.mark.parametrize(
    "method, args",
    [
        ("py_record_allocation", (2**63, True)),
        ("py_record_allocation", (-(2**63) - 1, True)),
        ("py_record_allocation", (1e19, True)),
        ("py_record_allocation", (1, True, 2**63)),
        ("py_record_allocation", (1, True, 0, 2**63)),
        ("py_record_allocation", (1, True, -(2**64), 0)),
        ("py_record_deallocation", (2**63,)),
        ("py_record_deallocation", (1, 2**64)),
    ],
)
def test_native_path_out_of_range_changes_nothing(stats, method, args):
    reference = public(stats)
    with pytest.raises(OverflowError) as exc:
        getattr(stats, method)(*args)
    assert native.internal(stats) == state()
    assert public(stats) == reference
    assert STATS_TRACE + plain_name(method) in traceback_names(exc.value)
    log = Ducks(stats).log
    with pytest.raises(OverflowError):
        getattr(stats, method)(*args)
    assert log == []
    assert native.internal(stats) == state()


@pytest.mark.parametrize(
    "method, args, field, public_before",
    [
        ("py_record_allocation", (64, True), "total_allocations", state()),
        ("py_record_allocation", (64, True), "current_allocations", state(total_allocations=1)),
        ("py_record_allocation", (64, True), "bytes_allocated", state(total_allocations=1, current_allocations=1)),
        ("py_record_deallocation", (64, 5), "current_allocations", state(total_deallocations=1)),
        ("py_record_deallocation", (64, 5), "bytes_allocated", state(total_deallocations=1, current_allocations=-1)),
    ],
)
def test_native_path_public_failure_after_internal_updates(stats, method, args, field, public_before):
    setattr(stats, field, None)
    with pytest.raises(AttributeError) as exc:
        getattr(stats, method)(*args)
    assert STATS_TRACE + plain_name(method) in traceback_names(exc.value)
    if method == "py_record_allocation":
        assert native.internal(stats) == state(
            total_allocations=1, current_allocations=1, bytes_allocated=64, peak_allocations=1,
            peak_bytes_allocated=64, bucketed_allocations=1,
        )
    else:
        assert native.internal(stats) == state(
            total_deallocations=1, current_allocations=-1, bytes_allocated=-64, total_deallocation_time_ns=5,
        )
    assert {f: getattr(stats, f).load() for f in FIELDS if f != field} == {
        f: v for f, v in public_before.items() if f != field
    }


def test_native_path_does_not_read_public_counters(stats):
    # the native peak follows the internal level, whatever the public counters hold
    stats.current_allocations.store(1000)
    stats.bytes_allocated.store(10**6)
    stats.py_record_allocation(8, True)
    assert native.internal(stats)["peak_allocations"] == 1
    assert native.internal(stats)["peak_bytes_allocated"] == 8
    assert stats.current_allocations.load() == 1001


# typed operation table


def test_instances_point_at_the_published_table():
    capsule = S.__dict__["__pyx_vtable__"]
    assert type(capsule).__name__ == "PyCapsule"
    assert native.capsule_is_valid(capsule, None) == 1
    assert native.capsule_get_name(capsule) is None
    assert native.capsule_get_destructor(capsule) is None
    table = native.capsule_get_pointer(capsule, None)
    assert table
    assert "__pyx_vtable__" not in PlainSub.__dict__
    assert native.table_pointer(S()) == table
    assert native.table_pointer(PlainSub()) == table
    assert native.table_pointer(Weakrefable()) == table


def test_typed_peak_entries(stats):
    raise_allocations, raise_bytes = native.table_entries(native.table_pointer(stats))
    raise_allocations(id(stats), 7)
    raise_allocations(id(stats), 3)
    raise_allocations(id(stats), -1)
    raise_bytes(id(stats), 100)
    raise_bytes(id(stats), 100)
    assert native.internal(stats) == state(peak_allocations=7, peak_bytes_allocated=100)
    assert public(stats) == state()
    raise_bytes(id(stats), MAX64)
    assert native.internal(stats)["peak_bytes_allocated"] == MAX64


def test_typed_peak_entries_keep_the_maximum_under_contention(stats):
    raise_allocations, raise_bytes = native.table_entries(native.table_pointer(stats))
    address = id(stats)
    workers = 8

    # ctypes releases the interpreter lock around each foreign call, so these
    # compare-and-exchange loops really race each other
    def work(index):
        for level in range(index, 40000, workers):
            raise_allocations(address, level)
            raise_bytes(address, 3 * level)

    run_threads(*[lambda i=i: work(i) for i in range(workers)])
    assert native.internal(stats) == state(peak_allocations=39999, peak_bytes_allocated=3 * 39999)


# ---------------------------------------------------------------------------
# get_snapshot


def expected_snapshot(**overrides):
    snapshot = {key: 0 for key in SNAPSHOT_KEYS}
    snapshot["bucketed_allocation_ratio"] = "0.0%"
    snapshot["average_allocation_time_ns"] = 0.0
    snapshot["average_deallocation_time_ns"] = 0.0
    snapshot["allocation_mode"] = "lock-free C11 atomics"
    unknown = set(overrides) - set(snapshot)
    assert not unknown, unknown
    snapshot.update(overrides)
    return snapshot


def assert_snapshot(snapshot, **overrides):
    expected = expected_snapshot(**overrides)
    assert type(snapshot) is dict
    assert list(snapshot.items()) == list(expected.items())
    assert [type(v) for v in snapshot.values()] == [type(v) for v in expected.values()]


def test_snapshot_of_fresh_object(stats):
    snapshot = stats.get_snapshot()
    assert list(snapshot) == list(SNAPSHOT_KEYS)
    assert_snapshot(snapshot)


def test_snapshot_after_recordings(stats):
    stats.record_allocation(100, False, 8, 250)
    stats.record_allocation(50, True, 0, 150)
    stats.record_deallocation(40, 30)
    stats.bytes_reserved.increment(4096)
    assert_snapshot(
        stats.get_snapshot(),
        total_allocations=2, total_deallocations=1, current_allocations=1, bytes_allocated=110,
        bytes_reserved=4096, peak_allocations=2, peak_bytes_allocated=150, bucketed_allocations=1,
        fallback_allocations=1, bucketed_allocation_ratio="50.0%", alignment_padding_bytes=8,
        average_allocation_time_ns=200.0, average_deallocation_time_ns=30.0,
    )


@pytest.mark.parametrize(
    "bucketed, total, ratio",
    [(2, 3, "66.7%"), (3, 4, "75.0%"), (1, 1, "100.0%"), (1, 8, "12.5%"), (0, 1, "0.0%"), (0, 5, "0.0%")],
)
def test_bucketed_ratio(stats, bucketed, total, ratio):
    for i in range(total):
        stats.record_allocation(1, i < bucketed)
    assert stats.get_snapshot()["bucketed_allocation_ratio"] == ratio


BIG = 8197498975434128944  # BIG / 67 differs from float(BIG) / 67.0


@pytest.mark.parametrize(
    "bucketed, total, ratio",
    [
        (1, 16, "6.2%"),  # 6.25 rounds to even
        (3, 16, "18.8%"),
        (1, 3, "33.3%"),
        (2, 3, "66.7%"),
        (1, 7, "14.3%"),
        (-1, 3000, "-0.0%"),
        (5, 1, "500.0%"),
        (2**62, 2**62, "100.0%"),
        (MAX64, MAX64, "100.0%"),
        (BIG, MAX64, format(BIG / MAX64 * 100.0, ".1f") + "%"),
        (1, MAX64, "0.0%"),
        (7, MIN64, "0.0%"),
    ],
)
def test_ratio_of_stored_counts(stats, bucketed, total, ratio):
    stats.bucketed_allocations.store(bucketed)
    stats.total_allocations.store(total)
    assert stats.get_snapshot()["bucketed_allocation_ratio"] == ratio


@pytest.mark.parametrize(
    "time, count",
    [(BIG, 67), (MAX64, 3), (MIN64, 7), (2**53 + 1, 2), (10, 4), (1, 2**53 + 1), (1, MAX64)],
)
def test_averages_are_true_divisions(stats, time, count):
    stats.total_allocation_time_ns.store(time)
    stats.total_allocations.store(count)
    stats.total_deallocation_time_ns.store(time)
    stats.total_deallocations.store(count)
    snapshot = stats.get_snapshot()
    assert snapshot["average_allocation_time_ns"] == time / count
    assert snapshot["average_deallocation_time_ns"] == time / count
    assert type(snapshot["average_allocation_time_ns"]) is float


def test_snapshot_and_reset_with_one_replaced_counter(stats):
    stats.record_allocation(100, False, 8, 250)
    stats.record_deallocation(40, 30)
    log = []
    stats.bytes_reserved = RecordingCounter("bytes_reserved", log, Fraction(1, 2))
    snapshot = stats.get_snapshot()
    assert log == [("bytes_reserved", "load")]
    assert_snapshot(
        snapshot,
        total_allocations=1, total_deallocations=1, bytes_allocated=60, bytes_reserved=Fraction(1, 2),
        peak_allocations=1, peak_bytes_allocated=100, fallback_allocations=1,
        alignment_padding_bytes=8, average_allocation_time_ns=250.0, average_deallocation_time_ns=30.0,
    )
    stats.reset()
    assert log == [("bytes_reserved", "load"), ("bytes_reserved", "store", 0)]
    assert {f: getattr(stats, f).load() for f in FIELDS if f != "bytes_reserved"} == {
        f: 0 for f in FIELDS if f != "bytes_reserved"
    }


def test_average_times(stats):
    stats.record_allocation(100, True, 0, 250)
    stats.record_allocation(100, True, 0, 250)
    snapshot = stats.get_snapshot()
    assert snapshot["average_allocation_time_ns"] == 250.0
    assert snapshot["average_deallocation_time_ns"] == 0.0
    stats.record_deallocation(10, 30)
    stats.record_deallocation(10, 31)
    stats.record_deallocation(10)
    snapshot = stats.get_snapshot()
    assert snapshot["average_deallocation_time_ns"] == 61 / 3
    assert type(snapshot["average_deallocation_time_ns"]) is float


def test_snapshot_shows_only_public_counters_of_the_native_path(stats):
    stats.py_record_allocation(64, True, 8, 100)
    stats.py_record_allocation(64, False, 8, 100)
    stats.py_record_deallocation(64, 100)
    assert_snapshot(
        stats.get_snapshot(),
        total_allocations=2, total_deallocations=1, current_allocations=1, bytes_allocated=64,
    )


def test_snapshot_loads_the_twelve_counters_in_order_and_changes_nothing(stats):
    stats.py_record_allocation(64, True)
    internal = native.internal(stats)
    ducks = Ducks(stats, **{field: i + 1 for i, field in enumerate(FIELDS)})
    first = stats.get_snapshot()
    assert ducks.log == [(field, "load") for field in FIELDS]
    assert stats.get_snapshot() == first
    assert first is not stats.get_snapshot()
    assert ducks.values() == {field: i + 1 for i, field in enumerate(FIELDS)}
    assert native.internal(stats) == internal


def test_snapshot_stores_loaded_objects_as_returned(stats):
    values = {field: int("1" * (20 + i)) for i, field in enumerate(FIELDS)}
    Ducks(stats, **values)
    snapshot = stats.get_snapshot()
    for field in FIELDS[:10]:
        assert snapshot[field] is values[field]
    assert "total_allocation_time_ns" not in snapshot
    assert "total_deallocation_time_ns" not in snapshot


def test_each_snapshot_is_a_dict_of_its_own():
    # Snapshots are copies of one dict of the keys, filled in place: a caller
    # changing one must reach neither the next snapshot nor another thread's.
    first = corlune.LockFreeStatistics().get_snapshot()
    first.clear()
    first["total_allocations"] = "changed"

    def snapshot_after_one_allocation():
        stats = corlune.LockFreeStatistics()
        stats.record_allocation(64)
        return stats.get_snapshot()

    snapshots = run_threads(*[snapshot_after_one_allocation] * 40)
    assert all(s == snapshots[0] for s in snapshots)
    assert list(snapshots[0]) == list(SNAPSHOT_KEYS) and snapshots[0]["total_allocations"] == 1
    assert_snapshot(corlune.LockFreeStatistics().get_snapshot())


def test_snapshot_holding_a_container_is_collected(stats):
    # A loaded value the collector tracks makes the snapshot tracked too, so
    # that a cycle through it is found and freed.
    ducks = Ducks(stats, bytes_reserved=[])
    snapshot = stats.get_snapshot()
    ducks["bytes_reserved"].value = 0
    assert gc.is_tracked(snapshot)
    holder = Holder()
    holder.snapshot = snapshot
    snapshot["bytes_reserved"].append(holder)
    ref = weakref.ref(holder)
    del snapshot, holder
    gc.collect()
    assert ref() is None
    plain = corlune.LockFreeStatistics().get_snapshot()
    assert not gc.is_tracked(plain)


@pytest.mark.parametrize(
    "values, ratio, avg_alloc, avg_dealloc",
    [
        (dict(total_allocations=0, bucketed_allocations=5, total_allocation_time_ns=100), "0.0%", 0.0, 0.0),
        (dict(total_allocations=-3, bucketed_allocations=5, total_allocation_time_ns=100), "0.0%", 0.0, 0.0),
        (dict(total_deallocations=0, total_deallocation_time_ns=50), "0.0%", 0.0, 0.0),
        (dict(total_deallocations=-2, total_deallocation_time_ns=50), "0.0%", 0.0, 0.0),
        (dict(total_allocations=2, bucketed_allocations=-1, total_allocation_time_ns=-6), "-50.0%", -3.0, 0.0),
    ],
    ids=["no-allocations", "negative-allocations", "no-deallocations", "negative-deallocations", "negative-counts"],
)
def test_snapshot_guards_against_non_positive_totals(stats, values, ratio, avg_alloc, avg_dealloc):
    Ducks(stats, **values)
    snapshot = stats.get_snapshot()
    assert snapshot["bucketed_allocation_ratio"] == ratio
    assert (snapshot["average_allocation_time_ns"], snapshot["average_deallocation_time_ns"]) == (avg_alloc, avg_dealloc)
    assert type(snapshot["average_allocation_time_ns"]) is float
    assert type(snapshot["average_deallocation_time_ns"]) is float
    for field, value in values.items():
        if field in snapshot:
            assert snapshot[field] == value


@pytest.mark.parametrize(
    "values, ratio, avg_alloc, avg_dealloc",
    [
        (dict(total_allocations=4.0, bucketed_allocations=3.0, total_allocation_time_ns=10.0,
              total_deallocations=4.0, total_deallocation_time_ns=2.0), "75.0%", 2.5, 0.5),
        (dict(total_allocations=Fraction(3), bucketed_allocations=Fraction(1),
              total_allocation_time_ns=Fraction(10), total_deallocations=Fraction(4),
              total_deallocation_time_ns=Fraction(2)), "33.3%", Fraction(10, 3), Fraction(1, 2)),
        (dict(total_allocations=3, bucketed_allocations=2, total_allocation_time_ns=Fraction(1),
              total_deallocations=True, total_deallocation_time_ns=Decimal("1.5")), "66.7%", Fraction(1, 3), Decimal("1.5")),
        (dict(total_allocations=True, bucketed_allocations=True), "100.0%", 0.0, 0.0),
    ],
    ids=["floats", "fractions", "mixed", "bools"],
)
def test_snapshot_arithmetic_is_python_arithmetic(stats, values, ratio, avg_alloc, avg_dealloc):
    Ducks(stats, **values)
    snapshot = stats.get_snapshot()
    assert snapshot["bucketed_allocation_ratio"] == ratio
    assert snapshot["average_allocation_time_ns"] == avg_alloc
    assert type(snapshot["average_allocation_time_ns"]) is type(avg_alloc)
    assert snapshot["average_deallocation_time_ns"] == avg_dealloc
    assert type(snapshot["average_deallocation_time_ns"]) is type(avg_dealloc)
    assert snapshot["total_allocations"] is values["total_allocations"]


def test_ratio_is_divided_scaled_and_formatted(stats):
    ops = []

    class Formatted:
        def __format__(self, fmt):
            ops.append(("format", fmt))
            return "<ratio>"

    class Scaled:
        def __mul__(self, other):
            ops.append(("*", other))
            return Formatted()

    class Bucketed:
        def __truediv__(self, other):
            ops.append(("/", other))
            return Scaled()

    Ducks(stats, total_allocations=4, bucketed_allocations=Bucketed())
    snapshot = stats.get_snapshot()
    assert snapshot["bucketed_allocation_ratio"] == "<ratio>%"
    assert ops == [("/", 4), ("*", 100.0), ("format", ".1f")]
    assert type(ops[1][1]) is float


@pytest.mark.parametrize("answer", [False, [], 0])
def test_totals_are_compared_with_zero(stats, answer):
    compared = []

    class Gate:
        def __gt__(self, other):
            compared.append(other)
            return answer

    Ducks(stats, total_allocations=Gate(), total_deallocations=Gate(), bucketed_allocations=1)
    snapshot = stats.get_snapshot()
    assert snapshot["bucketed_allocation_ratio"] == "0.0%"
    assert snapshot["average_allocation_time_ns"] == snapshot["average_deallocation_time_ns"] == 0.0
    assert compared and all(other == 0 and type(other) is int for other in compared)


class Unformattable:
    """Survives the arithmetic of the ratio but has no ".1f" format."""

    def __truediv__(self, other):
        return self

    def __mul__(self, other):
        return self


@pytest.mark.parametrize(
    "values, error",
    [
        (dict(total_allocations=Decimal(8), bucketed_allocations=Decimal(1)), TypeError),  # Decimal * float
        (dict(total_allocations=1, bucketed_allocations="x"), TypeError),
        (dict(total_allocations="x"), TypeError),
        (dict(total_deallocations=1, total_deallocation_time_ns=None), TypeError),
        (dict(total_allocations=2, bucketed_allocations=Unformattable()), TypeError),
    ],
    ids=["decimal-times-float", "str-division", "str-comparison", "none-division", "format"],
)
def test_snapshot_errors_propagate(stats, values, error):
    ducks = Ducks(stats, **values)
    with pytest.raises(error) as exc:
        stats.get_snapshot()
    assert STATS_TRACE + "get_snapshot" in traceback_names(exc.value)
    assert all(entry[1] == "load" for entry in ducks.log)


def test_snapshot_load_error_propagates(stats):
    ducks = Ducks(stats)

    def broken():
        raise KeyError("load failed")

    ducks["peak_allocations"].load = broken
    with pytest.raises(KeyError) as exc:
        stats.get_snapshot()
    assert ducks.log == [(field, "load") for field in FIELDS[:5]]
    assert STATS_TRACE + "get_snapshot" in traceback_names(exc.value)


# ---------------------------------------------------------------------------
# reset


def test_reset_zeroes_both_copies_and_keeps_the_counter_objects(stats):
    stats.record_allocation(100, False, 8, 250)
    stats.record_deallocation(10, 20)
    stats.py_record_allocation(64, True, 4, 5)
    stats.py_record_deallocation(16, 7)
    stats.bytes_reserved.increment(4096)
    native.set_internal(stats, "bytes_reserved", 9)
    counters = [getattr(stats, field) for field in FIELDS]
    assert stats.reset() is None
    assert public(stats) == state()
    assert native.internal(stats) == state()
    assert all(getattr(stats, field) is c for field, c in zip(FIELDS, counters))
    assert_snapshot(stats.get_snapshot())
    stats.record_allocation(1)
    assert stats.get_snapshot()["bucketed_allocation_ratio"] == "100.0%"


def test_reset_stores_zero_into_each_counter_in_order(stats):
    stats.py_record_allocation(64, True)
    ducks = Ducks(stats, **{field: i + 1 for i, field in enumerate(FIELDS)})
    stats.reset()
    assert ducks.log == [(field, "store", 0) for field in FIELDS]
    assert all(type(entry[2]) is int for entry in ducks.log)
    assert ducks.values() == state()
    assert native.internal(stats) == state()


@pytest.mark.parametrize("failing", ["total_allocations", "bytes_allocated", "peak_allocations", "total_deallocation_time_ns"])
def test_reset_store_failure_keeps_earlier_zeros_and_releases_the_lock(stats, failing):
    stats.py_record_allocation(64, True, 8, 9)
    start = {field: i + 1 for i, field in enumerate(FIELDS)}
    ducks = Ducks(stats, **start)
    error = RuntimeError("store refused")

    def refuse(value):
        ducks.log.append((failing, "store", value))
        raise error

    ducks[failing].store = refuse
    with pytest.raises(RuntimeError) as exc:
        stats.reset()
    assert exc.value is error
    k = FIELDS.index(failing)
    assert ducks.log == [(field, "store", 0) for field in FIELDS[: k + 1]]
    assert ducks.values() == {field: 0 if i < k else start[field] for i, field in enumerate(FIELDS)}
    assert native.internal(stats) == state()
    assert STATS_TRACE + "reset" in traceback_names(exc.value)

    setattr(stats, failing, corlune.AtomicCounter(5))
    run_with_timeout(stats.reset)
    assert getattr(stats, failing).load() == 0
    assert all(value == 0 for field, value in ducks.values().items() if field != failing)


def test_reset_failure_does_not_block_later_resets_from_other_threads(stats):
    stats.bytes_reserved = None
    for _ in range(3):
        with pytest.raises(AttributeError):
            run_with_timeout(stats.reset)
    stats.bytes_reserved = corlune.AtomicCounter(3)
    run_with_timeout(stats.reset)
    assert public(stats) == state()


# critical section of reset, with a stand-in lock: the protocol itself (enter
# and exit failing, locks without context methods, operations that take no
# lock) is checked for all three lock-holding types in tests/test_object_lock.py;
# here, how the twelve stores of reset sit inside it


def scripted_with_shared_log():
    """A record whose lock and twelve duck counters log into one list."""
    log = []
    lock = ScriptedLock(events=log)
    s = build_with_lock(lock, S)
    s.py_record_allocation(8, True)
    ducks = Ducks(s, **{field: i + 1 for i, field in enumerate(FIELDS)})
    for duck in ducks.counters.values():
        duck.log = log
    return s, lock, ducks, log


def refuse_store(ducks, field, error):
    duck = ducks[field]

    def refuse(value):
        duck.log.append((field, "store", value))
        raise error

    duck.store = refuse


def test_reset_runs_inside_the_lock():
    s, lock, ducks, log = scripted_with_shared_log()
    assert s.reset() is None
    assert log == ["enter"] + [(field, "store", 0) for field in FIELDS] + [("exit", None, None, None)]
    assert native.internal(s) == state()


@pytest.mark.parametrize("suppress", [True, 1, "yes", [0]], ids=["True", "one", "str", "list"])
def test_lock_exit_returning_true_suppresses_the_error(suppress):
    s, lock, ducks, log = scripted_with_shared_log()
    lock.exit_result = suppress
    error = RuntimeError("store refused")
    refuse_store(ducks, "current_allocations", error)
    assert s.reset() is None
    assert log[0] == "enter"
    assert log[1:4] == [(field, "store", 0) for field in FIELDS[:3]]
    exit_call = log[4]
    assert exit_call[:2] == ("exit", RuntimeError)
    assert exit_call[2] is error
    assert isinstance(exit_call[3], types.TracebackType)
    assert len(log) == 5  # the guarded work stopped at the failing store
    assert ducks.values()["peak_allocations"] == FIELDS.index("peak_allocations") + 1


@pytest.mark.parametrize("suppress", [False, None, 0, ""], ids=["False", "None", "zero", "empty"])
def test_lock_exit_returning_false_lets_the_error_through(suppress):
    s, lock, ducks, log = scripted_with_shared_log()
    lock.exit_result = suppress
    error = RuntimeError("store refused")
    refuse_store(ducks, "total_allocations", error)
    with pytest.raises(RuntimeError) as exc:
        s.reset()
    assert exc.value is error
    assert [entry if entry == "enter" else entry[:2] for entry in log] == [
        "enter", ("total_allocations", "store"), ("exit", RuntimeError)
    ]


def test_lock_exit_error_replaces_the_store_error():
    s, lock, ducks, log = scripted_with_shared_log()
    lock.exit_error = exit_error = KeyError("exit failed")
    store_error = RuntimeError("store refused")
    refuse_store(ducks, "bytes_allocated", store_error)
    with pytest.raises(KeyError) as exc:
        s.reset()
    assert exc.value is exit_error
    assert exc.value.__context__ is store_error


# ---------------------------------------------------------------------------
# traceback entries

TRACEBACKS = [
    pytest.param(lambda s: s.record_allocation("x"), "record_allocation", id="record_allocation-argument"),
    pytest.param(lambda s: s.py_record_allocation(1), "record_allocation", id="alias-arity"),
    pytest.param(lambda s: s.py_record_allocation(2**63, True), "record_allocation", id="alias-overflow"),
    pytest.param(lambda s: s.record_deallocation(None), "record_deallocation", id="record_deallocation-argument"),
    pytest.param(lambda s: s.py_record_deallocation("x"), "record_deallocation", id="deallocation-alias"),
    pytest.param(lambda s: s._update_peaks(1), "_update_peaks", id="_update_peaks-arity"),
    pytest.param(lambda s: s.get_snapshot(1), "get_snapshot", id="get_snapshot-arity"),
    pytest.param(lambda s: s.reset(1), "reset", id="reset-arity"),
]


@pytest.mark.parametrize("operation, name", TRACEBACKS)
def test_errors_carry_the_method_entry(stats, operation, name):
    with pytest.raises(Exception) as exc:
        operation(stats)
    names = traceback_names(exc.value)
    assert STATS_TRACE + name in names
    assert STATS_TRACE + "py_" + name not in names


# ---------------------------------------------------------------------------
# threads


ROUNDS = 400
WORKERS = 8


def test_counter_path_from_many_threads(stats, fast_switching):
    def work(index):
        for _ in range(ROUNDS):
            stats.record_allocation(16, index % 2 == 0, 1, 2)
            stats.record_deallocation(16, 3)

    run_threads(*[lambda i=i: work(i) for i in range(WORKERS)])
    total = ROUNDS * WORKERS
    values = public(stats)
    peaks_seen = (values.pop("peak_allocations"), values.pop("peak_bytes_allocated"))
    expected = state(
        total_allocations=total, total_deallocations=total, bucketed_allocations=total // 2,
        fallback_allocations=total // 2, alignment_padding_bytes=total, total_allocation_time_ns=2 * total,
        total_deallocation_time_ns=3 * total,
    )
    del expected["peak_allocations"], expected["peak_bytes_allocated"]
    assert values == expected
    assert 1 <= peaks_seen[0] <= WORKERS
    assert 16 <= peaks_seen[1] <= 16 * WORKERS
    assert native.internal(stats) == state()


def test_native_path_from_many_threads(stats, fast_switching):
    def work(index):
        for _ in range(ROUNDS):
            stats.py_record_allocation(16, True, 1, 2)
            stats.py_record_deallocation(16, 3)

    run_threads(*[lambda i=i: work(i) for i in range(WORKERS)])
    total = ROUNDS * WORKERS
    words = native.internal(stats)
    assert 1 <= words.pop("peak_allocations") <= WORKERS
    assert 16 <= words.pop("peak_bytes_allocated") <= 16 * WORKERS
    expected = state(
        total_allocations=total, total_deallocations=total, bucketed_allocations=total,
        alignment_padding_bytes=total, total_allocation_time_ns=2 * total, total_deallocation_time_ns=3 * total,
    )
    del expected["peak_allocations"], expected["peak_bytes_allocated"]
    assert words == expected
    assert public(stats) == state(total_allocations=total, total_deallocations=total)


def test_resets_from_many_threads_while_recording(stats, fast_switching):
    def work(index):
        for _ in range(100):
            if index % 2:
                stats.reset()
            else:
                stats.record_allocation(4)
                stats.py_record_allocation(4, True)
                stats.get_snapshot()

    run_threads(*[lambda i=i: work(i) for i in range(WORKERS)])
    run_with_timeout(stats.reset)
    assert public(stats) == state()
    assert native.internal(stats) == state()


# ---------------------------------------------------------------------------
# garbage collection and references


def test_gc_traverses_the_lock_then_the_counters():
    lock = threading.Lock()
    s = build_with_lock(lock, S)
    assert [id(o) for o in gc.get_referents(s)] == [id(lock)] + [id(getattr(s, f)) for f in FIELDS]
    marker = object()
    s.bytes_reserved = marker
    assert gc.get_referents(s)[1 + FIELDS.index("bytes_reserved")] is marker
    assert type(gc.get_referents(S())[0]) is type(threading.Lock())


def test_finalizer_of_a_subclass_runs_when_a_cycle_is_collected():
    finalized = []

    class Finalized(S):
        def __del__(self):
            finalized.append(True)

    s = Finalized()
    s.peak_bytes_allocated = s
    del s
    gc.collect()
    assert finalized == [True]


def test_finalizer_may_resurrect_the_object():
    kept = []

    class Phoenix(S):
        def __del__(self):
            kept.append(self)

    s = Phoenix()
    s.record_allocation(5)
    counter = s.total_allocations
    del s
    assert len(kept) == 1
    revived = kept.pop()
    assert revived.total_allocations is counter
    revived.record_allocation(5)
    revived.py_record_allocation(5, True)
    assert revived.total_allocations.load() == 3
    assert native.internal(revived)["total_allocations"] == 1
    assert revived.get_snapshot()["total_allocations"] == 3
    del revived  # finalizers run once: this time the object goes
    assert kept == []


class SameResult:
    """Counter stand-in whose every method returns one shared object."""

    def __init__(self, result):
        self.result = result

    def increment(self, *args):
        return self.result

    decrement = load = store = compare_and_swap = increment


def swallow(operation, *errors):
    try:
        operation()
    except errors:
        pass


REFERENCE_OPERATIONS = [
    pytest.param(lambda s, n: s.record_allocation(n, True, n, n), id="record_allocation"),
    pytest.param(lambda s, n: s.record_deallocation(n, n), id="record_deallocation"),
    pytest.param(lambda s, n: s.py_record_allocation(n, False, n, n), id="py_record_allocation"),
    pytest.param(lambda s, n: s.py_record_deallocation(n, n), id="py_record_deallocation"),
    pytest.param(lambda s, n: s._update_peaks(n, n), id="_update_peaks"),
    pytest.param(lambda s, n: s.get_snapshot(), id="get_snapshot"),
    pytest.param(lambda s, n: s.reset(), id="reset"),
    pytest.param(lambda s, n: swallow(lambda: s.record_allocation(n, RaisingBool()), Boom), id="bool-error"),
    pytest.param(lambda s, n: swallow(lambda: s.py_record_allocation(n, True, 2**63), OverflowError), id="overflow"),
    pytest.param(lambda s, n: swallow(lambda: s.record_allocation(n, bogus=n), TypeError), id="keyword-error"),
]


@pytest.mark.parametrize("operation", REFERENCE_OPERATIONS)
def test_operations_leak_no_references(stats, operation):
    result = int("9" * 30)
    size = int("1" * 12)
    counters = [SameResult(result) for _ in FIELDS]
    for field, counter in zip(FIELDS, counters):
        setattr(stats, field, counter)
    watched = (result, size, stats, *counters)
    operation(stats, size)
    before = [sys.getrefcount(obj) for obj in watched]
    for _ in range(20):
        operation(stats, size)
    assert [sys.getrefcount(obj) for obj in watched] == before
