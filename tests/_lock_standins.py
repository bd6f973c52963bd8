"""Helpers shared by the AtomicPointer and LockFreeStack tests.

Both types build their lock from the module attribute ``threading`` when an
instance is constructed, so a test swaps that attribute for a
``FakeThreading`` whose ``Lock`` hands out a ``ScriptedLock``: a context
manager around a real lock whose enter and exit can be made to fail, to
return a chosen value, or to run a callback once the real lock is free.
"""

import ctypes
import os
import subprocess
import sys
import textwrap
import threading as _threading

from brellum.memory import corlune

TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


class LockFault(Exception):
    """Raised on purpose by a scripted lock."""


class ScriptedLock:
    """A real lock wrapped in a context manager with injectable behaviour.

    ``events`` records "enter" for every ``__enter__`` call and
    ``("exit", exc_type, exc, tb)`` for every ``__exit__`` call.
    ``__exit__`` always releases the real lock first, then runs
    ``after_release`` (once; it is reset before it runs, so a hook that
    raises makes a one-shot exit failure), then raises ``exit_error`` or
    returns ``exit_result``.
    """

    def __init__(self):
        self.real = _threading.Lock()
        self.events = []
        self.enter_error = None
        self.exit_error = None
        self.exit_result = None
        self.after_release = None

    def __enter__(self):
        self.events.append("enter")
        if self.enter_error is not None:
            raise self.enter_error
        self.real.acquire()
        return "the result of __enter__ is not used"

    def __exit__(self, exc_type, exc, tb):
        # Release first: recording may fail under allocation-failure tests,
        # and a lock left held would wedge every later call.
        self.real.release()
        self.events.append(("exit", exc_type, exc, tb))
        hook, self.after_release = self.after_release, None
        if hook is not None:
            hook()
        if self.exit_error is not None:
            raise self.exit_error
        return self.exit_result


def become(lock, cls):
    """Switch ``lock`` to another of these lock classes (same instance layout)."""
    lock.__class__ = cls


class ExitlessLock:
    """Has ``__enter__`` but no ``__exit__`` on its type."""

    def __enter__(self):
        self.events.append("enter")
        self.real.acquire()


class EnterlessLock:
    """Has ``__exit__`` but no ``__enter__`` on its type."""

    def __exit__(self, exc_type, exc, tb):
        self.real.release()
        self.events.append(("exit", exc_type, exc, tb))


class BareLock:
    """Neither ``__enter__`` nor ``__exit__`` on its type."""


class FakeThreading:
    """Stands in for the ``threading`` module; records every ``Lock()`` call."""

    def __init__(self, lock_class=ScriptedLock):
        self.lock_class = lock_class
        self.calls = []
        self.locks = []

    def Lock(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        lock = self.lock_class()
        self.locks.append(lock)
        return lock


def raise_once(message="exit failed"):
    """An ``after_release`` hook: the next ``__exit__`` raises LockFault."""

    def hook():
        raise LockFault(message)

    return hook


def build_with_scripted_lock(monkeypatch, factory, *args, **kwargs):
    """Construct ``factory(*args, **kwargs)`` with a ScriptedLock; returns (obj, lock)."""
    fake = FakeThreading()
    with monkeypatch.context() as patch:
        patch.setattr(corlune, "threading", fake)
        obj = factory(*args, **kwargs)
    (lock,) = fake.locks
    return obj, lock


def traceback_names(exc_or_tb):
    """The code names of every frame in a traceback (or an exception's)."""
    names = []
    tb = getattr(exc_or_tb, "__traceback__", exc_or_tb)
    while tb is not None:
        names.append(tb.tb_frame.f_code.co_name)
        tb = tb.tb_next
    return names


def run_with_timeout(fn, timeout=10.0):
    """Run ``fn`` in a daemon thread; fail if it does not finish in time.

    A deadlock then fails the test instead of hanging the run.
    """
    outcome = {}

    def target():
        try:
            outcome["result"] = fn()
        except BaseException as exc:  # handed back to the caller below
            outcome["error"] = exc

    worker = _threading.Thread(target=target, daemon=True)
    worker.start()
    worker.join(timeout)
    assert not worker.is_alive(), f"did not finish within {timeout}s (deadlock?)"
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("result")


def join_all(threads, timeout=60.0):
    for thread in threads:
        thread.join(timeout)
    stuck = [thread.name for thread in threads if thread.is_alive()]
    assert not stuck, f"threads still running: {stuck}"


def run_python(code, timeout=120.0):
    """Run ``code`` in a fresh interpreter (this helper module importable).

    For checks that would crash or wedge the test process when the module is
    faulty. Fails with the child's output unless it exits with status 0.
    """
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in (TESTS_DIR, env.get("PYTHONPATH")) if p
    )
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        cwd=TESTS_DIR,
    )
    assert proc.returncode == 0, (
        f"child exited with {proc.returncode}\n"
        f"--- stdout\n{proc.stdout}\n--- stderr\n{proc.stderr}"
    )
    return proc.stdout


_Py_tp_clear = 51  # slot id from CPython's typeslots.h


def run_gc_clear(obj):
    """Call the collector's clear slot of ``type(obj)`` on ``obj``.

    This is what ``gc.collect()`` does to an object of a garbage cycle; doing
    it directly lets a test look at the object afterwards.
    """
    get_slot = ctypes.pythonapi.PyType_GetSlot
    get_slot.restype = ctypes.c_void_p
    get_slot.argtypes = [ctypes.py_object, ctypes.c_int]
    address = get_slot(type(obj), _Py_tp_clear)
    assert address, f"{type(obj).__name__} has no clear slot"
    clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(address)
    assert clear(obj) == 0
