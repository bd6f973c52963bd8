"""No leaks: every operation of every type, on its success path and on its
error paths, run many times. Afterwards the number of allocated memory
blocks is back where it was (within a small tolerance), and every object
involved (arguments, payloads and the objects themselves) has the same
reference count as before.

The first calls are not counted: the first error of a kind creates lazily
made objects (code objects of traceback entries, interned strings, caches).

CORLUNE_LEAK_ITERATIONS sets the number of counted calls (default 1000).
"""

import contextlib
import copy
import functools
import gc
import importlib
import os
import pickle
import sys
import time
import types
import warnings

import pytest

from _helpers import Boom, FailingCounter, HasInt, IntSub, Payload, RaisingBool, RaisingIndex, RaisingInt, ScriptedLock
from _subclasses import CounterSub, FixedElapsedTimer
from brellum.memory import corlune
from brellum.memory.corlune import (
    AtomicCounter,
    AtomicCounterWrapper,
    AtomicPointer,
    LockFreeStack,
    LockFreeStatistics,
    PerformanceTimer,
)

_testcapi = pytest.importorskip("_testcapi")

ITERATIONS = int(os.environ.get("CORLUNE_LEAK_ITERATIONS", "1000"))
WARMUP = 50
# Blocks that may come and go on their own (free lists, caches) over the
# counted calls; a leak of one block per call is ITERATIONS blocks.
TOLERANCE = max(10, ITERATIONS // 100)


def _allocator_name():
    """The name of the interpreter's memory allocator ("pymalloc", "malloc",
    with "_debug" when the debug hooks are on). The helper that reports it is
    in _testcapi up to 3.12 and in _testinternalcapi from 3.13 on."""
    for helpers in ("_testcapi", "_testinternalcapi"):
        try:
            module = importlib.import_module(helpers)
        except ImportError:
            continue
        if hasattr(module, "pymem_getallocatorsname"):
            return module.pymem_getallocatorsname()
    raise RuntimeError(f"no test helper reports the allocator on Python {sys.version.split()[0]}")


# Blocks are counted by the interpreter's own allocator only.
COUNTS_BLOCKS = _allocator_name().startswith("pymalloc")


class Comparable:
    """A loaded value whose comparisons with ints raise."""

    def __gt__(self, other):
        raise Boom("__gt__")

    __lt__ = __le__ = __ge__ = __gt__


@contextlib.contextmanager
def patched(obj, name, value):
    saved = getattr(obj, name)
    setattr(obj, name, value)
    try:
        yield
    finally:
        setattr(obj, name, saved)


def with_threading(stand_in, factory, *args):
    with patched(corlune, "threading", stand_in):
        return factory(*args)


def raise_boom():
    raise Boom("no lock")


def without_memory(call):
    """Runs `call` with its first allocation failing."""
    _testcapi.set_nomemory(0, 1)
    try:
        return call()
    finally:
        _testcapi.remove_mem_hooks()


def without_time(call):
    """Runs `call` while `import time` is refused."""
    saved = sys.modules["time"]
    sys.modules["time"] = None
    try:
        return call()
    finally:
        sys.modules["time"] = saved


def strict_warnings(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error", DeprecationWarning)
        return call()


def quiet_warnings(call):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return call()


class Kit:
    """Fresh objects of every type and the payloads handed to them."""

    def __init__(self):
        self.a = Payload("a")
        self.b = Payload("b")
        self.big = int("1099511640000")  # made at run time: a counted reference
        self.huge = int("9223372036854775808")  # 2**63
        self.flt = float("2.75")
        self.has_int = HasInt(self.big)
        self.raising_int = RaisingInt()
        self.raising_index = RaisingIndex()
        self.int_str = HasInt("seven")
        self.int_sub = HasInt(IntSub(3))
        self.raising_bool = RaisingBool()
        self.text = "".join(["3"])
        self.counter = AtomicCounter(5)
        self.wrapper = AtomicCounterWrapper(5)
        self.pointer = AtomicPointer(self.a)
        self.stack = LockFreeStack()
        self.stats = LockFreeStatistics()
        self.timer = PerformanceTimer()
        self.lock = ScriptedLock(record=False)
        stand_in = types.SimpleNamespace(Lock=lambda: self.lock)
        self.faulty_pointer = with_threading(stand_in, AtomicPointer, self.a)
        self.faulty_stack = with_threading(stand_in, LockFreeStack)
        self.faulty_stats = with_threading(stand_in, LockFreeStatistics)
        self.no_lock = types.SimpleNamespace(Lock=raise_boom)
        self.duck = FailingCounter(level=int("12345678901"))
        self.failing_duck = FailingCounter(fail="duck")
        self.comparable = Comparable()

    def refcounts(self):
        return {name: sys.getrefcount(value) for name, value in vars(self).items()}


def lock_side_fails(side, k, call):
    """call() while the scripted lock's `side` ("enter" or "exit") raises."""
    setattr(k.lock, side + "_error", Boom(side))
    try:
        return call()
    finally:
        setattr(k.lock, side + "_error", None)


enter_fails = functools.partial(lock_side_fails, "enter")
exit_fails = functools.partial(lock_side_fails, "exit")


def replaced(k, obj, name, value, call):
    with patched(obj, name, value):
        return call()


def filled_stack(k):
    stack = LockFreeStack()
    for _ in range(5):
        stack.push(k.a)
        stack.push(k.b)
    return stack


def push_and_pop_exit_failing(k):
    try:
        exit_fails(k, lambda: k.faulty_stack.push(k.a))
    except Boom:
        pass
    return exit_fails(k, k.faulty_stack.pop)


def pointer_round_trip(k):
    k.pointer.store(k.b)
    k.pointer.compare_and_swap(k.b, k.a)
    return k.pointer.load()


# (id, expected exception or None, operation on a Kit)
CASES = [
    # --- AtomicCounter: success
    ("counter-new", None, lambda k: AtomicCounter(k.big)),
    ("counter-new-keyword", None, lambda k: AtomicCounter(initial_value=k.big)),
    ("counter-new-float", None, lambda k: AtomicCounter(k.flt)),
    ("counter-new-subclass", None, lambda k: CounterSub(k.has_int)),
    ("counter-load", None, lambda k: k.counter.load()),
    ("counter-store", None, lambda k: k.counter.store(k.big)),
    ("counter-store-keyword", None, lambda k: k.counter.py_store(value=k.has_int)),
    ("counter-increment", None, lambda k: k.counter.increment(k.big)),
    ("counter-increment-default", None, lambda k: k.counter.increment()),
    ("counter-decrement", None, lambda k: k.counter.decrement(delta=k.flt)),
    ("counter-cas-hit", None, lambda k: k.counter.compare_and_swap(k.counter.load(), k.big)),
    ("counter-cas-miss", None, lambda k: k.counter.compare_and_swap(k.has_int, k.big)),
    ("counter-fetch_and_add", None, lambda k: k.counter.py_fetch_and_add(delta=k.big)),
    ("counter-int-subclass-warning", None, lambda k: quiet_warnings(lambda: k.counter.store(k.int_sub))),
    ("counter-init-ignored", None, lambda k: k.counter.__init__(1, 2, x=3)),
    # --- AtomicCounter: errors
    ("counter-new-arity", TypeError, lambda k: AtomicCounter(k.big, k.a)),
    ("counter-new-keyword-unknown", TypeError, lambda k: AtomicCounter(value=k.big)),
    ("counter-new-overflow", OverflowError, lambda k: AtomicCounter(k.huge)),
    ("counter-new-str", TypeError, lambda k: AtomicCounter(k.text)),
    ("counter-arity", TypeError, lambda k: k.counter.increment(k.big, k.a)),
    ("counter-load-argument", TypeError, lambda k: k.counter.load(k.a)),
    ("counter-unexpected-keyword", TypeError, lambda k: k.counter.load(x=k.a)),
    ("counter-multiple-values", TypeError, lambda k: k.counter.store(k.big, value=k.big)),
    ("counter-missing", TypeError, lambda k: k.counter.compare_and_swap(new_value=k.big)),
    ("counter-none", TypeError, lambda k: k.counter.increment(None)),
    ("counter-str", TypeError, lambda k: k.counter.fetch_and_add(k.text)),
    ("counter-overflow", OverflowError, lambda k: k.counter.increment(k.huge)),
    ("counter-overflow-second", OverflowError, lambda k: k.counter.compare_and_swap(k.big, k.huge)),
    ("counter-int-raises", Boom, lambda k: k.counter.store(k.raising_int)),
    ("counter-int-returns-str", TypeError, lambda k: k.counter.decrement(k.int_str)),
    ("counter-index-only", TypeError, lambda k: k.counter.increment(k.raising_index)),
    ("counter-nan", ValueError, lambda k: k.counter.increment(float("nan"))),
    ("counter-warning-error", DeprecationWarning, lambda k: strict_warnings(lambda: k.counter.store(k.int_sub))),
    ("counter-no-self", TypeError, lambda k: AtomicCounter.load()),
    ("counter-wrong-self", TypeError, lambda k: AtomicCounter.load(k.a)),
    ("counter-pickle", TypeError, lambda k: pickle.dumps(k.counter)),
    ("counter-copy", TypeError, lambda k: copy.copy(k.counter)),
    ("counter-reduce", TypeError, lambda k: k.counter.__reduce__()),
    ("counter-reduce-arity", TypeError, lambda k: k.counter.__reduce__(k.a)),
    ("counter-reduce-ex", TypeError, lambda k: k.counter.__reduce_ex__(2)),
    ("counter-setstate", TypeError, lambda k: k.counter.__setstate__(k.a)),
    ("counter-setstate-arity", TypeError, lambda k: k.counter.__setstate__()),
    # --- AtomicCounterWrapper
    ("wrapper-new", None, lambda k: AtomicCounterWrapper(k.big)),
    ("wrapper-new-float", None, lambda k: AtomicCounterWrapper(initial_value=k.flt)),
    ("wrapper-load", None, lambda k: k.wrapper.load()),
    ("wrapper-store", None, lambda k: k.wrapper.store(k.has_int)),
    ("wrapper-increment", None, lambda k: k.wrapper.increment(k.big)),
    ("wrapper-decrement", None, lambda k: k.wrapper.decrement(delta=k.flt)),
    ("wrapper-cas", None, lambda k: k.wrapper.compare_and_swap(expected=k.big, new_value=k.big)),
    ("wrapper-fetch_and_add", None, lambda k: k.wrapper.fetch_and_add(k.big)),
    ("wrapper-duck-result", None, lambda k: replaced(k, k.wrapper, "_counter", k.duck, k.wrapper.load)),
    ("wrapper-arity", TypeError, lambda k: k.wrapper.increment(k.big, k.a)),
    ("wrapper-missing", TypeError, lambda k: k.wrapper.fetch_and_add()),
    ("wrapper-keyword", TypeError, lambda k: k.wrapper.load(x=k.a)),
    ("wrapper-none", TypeError, lambda k: k.wrapper.store(None)),
    ("wrapper-str", TypeError, lambda k: AtomicCounterWrapper(k.text)),
    ("wrapper-overflow", OverflowError, lambda k: k.wrapper.store(k.huge)),
    ("wrapper-new-overflow", OverflowError, lambda k: AtomicCounterWrapper(k.huge)),
    ("wrapper-index-raises", Boom, lambda k: k.wrapper.increment(k.raising_index)),
    ("wrapper-complex", TypeError, lambda k: k.wrapper.store(1 + 2j)),
    ("wrapper-bad-result", TypeError, lambda k: replaced(k, k.duck, "level", k.text, lambda: replaced(k, k.wrapper, "_counter", k.duck, k.wrapper.load))),
    ("wrapper-counter-raises", Boom, lambda k: replaced(k, k.wrapper, "_counter", k.failing_duck, k.wrapper.load)),
    ("wrapper-no-counter", AttributeError, lambda k: AtomicCounterWrapper.__new__(AtomicCounterWrapper).load()),
    ("wrapper-pickle", TypeError, lambda k: pickle.dumps(k.wrapper)),
    # --- AtomicPointer
    ("pointer-new", None, lambda k: AtomicPointer(k.a)),
    ("pointer-new-keyword", None, lambda k: AtomicPointer(initial_value=k.b)),
    ("pointer-load", None, lambda k: k.pointer.load()),
    ("pointer-store-cas-load", None, pointer_round_trip),
    ("pointer-store-none", None, lambda k: (k.pointer.store(None), k.pointer.store(k.a))),
    ("pointer-cas-miss", None, lambda k: k.pointer.compare_and_swap(k.b, k.b)),
    ("pointer-cas-same", None, lambda k: k.pointer.compare_and_swap(k.a, k.a)),
    ("pointer-get_version", None, lambda k: k.pointer.get_version()),
    ("pointer-new-arity", TypeError, lambda k: AtomicPointer(k.a, k.b)),
    ("pointer-new-keyword-unknown", TypeError, lambda k: AtomicPointer(k.a, value=k.b)),
    ("pointer-new-no-lock", Boom, lambda k: with_threading(k.no_lock, AtomicPointer, k.b)),
    ("pointer-store-arity", TypeError, lambda k: k.pointer.store()),
    ("pointer-cas-arity", TypeError, lambda k: k.pointer.compare_and_swap(k.a)),
    ("pointer-cas-keyword", TypeError, lambda k: k.pointer.compare_and_swap(k.a, expected=k.b)),
    ("pointer-load-argument", TypeError, lambda k: k.pointer.load(k.a)),
    ("pointer-enter-fails-store", Boom, lambda k: enter_fails(k, lambda: k.faulty_pointer.store(k.b))),
    ("pointer-enter-fails-cas", Boom, lambda k: enter_fails(k, lambda: k.faulty_pointer.compare_and_swap(k.a, k.b))),
    ("pointer-enter-fails-load", Boom, lambda k: enter_fails(k, k.faulty_pointer.load)),
    ("pointer-exit-fails-store", Boom, lambda k: exit_fails(k, lambda: k.faulty_pointer.store(k.b))),
    ("pointer-exit-fails-cas", Boom, lambda k: exit_fails(k, lambda: k.faulty_pointer.compare_and_swap(k.a, k.b))),
    ("pointer-exit-fails-load", Boom, lambda k: exit_fails(k, k.faulty_pointer.load)),
    ("pointer-exit-fails-version", Boom, lambda k: exit_fails(k, k.faulty_pointer.get_version)),
    ("pointer-pickle", TypeError, lambda k: pickle.dumps(k.pointer)),
    ("pointer-deepcopy", TypeError, lambda k: copy.deepcopy(k.pointer)),
    ("pointer-setstate", TypeError, lambda k: k.pointer.__setstate__(k.a)),
    # --- LockFreeStack
    ("stack-new", None, lambda k: LockFreeStack(k.a, key=k.b)),
    ("stack-push-pop", None, lambda k: (k.stack.push(k.a), k.stack.pop())),
    ("stack-push-pop-keyword", None, lambda k: (k.stack.push(item=k.b), k.stack.pop())),
    ("stack-push-none", None, lambda k: (k.stack.push(None), k.stack.pop())),
    ("stack-pop-empty", None, lambda k: k.stack.pop()),
    ("stack-is_empty-size", None, lambda k: (k.stack.is_empty(), k.stack.size())),
    ("stack-dropped-full", None, lambda k: filled_stack(k)),
    ("stack-push-arity", TypeError, lambda k: k.stack.push()),
    ("stack-push-keyword", TypeError, lambda k: k.stack.push(k.a, item=k.b)),
    ("stack-pop-argument", TypeError, lambda k: k.stack.pop(k.a)),
    ("stack-size-keyword", TypeError, lambda k: k.stack.size(x=k.a)),
    ("stack-new-no-lock", Boom, lambda k: with_threading(k.no_lock, LockFreeStack)),
    ("stack-enter-fails-push", Boom, lambda k: enter_fails(k, lambda: k.faulty_stack.push(k.a))),
    ("stack-enter-fails-pop", Boom, lambda k: enter_fails(k, k.faulty_stack.pop)),
    ("stack-exit-fails-push", Boom, push_and_pop_exit_failing),
    ("stack-exit-fails-pop", Boom, lambda k: (k.faulty_stack.push(k.b), exit_fails(k, k.faulty_stack.pop))),
    ("stack-no-node", MemoryError, lambda k: without_memory(lambda: k.stack.push(k.a))),
    ("stack-pickle", TypeError, lambda k: pickle.dumps(k.stack)),
    ("stack-reduce-ex", TypeError, lambda k: k.stack.__reduce_ex__(4)),
    # --- LockFreeStatistics
    ("stats-new", None, lambda k: LockFreeStatistics(k.a, key=k.b)),
    ("stats-record", None, lambda k: k.stats.record_allocation(k.big, k.a, k.big, k.big)),
    ("stats-record-defaults", None, lambda k: k.stats.record_allocation(k.flt)),
    ("stats-record-dealloc", None, lambda k: k.stats.record_deallocation(size=k.big, time_ns=k.has_int)),
    ("stats-native", None, lambda k: k.stats.py_record_allocation(k.big, None, k.big, k.flt)),
    ("stats-native-dealloc", None, lambda k: k.stats.py_record_deallocation(k.big, k.big)),
    ("stats-peaks", None, lambda k: k.stats._update_peaks(k.big, current_bytes=k.big)),
    ("stats-snapshot", None, lambda k: k.stats.get_snapshot()),
    ("stats-reset", None, lambda k: (k.stats.record_allocation(k.big), k.stats.reset())),
    ("stats-attributes", None, lambda k: [setattr(k.stats, "bytes_reserved", k.a), delattr(k.stats, "bytes_reserved"), k.stats.bytes_reserved]),
    ("stats-duck-snapshot", None, lambda k: replaced(k, k.stats, "total_allocations", k.duck, k.stats.get_snapshot)),
    ("stats-duck-peaks", None, lambda k: replaced(k, k.stats, "peak_allocations", k.duck, lambda: k.stats._update_peaks(k.big, k.big))),
    ("stats-record-arity", TypeError, lambda k: k.stats.record_allocation()),
    ("stats-native-arity", TypeError, lambda k: k.stats.py_record_allocation(k.big)),
    ("stats-record-keyword", TypeError, lambda k: k.stats.record_deallocation(k.big, size=k.big)),
    ("stats-record-str", TypeError, lambda k: k.stats.record_allocation(k.text)),
    ("stats-record-none", TypeError, lambda k: k.stats.record_allocation(k.big, True, None)),
    ("stats-record-index-raises", Boom, lambda k: k.stats.record_deallocation(k.big, k.raising_index)),
    ("stats-record-bool-raises", Boom, lambda k: k.stats.record_allocation(k.big, k.raising_bool)),
    ("stats-native-bool-raises", Boom, lambda k: k.stats.py_record_allocation(k.big, k.raising_bool)),
    ("stats-native-overflow", OverflowError, lambda k: k.stats.py_record_allocation(k.huge, True)),
    ("stats-record-overflow", OverflowError, lambda k: k.stats.record_allocation(k.huge)),
    ("stats-peaks-overflow", OverflowError, lambda k: k.stats._update_peaks(k.huge, 0)),
    ("stats-duck-raises", Boom, lambda k: replaced(k, k.stats, "bytes_allocated", k.failing_duck, lambda: k.stats.record_allocation(k.big))),
    ("stats-compare-raises", Boom, lambda k: replaced(k, k.duck, "level", k.comparable, lambda: replaced(k, k.stats, "total_allocations", k.duck, k.stats.get_snapshot))),
    ("stats-peak-compare-raises", Boom, lambda k: replaced(k, k.duck, "level", k.comparable, lambda: replaced(k, k.stats, "peak_bytes_allocated", k.duck, lambda: k.stats._update_peaks(1, 1)))),
    ("stats-snapshot-none", AttributeError, lambda k: replaced(k, k.stats, "fallback_allocations", None, k.stats.get_snapshot)),
    ("stats-reset-store-raises", Boom, lambda k: replaced(k, k.stats, "bytes_reserved", k.failing_duck, k.stats.reset)),
    ("stats-reset-enter-fails", Boom, lambda k: enter_fails(k, k.faulty_stats.reset)),
    ("stats-reset-exit-fails", Boom, lambda k: exit_fails(k, k.faulty_stats.reset)),
    ("stats-new-no-lock", Boom, lambda k: with_threading(k.no_lock, LockFreeStatistics)),
    ("stats-snapshot-argument", TypeError, lambda k: k.stats.get_snapshot(k.a)),
    ("stats-pickle", TypeError, lambda k: pickle.dumps(k.stats)),
    ("stats-setstate", TypeError, lambda k: k.stats.__setstate__(k.a)),
    # --- PerformanceTimer
    ("timer-new", None, lambda k: PerformanceTimer(k.a, key=k.b)),
    ("timer-start-elapsed", None, lambda k: (k.timer.start(), k.timer.elapsed_ns(), k.timer.elapsed_us(), k.timer.elapsed_ms())),
    ("timer-float-clock", None, lambda k: replaced(k, time, "perf_counter_ns", lambda: k.flt, lambda: (k.timer.start(), k.timer.elapsed_ns()))),
    ("timer-subclass-elapsed", None, lambda k: FixedElapsedTimer().elapsed_us()),
    ("timer-arity", TypeError, lambda k: k.timer.start(k.a)),
    ("timer-keyword", TypeError, lambda k: k.timer.elapsed_ms(x=k.a)),
    ("timer-clock-raises", Boom, lambda k: replaced(k, time, "perf_counter_ns", raise_boom, k.timer.start)),
    ("timer-clock-str", TypeError, lambda k: replaced(k, time, "perf_counter_ns", lambda: k.text, k.timer.start)),
    ("timer-clock-overflow", OverflowError, lambda k: replaced(k, time, "perf_counter_ns", lambda: k.huge, k.timer.start)),
    ("timer-elapsed-str", TypeError, lambda k: replaced(k, time, "perf_counter_ns", lambda: k.text, k.timer.elapsed_ns)),
    ("timer-no-time", ImportError, lambda k: without_time(k.timer.elapsed_us)),
    ("timer-pickle", TypeError, lambda k: pickle.dumps(k.timer)),
]


def run(kit, call, expect, n):
    caught = expect or ()
    for _ in range(n):
        try:
            call(kit)
        except caught:
            pass


@pytest.mark.parametrize("expect, call", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_operation_leaks_nothing(expect, call):
    kit = Kit()
    # The case does what it says: it raises exactly when it should.
    if expect is None:
        call(kit)
    else:
        with pytest.raises(expect):
            call(kit)
    run(kit, call, expect, WARMUP)
    gc.collect()
    before_refs = kit.refcounts()
    before_blocks = sys.getallocatedblocks()
    run(kit, call, expect, ITERATIONS)
    gc.collect()
    growth = sys.getallocatedblocks() - before_blocks
    after_refs = kit.refcounts()
    changed = {n: (before_refs[n], after_refs[n]) for n in before_refs if before_refs[n] != after_refs[n]}
    assert not changed, f"reference counts changed (before, after): {changed}"
    if COUNTS_BLOCKS:
        assert growth <= TOLERANCE, f"{growth} blocks more after {ITERATIONS} calls"


def test_a_dropped_kit_releases_every_payload():
    # Sanity of the fixture above: objects of every type give their payloads
    # back when they go, so the reference checks start from a clean state.
    import weakref

    kit = Kit()
    kit.stack.push(kit.a)
    kit.faulty_stack.push(kit.b)
    kit.stats.bytes_reserved = kit.b
    refs = [weakref.ref(kit.a), weakref.ref(kit.b)]
    del kit
    gc.collect()
    assert [r() for r in refs] == [None, None]


# --------------------------------------------------------------------------
# Errors after a second thread has run, and failed imports
#
# A free-threaded interpreter makes every new code object, module-level
# function, class and module immortal once a second thread has existed in
# the process, so whatever an error or a module body makes anew of those
# kinds is never freed there; the module's method objects are immortal on
# that build from the start. These tests count blocks in a child interpreter that starts
# its threads itself: the counts do not depend on which other threads exist
# or ran in the test process (other tests', or a test runner's own).

# With PYTHONMALLOC=malloc the interpreter counts no blocks; pymalloc and
# mimalloc (the free-threaded build's allocator) both do. Children inherit
# the allocator.
CHILD_COUNTS_BLOCKS = sys.getallocatedblocks() > 0
needs_block_counts = pytest.mark.skipif(not CHILD_COUNTS_BLOCKS, reason="the allocator counts no blocks")

ERRORS_CHILD = r"""
import builtins, gc, json, sys, threading, types
from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, LockFreeStatistics, PerformanceTimer

source, error, where = sys.argv[1], getattr(builtins, sys.argv[2]), sys.argv[3]
warmup, iterations = int(sys.argv[4]), int(sys.argv[5])

counter = AtomicCounter()
wrapper = AtomicCounterWrapper()
stats = LockFreeStatistics()
uncounted = LockFreeStatistics()
del uncounted.total_allocations
storeless = LockFreeStatistics()
storeless.bytes_reserved = object()
peakless = LockFreeStatistics()
peakless.peak_allocations = object()
timer = PerformanceTimer()
clockless = types.ModuleType("time")

def without_clock(call):
    saved = sys.modules["time"]
    sys.modules["time"] = clockless
    try:
        return call()
    finally:
        sys.modules["time"] = saved

call = eval("lambda: " + source)
failures = []

def raise_many(n):
    for _ in range(n):
        try:
            call()
        except error:
            pass
        else:
            failures.append(source + " raised nothing")
            return

def in_a_thread(work):
    # Joined, and no daemon: no thread uses the lock-guarded records while
    # their finalisers run at exit (on 3.13t that mix now and then hangs).
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()

if where == "main":
    run = raise_many
else:
    def run(n):
        in_a_thread(lambda: raise_many(n))

in_a_thread(lambda: None)  # a second thread has existed from here on
run(warmup)
gc.collect()
before = sys.getallocatedblocks()
run(iterations)
gc.collect()
growth = sys.getallocatedblocks() - before
print(json.dumps({"failures": failures, "growth": growth}))
"""

# (id, the exception, a call that raises it, in the child's namespace):
# every way an error leaves the module with a traceback entry of its own.
ERROR_KINDS = [
    ("64-bit-rule", "TypeError", "counter.increment('x')"),
    ("int-rule", "TypeError", "stats.record_allocation('x')"),
    ("arity", "TypeError", "counter.load(1)"),
    ("unexpected-keyword", "TypeError", "counter.load(x=1)"),
    ("unbound-call", "TypeError", "AtomicCounter.load()"),
    ("constructor", "TypeError", "AtomicCounter('x')"),
    ("wrapper-int-rule", "TypeError", "wrapper.store('x')"),
    ("deleted-attribute", "AttributeError", "uncounted.record_allocation(1)"),
    ("pickling-refusal", "TypeError", "counter.__reduce__()"),
    ("missing-clock", "AttributeError", "without_clock(timer.start)"),
    ("inside-the-lock", "AttributeError", "storeless.reset()"),
    ("peaks-of-a-recorder", "AttributeError", "peakless.record_allocation(1)"),
]


@needs_block_counts
@pytest.mark.parametrize("where", ["main", "worker"])
@pytest.mark.parametrize("error, source", [k[1:] for k in ERROR_KINDS], ids=[k[0] for k in ERROR_KINDS])
def test_errors_after_a_thread_has_run_leak_nothing(run_python, error, source, where):
    # `where` is the thread that raises: the main thread, or a new thread
    # for each run of calls.
    result = run_python(ERRORS_CHILD, source, error, where, WARMUP, ITERATIONS)
    assert result["failures"] == []
    assert result["growth"] <= TOLERANCE, f"{result['growth']} blocks more after {ITERATIONS} errors"


FAILED_IMPORTS_CHILD = r"""
import gc, importlib, json, logging, sys

NAME = "brellum.memory.corlune"
warmup, attempts = int(sys.argv[1]), int(sys.argv[2])
real_logging = sys.modules["logging"]

def failed_import():
    sys.modules["logging"] = None  # the module body fails at its `import logging`
    try:
        importlib.import_module(NAME)
    except ImportError:
        pass
    else:
        raise SystemExit("the import did not fail")
    finally:
        sys.modules["logging"] = real_logging

for _ in range(warmup):
    failed_import()
gc.collect()
before = sys.getallocatedblocks()
for _ in range(attempts):
    failed_import()
gc.collect()
growth = sys.getallocatedblocks() - before
module = importlib.import_module(NAME)
counter = module.AtomicCounter(1)
print(json.dumps({"growth": growth, "works": [counter.increment(), module.AtomicCounterWrapper(2).load()]}))
"""


@needs_block_counts
def test_failed_imports_leak_nothing(run_python):
    # Each run of the module body installs every method object; a failed run
    # must not leave them behind (on a free-threaded build they are
    # immortal). Without a thread in the child: once one has run, a
    # free-threaded interpreter keeps every module object it made for good,
    # and each failed import makes one. The interpreter's own caches take up
    # to a few hundred blocks over the first thousand failed imports: less
    # than one an import.
    attempts = 1000
    result = run_python(FAILED_IMPORTS_CHILD, WARMUP, attempts)
    assert result["works"] == [2, 2]
    assert result["growth"] <= attempts, f"{result['growth']} blocks more after {attempts} failed imports"
