"""AtomicCounter: values, wrap-around, compare-and-swap, the native
operation table and behaviour under many threads."""

import ctypes
import gc
import sys

import pytest

import _native_layout as native
from _helpers import MAX64, MIN64, run_threads
from _subclasses import CounterSub
from brellum.memory.corlune import AtomicCounter



@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, 0),
        ((5,), {}, 5),
        ((), {"initial_value": 5}, 5),
        ((-3,), {}, -3),
        ((2.9,), {}, 2),
        ((True,), {}, 1),
        ((MAX64,), {}, MAX64),
        ((MIN64,), {}, MIN64),
    ],
)
def test_construction(args, kwargs, expected):
    c = AtomicCounter(*args, **kwargs)
    assert type(c) is AtomicCounter
    assert c.load() == expected


@pytest.mark.parametrize("value", [2**63, MIN64 - 1])
def test_construction_out_of_range(value):
    with pytest.raises(OverflowError):
        AtomicCounter(value)
    with pytest.raises(OverflowError):
        AtomicCounter(initial_value=value)


def test_operation_sequence():
    c = AtomicCounter(5)
    assert c.increment() == 6
    assert c.increment(10) == 16
    assert c.decrement() == 15
    assert c.decrement(delta=20) == -5
    assert c.store(7) is None
    assert c.load() == 7
    assert c.increment(-5) == 2
    assert c.decrement(-5) == 7
    assert c.store(-1) is None
    assert c.load() == -1
    assert c.increment(delta=0) == -1


def test_fetch_and_add():
    c = AtomicCounter(10)
    assert c.fetch_and_add(3) == 10
    assert c.load() == 13
    assert c.fetch_and_add(-13) == 13
    assert c.load() == 0
    assert c.fetch_and_add(delta=4) == 0
    assert c.load() == 4


@pytest.mark.parametrize(
    "start, expected, new_value, swapped, after",
    [
        (0, 1, 2, False, 0),
        (0, 0, 2, True, 2),
        (2, 2, 2, True, 2),
        (-1, 1, 5, False, -1),
        (MIN64, MIN64, MAX64, True, MAX64),
        (MAX64, -1, 0, False, MAX64),
    ],
)
def test_compare_and_swap(start, expected, new_value, swapped, after):
    c = AtomicCounter(start)
    assert c.compare_and_swap(expected, new_value) is swapped
    assert c.load() == after


def test_compare_and_swap_by_keyword():
    c = AtomicCounter(2)
    assert c.compare_and_swap(expected=2, new_value=9) is True
    assert c.compare_and_swap(new_value=1, expected=2) is False
    assert c.compare_and_swap(9, new_value=3) is True
    assert c.load() == 3


@pytest.mark.parametrize(
    "start, operation, result, after",
    [
        (MAX64, lambda c: c.increment(), MIN64, MIN64),
        (MIN64, lambda c: c.decrement(), MAX64, MAX64),
        (0, lambda c: c.decrement(MIN64), MIN64, MIN64),
        (MAX64, lambda c: c.fetch_and_add(1), MAX64, MIN64),
        (MIN64, lambda c: c.fetch_and_add(-1), MIN64, MAX64),
        (MAX64, lambda c: c.increment(MAX64), -2, -2),
        (MIN64, lambda c: c.increment(MIN64), 0, 0),
        (-1, lambda c: c.decrement(MAX64), MIN64, MIN64),
        (5, lambda c: c.decrement(MIN64), MIN64 + 5, MIN64 + 5),
    ],
    ids=[
        "inc-max",
        "dec-min",
        "dec-by-min",
        "faa-max",
        "faa-min",
        "inc-max-by-max",
        "inc-min-by-min",
        "dec-by-max",
        "dec-by-min-nonzero",
    ],
)
def test_wrap_around(start, operation, result, after):
    c = AtomicCounter(start)
    assert operation(c) == result
    assert c.load() == after


@pytest.mark.parametrize(
    "operation",
    [
        lambda c: c.increment(1, 2),
        lambda c: c.decrement(1, delta=2),
        lambda c: c.store(value=1, extra=2),
        lambda c: c.compare_and_swap(42),
        lambda c: c.compare_and_swap(42, 1, 2),
        lambda c: c.compare_and_swap(new_value=1),
        lambda c: c.fetch_and_add(),
        lambda c: c.fetch_and_add(1, amount=2),
    ],
)
def test_failed_operation_leaves_value_unchanged(operation):
    c = AtomicCounter(42)
    with pytest.raises(TypeError):
        operation(c)
    assert c.load() == 42


def test_result_types():
    c = AtomicCounter(1)
    for result in (c.load(), c.increment(), c.decrement(), c.fetch_and_add(1)):
        assert type(result) is int
    assert c.compare_and_swap(2, 3) is True
    assert c.compare_and_swap(2, 3) is False
    assert c.store(0) is None
    # bool arguments are converted, not echoed back
    assert type(AtomicCounter(True).load()) is int


def test_aliases_behave_as_the_methods():
    c = AtomicCounter()
    assert c.py_increment(2) == 2
    assert c.py_increment() == 3
    assert c.py_decrement(delta=1) == 2
    assert c.py_fetch_and_add(5) == 2
    assert c.py_store(10) is None
    assert c.py_load() == 10
    assert c.py_compare_and_swap(10, 11) is True
    assert c.load() == 11
    with pytest.raises(TypeError) as info:
        c.py_fetch_and_add()
    assert str(info.value) == "fetch_and_add() takes exactly 1 positional argument (0 given)"


def test_init_does_nothing():
    c = AtomicCounter(5)
    assert c.__init__(99) is None
    assert c.__init__() is None
    assert c.__init__(1, 2, x=3) is None
    assert c.load() == 5


class TwoArgInit(AtomicCounter):
    def __init__(self, a, b):
        self.pair = (a, b)


class OneArgInit(AtomicCounter):
    def __init__(self, initial_value):
        self.seen = initial_value


def test_subclass_construction_goes_through_the_counter_constructor():
    with pytest.raises(TypeError) as info:
        TwoArgInit(1, 2)
    assert str(info.value) == "__cinit__() takes at most 1 positional argument (2 given)"
    c = OneArgInit(5)
    assert c.load() == 5 and c.seen == 5
    c = OneArgInit(initial_value=2.9)
    assert c.load() == 2 and c.seen == 2.9
    with pytest.raises(OverflowError):
        OneArgInit(2**63)


def test_construction_through_new():
    assert AtomicCounter.__new__(AtomicCounter).load() == 0
    assert AtomicCounter.__new__(AtomicCounter, 7).load() == 7
    made = AtomicCounter.__new__(OneArgInit, initial_value=3)
    assert type(made) is OneArgInit and made.load() == 3

    class Summing(AtomicCounter):
        def __new__(cls, a, b):
            return super().__new__(cls, a + b)

    assert Summing(1, 2).load() == 3
    with pytest.raises(TypeError):
        AtomicCounter.__new__(int)


def test_subclass_finalizer_runs():
    seen = []

    class Finalizing(AtomicCounter):
        def __del__(self):
            seen.append(self.load())

    c = Finalizing(8)
    c.increment()
    del c
    assert seen == [9]


# --------------------------------------------------------------------------
# Placement: an exact counter's word on a cache line of its own

LINE = 64
WORD_OFFSET = native.COUNTER_VALUE_OFFSET


def word_line(counter):
    return (id(counter) + WORD_OFFSET) // LINE


def test_counters_made_back_to_back_never_share_a_line():
    from brellum.memory.corlune import LockFreeStatistics

    counters = [AtomicCounter(i) for i in range(2_000)]
    # Every object, header and word, within one line that holds no other counter.
    assert all(id(c) // LINE == word_line(c) for c in counters)
    assert len({word_line(c) for c in counters}) == len(counters)
    # No two words in one 128-byte pair of lines either.
    assert len({(id(c) + WORD_OFFSET) // (2 * LINE) for c in counters}) == len(counters)
    stats = [LockFreeStatistics() for _ in range(50)]
    public = [getattr(s, n) for s in stats for n in ("total_allocations", "current_allocations", "bytes_allocated",
                                                      "peak_allocations", "total_deallocation_time_ns")]
    assert len({word_line(c) for c in public}) == len(public)
    assert [c.load() for c in counters[:3]] == [0, 1, 2]


class SlotsSub(AtomicCounter):
    __slots__ = ("extra",)


class DictSub(AtomicCounter):
    pass


def test_the_compiler_lays_out_the_header_as_the_type_is():
    # The object header, the table pointer, the 64-bit word.
    head = object.__basicsize__
    compiled = native.compiled_layout("corlune_AtomicCounter", ["__pyx_vtab", "_value"])
    if compiled is None:
        pytest.skip("gcc not found: the layout is compiled from the installed header")
    assert compiled == {"__pyx_vtab": head, "_value": head + 8, "sizeof": AtomicCounter.__basicsize__}
    assert AtomicCounter.__basicsize__ == head + 16


@pytest.mark.parametrize("cls", [AtomicCounter, SlotsSub, DictSub])
def test_placement_is_invisible_from_python(cls):
    c = cls(7)
    # The object header, the table pointer, the 64-bit word: nothing more.
    size = object.__basicsize__ + 16
    assert AtomicCounter.__basicsize__ == size and sys.getsizeof(AtomicCounter()) == size
    assert native.counter_word(c).value == 7
    assert type(c) is cls and c.increment() == 8


@pytest.mark.serial
@pytest.mark.parametrize("cls", [AtomicCounter, SlotsSub])
def test_tracemalloc_knows_where_each_counter_was_made(cls):
    tracemalloc = pytest.importorskip("tracemalloc")
    tracemalloc.start()
    try:
        made = [cls(i) for i in range(100)]; line = sys._getframe().f_lineno  # noqa: E702
        for c in made:
            frame = tracemalloc.get_object_traceback(c)[0]
            assert (frame.filename, frame.lineno) == (__file__, line)
        del made, c
        # Freed counters leave no trace behind (the list's own may stay).
        left = [t.size for t in tracemalloc.take_snapshot().traces
                if (t.traceback[0].filename, t.traceback[0].lineno) == (__file__, line)]
        assert sum(left) < 1024
    finally:
        tracemalloc.stop()
    plain = AtomicCounter()  # made while tracing was off, freed while it is on
    tracemalloc.start()
    try:
        del plain
        assert tracemalloc.get_object_traceback(AtomicCounter()) is not None
    finally:
        tracemalloc.stop()


@pytest.mark.serial
@pytest.mark.parametrize("cls", [AtomicCounter, SlotsSub, DictSub])
def test_instances_give_their_blocks_back(cls):
    gc.collect()
    blocks = sys.getallocatedblocks()
    for _ in range(3):
        made = [cls(i) for i in range(5_000)]
        for c in made:
            c.increment()
        del made, c
        gc.collect()
    assert sys.getallocatedblocks() - blocks < 200


# --------------------------------------------------------------------------
# Native operation table


class _DeltaOption(ctypes.Structure):
    _fields_ = [("count", ctypes.c_int32), ("delta", ctypes.c_int64)]


@pytest.fixture
def table():
    address = native.capsule_get_pointer(AtomicCounter.__dict__["__pyx_vtable__"], None)
    entries = (ctypes.c_void_p * 6).from_address(address)
    obj = ctypes.py_object
    i64, i32 = ctypes.c_int64, ctypes.c_int32
    return {
        "address": address,
        "load": ctypes.CFUNCTYPE(i64, obj)(entries[0]),
        "store": ctypes.CFUNCTYPE(None, obj, i64)(entries[1]),
        "increment": ctypes.CFUNCTYPE(i64, obj, ctypes.POINTER(_DeltaOption))(entries[2]),
        "decrement": ctypes.CFUNCTYPE(i64, obj, ctypes.POINTER(_DeltaOption))(entries[3]),
        "compare_and_swap": ctypes.CFUNCTYPE(i32, obj, i64, i64)(entries[4]),
        "fetch_and_add": ctypes.CFUNCTYPE(i64, obj, i64)(entries[5]),
    }


def test_instances_point_at_the_table(table):
    for c in (AtomicCounter(77), CounterSub(78)):
        assert native.counter_table_pointer(c) == table["address"]
        assert native.counter_word(c).value == c.load()


def test_native_entries_in_table_order(table):
    c = AtomicCounter(10)
    assert table["load"](c) == 10
    table["store"](c, -4)
    assert c.load() == -4
    assert table["increment"](c, None) == -3
    assert table["increment"](c, ctypes.byref(_DeltaOption(0, 100))) == -2
    assert table["increment"](c, ctypes.byref(_DeltaOption(-1, 100))) == -1
    assert table["increment"](c, ctypes.byref(_DeltaOption(1, 100))) == 99
    assert table["decrement"](c, None) == 98
    assert table["decrement"](c, ctypes.byref(_DeltaOption(0, 50))) == 97
    assert table["decrement"](c, ctypes.byref(_DeltaOption(1, 50))) == 47
    assert table["compare_and_swap"](c, 47, 5) == 1
    assert table["compare_and_swap"](c, 47, 6) == 0
    assert c.load() == 5
    assert table["fetch_and_add"](c, 3) == 5
    assert c.load() == 8
    c.store(MAX64)
    assert table["increment"](c, None) == MIN64
    assert table["decrement"](c, ctypes.byref(_DeltaOption(1, MIN64))) == 0


# --------------------------------------------------------------------------
# Threads


N_THREADS = 8
PER_THREAD = 20_000


def test_concurrent_increments_hand_out_each_value_once(fast_switching):
    c = AtomicCounter()

    def work(_):
        inc = c.increment
        return [inc() for _ in range(PER_THREAD)]

    results = run_threads(*[lambda i=i: work(i) for i in range(N_THREADS)])
    total = N_THREADS * PER_THREAD
    assert c.load() == total
    for own in results:
        assert all(a < b for a, b in zip(own, own[1:]))
    assert sorted(v for own in results for v in own) == list(range(1, total + 1))


def test_concurrent_fetch_and_add_and_decrement(fast_switching):
    c = AtomicCounter(0)

    def work(i):
        if i % 2:
            return [c.fetch_and_add(3) for _ in range(PER_THREAD)]
        return [c.decrement(-3) for _ in range(PER_THREAD)]

    results = run_threads(*[lambda i=i: work(i) for i in range(N_THREADS)])
    total = N_THREADS * PER_THREAD
    assert c.load() == 3 * total
    # fetch_and_add reports the value before its own addition, decrement the
    # value after it: together they cover every step exactly once.
    befores = [v for i, own in enumerate(results) if i % 2 for v in own]
    afters = [v - 3 for i, own in enumerate(results) if not i % 2 for v in own]
    assert sorted(befores + afters) == list(range(0, 3 * total, 3))


def test_concurrent_compare_and_swap_loops(fast_switching):
    c = AtomicCounter(0)
    rounds = PER_THREAD // 4

    def work(_):
        wins = 0
        for _ in range(rounds):
            while True:
                seen = c.load()
                if c.compare_and_swap(seen, seen + 1):
                    wins += 1
                    break
        return wins

    results = run_threads(*[lambda i=i: work(i) for i in range(N_THREADS)])
    assert results == [rounds] * N_THREADS
    assert c.load() == N_THREADS * rounds


def test_concurrent_mixed_operations_balance(fast_switching):
    c = AtomicCounter(1000)

    def work(i):
        for _ in range(PER_THREAD // 2):
            if i % 2:
                c.increment(7)
                c.py_decrement(7)
            else:
                c.fetch_and_add(-2)
                c.py_increment(delta=2)
        return True

    run_threads(*[lambda i=i: work(i) for i in range(N_THREADS)])
    assert c.load() == 1000
