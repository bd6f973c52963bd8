"""The native interface, used the way a native extension uses it.

A small C++ extension (tests/native/consumer.cpp) is compiled here against
the headers installed with the package, found by the command the README
documents; it imports the module with corlune_import() when it is loaded,
and drives the typed operation tables of counters and statistics objects,
and the inline operations on exact counters, from std::threads with the
interpreter lock released. What the threads did is checked from Python. The
headers themselves are compiled as C and as C++, and the example consumer of
the README is built by the documented commands and run.

`make tsan` runs this file with the module and the consumer built with
ThreadSanitizer (CORLUNE_NATIVE_CXXFLAGS carries the consumer's extra flags).
"""

import ctypes
import os
import re
import shlex
import subprocess
import sys
import sysconfig
import threading
import types
from pathlib import Path

import pytest

import _native_layout as native
from _built_once import built_once, interpreter
from _helpers import MAX64, MIN64, import_built, need_tool, readme_block, run_command, tool_env, wrap64
from _stat_names import STAT_NAMES
from _subclasses import CounterSub
from brellum.memory import corlune
from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, AtomicPointer, LockFreeStack
from brellum.memory.corlune import LockFreeStatistics, PerformanceTimer

CONSUMER_SOURCE = Path(__file__).resolve().parent / "native" / "consumer.cpp"
TYPE_HEADERS = ("corlune/atomic_counter.h", "corlune/lockfree_statistics.h")
HEADERS = TYPE_HEADERS + ("corlune/corlune.h",)
MODULE = "brellum.memory.corlune"
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
CONSUMER_FLAGS = ["-shared", "-fPIC", "-std=c++20", "-O2", "-pthread",
                  "-fno-exceptions", "-Wall", "-Wextra", "-Werror", "-pedantic"]
STRICT = ["-Wall", "-Wextra", "-Werror", "-pedantic", "-fsyntax-only"]

THREADS = 8
ITERATIONS = 20_000
CALLS = THREADS * ITERATIONS

INTERNAL_WORDS = tuple("_" + name for name in STAT_NAMES)
PUBLIC_COUNTERS = STAT_NAMES
HEAP_TYPE = 1 << 9  # Py_TPFLAGS_HEAPTYPE


def tp_name(cls):
    """The type's tp_name, as the headers' messages quote it: the bare name of
    a Python class or a built-in, the dotted one of an extension type."""
    if cls.__flags__ & HEAP_TYPE or cls.__module__ == "builtins":
        return cls.__name__
    return f"{cls.__module__}.{cls.__qualname__}"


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
# The types that publish a table, with the consumer's getters of each:
# (type, by type, by instance).
TABLE_TYPES = [
    pytest.param(AtomicCounter, "counter_table", "counter_object_table", id="AtomicCounter"),
    pytest.param(LockFreeStatistics, "stats_table", "stats_object_table", id="LockFreeStatistics"),
]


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


# What a Python subclass may assign to __pyx_vtable__ in its class body to
# make native callers dispatch elsewhere.
HOSTILE_TABLES = {
    "unnamed-capsule": lambda: _capsule_new(ctypes.addressof(_FOREIGN_TABLE), None, None),
    "named-capsule": lambda: _capsule_new(ctypes.addressof(_FOREIGN_TABLE), _FOREIGN_NAME, None),
    "not-a-capsule": lambda: 5,
    "none": lambda: None,
}


# --------------------------------------------------------------------------
# Building against the installed headers


def run_tool(cmd, cwd=None):
    return run_command(cmd, cwd=cwd, env=tool_env())


@pytest.fixture(scope="session")
def include_dirs():
    """(Python's include directory, corlune's include directory), both from the
    variable assignments of the documented build script."""
    script = readme_block("build")
    assignments = script[: script.index("\ng++")]
    proc = run_tool(["bash", "-ec", assignments + '\nprintf "%s\\n%s" "$PY_INCLUDE" "$CORLUNE_INCLUDE"'])
    assert proc.returncode == 0, proc.stderr
    python_include, corlune_include = map(Path, proc.stdout.splitlines())
    # The installed headers, next to the module that is under test.
    assert corlune_include == Path(corlune.__file__).parent / "include"
    assert python_include == Path(sysconfig.get_paths()["include"])
    return python_include, corlune_include


@pytest.fixture(scope="session")
def consumer(include_dirs):
    cxx = need_tool("g++")
    name = "corlune_consumer" + EXT_SUFFIX
    extra = shlex.split(os.environ.get("CORLUNE_NATIVE_CXXFLAGS", ""))
    python_include, corlune_include = include_dirs
    cmd = [cxx, *CONSUMER_FLAGS, *extra, f"-I{python_include}", f"-I{corlune_include}", str(CONSUMER_SOURCE)]

    def build(folder):
        proc = run_tool([*cmd, "-o", str(folder / name)])
        assert proc.returncode == 0, f"{shlex.join(cmd)}\n{proc.stderr}"

    # Built once for all the workers of a run, from what it reads.
    folder = built_once("native-consumer", (CONSUMER_SOURCE, corlune_include, interpreter(), *cmd), build)
    return import_built("corlune_consumer", folder)


# --------------------------------------------------------------------------
# The headers on their own

PROBES = {
    "corlune/atomic_counter.h": """
int probe_counter(PyObject *obj) {
    static const corlune_IncrementArgs by_two = {1, 2};
    corlune_AtomicCounter_VTable *vt;
    const corlune_AtomicCounter *view = (const corlune_AtomicCounter *)obj;
    if (!corlune_AtomicCounter_Check(obj)) return -1;
    vt = corlune_AtomicCounter_get_vtable(Py_TYPE(obj));
    if (vt == NULL || corlune_AtomicCounter_get_object_vtable(obj) == NULL) return -1;
    if (corlune_AtomicCounter_CheckExact(obj))
        corlune_AtomicCounter_add((corlune_AtomicCounter *)obj, 1);
    return (int)vt->_c_increment((corlune_AtomicCounter *)obj, &by_two) + (int)vt->_c_load(view) +
           (int)corlune_AtomicCounter_load(view);
}
""",
    "corlune/lockfree_statistics.h": """
int probe_stats(PyObject *obj) {
    corlune_LockFreeStatistics_VTable *vt;
    const corlune_LockFreeStatistics *view = (const corlune_LockFreeStatistics *)obj;
    if (!corlune_LockFreeStatistics_Check(obj)) return -1;
    vt = corlune_LockFreeStatistics_get_vtable(Py_TYPE(obj));
    if (vt == NULL || corlune_LockFreeStatistics_get_object_vtable(obj) != vt) return -1;
    vt->_update_peak_bytes((corlune_LockFreeStatistics *)obj, 1);
    return (int)corlune_LockFreeStatistics_load(view, _peak_bytes_allocated);
}
""",
    "corlune/corlune.h": """
static corlune_API probe_api;
int probe_import(PyObject *obj) {
    static const corlune_DecrementArgs by_three = {1, 3};
    if (corlune_import(&probe_api) < 0) return -1;
    if (!Py_IS_TYPE(obj, probe_api.AtomicCounter_Type)) return -1;
    return (int)probe_api.AtomicCounter_vtable->_c_decrement((corlune_AtomicCounter *)obj, &by_three);
}
""",
}


@pytest.mark.parametrize(
    "compiler, std, suffix", [("gcc", "c99", ".c"), ("g++", "c++20", ".cpp")], ids=["c99", "c++20"]
)
def test_headers_compile_alone_and_together(tmp_path, include_dirs, compiler, std, suffix):
    cc = need_tool(compiler)
    python_include, corlune_include = include_dirs
    orders = [(h,) for h in HEADERS] + [HEADERS, HEADERS[::-1]]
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
    # The table lookup, the type check and the word operations live in
    # corlune/vtable.h alone; both type headers include it, corlune.h
    # includes both, and none defines any of it itself.
    helpers = ("corlune_type_extends", "corlune_get_vtable", "corlune_get_vtable_of", "corlune_object_vtable",
               "corlune_word_load", "corlune_word_store", "corlune_word_fetch_add",
               "corlune_word_compare_and_swap")
    defines = {h: re.compile(rf"static inline \w+ \*?{h}\(") for h in helpers}
    shared = (include_dirs[1] / "corlune" / "vtable.h").read_text()
    assert [h for h, d in defines.items() if not d.search(shared)] == []
    includes = {"corlune/atomic_counter.h": ['"vtable.h"'], "corlune/lockfree_statistics.h": ['"vtable.h"'],
                "corlune/corlune.h": ['"atomic_counter.h"', '"lockfree_statistics.h"']}
    for header in HEADERS:
        text = (include_dirs[1] / header).read_text()
        assert all(f"#include {i}" in text for i in includes[header]), header
        assert not any(d.search(text) for d in defines.values()), header


def test_documented_build_stops_when_the_interpreter_lacks_the_package(tmp_path):
    # The interpreter this virtual environment was made from has no package.
    base = getattr(sys, "_base_executable", None)
    if not base or sys.prefix == sys.base_prefix:
        pytest.skip("not in a virtual environment: no interpreter without the package beside this one")
    env = dict(tool_env(), PY=base)
    proc = subprocess.run(["bash", "-c", readme_block("build")], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 1
    assert proc.stderr.strip() == f"error: {base} cannot import brellum.memory.corlune; install it there or set PY"
    assert list(tmp_path.iterdir()) == []


def test_documented_example_builds_and_runs(tmp_path):
    need_tool("g++")
    example = readme_block("example")
    name = re.match(r"// (\w+)\.cpp", example).group(1)
    (tmp_path / f"{name}.cpp").write_text(example)
    proc = run_tool(["bash", "-ec", readme_block("build")], cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    module = import_built(name, tmp_path)

    stats = StatsSub()
    peak = module.record(stats, THREADS, 2_000)
    assert 2_000 <= peak <= THREADS * 2_000
    assert stats.current_allocations.load() == 0
    assert stats.total_allocations.load() == 0
    stats.current_allocations = AtomicCounterWrapper()
    with pytest.raises(TypeError, match=r"^expected brellum\.memory\.corlune\.AtomicCounter or a subclass, "
                                        rf"got type '{tp_name(AtomicCounterWrapper)}'$"):
        module.record(stats, 1, 1)
    with pytest.raises(TypeError, match=r"^expected brellum\.memory\.corlune\.LockFreeStatistics or a subclass, "
                                        r"got type 'brellum\.memory\.corlune\.AtomicCounter'$"):
        module.record(AtomicCounter(), 1, 1)

    # The usage snippet imports the module just loaded.
    exec(readme_block("usage"), {})


# --------------------------------------------------------------------------
# Layout and tables as a consumer sees them


@pytest.mark.parametrize("cls", COUNTER_TYPES)
def test_counter_word_read_through_the_layout(consumer, cls):
    assert consumer.layout()["AtomicCounter"]["size"] == AtomicCounter.__basicsize__
    for value in (0, -3, MAX64, MIN64):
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
    object_getter = consumer.counter_object_table if base is AtomicCounter else consumer.stats_object_table
    table = published_table(base)
    assert typed_getter(cls) == table
    assert consumer.any_table(cls) == table
    obj = cls()
    assert consumer.instance_table(obj) == table
    assert object_getter(obj) == table
    assert consumer.object_table(obj) == table


@pytest.mark.parametrize("hostile", HOSTILE_TABLES)
@pytest.mark.parametrize("base, by_type, by_object", TABLE_TYPES)
def test_python_subclass_cannot_substitute_a_table(consumer, base, by_type, by_object, hostile):
    # A Python class body that assigns __pyx_vtable__ makes a heap type,
    # which the lookup passes over: the subclass, and a subclass of it,
    # yield the table of the module's type all the same.
    Sub = type("Hostile" + base.__name__, (base,), {"__pyx_vtable__": HOSTILE_TABLES[hostile]()})
    Deeper = type("Deeper" + base.__name__, (Sub,), {})
    if hostile == "unnamed-capsule":
        # The class really holds a pointer that Cython's own lookup would take.
        assert _capsule_pointer(Sub.__dict__["__pyx_vtable__"], None) == ctypes.addressof(_FOREIGN_TABLE)
    table = published_table(base)
    for cls in (Sub, Deeper):
        assert getattr(consumer, by_type)(cls) == table
        assert consumer.any_table(cls) == table
        obj = cls()
        assert getattr(consumer, by_object)(obj) == table
        assert consumer.object_table(obj) == consumer.instance_table(obj) == table
        if base is AtomicCounter:
            assert consumer.check_exact(obj) == (False, False)


# A compiled subclass: a static type that publishes a table of its own, with
# one entry overridden. Built by Cython against the installed declarations.
COMPILED_SUBCLASS = """
# cython: language_level=3
# cython: freethreading_compatible=True
from libc.stdint cimport int64_t
from brellum.memory.corlune cimport AtomicCounter

cdef class Hundredfold(AtomicCounter):
    cdef int64_t _c_increment(self, int64_t delta=1) noexcept nogil:
        return AtomicCounter._c_increment(self, 100 * delta)
"""


@pytest.fixture(scope="session")
def compiled_subclass(include_dirs):
    pytest.importorskip("Cython", reason="the compiled subclass is built with Cython (the `test` extra)")
    cc = need_tool("gcc")
    site = Path(corlune.__file__).parents[2]
    commands = ([sys.executable, "-m", "cython", "-I", str(site), "hundredfold.pyx", "-o", "hundredfold.c"],
                [cc, "-shared", "-fPIC", "-O2", "-Wall", "-Werror", f"-I{include_dirs[0]}", "hundredfold.c",
                 "-o", "hundredfold" + EXT_SUFFIX])

    def build(folder):
        (folder / "hundredfold.pyx").write_text(COMPILED_SUBCLASS)
        for cmd in commands:
            proc = run_tool(cmd, cwd=folder)
            assert proc.returncode == 0, f"{shlex.join(cmd)}\n{proc.stdout}\n{proc.stderr}"

    # Built once for all the workers of a run, from what it reads.
    folder = built_once("compiled-subclass", (COMPILED_SUBCLASS, Path(corlune.__file__).parent / "corlune.pxd",
                                              interpreter(), *commands[0], *commands[1]), build)
    return import_built("hundredfold", folder).Hundredfold


@pytest.mark.parametrize("hostile", [None, "unnamed-capsule"])
def test_compiled_subclass_publishes_its_own_table(consumer, compiled_subclass, hostile):
    # The nearest static type on the base chain is the compiled subclass:
    # its table, not the module's, even under a Python subclass that
    # assigns a capsule of its own.
    own = published_table(compiled_subclass)
    assert own != published_table(AtomicCounter)
    cls = compiled_subclass
    if hostile:
        cls = type("HostileHundredfold", (cls,), {"__pyx_vtable__": HOSTILE_TABLES[hostile]()})
    assert consumer.counter_table(cls) == consumer.any_table(cls) == own
    counter = cls(1)
    assert consumer.counter_object_table(counter) == consumer.object_table(counter) == own
    assert consumer.check_exact(counter) == (False, False)
    # The consumer dispatches through the instance's table: the override runs.
    values, _ = consumer.counter_run(counter, "increment", 2, 10)
    assert sorted(values) == [1 + 100 * k for k in range(1, 21)]
    assert counter.load() == 2001


@pytest.mark.parametrize(
    "getter, obj",
    [
        ("counter_object_table", LockFreeStatistics()),
        ("counter_object_table", StatsSub()),
        ("counter_object_table", AtomicCounterWrapper()),
        ("counter_object_table", AtomicPointer()),
        # A Python class borrowing the type's name is not the type.
        pytest.param("counter_object_table", Impostor(), id="counter_object_table-impostor"),
        ("counter_object_table", 5),
        ("counter_object_table", None),
        ("stats_object_table", AtomicCounter()),
        ("stats_object_table", CounterSub()),
        ("stats_object_table", NoTable()),
    ],
    ids=lambda v: v if isinstance(v, str) else type(v).__name__,
)
def test_object_getters_refuse_other_objects(consumer, getter, obj):
    expected = "AtomicCounter" if getter == "counter_object_table" else "LockFreeStatistics"
    got = re.escape(tp_name(type(obj)))
    message = rf"^expected brellum\.memory\.corlune\.{expected} or a subclass, got type '{got}'$"
    with pytest.raises(TypeError, match=message):
        getattr(consumer, getter)(obj)


@pytest.mark.parametrize(
    "obj, exact",
    [
        (AtomicCounter(), True),
        (CounterSub(), False),
        (CounterSlots(), False),
        (CounterMixed(), False),
        pytest.param(Impostor(), False, id="impostor"),
        (LockFreeStatistics(), False),
        (AtomicCounterWrapper(), False),
        (5, False),
    ],
    ids=lambda v: type(v).__name__ if not isinstance(v, bool) else None,
)
def test_exact_counter_check(consumer, obj, exact):
    # corlune_AtomicCounter_CheckExact and the identity check with the type
    # corlune_import() handed over agree.
    assert consumer.check_exact(obj) == (exact, exact)


# --------------------------------------------------------------------------
# corlune_import()


def test_import_hands_over_the_module_types_and_tables(consumer):
    got = consumer.imported()
    assert got[0] is AtomicCounter and got[1] is LockFreeStatistics
    assert got[2:] == (published_table(AtomicCounter), published_table(LockFreeStatistics))
    # The tables every instance dispatches through.
    assert got[2:] == (consumer.instance_table(AtomicCounter()), consumer.instance_table(LockFreeStatistics()))
    assert consumer.import_again() == got


TABLE_ENTRIES = {AtomicCounter: 6, LockFreeStatistics: 2}


@pytest.mark.parametrize("cls", [AtomicCounter, LockFreeStatistics], ids=lambda c: c.__name__)
@pytest.mark.parametrize("part, change", [("size", 8), ("size", -8), ("table_size", 8), ("table_size", -8),
                                          ("size", 0)],
                         ids=["instance-larger", "instance-smaller", "table-larger", "table-smaller", "as-built"])
def test_import_checks_the_header_sizes(consumer, cls, part, change):
    # corlune_import() makes this check of each type with the sizes of the
    # headers it was compiled with; a consumer built from headers of another
    # layout passes other sizes.
    header = consumer.layout()[cls.__name__]
    assert header["size"] == cls.__basicsize__
    assert header["table_size"] == TABLE_ENTRIES[cls] * ctypes.sizeof(ctypes.c_void_p)
    sizes = dict(header)
    sizes[part] += change
    qualified = f"{MODULE}.{cls.__name__}"
    args = (corlune, cls.__name__, qualified, sizes["size"], sizes["table_size"])
    if change == 0:
        assert consumer.import_type(*args) == (cls, published_table(cls))
        return
    if part == "size":
        message = (f"{qualified} size changed, may indicate binary incompatibility. "
                   f"Expected {sizes['size']} from C header, got {cls.__basicsize__} from PyObject")
    else:
        message = (f"{qualified} table size changed, may indicate binary incompatibility. "
                   f"Expected {sizes['table_size']} from C header, got {header['table_size']} from the module")
    with pytest.raises(ImportError, match=f"^{re.escape(message)}$"):
        consumer.import_type(*args)


def fake_module(**classes):
    module = types.ModuleType(MODULE)
    module.__dict__.update(classes)
    return module


@pytest.mark.parametrize(
    "module, class_name, qualified, error, message",
    [
        pytest.param(corlune, "AtomicCounter", f"{MODULE}.LockFreeStatistics", ImportError,
                     f"{MODULE}.AtomicCounter is not the module's type {MODULE}.LockFreeStatistics", id="other-type"),
        pytest.param(fake_module(AtomicCounter=Impostor), "AtomicCounter", f"{MODULE}.AtomicCounter", ImportError,
                     f"{MODULE}.AtomicCounter is not the module's type {MODULE}.AtomicCounter", id="impostor"),
        pytest.param(fake_module(AtomicCounter=CounterSub), "AtomicCounter", f"{MODULE}.AtomicCounter", ImportError,
                     f"{MODULE}.AtomicCounter is not the module's type {MODULE}.AtomicCounter", id="subclass"),
        pytest.param(fake_module(AtomicCounter=AtomicCounter()), "AtomicCounter", f"{MODULE}.AtomicCounter",
                     ImportError, f"{MODULE}.AtomicCounter is not the module's type {MODULE}.AtomicCounter",
                     id="instance"),
        pytest.param(fake_module(), "AtomicCounter", f"{MODULE}.AtomicCounter", AttributeError, "AtomicCounter",
                     id="missing"),
    ],
)
def test_import_refuses_what_is_not_the_module_type(consumer, module, class_name, qualified, error, message):
    header = consumer.layout()["AtomicCounter"]
    with pytest.raises(error, match=re.escape(message)):
        consumer.import_type(module, class_name, qualified, header["size"], header["table_size"])


@pytest.mark.parametrize(
    "replacement, error, message",
    [
        pytest.param(None, ImportError, "import of brellum.memory.corlune halted", id="import-blocked"),
        pytest.param(fake_module(AtomicCounter=CounterSub, LockFreeStatistics=LockFreeStatistics), ImportError,
                     f"{MODULE}.AtomicCounter is not the module's type {MODULE}.AtomicCounter", id="counter-replaced"),
        pytest.param(fake_module(AtomicCounter=AtomicCounter, LockFreeStatistics=StatsSub), ImportError,
                     f"{MODULE}.LockFreeStatistics is not the module's type {MODULE}.LockFreeStatistics",
                     id="statistics-replaced"),
    ],
)
def test_import_fails_cleanly(consumer, monkeypatch, replacement, error, message):
    # What PyImport_ImportModule returns is whatever sys.modules holds.
    monkeypatch.setitem(sys.modules, MODULE, replacement)
    with pytest.raises(error, match=re.escape(message)):
        consumer.import_again()
    monkeypatch.undo()
    # The struct filled at load time is untouched.
    assert consumer.imported()[:2] == (AtomicCounter, LockFreeStatistics)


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
    "cls",
    [AtomicPointer, NoTable, NotACapsule, NamedCapsule, pytest.param(Impostor, id="impostor"), object],
    ids=lambda v: v.__name__,
)
def test_untyped_getter_errors(consumer, cls):
    # Only static types publish tables: what a Python class holds under
    # __pyx_vtable__ (a number, another protocol's capsule, even the real
    # table's capsule) is passed over.
    name = re.escape(tp_name(cls))
    with pytest.raises(TypeError, match=rf"^type '{name}' publishes no typed operation table \(no __pyx_vtable__\)$"):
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


@pytest.mark.parametrize("via", ["table", "inline", "word"])
def test_stores_against_loads(consumer, via):
    counter = AtomicCounter(-1)
    seen = consumer.counter_store_load(counter, 4, 4, ITERATIONS, via)
    assert seen["foreign"] == 0
    assert seen["loads"] > 0
    # The last store in the total order is some writer's last value, and
    # every reader's load after the writers finished saw exactly it.
    assert counter.load() in seen["last"]
    assert seen["final"] == [counter.load()] * 4


INLINE_CASES = [
    # operation, the result is the value before the change
    ("add", False),
    ("fetch_add", True),
    ("compare_and_swap", False),  # a load and compare-and-swap loop
    ("word_fetch_add", True),
    ("word_compare_and_swap", False),
]


@pytest.mark.parametrize("start", ["zero", "across-the-limit"])
@pytest.mark.parametrize("delta", [1, -7, 2**40])
@pytest.mark.parametrize("op, before", INLINE_CASES, ids=[c[0] for c in INLINE_CASES])
def test_inline_operations_from_native_threads(consumer, op, before, delta, start):
    first = 0 if start == "zero" else wrap64(2**63 - CALLS * delta // 2)
    counter = AtomicCounter(first)
    values, _ = consumer.inline_run(counter, op, THREADS, ITERATIONS, delta)
    shift = 0 if before else 1
    assert sorted(values) == sorted(wrap64(first + (k + shift) * delta) for k in range(CALLS))
    assert counter.load() == consumer.counter_word(counter) == wrap64(first + CALLS * delta)


def test_inline_operations_and_table_entries_on_one_counter(consumer):
    # Native threads on the table, native threads inline and Python threads,
    # all at once, lose no change.
    counter = AtomicCounter(5)
    python_threads, per_thread, iterations = 2, 2_000, ITERATIONS // 4

    def bump():
        for _ in range(per_thread):
            counter.increment(3)

    workers = [threading.Thread(target=bump) for _ in range(python_threads)]
    workers.append(threading.Thread(target=consumer.counter_mixed, args=(counter, THREADS // 2, iterations)))
    for w in workers:
        w.start()
    consumer.inline_run(counter, "add", THREADS // 2, iterations, 2)
    consumer.inline_run(counter, "compare_and_swap", THREADS // 2, iterations, -1)
    for w in workers:
        w.join()
    native = THREADS // 2 * iterations
    assert counter.load() == 5 + 13 * native + 2 * native - native + 3 * python_threads * per_thread


@pytest.mark.parametrize(
    "start, wrong, desired", [(5, 4, 9), (MIN64, MAX64, MAX64), (-1, 2**32 - 1, 0)]
)
def test_inline_compare_and_swap_compares_the_whole_word(consumer, start, wrong, desired):
    counter = AtomicCounter(start)
    # (missed, value after the miss, made, value after)
    assert consumer.inline_compare_and_swap(counter, wrong, desired) == (0, start, 1, desired)
    assert counter.load() == desired


@pytest.mark.parametrize("obj", [CounterSub(), CounterSlots(), Impostor(), LockFreeStatistics(), 5],
                         ids=lambda v: type(v).__name__)
@pytest.mark.parametrize(
    "call",
    [
        lambda c, obj: c.inline_run(obj, "add", 1, 1, 1),
        lambda c, obj: c.inline_compare_and_swap(obj, 0, 1),
        lambda c, obj: c.counter_store_load(obj, 1, 1, 1, "inline"),
    ],
    ids=["inline_run", "compare_and_swap", "store_load"],
)
def test_inline_operations_only_for_the_exact_type(consumer, call, obj):
    # The consumer checks with corlune_AtomicCounter_CheckExact first, as the
    # header asks: a subclass may override entries.
    before = consumer.counter_word(obj) if isinstance(obj, AtomicCounter) else None
    with pytest.raises(TypeError, match=rf"^the inline operations need an exact AtomicCounter, got '"):
        call(consumer, obj)
    if before is not None:
        assert consumer.counter_word(obj) == before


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
