"""ShardedCounter through its C header, corlune/sharded_counter.h, the way a
native extension uses it.

A small C++ extension (tests/native/sharded_consumer.cpp) is compiled here
against the headers installed with the package; it imports the module with
corlune_counters_import() when it is loaded and adds to counters from
std::threads with the interpreter lock released. Python threads, native
threads, load() and reset() then race on one counter, and nothing may be
counted twice or lost. The header is compiled alone as C99 and as C++.

`make tsan` and `make tsan-ft` run this file with the module and the
consumer built with ThreadSanitizer (CORLUNE_NATIVE_CXXFLAGS carries the
consumer's extra flags).
"""

import ctypes
import json
import os
import re
import shlex
import shutil
import sys
import sysconfig
import threading
import types
from pathlib import Path

import pytest

from _built_once import built_once, interpreter
from _helpers import import_built, need_tool, run_command, tool_env, wrap64
from brellum.memory import counters
from brellum.memory.counters import ShardedCounter

HERE = Path(__file__).resolve().parent
CONSUMER_SOURCE = HERE / "native" / "sharded_consumer.cpp"
INCLUDE = Path(counters.__file__).parent / "include"
PY_INCLUDE = sysconfig.get_paths()["include"]
EXT_SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
MODULE = "brellum.memory.counters"
QUALIFIED = f"{MODULE}.ShardedCounter"
FLAGS = ["-shared", "-fPIC", "-std=c++20", "-O2", "-pthread", "-fno-exceptions", "-Wall", "-Wextra", "-Werror",
         "-pedantic"]
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
INT64_MAX = 2**63 - 1

THREADS = 8
ITERATIONS = 20_000


@pytest.fixture(scope="session")
def consumer():
    cxx = need_tool("g++")
    extra = shlex.split(os.environ.get("CORLUNE_NATIVE_CXXFLAGS", ""))
    cmd = [cxx, *FLAGS, *extra, f"-I{PY_INCLUDE}", f"-I{INCLUDE}", str(CONSUMER_SOURCE)]
    name = "sharded_consumer" + EXT_SUFFIX

    def build(folder):
        run_command([*cmd, "-o", folder / name], env=tool_env(), check=True)

    folder = built_once("sharded-consumer", (CONSUMER_SOURCE, INCLUDE, interpreter(), *cmd), build)
    return import_built("sharded_consumer", folder)


class Sub(ShardedCounter):
    def increment(self, delta=1):  # not what native adds call
        raise AssertionError("native adds go to the words")


class Impostor:
    pass


Impostor.__name__ = Impostor.__qualname__ = QUALIFIED


# ---------------------------------------------------------------------------
# The header on its own

PROBE = """
#include <corlune/sharded_counter.h>
static corlune_counters_API probe_api;
int probe(PyObject *obj) {
    if (corlune_counters_import(&probe_api) < 0 || !corlune_ShardedCounter_Check(obj)) return -1;
    corlune_ShardedCounter_add((corlune_ShardedCounter *)obj, 2);
    return (int)corlune_ShardedCounter_load((const corlune_ShardedCounter *)obj);
}
"""


@pytest.mark.parametrize("compiler, std, suffix", [("gcc", "c99", ".c"), ("g++", "c++20", ".cpp")],
                         ids=["c99", "c++20"])
def test_header_compiles_alone(tmp_path, compiler, std, suffix):
    cc = need_tool(compiler)
    source = tmp_path / f"probe{suffix}"
    source.write_text(PROBE)
    cmd = [cc, f"-std={std}", "-Wall", "-Wextra", "-Werror", "-pedantic", "-fsyntax-only", f"-I{PY_INCLUDE}",
           f"-I{INCLUDE}", str(source)]
    run_command(cmd, env=tool_env(), check=True)


def test_header_is_installed_beside_the_others():
    assert (INCLUDE / "corlune" / "sharded_counter.h").is_file()
    assert (INCLUDE / "corlune" / "corlune.h").is_file()


# ---------------------------------------------------------------------------
# Import and checks

def test_import_hands_over_the_type(consumer):
    assert consumer.imported() is ShardedCounter
    assert consumer.import_again() is ShardedCounter
    assert consumer.header_size() == ShardedCounter.__basicsize__


def tp_basicsize(cls):
    """The type's tp_basicsize field, for a moment's change: it follows the
    variable-size object header and tp_name."""
    offset = object.__basicsize__ + 2 * ctypes.sizeof(ctypes.c_void_p)
    return ctypes.c_ssize_t.from_address(id(cls) + offset)


@pytest.mark.parametrize("change", [8, -8])
def test_import_checks_the_instance_size(consumer, change):
    field = tp_basicsize(ShardedCounter)
    assert field.value == ShardedCounter.__basicsize__
    built = field.value
    message = (f"{QUALIFIED} size changed, may indicate binary incompatibility. "
               f"Expected {built} from C header, got {built + change} from PyObject")
    field.value = built + change
    try:
        with pytest.raises(ImportError, match=f"^{re.escape(message)}$"):
            consumer.import_again()
    finally:
        field.value = built
    assert consumer.import_again() is ShardedCounter


def fake_module(**classes):
    module = types.ModuleType(MODULE)
    module.__dict__.update(classes)
    return module


@pytest.mark.parametrize(
    "replacement, error, message",
    [
        pytest.param(None, ImportError, f"import of {MODULE} halted", id="import-blocked"),
        pytest.param(fake_module(ShardedCounter=Sub), ImportError,
                     f"{MODULE}.ShardedCounter is not the module's type {QUALIFIED}", id="subclass"),
        pytest.param(fake_module(ShardedCounter=Impostor), ImportError,
                     f"{MODULE}.ShardedCounter is not the module's type {QUALIFIED}", id="impostor"),
        pytest.param(fake_module(ShardedCounter=ShardedCounter()), ImportError,
                     f"{MODULE}.ShardedCounter is not the module's type {QUALIFIED}", id="instance"),
        pytest.param(fake_module(), AttributeError, "ShardedCounter", id="missing"),
    ],
)
def test_import_refuses_what_is_not_the_module_type(consumer, monkeypatch, replacement, error, message):
    # What PyImport_ImportModule returns is whatever sys.modules holds.
    monkeypatch.setitem(sys.modules, MODULE, replacement)
    with pytest.raises(error, match=re.escape(message)):
        consumer.import_again()
    monkeypatch.undo()
    assert consumer.imported() is ShardedCounter


@pytest.mark.parametrize("obj, expected", [(ShardedCounter(), True), (Sub(), True), (Impostor(), False), (5, False),
                                           (counters, False)], ids=["exact", "subclass", "impostor", "int", "module"])
def test_instance_check(consumer, obj, expected):
    assert consumer.is_counter(obj) is expected


# ---------------------------------------------------------------------------
# Adds through the header

@pytest.mark.parametrize("cls", [ShardedCounter, Sub])
def test_inline_add_and_load_share_the_words_of_python(consumer, cls):
    c = cls(INT64_MAX - 1)
    consumer.add(c, 1)
    ShardedCounter.increment(c)  # Sub overrides increment; the base's is called
    assert c.load() == consumer.load(c) == -(2**63)  # wrapped
    consumer.add(c, -5)
    assert c.reset() == wrap64(2**63 - 5)
    assert c.load() == consumer.load(c) == 0


def next_power_of_two(n):
    p = 1
    while p < n:
        p *= 2
    return p


def test_one_python_thread_costs_one_word(consumer):
    c = ShardedCounter(3)
    for _ in range(100):
        c.increment()
    assert c.load() == 103
    count, allocated, first, spill = consumer.words(c)
    assert count == next_power_of_two(os.sysconf("SC_NPROCESSORS_CONF"))
    assert (allocated, first, spill) == (-1, 103, 0)  # no shard table at all


def test_python_adds_after_a_second_thread(consumer):
    c = ShardedCounter()
    c.increment()
    t = threading.Thread(target=c.increment, args=(2,))
    t.start()
    t.join()
    c.increment(4)
    _, allocated, first, spill = consumer.words(c)
    if FREE_THREADED:
        # The first word was this thread's only while it added alone: the
        # object's line, read at every add, is no longer written after that.
        # (The two threads' tickets may fall on one shard.)
        assert first == 1 and allocated in (1, 2)
    else:
        # With the GIL every Python thread adds to the first word, one at a time.
        assert (allocated, first) == (-1, 7)
    assert spill == 0 and c.load() == 7


def test_native_threads_get_shards_of_their_own(consumer):
    c = ShardedCounter()
    consumer.add_from_threads(c, THREADS, 1000, 1)
    count, allocated, first, spill = consumer.words(c)
    # Threads started together draw consecutive tickets: distinct shards, as
    # many as there are threads, up to the bound.
    assert allocated == min(THREADS, count)
    assert (first, spill) == (0, 0)
    assert c.load() == THREADS * 1000
    # More threads than shards share them, and still count exactly.
    consumer.add_from_threads(c, 2 * count + 1, 100, 2)
    assert consumer.words(c)[1] == count
    assert c.load() == THREADS * 1000 + (2 * count + 1) * 200


# ---------------------------------------------------------------------------
# Python threads, native threads, load() and reset() on one counter

def race(consumer, c, resets):
    """8 Python threads and 8 native threads add to `c` at once, while this
    thread loads (and resets, if `resets`) until they are done. Returns what
    was added, the loads seen and the sum of the reset() results."""
    py_deltas = list(range(1, THREADS + 1))
    native_delta = 3
    start = threading.Barrier(THREADS + 2)

    def python_adder(delta):
        start.wait()
        inc, dec = c.increment, c.decrement
        for i in range(ITERATIONS):
            if i % 2:
                dec(-delta)
            else:
                inc(delta)

    def native_adders():
        start.wait()
        consumer.add_from_threads(c, THREADS, ITERATIONS, native_delta)

    threads = [threading.Thread(target=python_adder, args=(d,)) for d in py_deltas]
    threads.append(threading.Thread(target=native_adders))
    for t in threads:
        t.start()
    start.wait()
    loads, removed = [], 0
    while any(t.is_alive() for t in threads):
        loads.append(c.load())
        loads.append(consumer.load(c))
        if resets:
            removed += c.reset()
    for t in threads:
        t.join()
    added = (sum(py_deltas) + THREADS * native_delta) * ITERATIONS
    return added, loads, removed


@pytest.mark.parametrize("initial", [0, INT64_MAX - 10**6], ids=["from-zero", "across-the-limit"])
def test_nothing_counted_twice_or_lost_with_resets_racing(consumer, initial):
    c = ShardedCounter(initial)
    added, _, removed = race(consumer, c, resets=True)
    assert wrap64(removed + c.load()) == wrap64(initial + added)


def test_loads_racing_the_adds_lie_between_the_sums_before_and_after(consumer):
    c = ShardedCounter()
    added, loads, _ = race(consumer, c, resets=False)
    # Every add is positive, so each word only grows: a load is at least the
    # one before it, and at most everything added.
    assert loads == sorted(loads)
    assert all(0 <= v <= added for v in loads)
    assert c.load() == consumer.load(c) == added


@pytest.mark.serial
@pytest.mark.skipif(bool(os.environ.get("CORLUNE_SANITIZE")) or "LD_PRELOAD" in os.environ,
                    reason="a sanitizer's allocator keeps its own account")
def test_shards_are_freed_with_the_counter(consumer):
    libc = ctypes.CDLL(None)

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]

    libc.mallinfo2.restype = Mallinfo2

    def in_use():
        return libc.mallinfo2().uordblks + libc.mallinfo2().hblkhd

    def round_trip(n):
        made = [ShardedCounter() for _ in range(n)]
        for c in made:
            consumer.add_from_threads(c, THREADS, 10, 1)
        grown = in_use()
        del made
        return grown

    round_trip(20)  # the allocator's own first growth
    before = in_use()
    if before == 0:
        pytest.skip("this process's allocator reports nothing through mallinfo2 (an interpreter built "
                    "with a sanitizer)")
    grown = round_trip(200)
    after = in_use()
    shards = min(THREADS, consumer.words(ShardedCounter())[0])
    assert grown - before >= 200 * shards * 64
    assert after - before < (grown - before) // 10


FAILING_ALLOCATOR_SOURCE = HERE / "native" / "failing_posix_memalign.c"

# Run by a child interpreter with the failing allocator preloaded: native
# threads add while no shard can be made, then again once shards can be.
NO_SHARDS_CHILD = """
import ctypes, json, os, sys
sys.path.insert(0, sys.argv[1])
import sharded_consumer as consumer
from brellum.memory.counters import ShardedCounter

os.environ["CORLUNE_FAIL_POSIX_MEMALIGN"] = "1"
if ctypes.CDLL(None).posix_memalign(ctypes.byref(ctypes.c_void_p()), 64, 64) == 0:
    sys.exit(print("null"))  # another posix_memalign (a sanitizer's) comes first
c = ShardedCounter(5)
consumer.add_from_threads(c, 8, 20_000, 3)
starved = consumer.words(c)
del os.environ["CORLUNE_FAIL_POSIX_MEMALIGN"]
consumer.add_from_threads(c, 8, 1_000, 1)
print(json.dumps([starved, consumer.words(c), c.load(), c.reset(), c.load()]))
"""


def test_adds_are_exact_when_no_shard_can_be_allocated(consumer):
    cc = need_tool("gcc")
    cmd = [cc, "-shared", "-fPIC", "-O2", "-Wall", "-Wextra", "-Werror", str(FAILING_ALLOCATOR_SOURCE)]

    def build(folder):
        run_command([*cmd, "-o", folder / "failing_posix_memalign.so", "-ldl"], env=tool_env(), check=True)

    shim = built_once("failing-posix-memalign", (FAILING_ALLOCATOR_SOURCE, *cmd), build) / "failing_posix_memalign.so"
    child = run_command([sys.executable, "-c", NO_SHARDS_CHILD, str(Path(consumer.__file__).parent)],
                        env=dict(os.environ, LD_PRELOAD=f"{os.environ.get('LD_PRELOAD', '')} {shim}".strip()),
                        check=True)
    if json.loads(child.stdout) is None:
        pytest.skip("the preloaded posix_memalign is not the one the module calls")
    starved, fed, total, removed, after = json.loads(child.stdout)
    count, allocated, first, spill = starved
    # The table of shards was made, not one shard: every add went to the
    # spill word, and none was lost.
    assert (allocated, first, spill) == (0, 5, 8 * 20_000 * 3)
    assert fed[1] == min(8, count) and fed[3] == spill
    assert total == removed == 5 + 8 * 20_000 * 3 + 8 * 1_000 and after == 0


# ---------------------------------------------------------------------------
# From Cython, through the installed counters.pxd

CYTHON_SOURCE = HERE / "cython" / "sharded_cy.pyx"
INSTALLED_PXD = Path(counters.__file__).parent / "counters.pxd"
SITE = Path(counters.__file__).parents[2]  # the directory that holds brellum/


@pytest.fixture(scope="session")
def cython_consumer():
    pytest.importorskip("Cython", reason="the Cython consumer needs Cython (the `test` extra)")
    cc = need_tool("gcc")
    extra = shlex.split(os.environ.get("CORLUNE_NATIVE_CXXFLAGS", ""))
    name = "sharded_cy"

    def build(folder):
        shutil.copy(CYTHON_SOURCE, folder / CYTHON_SOURCE.name)
        for cmd in ([sys.executable, "-m", "cython", "-3", "-I", str(SITE), CYTHON_SOURCE.name, "-o", f"{name}.c"],
                    [cc, "-shared", "-fPIC", "-O2", "-pthread", "-Wall", "-Wextra", "-Werror", *extra,
                     f"-I{PY_INCLUDE}", f"-I{INCLUDE}", f"{name}.c", "-o", name + EXT_SUFFIX]):
            run_command(cmd, cwd=folder, env=tool_env(), check=True)

    folder = built_once("sharded-cython", (CYTHON_SOURCE, INSTALLED_PXD, INCLUDE, interpreter(), cc, *extra),
                        build)
    return import_built(name, folder)


def test_cython_adds_without_the_gil_and_subclasses(cython_consumer):
    c = ShardedCounter(1)
    assert cython_consumer.add_without_the_gil(c, 1000, 3) == c.load() == 3001
    assert cython_consumer.is_counter(c) and not cython_consumer.is_counter(3)
    tagged = cython_consumer.Tagged(4)
    tagged.tag = 7
    tagged.increment()
    assert cython_consumer.add_without_the_gil(tagged, 10, 1) == 15
    assert (isinstance(tagged, ShardedCounter), tagged.tag, repr(tagged)) == (True, 7, "Tagged(15)")
    threads = [threading.Thread(target=cython_consumer.add_without_the_gil, args=(c, 5000, 2)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert c.load() == 3001 + 4 * 5000 * 2
