"""The native interface, used the way a native extension uses it.

A small C++ extension (tests/native/consumer.cpp) is compiled here against
the headers installed with the package, found by the command the README
documents, and drives the typed operation tables of counters and statistics
objects from std::threads with the interpreter lock released. What the
threads did is checked from Python. The headers themselves are compiled as C
and as C++, and the example consumer of the README is built by the
documented commands and run.

`make tsan` runs this file with the module and the consumer built with
ThreadSanitizer (CORLUNE_NATIVE_CXXFLAGS carries the consumer's extra flags).
"""

import ctypes
import importlib
import os
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
import threading
import warnings
from pathlib import Path

import pytest

import _native_layout as native
from _helpers import wrap64
from _stat_names import STAT_NAMES
from _subclasses import CounterSub
from brellum.memory import corlune
from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, AtomicPointer, LockFreeStack
from brellum.memory.corlune import LockFreeStatistics, PerformanceTimer

REPO_ROOT = Path(__file__).resolve().parent.parent
DOC = REPO_ROOT / "README.md"
CONSUMER_SOURCE = Path(__file__).resolve().parent / "native" / "consumer.cpp"
HEADERS = ("corlune/atomic_counter.h", "corlune/lockfree_statistics.h")
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
CONSUMER_FLAGS = ["-shared", "-fPIC", "-std=c++20", "-O2", "-pthread",
                  "-fno-exceptions", "-Wall", "-Wextra", "-Werror", "-pedantic"]
STRICT = ["-Wall", "-Wextra", "-Werror", "-pedantic", "-fsyntax-only"]

THREADS = 8
ITERATIONS = 20_000
CALLS = THREADS * ITERATIONS
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

INTERNAL_WORDS = tuple("_" + name for name in STAT_NAMES)
PUBLIC_COUNTERS = STAT_NAMES


# --------------------------------------------------------------------------
# Types handed to the consumer


class CounterSlots(AtomicCounter):
    __slots__ = ("extra",)


class Mixin:
    def describe(self):
        return "mixed"


class CounterMixed(Mixin, AtomicCounter):
    pass


class StatsSub(LockFreeStatistics):
    pass


COUNTER_TYPES = [AtomicCounter, CounterSub, CounterSlots, CounterMixed]
STATS_TYPES = [LockFreeStatistics, StatsSub]

# A Python class borrowing the counter's type name and capsule.
Impostor = type(
    "brellum.memory.corlune.AtomicCounter", (), {"__pyx_vtable__": AtomicCounter.__dict__["__pyx_vtable__"]}
)


_capsule_pointer = native.capsule_get_pointer
_capsule_new = native.api("PyCapsule_New", ctypes.py_object, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p])
# The capsule keeps pointers to both for as long as the process runs.
_FOREIGN_NAME = b"other.protocol.table"
_FOREIGN_TABLE = ctypes.c_int64()


def published_table(cls):
    return _capsule_pointer(cls.__dict__["__pyx_vtable__"], None)


class NoTable:
    pass


class NotACapsule:
    __pyx_vtable__ = 5


class NamedCapsule:
    __pyx_vtable__ = _capsule_new(ctypes.addressof(_FOREIGN_TABLE), _FOREIGN_NAME, None)


# --------------------------------------------------------------------------
# Building against the installed headers


def doc_block(name):
    """The fenced block that follows `<!-- name -->` in README.md."""
    match = re.search(r"<!-- %s -->\n```\w*\n(.*?)```" % re.escape(name), DOC.read_text(), re.S)
    assert match, f"README.md has no block marked '{name}'"
    return match.group(1)


def tool_env():
    # Under `make tsan` this interpreter runs with libtsan preloaded; the
    # compilers and helper interpreters it starts must not be.
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["PY"] = sys.executable
    return env


def run_tool(cmd, cwd=None):
    return subprocess.run(cmd, cwd=cwd, env=tool_env(), capture_output=True, text=True, timeout=300)


def load_extension(name, directory):
    """Imports the extension `name` built into `directory`, with every
    warning an error: a free-threaded interpreter warns when an extension
    that does not declare that it runs without the GIL turns it back on."""
    sys.path.insert(0, str(directory))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return importlib.import_module(name)
    finally:
        sys.path.remove(str(directory))


def need_tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} not found: building native consumers needs the system {name}")
    return path


@pytest.fixture(scope="session")
def include_dirs():
    """(Python's include directory, corlune's include directory), both from the
    variable assignments of the documented build script."""
    script = doc_block("build")
    assignments = script[: script.index("\ng++")]
    proc = run_tool(["bash", "-ec", assignments + '\nprintf "%s\\n%s" "$PY_INCLUDE" "$CORLUNE_INCLUDE"'])
    assert proc.returncode == 0, proc.stderr
    python_include, corlune_include = map(Path, proc.stdout.splitlines())
    # The installed headers, next to the module that is under test.
    assert corlune_include == Path(corlune.__file__).parent / "include"
    assert python_include == Path(sysconfig.get_paths()["include"])
    return python_include, corlune_include


@pytest.fixture(scope="session")
def consumer(tmp_path_factory, include_dirs):
    cxx = need_tool("g++")
    out = tmp_path_factory.mktemp("consumer") / ("corlune_consumer" + EXT_SUFFIX)
    extra = shlex.split(os.environ.get("CORLUNE_NATIVE_CXXFLAGS", ""))
    python_include, corlune_include = include_dirs
    cmd = [cxx, *CONSUMER_FLAGS, *extra, f"-I{python_include}", f"-I{corlune_include}",
           str(CONSUMER_SOURCE), "-o", str(out)]
    proc = run_tool(cmd)
    assert proc.returncode == 0, f"{shlex.join(cmd)}\n{proc.stderr}"
    return load_extension("corlune_consumer", out.parent)


# --------------------------------------------------------------------------
# The headers on their own

PROBES = {
    "corlune/atomic_counter.h": """
int probe_counter(PyObject *obj) {
    corlune_IncrementArgs by_two = {1, 2};
    corlune_AtomicCounter_VTable *vt;
    if (!corlune_AtomicCounter_Check(obj)) return -1;
    vt = corlune_AtomicCounter_get_vtable(Py_TYPE(obj));
    return vt ? (int)vt->_c_increment((corlune_AtomicCounter *)obj, &by_two) : -1;
}
""",
    "corlune/lockfree_statistics.h": """
int probe_stats(PyObject *obj) {
    corlune_LockFreeStatistics_VTable *vt;
    if (!corlune_LockFreeStatistics_Check(obj)) return -1;
    vt = corlune_LockFreeStatistics_get_vtable(Py_TYPE(obj));
    if (vt == NULL) return -1;
    vt->_update_peak_bytes((corlune_LockFreeStatistics *)obj, 1);
    return 0;
}
""",
}


@pytest.mark.parametrize(
    "compiler, std, suffix", [("gcc", "c99", ".c"), ("g++", "c++20", ".cpp")], ids=["c99", "c++20"]
)
def test_headers_compile_alone_and_together(tmp_path, include_dirs, compiler, std, suffix):
    cc = need_tool(compiler)
    python_include, corlune_include = include_dirs
    orders = [HEADERS[:1], HEADERS[1:], HEADERS, HEADERS[::-1]]
    builds = []
    for i, order in enumerate(orders):
        source = tmp_path / f"unit{i}{suffix}"
        source.write_text("".join(f"#include <{h}>\n" for h in order) + "".join(PROBES[h] for h in order))
        cmd = [cc, f"-std={std}", *STRICT, f"-I{python_include}", f"-I{corlune_include}", str(source)]
        builds.append((order, cmd, subprocess.Popen(cmd, env=tool_env(), stderr=subprocess.PIPE, text=True)))
    for order, cmd, proc in builds:
        _, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, f"{' then '.join(order)}: {shlex.join(cmd)}\n{err}"


def test_headers_share_one_copy_of_the_helpers(include_dirs):
    # The table lookup and type check live in corlune/vtable.h alone; both
    # public headers include it and define none of it themselves.
    helpers = ("corlune_type_extends", "corlune_get_vtable", "corlune_get_vtable_of")
    shared = (include_dirs[1] / "corlune" / "vtable.h").read_text()
    for helper in helpers:
        assert re.search(rf"\b{helper}\(PyTypeObject \*type", shared), helper
    for header in HEADERS:
        text = (include_dirs[1] / header).read_text()
        assert '#include "vtable.h"' in text, header
        assert not any(re.search(rf"static inline \w+ \*?{h}\(", text) for h in helpers), header


def test_documented_build_stops_when_the_interpreter_lacks_the_package(tmp_path):
    # The interpreter this virtual environment was made from has no package.
    base = getattr(sys, "_base_executable", None)
    if not base or sys.prefix == sys.base_prefix:
        pytest.skip("not in a virtual environment: no interpreter without the package beside this one")
    env = dict(tool_env(), PY=base)
    proc = subprocess.run(["bash", "-c", doc_block("build")], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1
    assert proc.stderr.strip() == f"error: {base} cannot import brellum.memory.corlune; install it there or set PY"
    assert list(tmp_path.iterdir()) == []


def test_documented_example_builds_and_runs(tmp_path):
    need_tool("g++")
    example = doc_block("example")
    name = re.match(r"// (\w+)\.cpp", example).group(1)
    (tmp_path / f"{name}.cpp").write_text(example)
    proc = run_tool(["bash", "-ec", doc_block("build")], cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    module = load_extension(name, tmp_path)

    stats = StatsSub()
    peak = module.record(stats, THREADS, 2_000)
    assert 2_000 <= peak <= THREADS * 2_000
    assert stats.current_allocations.load() == 0
    assert stats.total_allocations.load() == 0
    stats.current_allocations = AtomicCounterWrapper()
    with pytest.raises(TypeError, match="current_allocations is a 'AtomicCounterWrapper', not an AtomicCounter"):
        module.record(stats, 1, 1)
    with pytest.raises(TypeError, match="expected a LockFreeStatistics, got 'brellum.memory.corlune.AtomicCounter'"):
        module.record(AtomicCounter(), 1, 1)

    # The usage snippet imports the module just loaded.
    exec(doc_block("usage"), {})


# --------------------------------------------------------------------------
# Layout and tables as a consumer sees them


@pytest.mark.parametrize("cls", COUNTER_TYPES)
def test_counter_word_read_through_the_layout(consumer, cls):
    assert consumer.layout()["AtomicCounter"]["size"] == AtomicCounter.__basicsize__
    for value in (0, -3, INT64_MAX, INT64_MIN):
        counter = cls(value)
        assert consumer.counter_word(counter) == value
        counter.increment()
        assert consumer.counter_word(counter) == wrap64(value + 1)


@pytest.mark.parametrize("cls", STATS_TYPES)
def test_statistics_fields_read_through_the_layout(consumer, cls):
    assert consumer.layout()["LockFreeStatistics"]["size"] == LockFreeStatistics.__basicsize__
    stats = cls()
    stats.py_record_allocation(64, True, 8, 100)
    stats.py_record_allocation(32, False)
    stats.py_record_deallocation(16, 5)
    fields = consumer.stats_fields(stats)
    assert {name: fields[name] for name in INTERNAL_WORDS} == {
        "_total_allocations": 2,
        "_total_deallocations": 1,
        "_current_allocations": 1,
        "_bytes_allocated": 80,
        "_bytes_reserved": 0,
        "_peak_allocations": 2,
        "_peak_bytes_allocated": 96,
        "_bucketed_allocations": 1,
        "_fallback_allocations": 1,
        "_alignment_padding_bytes": 8,
        "_total_allocation_time_ns": 100,
        "_total_deallocation_time_ns": 5,
    }
    assert {name: fields[name] for name in PUBLIC_COUNTERS} == {
        name: id(getattr(stats, name)) for name in PUBLIC_COUNTERS
    }
    lock = ctypes.cast(fields["_update_lock"], ctypes.py_object).value
    assert type(lock) is type(threading.Lock())

    replacement = object()
    stats.bytes_reserved = replacement
    assert consumer.stats_fields(stats)["bytes_reserved"] == id(replacement)
    del stats.bytes_reserved
    assert consumer.stats_fields(stats)["bytes_reserved"] == id(None)


@pytest.mark.parametrize("cls", COUNTER_TYPES + STATS_TYPES)
def test_one_table_per_type_and_its_subclasses(consumer, cls):
    base = AtomicCounter if issubclass(cls, AtomicCounter) else LockFreeStatistics
    typed_getter = consumer.counter_table if base is AtomicCounter else consumer.stats_table
    table = published_table(base)
    assert typed_getter(cls) == table
    assert consumer.any_table(cls) == table
    assert consumer.instance_table(cls()) == table


@pytest.mark.parametrize(
    "obj, is_counter, is_stats",
    [
        (AtomicCounter(), True, False),
        (CounterSub(), True, False),
        (CounterSlots(), True, False),
        (CounterMixed(), True, False),
        (LockFreeStatistics(), False, True),
        (StatsSub(), False, True),
        (AtomicCounterWrapper(), False, False),
        (AtomicPointer(), False, False),
        pytest.param(Impostor(), False, False, id="impostor"),
        (5, False, False),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, bool) else None,
)
def test_instance_checks(consumer, obj, is_counter, is_stats):
    assert consumer.checks(obj) == (is_counter, is_stats)


@pytest.mark.parametrize(
    "getter, cls",
    [
        ("counter_table", LockFreeStatistics),
        ("counter_table", StatsSub),
        ("counter_table", AtomicPointer),
        ("counter_table", LockFreeStack),
        ("counter_table", PerformanceTimer),
        ("counter_table", AtomicCounterWrapper),
        ("counter_table", object),
        pytest.param("counter_table", Impostor, id="counter_table-impostor"),
        ("stats_table", AtomicCounter),
        ("stats_table", CounterSub),
        ("stats_table", NoTable),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else v,
)
def test_typed_getters_refuse_other_types(consumer, getter, cls):
    expected = "AtomicCounter" if getter == "counter_table" else "LockFreeStatistics"
    message = rf"^expected brellum\.memory\.corlune\.{expected} or a subclass, got type '[\w.]*{cls.__name__}'$"
    with pytest.raises(TypeError, match=message):
        getattr(consumer, getter)(cls)


@pytest.mark.parametrize(
    "cls, message",
    [
        (AtomicPointer, r"^type 'brellum\.memory\.corlune\.AtomicPointer' publishes no typed operation table"),
        (NoTable, r"^type 'NoTable' publishes no typed operation table"),
        (NotACapsule, r"^NotACapsule\.__pyx_vtable__ is a 'int', not a capsule$"),
        (NamedCapsule, r"^NamedCapsule\.__pyx_vtable__ is a named capsule, not a typed operation table$"),
    ],
    ids=lambda v: v.__name__ if isinstance(v, type) else "",
)
def test_untyped_getter_errors(consumer, cls, message):
    with pytest.raises(TypeError, match=message):
        consumer.any_table(cls)


# --------------------------------------------------------------------------
# Native threads on counters

ENTRY_CASES = [
    # entry, delta, n_given (None: no option record), change per call
    pytest.param("increment", 1, None, 1, id="increment-no-record"),
    pytest.param("increment", 7, 1, 7, id="increment-by-7"),
    pytest.param("increment", 7, 0, 1, id="increment-amount-not-given"),
    pytest.param("increment", 7, -3, 1, id="increment-negative-count"),
    pytest.param("increment", -9, 1, -9, id="increment-by-minus-9"),
    pytest.param("decrement", 1, None, -1, id="decrement-no-record"),
    pytest.param("decrement", 5, 1, -5, id="decrement-by-5"),
    pytest.param("decrement", 5, 0, -1, id="decrement-amount-not-given"),
    pytest.param("decrement", -4, 1, 4, id="decrement-by-minus-4"),
    pytest.param("fetch_and_add", 3, None, 3, id="fetch_and_add-3"),
    pytest.param("fetch_and_add", -2, None, -2, id="fetch_and_add-minus-2"),
    pytest.param("compare_and_swap", 3, None, 3, id="cas-loop-adding-3"),
    pytest.param("compare_and_swap", -11, None, -11, id="cas-loop-adding-minus-11"),
]


@pytest.mark.parametrize("start", ["zero", "across-the-limit"])
@pytest.mark.parametrize("entry, delta, n_given, step", ENTRY_CASES)
def test_each_call_sees_its_own_change(consumer, entry, delta, n_given, step, start):
    first = 0 if start == "zero" else wrap64(2**63 - CALLS * step // 2)
    counter = AtomicCounter(first)
    values, _ = consumer.counter_run(counter, entry, THREADS, ITERATIONS, delta=delta, n_given=n_given)
    # fetch_and_add reports the value before its addition, the others the value after.
    shift = 0 if entry == "fetch_and_add" else 1
    assert sorted(values) == sorted(wrap64(first + (k + shift) * step) for k in range(CALLS))
    assert counter.load() == wrap64(first + CALLS * step)


@pytest.mark.parametrize("cls", COUNTER_TYPES)
def test_every_entry_at_once_with_python_threads(consumer, cls):
    counter = cls(-1000)
    python_threads, per_thread, iterations = 4, 2_000, ITERATIONS // 4

    def bump():
        for _ in range(per_thread):
            counter.increment()

    workers = [threading.Thread(target=bump) for _ in range(python_threads)]
    for w in workers:
        w.start()
    consumer.counter_mixed(counter, THREADS, iterations)
    for w in workers:
        w.join()
    assert counter.load() == -1000 + 13 * THREADS * iterations + python_threads * per_thread
    assert consumer.counter_word(counter) == counter.load()


def test_stores_against_loads(consumer):
    counter = AtomicCounter(-1)
    seen = consumer.counter_store_load(counter, 4, 4, ITERATIONS)
    assert seen["foreign"] == 0
    assert seen["loads"] > 0
    # The last store in the total order is some writer's last value, and
    # every reader's load after the writers finished saw exactly it.
    assert counter.load() in seen["last"]
    assert seen["final"] == [counter.load()] * 4


# --------------------------------------------------------------------------
# Native threads on statistics peaks


def internal_peaks(consumer, stats):
    """(allocation peak, byte peak), read by the consumer and by ctypes at the
    offsets the header gives; the two must agree."""
    fields = consumer.stats_fields(stats)
    offsets = consumer.layout()["LockFreeStatistics"]
    peaks = (fields["_peak_allocations"], fields["_peak_bytes_allocated"])
    raw = tuple(
        ctypes.c_int64.from_address(id(stats) + offsets[name]).value
        for name in ("_peak_allocations", "_peak_bytes_allocated")
    )
    assert raw == peaks
    return peaks


@pytest.mark.parametrize("cls", STATS_TYPES)
@pytest.mark.parametrize(
    "base", [0, -(1 << 40), 1 << 62], ids=["from-zero", "all-below-the-peak", "near-the-limit"]
)
def test_peaks_keep_the_highest_level_offered(consumer, cls, base):
    stats = cls()
    offered = consumer.stats_peaks(stats, THREADS, ITERATIONS, base)
    assert offered["wrong_rounds"] == 0
    assert offered["decreases"] == 0
    assert internal_peaks(consumer, stats) == (max(0, offered["allocations"]), max(0, offered["bytes"]))
    # The typed entries leave the public counters alone.
    assert stats.get_snapshot()["peak_allocations"] == 0
    assert stats.get_snapshot()["peak_bytes_allocated"] == 0


def test_peaks_shared_with_the_native_path_recorders(consumer):
    stats = LockFreeStatistics()
    size, python_threads, per_thread = 1 << 20, 4, 500

    def record():
        for _ in range(per_thread):
            stats.py_record_allocation(size, True)

    workers = [threading.Thread(target=record) for _ in range(python_threads)]
    for w in workers:
        w.start()
    offered = consumer.stats_peaks(stats, THREADS, ITERATIONS, 0)
    for w in workers:
        w.join()
    events = python_threads * per_thread
    # The recorders raise the peaks between rounds, so only the end state is checked.
    # The threads' levels win the allocation peak, the recorders' byte levels the byte peak.
    assert offered["allocations"] > events and offered["bytes"] < events * size
    assert internal_peaks(consumer, stats) == (offered["allocations"], events * size)
    fields = consumer.stats_fields(stats)
    assert fields["_total_allocations"] == fields["_current_allocations"] == events
    assert fields["_bucketed_allocations"] == events
    assert fields["_bytes_allocated"] == events * size
    assert stats.total_allocations.load() == events
