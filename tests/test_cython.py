"""Cython consumers, built the way a user builds them.

tests/cython/corlune_cy.pyx is compiled here by Cython and the C compiler in a
temporary directory, with the installed declarations (`corlune.pxd` next to
the module, found through site-packages) and nothing from the source tree,
and imported with warnings as errors, so that a size mismatch reported by
Cython's import-time check fails the build. Its POSIX threads call every
table entry of both types without the interpreter lock; what they did is
checked from Python. The "From Cython" example of the README is built by the
documented commands and run.
"""

import ctypes
import gc
import random
import re
import shutil
import subprocess
import sys
import sysconfig
import threading
import time
from pathlib import Path

import pytest

import _native_layout
from _built_once import built_once, interpreter
from _helpers import README, REPO_ROOT, import_built, readme_block, run_command, tool_env, wrap64
from brellum.memory import corlune
from brellum.memory.corlune import AtomicCounter, AtomicPointer, LockFreeStack, LockFreeStatistics
from brellum.memory.corlune import PerformanceTimer

pytest.importorskip("Cython", reason="the Cython consumer tests need Cython (the `test` extra)")

CONSUMER = Path(__file__).resolve().parent / "cython" / "corlune_cy.pyx"
INSTALLED_PXD = Path(corlune.__file__).parent / "corlune.pxd"
# The directory that holds brellum/: site-packages of the environment under test.
SITE = Path(corlune.__file__).parents[2]
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
PY_INCLUDE = sysconfig.get_paths()["include"]

THREADS = 8
ITERATIONS = 20_000
CALLS = THREADS * ITERATIONS


def run(cmd, cwd):
    return run_command(cmd, cwd=cwd, env=tool_env(), check=True)


def dependencies(depfile):
    """The files a `cython --depfile` run names, resolved."""
    text = depfile.read_text().replace("\\\n", " ")
    _, _, deps = text.partition(":")
    return [(depfile.parent / d).resolve() for d in deps.split()]


@pytest.fixture(scope="session")
def consumer():
    cc = shutil.which("gcc")
    if cc is None:
        pytest.skip("gcc not found: building the Cython consumer needs the system C compiler")
    assert INSTALLED_PXD.is_file(), f"no corlune.pxd next to the installed module in {INSTALLED_PXD.parent}"

    def build(folder):
        shutil.copy(CONSUMER, folder / CONSUMER.name)
        run([sys.executable, "-m", "cython", "-3", "-I", SITE, "--depfile", CONSUMER.name,
             "-o", "corlune_cy.c"], cwd=folder)
        deps = dependencies(folder / "corlune_cy.c.dep")
        # The declarations came from the installed package, not the work tree.
        assert INSTALLED_PXD.resolve() in deps
        assert not [d for d in deps if (REPO_ROOT / "src") in d.parents]
        run([cc, "-shared", "-fPIC", "-O2", "-pthread", "-Wall", "-Wextra", "-Werror", f"-I{PY_INCLUDE}",
             "corlune_cy.c", "-o", "corlune_cy" + EXT_SUFFIX], cwd=folder)

    # Built once for all the workers of a run, from what it reads.
    folder = built_once("cython-consumer", (CONSUMER, INSTALLED_PXD, INSTALLED_PXD.parent / "include",
                                            interpreter(), cc), build)
    return import_built("corlune_cy", folder)


def test_consumer_imports_under_warnings_as_errors_in_a_fresh_interpreter(consumer):
    proc = subprocess.run(
        [sys.executable, "-W", "error", "-c", "import corlune_cy, sys; sys.exit(0)"],
        cwd=Path(consumer.__file__).parent, capture_output=True, text=True, timeout=120,
    )
    assert proc.returncode == 0, proc.stderr


def test_consumer_compiles_as_cplusplus_too(tmp_path):
    # The helpers of corlune.pxd are verbatim C that C++ consumers get as well.
    cxx = shutil.which("g++")
    if cxx is None:
        pytest.skip("g++ not found")
    shutil.copy(CONSUMER, tmp_path / CONSUMER.name)
    run([sys.executable, "-m", "cython", "-3", "--cplus", "-I", SITE, CONSUMER.name, "-o", "corlune_cy.cpp"],
        cwd=tmp_path)
    run([cxx, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror", f"-I{PY_INCLUDE}", "corlune_cy.cpp"],
        cwd=tmp_path)


# --------------------------------------------------------------------------
# Every table entry from native threads


COUNTER_ENTRIES = [
    # entry, delta, change per call, the result is the value before the call
    ("increment", 1, 1, False),
    ("increment_by", 7, 7, False),
    ("increment_by", -9, -9, False),
    ("decrement", 1, -1, False),
    ("decrement_by", 5, -5, False),
    ("fetch_and_add", 3, 3, True),
    ("compare_and_swap", -11, -11, False),  # a load and compare-and-swap loop
]


@pytest.mark.parametrize("fetched", [False, True], ids=["method-calls", "table-fetched-once"])
@pytest.mark.parametrize("start", [0, 2**63 - CALLS // 2], ids=["from-zero", "across-the-limit"])
@pytest.mark.parametrize("entry, delta, step, before", COUNTER_ENTRIES, ids=[f"{e[0]}{e[1]}" for e in COUNTER_ENTRIES])
def test_counter_entries_from_native_threads(consumer, entry, delta, step, before, start, fetched):
    counter = AtomicCounter(start)
    results = consumer.counter_run(counter, entry, THREADS, ITERATIONS, delta, fetched)
    shift = 0 if before else 1
    # Each call saw the value its own change produced: all distinct, none lost.
    assert sorted(v for per_thread in results for v in per_thread) == sorted(
        wrap64(start + (k + shift) * step) for k in range(CALLS)
    )
    assert counter.load() == wrap64(start + CALLS * step)
    assert consumer.counter_word(counter) == counter.load()


@pytest.mark.parametrize("fetched", [False, True], ids=["method-calls", "table-fetched-once"])
def test_stores_and_loads_from_native_threads(consumer, fetched):
    counter = AtomicCounter(-1)
    results = consumer.counter_run(counter, "store_load", THREADS, ITERATIONS, 0, fetched)
    stored = {((t + 1) << 32) | i for t in range(THREADS) for i in range(ITERATIONS)}
    for t, loads in enumerate(results):
        assert set(loads) <= stored  # never a torn or foreign value
        # A thread's load follows its own store, so it sees that store or a later one.
        assert all(v >> 32 != t + 1 or v & 0xFFFFFFFF >= i for i, v in enumerate(loads))
    assert counter.load() in {((t + 1) << 32) | (ITERATIONS - 1) for t in range(THREADS)}


@pytest.mark.parametrize("fetched", [False, True], ids=["method-calls", "table-fetched-once"])
@pytest.mark.parametrize("base", [0, -(1 << 40), 1 << 61], ids=["from-zero", "all-negative", "large"])
def test_peaks_from_native_threads(consumer, base, fetched):
    stats = LockFreeStatistics()
    levels = [base + k for k in range(CALLS)]
    random.Random(base).shuffle(levels)
    assert consumer.peaks_run(stats, levels, THREADS, fetched) == 0
    words = consumer.internal_words(stats)
    # Exactly the highest level offered (the peaks start at 0).
    assert words["peak_allocations"] == max(0, max(levels))
    assert words["peak_bytes_allocated"] == max(0, 2 * max(levels))
    # The entries touch nothing else.
    assert {k: v for k, v in words.items() if not k.startswith("peak_")} == dict.fromkeys(
        (k for k in words if not k.startswith("peak_")), 0
    )
    assert stats.peak_allocations.load() == stats.peak_bytes_allocated.load() == 0


def test_python_threads_and_native_threads_on_one_counter(consumer):
    counter = AtomicCounter()
    per_thread = 5_000

    def bump():
        for _ in range(per_thread):
            counter.increment(2)

    workers = [threading.Thread(target=bump) for _ in range(4)]
    for w in workers:
        w.start()
    consumer.counter_run(counter, "increment_by", THREADS, ITERATIONS, 3)
    for w in workers:
        w.join()
    assert counter.load() == 4 * per_thread * 2 + CALLS * 3


# --------------------------------------------------------------------------
# Fields through the declarations


@pytest.mark.parametrize("cls", [LockFreeStatistics, "PeakLog"], ids=["LockFreeStatistics", "PeakLog"])
def test_internal_words_through_the_helpers_after_native_recording(consumer, cls):
    cls = getattr(consumer, cls) if isinstance(cls, str) else cls
    stats = cls()
    stats.py_record_allocation(64, True, 8, 100)
    stats.py_record_allocation(32, False)
    stats.py_record_allocation(1 << 40, True, 0, 7)
    stats.py_record_deallocation(16, 5)
    stats.py_record_deallocation(1 << 40)
    words = consumer.internal_words(stats)
    assert words == {
        "total_allocations": 3,
        "total_deallocations": 2,
        "current_allocations": 1,
        "bytes_allocated": 80,
        "bytes_reserved": 0,
        "peak_allocations": 3,
        "peak_bytes_allocated": 96 + (1 << 40),
        "bucketed_allocations": 2,
        "fallback_allocations": 1,
        "alignment_padding_bytes": 8,
        "total_allocation_time_ns": 107,
        "total_deallocation_time_ns": 5,
    }
    # What the record itself says: the words at the header's offsets, and
    # the three public counters the native path keeps in step.
    assert words == _native_layout.internal(stats)
    assert (words["total_allocations"], words["current_allocations"], words["bytes_allocated"]) == (
        stats.total_allocations.load(), stats.current_allocations.load(), stats.bytes_allocated.load())
    stats.reset()
    assert set(consumer.internal_words(stats).values()) == {0}


def test_object_fields_of_the_statistics_record(consumer):
    stats = LockFreeStatistics()
    fields = consumer.public_fields(stats)
    assert type(fields.pop("_update_lock")) is type(threading.Lock())
    assert fields == {name: getattr(stats, name) for name in fields}
    assert all(type(c) is AtomicCounter for c in fields.values())
    stats.bytes_reserved = replacement = object()
    del stats.fallback_allocations
    fields = consumer.public_fields(stats)
    assert fields["bytes_reserved"] is replacement and fields["fallback_allocations"] is None


def test_fields_of_the_types_without_a_table(consumer):
    item = object()
    slot = AtomicPointer(item)
    ptr, version, lock = consumer.slot_fields(slot)
    assert ptr is item and version == 0 and type(lock) is type(threading.Lock())
    slot.store(None)
    slot.store(5)
    assert consumer.slot_fields(slot)[:2] == (5, 2)
    slot.store(None)
    assert consumer.slot_fields(slot)[:2] == (None, 3)

    stack = LockFreeStack()
    for x in ("a", None, item):
        stack.push(x)
    items, size, lock = consumer.stack_fields(stack)
    assert items == [item, None, "a"] and size == 3 and type(lock) is type(threading.Lock())

    timer = PerformanceTimer()
    assert consumer.timer_start(timer) == 0
    before = time.perf_counter_ns()
    timer.start()
    after = time.perf_counter_ns()
    assert before <= consumer.timer_start(timer) <= after


def test_instances_dispatch_through_the_published_tables(consumer):
    counter_table, stats_table = consumer.table_addresses(AtomicCounter(), LockFreeStatistics())
    assert counter_table == _native_layout.capsule_get_pointer(AtomicCounter.__dict__["__pyx_vtable__"], None)
    assert stats_table == _native_layout.capsule_get_pointer(LockFreeStatistics.__dict__["__pyx_vtable__"], None)


# --------------------------------------------------------------------------
# Cython subclasses


def table_slots(cls, count):
    """The entry addresses of the table `cls` publishes."""
    address = _native_layout.capsule_get_pointer(cls.__dict__["__pyx_vtable__"], None)
    return list((ctypes.c_void_p * count).from_address(address))


def test_counter_subclass_override_is_dispatched_through_its_table(consumer):
    Tally = consumer.TallyCounter
    assert Tally.__basicsize__ == AtomicCounter.__basicsize__ + 16  # the two extra fields
    # The module's capsule carries a context (the table's size, for C
    # consumers); Cython's cimport reads only the pointer, and builds the
    # subclass's table from it.
    assert _native_layout.table_info(AtomicCounter).size == 6 * ctypes.sizeof(ctypes.c_void_p)
    # Its own table: the base's entries except the override.
    own, base = table_slots(Tally, 6), table_slots(AtomicCounter, 6)
    assert [i for i in range(6) if own[i] != base[i]] == [2]

    tally = Tally(5)
    results = consumer.counter_run(tally, "increment_by", THREADS, 1_000, 2)
    assert tally.load() == 5 + THREADS * 1_000 * 20
    assert tally.table_calls == THREADS * 1_000
    assert sorted(v for r in results for v in r) == [5 + 20 * k for k in range(1, THREADS * 1_000 + 1)]
    # The same override through the table fetched from the instance.
    consumer.counter_run(tally, "increment", 2, 100, 0, True)
    assert tally.table_calls == THREADS * 1_000 + 200
    # The Python-visible methods and the other entries are the base's.
    before = tally.load()
    assert tally.increment() == before + 1 and tally.increment(3) == before + 4
    consumer.counter_run(tally, "decrement", 2, 10)
    consumer.counter_run(tally, "fetch_and_add", 2, 10, 1)
    assert tally.load() == before + 4 and tally.table_calls == THREADS * 1_000 + 200


def test_statistics_subclass_override_is_dispatched_through_its_table(consumer):
    PeakLog = consumer.PeakLog
    assert PeakLog.__basicsize__ == LockFreeStatistics.__basicsize__ + 16
    assert _native_layout.table_info(LockFreeStatistics).size == 2 * ctypes.sizeof(ctypes.c_void_p)
    own, base = table_slots(PeakLog, 2), table_slots(LockFreeStatistics, 2)
    assert [i for i in range(2) if own[i] != base[i]] == [1]

    log = PeakLog()
    levels = list(range(CALLS))
    random.Random(3).shuffle(levels)
    assert consumer.peaks_run(log, levels, THREADS) == 0
    assert log.offers == CALLS
    words = consumer.internal_words(log)
    assert (words["peak_allocations"], words["peak_bytes_allocated"]) == (CALLS - 1, 2 * (CALLS - 1))
    # The Python-visible peak update and the counter-path recorder keep to
    # the public counters and never reach the table.
    log._update_peaks(10**9, 10**9)
    log.record_allocation(1 << 50)
    assert log.offers == CALLS
    assert log.peak_bytes_allocated.load() == 1 << 50
    assert consumer.internal_words(log)["peak_bytes_allocated"] == 2 * (CALLS - 1)
    # The native-path recorder raises the peaks through the instance's table.
    log.py_record_allocation(1 << 50, True)
    assert log.offers == CALLS + 1
    assert consumer.internal_words(log)["peak_bytes_allocated"] == 1 << 50


SUBCLASSES = {
    "TallyCounter": lambda m: m.TallyCounter(3),
    "PeakLog": lambda m: m.PeakLog(),
    "TaggedSlot": lambda m: m.TaggedSlot("x"),
    "TaggedStack": lambda m: m.TaggedStack(),
    "LapTimer": lambda m: m.LapTimer(),
}


@pytest.mark.serial
@pytest.mark.parametrize("name", SUBCLASSES)
def test_cython_subclass_instances_are_freed_and_collected(consumer, name):
    make = SUBCLASSES[name]
    gc.collect()
    blocks = sys.getallocatedblocks()
    freed = consumer.freed[name]
    for _ in range(200):
        obj = make(consumer)
        del obj
    assert consumer.freed[name] == freed + 200
    # A cycle through the extra object field is found by the collector.
    for _ in range(200):
        obj = make(consumer)
        obj.tag = [obj]
        del obj
    gc.collect()
    assert consumer.freed[name] == freed + 400
    assert sys.getallocatedblocks() - blocks < 100


def test_subclasses_of_the_types_without_a_table_work(consumer):
    slot = consumer.TaggedSlot("a")
    assert slot.compare_and_swap("a", "b") and slot.load() == "b" and slot.get_version() == 1
    stack = consumer.TaggedStack()
    stack.push(1)
    stack.push(2)
    assert stack.depth() == 2 and stack.pop() == 2 and stack.depth() == 1
    timer = consumer.LapTimer()
    timer.start()
    laps, start = timer.lap()
    assert laps == 1 and start > 0 and timer.elapsed_ns() >= 0
    assert isinstance(slot, AtomicPointer) and isinstance(timer, PerformanceTimer)


# --------------------------------------------------------------------------
# The README example


@pytest.mark.skipif(not README.exists(), reason="README.md not beside the tests")
def test_readme_cython_example_builds_and_runs(tmp_path):
    if shutil.which("gcc") is None:
        pytest.skip("gcc not found")
    example = readme_block("cython-example")
    name = re.match(r"# (\w+)\.pyx", example).group(1)
    (tmp_path / f"{name}.pyx").write_text(example)
    proc = run_command(["bash", "-ec", readme_block("cython-build")], cwd=tmp_path, env=tool_env())
    assert proc.returncode == 0, proc.stdout + proc.stderr
    import_built(name, tmp_path)
    sys.path.insert(0, str(tmp_path))
    try:
        exec(readme_block("cython-usage"), {})
    finally:
        sys.path.remove(str(tmp_path))
