"""Helpers shared by the test modules.

- Plain objects to hand to the module: a tagged payload, a bare holder, and
  one that runs a callback from its finaliser and records what it gave.
- Stand-ins for what the module calls into: numbers whose conversion methods
  answer oddly or raise, counters that record their calls, answer fixed
  values or fail, lock objects whose enter and exit can be scripted, a
  `threading` module that hands such locks out, and an import finder that
  refuses one module.
- Ways to run a check that might wedge or crash the test process: on another
  thread with a time limit, on many threads with bounded joins, or in a fresh
  interpreter.
- Small readers: the code names of a traceback, reference counts and their
  changes, a string equal to a literal but not the interned one.
- The repository around the tests: its root, the README's marked blocks,
  the environment for the tools the tests start, and one way to run them.
- The signed 64-bit bounds of the module's integer arguments.

Nothing here imports the module under test at import time: child
interpreters import this file before they import (or fail to import) the
module themselves.

The fuzz harness (fuzz/program.py) imports some of these as well; the
subclasses of the module's types that several test modules share are in
_subclasses.
"""

import contextlib
import ctypes
import json
import operator
import os
import subprocess
import sys
import tempfile
import textwrap
import re
import threading as _threading
import time
from pathlib import Path

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
# The start of every traceback entry's name the module adds.
TRACE_PREFIX = "brellum.memory.corlune."

MIN64, MAX64 = -(2**63), 2**63 - 1


# ---------------------------------------------------------------------------
# The repository and the tools the tests start

REPO_ROOT = Path(TESTS_DIR).parent
README = REPO_ROOT / "README.md"


def readme_block(name):
    """The fenced block that follows `<!-- name -->` in README.md."""
    match = re.search(r"<!-- %s -->\n```\w*\n(.*?)```" % re.escape(name), README.read_text(), re.S)
    assert match, f"README.md has no block marked '{name}'"
    return match.group(1)


def tool_env(**extra):
    """The environment for compilers, build tools and helper interpreters:
    this one's, without the sanitizer runtime that `make asan` and `make
    tsan` preload into the test interpreter, with PY naming this interpreter
    (the README's build blocks read it), and `extra` on top."""
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    env["PY"] = sys.executable
    env.update(extra)
    return env


def need_tool(name):
    """The path of the system tool `name`; skips the test when it is not on PATH."""
    import shutil

    import pytest

    path = shutil.which(name)
    if path is None:
        package = {"pkg-config": "pkgconf", "cc": "gcc", "c++": "g++"}.get(name, name)
        pytest.skip(f"{name} is not on PATH (Debian: apt-get install {package}): the test builds with it")
    return path


def import_built(name, directory):
    """Imports the extension `name` built into `directory`, with every
    warning an error: Cython warns when a cimported type's size differs, and
    a free-threaded interpreter when an extension that does not declare that
    it runs without the GIL turns it back on."""
    import importlib
    import warnings

    sys.path.insert(0, str(directory))
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return importlib.import_module(name)
    finally:
        sys.path.remove(str(directory))


def run_command(cmd, *, cwd=None, env=None, timeout=300, check=False):
    """Runs `cmd` (paths allowed) with its output captured as text. With
    `check`, a non-zero exit fails with the command and its output."""
    proc = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True,
                          timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, cmd))} exited with {proc.returncode}\n"
                             f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}")
    return proc


# ---------------------------------------------------------------------------
# Readers


def traceback_names(exc_or_tb):
    """The code names of every frame of a traceback (or of an exception's),
    outermost entry first."""
    names = []
    tb = getattr(exc_or_tb, "__traceback__", exc_or_tb)
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def refcounts(objs):
    """{key: reference count} of a dict of objects."""
    return {key: sys.getrefcount(obj) for key, obj in objs.items()}


def deltas(before, after):
    """The reference counts that changed between two `refcounts` readings."""
    return {key: after[key] - before[key] for key in before if after[key] != before[key]}


class Same:
    """Every Same compares equal to every other Same: an object that tells
    identity from equality."""

    def __init__(self, tag):
        self.tag = tag

    def __eq__(self, other):
        return isinstance(other, Same)

    __hash__ = object.__hash__


def fresh_str(text):
    """A string equal to `text` that is not the interned constant (keywords
    must match by value, not only by identity)."""
    made = "".join(list(text))
    assert made == text and made is not sys.intern(text)
    return made


def raised_by(call):
    """(type, message) of the exception that `call()` raises."""
    try:
        call()
    except Exception as exc:
        return type(exc), str(exc)
    raise AssertionError(f"{call!r} raised nothing")


def calls_through(handler, *names):
    """A class decorator adding the methods `names`, each of which returns
    `self.<handler>(name, args, kwargs)`: for stand-ins that record or pass
    on every call in the same way."""

    def method_for(name):
        def method(self, *args, **kwargs):
            return getattr(self, handler)(name, args, kwargs)

        method.__name__ = method.__qualname__ = name
        return method

    def decorate(cls):
        for name in names:
            setattr(cls, name, method_for(name))
        return cls

    return decorate


def raised_at(error, call, entry, message=None):
    """The exception of type `error` that `call()` raises, checked to carry
    `message` (when given) and the traceback entry named `entry`."""
    try:
        call()
    except error as exc:
        if message is not None:
            assert str(exc) == message
        names = traceback_names(exc)
        assert entry in names, (entry, names)
        return exc
    raise AssertionError(f"{call!r} raised no {error.__name__}")


def wrap64(value):
    """`value` reduced to a signed 64-bit word."""
    return (value + 2**63) % 2**64 - 2**63


# ---------------------------------------------------------------------------
# Plain objects


class Payload:
    """A plain object to hand to the module and get back, told apart by its
    `tag`; it takes any attribute and a weak reference."""

    def __init__(self, tag=None):
        self.tag = tag


class Holder:
    """A plain object with no attributes of its own."""


class CallsBackOnDeath:
    """Runs `action()` from its finaliser and appends ("ok", its result) or
    ("error", its exception) to `log`."""

    def __init__(self, action, log):
        self.action = action
        self.log = log

    def __del__(self):
        try:
            self.log.append(("ok", self.action()))
        except BaseException as exc:
            self.log.append(("error", exc))


# ---------------------------------------------------------------------------
# Hostile numbers


class Boom(Exception):
    """Raised on purpose by a stand-in."""


RAISE = "<raise>"  # a conversion result that makes the conversion method raise Boom


class IntSub(int):
    pass


class IntSubOwnInt(int):
    """An int subclass whose own __int__ disagrees with its value."""

    def __int__(self):
        return 99


def _reflected_truediv(a, b):
    return b / a


class ComparesThrough:
    """The order comparisons and true division of a loaded level, each passed
    to the class's `_cmp(name, other, op)`, which may record or raise before
    it applies `op` to the values."""

    __slots__ = ()

    def __lt__(self, o):
        return self._cmp("__lt__", o, operator.lt)

    def __le__(self, o):
        return self._cmp("__le__", o, operator.le)

    def __gt__(self, o):
        return self._cmp("__gt__", o, operator.gt)

    def __ge__(self, o):
        return self._cmp("__ge__", o, operator.ge)

    def __truediv__(self, o):
        return self._cmp("__truediv__", o, operator.truediv)

    def __rtruediv__(self, o):
        return self._cmp("__rtruediv__", o, _reflected_truediv)


class _ConvertsThroughOne:
    """Converts through the one method `method` only, to `result` (RAISE:
    the method raises Boom named after itself)."""

    method = None

    def __init__(self, result):
        self.result = result

    def _convert(self):
        if self.result is RAISE:
            raise Boom(self.method)
        return self.result

    def __repr__(self):
        return f"{type(self).__name__}({self.result!r})"


class HasInt(_ConvertsThroughOne):
    method = "__int__"
    __int__ = _ConvertsThroughOne._convert


class HasIndex(_ConvertsThroughOne):
    method = "__index__"
    __index__ = _ConvertsThroughOne._convert


class HasFloat(_ConvertsThroughOne):
    method = "__float__"
    __float__ = _ConvertsThroughOne._convert


class HasIntAndIndex:
    def __int__(self):
        return 12

    def __index__(self):
        return 13


class RaisingInt(HasInt):
    def __init__(self):
        super().__init__(RAISE)


class RaisingIndex(HasIndex):
    def __init__(self):
        super().__init__(RAISE)


class RaisingBool:
    def __bool__(self):
        raise Boom("__bool__")


class RaisingLen:
    def __len__(self):
        raise Boom("__len__")


# ---------------------------------------------------------------------------
# Stand-in counters
#
# LockFreeStatistics reaches its twelve public counters only by calling their
# methods by name, so a test may put any object there.


class RecordingCounter:
    """A working counter in Python: holds `value` and changes it as an
    AtomicCounter would, and records every call in the list `log` (which
    other stand-ins may share) as (name, method, *args), with a trailing dict
    when keywords were used."""

    def __init__(self, name, log, value=0):
        self.name = name
        self.log = log
        self.value = value

    def _note(self, method, args, kwargs):
        entry = (self.name, method) + args
        if kwargs:
            entry += (kwargs,)
        self.log.append(entry)

    def increment(self, *args, **kwargs):
        self._note("increment", args, kwargs)
        self.value += args[0] if args else kwargs.get("delta", 1)
        return self.value

    def decrement(self, *args, **kwargs):
        self._note("decrement", args, kwargs)
        self.value -= args[0] if args else kwargs.get("delta", 1)
        return self.value

    def load(self, *args, **kwargs):
        self._note("load", args, kwargs)
        return self.value

    def store(self, *args, **kwargs):
        self._note("store", args, kwargs)
        self.value = args[0] if args else kwargs["value"]

    def compare_and_swap(self, *args, **kwargs):
        self._note("compare_and_swap", args, kwargs)
        expected, new_value = args
        if self.value == expected:
            self.value = new_value
            return True
        return False


class FixedAnswerCounter:
    """The counter methods that LockFreeStatistics calls by name, changing
    nothing: load() answers `level` and compare_and_swap() `swap_result`
    (which may be an object whose truth raises), and the name of every method
    called is recorded in `calls`."""

    def __init__(self, level, swap_result=True):
        self.level = level
        self.swap_result = swap_result
        self.calls = []

    def load(self):
        self.calls.append("load")
        return self.level

    def increment(self, delta=1):
        self.calls.append("increment")

    def decrement(self, delta=1):
        self.calls.append("decrement")

    def store(self, value):
        self.calls.append("store")

    def compare_and_swap(self, expected, new_value):
        self.calls.append("compare_and_swap")
        return self.swap_result


class FailingCounter:
    """The counter methods that LockFreeStatistics and the wrapper call by
    name: with `fail` given, every one raises a fresh Boom(fail); otherwise
    load() answers `level` and compare_and_swap() True. Records nothing, so
    that a leak check sees only what the module keeps."""

    def __init__(self, level=0, fail=None):
        self.level = level
        self.fail = fail

    def _maybe_fail(self):
        if self.fail is not None:
            raise Boom(self.fail)  # a new one each time: a re-raised one keeps its traceback

    def load(self):
        self._maybe_fail()
        return self.level

    py_load = load

    def increment(self, delta=1):
        self._maybe_fail()

    decrement = increment

    def store(self, value):
        self._maybe_fail()

    def compare_and_swap(self, expected, new_value):
        self._maybe_fail()
        return True


# ---------------------------------------------------------------------------
# Object locks and the `threading` module they come from
#
# AtomicPointer, LockFreeStack and LockFreeStatistics make their lock from the
# module attribute `threading` when an instance is constructed, so a test
# swaps that attribute for a FakeThreading whose Lock() hands out a
# ScriptedLock: a context manager around a real lock whose enter and exit can
# be made to fail, to return a chosen value, or to run a callback once the
# real lock is free.


class ScriptedLock:
    """A real lock wrapped in a context manager with injectable behaviour.

    `events` (a list of its own, or one shared with other stand-ins) gets
    "enter" for every __enter__ call and ("exit", exc_type, exc, tb) for
    every __exit__ call, unless `record` is false (an exit record keeps the
    exception and its traceback alive). __enter__ raises `enter_error`, or
    waits for the real lock: for ever, or `timeout` seconds, after which it
    raises RuntimeError, so that a re-entry deadlock fails the test instead of
    hanging it. __exit__ always releases the real lock first, then runs
    `after_release` (once; it is reset before it runs, so a hook that raises
    makes a one-shot exit failure), then raises `exit_error` or returns
    `exit_result`.
    """

    timeout = -1

    def __init__(self, events=None, record=True):
        self.real = _threading.Lock()
        self.events = [] if events is None else events
        self.record = record
        self.enter_error = None
        self.exit_error = None
        self.exit_result = None
        self.after_release = None

    def __enter__(self):
        if self.record:
            self.events.append("enter")
        if self.enter_error is not None:
            raise self.enter_error
        if not self.real.acquire(timeout=self.timeout):
            raise RuntimeError("the object lock was never released: deadlock")
        return "the result of __enter__ is not used"

    def __exit__(self, exc_type, exc, tb):
        # Release first: recording may fail under allocation-failure tests,
        # and a lock left held would wedge every later call.
        self.real.release()
        if self.record:
            self.events.append(("exit", exc_type, exc, tb))
        hook, self.after_release = self.after_release, None
        if hook is not None:
            hook()
        if self.exit_error is not None:
            raise self.exit_error
        return self.exit_result


def become(lock, cls):
    """Switch `lock` to another of these lock classes (same instance layout)."""
    lock.__class__ = cls


class ExitlessLock:
    """Has __enter__ but no __exit__ on its type."""

    def __enter__(self):
        self.events.append("enter")
        self.real.acquire()


class EnterlessLock:
    """Has __exit__ but no __enter__ on its type."""

    def __exit__(self, exc_type, exc, tb):
        self.real.release()
        self.events.append(("exit", exc_type, exc, tb))


class BareLock:
    """Neither __enter__ nor __exit__ on its type."""


class CallsBack:
    """Runs `action()` from its finaliser."""

    def __init__(self, action):
        self.action = action

    def __del__(self):
        self.action()


def raise_once(message="exit failed"):
    """An `after_release` hook: the next __exit__ raises Boom."""

    def hook():
        raise Boom(message)

    return hook


class FakeThreading:
    """Stands in for the `threading` module: every Lock() call is recorded
    and answered by `make_lock()` (a ScriptedLock by default; pass
    `threading.Lock` for real locks, or `lambda: lock` for one given lock)."""

    def __init__(self, make_lock=ScriptedLock):
        self.make_lock = make_lock
        self.calls = []
        self.locks = []

    def Lock(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        lock = self.make_lock()
        self.locks.append(lock)
        return lock


def build_with(stand_in, factory, *args, **kwargs):
    """`factory(*args, **kwargs)`, made while the module attribute
    `threading` is `stand_in` (restored afterwards, also on failure)."""
    from brellum.memory import corlune

    saved = corlune.threading
    corlune.threading = stand_in
    try:
        return factory(*args, **kwargs)
    finally:
        corlune.threading = saved


def build_with_lock(lock, factory, *args, **kwargs):
    """`factory(*args, **kwargs)` whose object lock is `lock`; the
    constructor must ask for exactly one lock, with no arguments."""
    fake = FakeThreading(lambda: lock)
    obj = build_with(fake, factory, *args, **kwargs)
    assert fake.calls == [((), {})]
    return obj


def build_with_scripted_lock(factory, *args, **kwargs):
    """`factory(*args, **kwargs)` with a fresh ScriptedLock; returns (obj, lock)."""
    lock = ScriptedLock()
    return build_with_lock(lock, factory, *args, **kwargs), lock


_Py_tp_clear = 51  # slot id from CPython's typeslots.h


def run_gc_clear(obj):
    """Call the collector's clear slot of `type(obj)` on `obj`.

    This is what gc.collect() does to an object of a garbage cycle; doing it
    directly lets a test look at the object afterwards.
    """
    get_slot = ctypes.pythonapi["PyType_GetSlot"]
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    address = get_slot(type(obj), _Py_tp_clear)
    assert address, f"{type(obj).__name__} has no clear slot"
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(address)
    assert clear(obj) == 0


class RefusingFinder:
    """An import finder for sys.meta_path that refuses the module `name`,
    raising ImportError(message), and leaves every other to the finders
    after it."""

    def __init__(self, name, message):
        self.name = name
        self.message = message

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise ImportError(self.message)
        return None


# ---------------------------------------------------------------------------
# Running what may wedge or crash


def run_with_timeout(fn, timeout=10.0):
    """Run `fn` in a daemon thread and return its result (or raise its
    error); fail if it does not finish in time, so that a deadlock fails the
    test instead of hanging the run."""
    outcome = {}

    def target():
        try:
            outcome["result"] = fn()
        except BaseException as exc:  # handed back to the caller below
            outcome["error"] = exc

    worker = _threading.Thread(target=target, daemon=True)
    worker.start()
    worker.join(timeout)
    assert not worker.is_alive(), f"did not finish within {timeout}s (deadlock? a lock still held?)"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("result")


def join_all(threads, timeout=60.0):
    for thread in threads:
        thread.join(timeout)
    stuck = [thread.name for thread in threads if thread.is_alive()]
    assert not stuck, f"threads still running: {stuck}"


def run_threads(*workers, timeout=120.0):
    """Start one daemon thread per worker, release them together, and join
    them all within `timeout` seconds; return their results in order.
    Re-raises the first error of a worker; fails when a thread is still
    running (a deadlock or a livelock)."""
    barrier = _threading.Barrier(len(workers))
    errors = []
    results = [None] * len(workers)

    def runner(index, work):
        try:
            barrier.wait(timeout)
            results[index] = work()
        except BaseException as exc:  # reported by the calling thread
            errors.append(exc)

    threads = [
        _threading.Thread(target=runner, args=(i, w), daemon=True, name=f"worker-{i}")
        for i, w in enumerate(workers)
    ]
    for t in threads:
        t.start()
    deadline = time.monotonic() + timeout
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    stuck = [t.name for t in threads if t.is_alive()]
    assert not stuck, f"threads still running after {timeout}s (deadlock?): {stuck}"
    if errors:
        raise errors[0]
    return results


def run_python(source, *args, timeout=120, cwd=None, unset=()):
    """Run `source` in a fresh interpreter and return the JSON value it
    prints on its last output line.

    For checks that would crash or wedge the test process when the module is
    faulty. The child runs in an empty directory (`cwd`, or a temporary one),
    so that the installed package is the only one it can import; this
    directory is on its path, for these helpers. The environment variables
    named in `unset` are removed from its environment. Its output is shown
    when it fails.
    """
    env = dict(os.environ)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.pop("PYTHONWARNINGS", None)
    for name in unset:
        env.pop(name, None)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (TESTS_DIR, env.get("PYTHONPATH")) if p)
    with contextlib.ExitStack() as stack:
        if cwd is None:
            cwd = stack.enter_context(tempfile.TemporaryDirectory(prefix="corlune-child-"))
        proc = subprocess.run(
            [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(source), *map(str, args)],
            cwd=cwd,
            env=env,
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    assert proc.returncode == 0, (
        f"child interpreter exited with {proc.returncode}\n"
        f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}"
    )
    lines = [line for line in proc.stdout.splitlines() if line.strip()]
    assert lines, f"child printed nothing\n--- stderr ---\n{proc.stderr}"
    return json.loads(lines[-1])
