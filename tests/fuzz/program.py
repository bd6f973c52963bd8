"""The fuzz program interpreter: turns bytes into a program of calls over the
six types of brellum.memory.corlune and runs it twice, once against small
pure-Python models of the types ("the model world") and once against the
module ("the real world"), one operation at a time.

After every operation the two worlds must agree on the outcome (the result,
compared by value or by the identity of the objects involved, or the
exception type and message and the module's traceback entry), on the trace
of everything Python code saw on the way (conversion and truth methods
called, stand-in counters and locks entered, finalisers run, clock readings
taken, and what the calls these made from inside returned), and on the state
of every object, read without running Python code (the slot, version, chain
and words through the published instance layouts).

Anything else is a finding and raises `Finding`: a disagreement, a
SystemError anywhere (also from a finaliser), or a lock entered twice where
the model says it is free (the stand-in locks never wait: with no other
thread running, a held lock would be held for ever). A real crash or hang
is caught by the fuzzer's own watchdog.

The program never starts a thread. Where the model itself says that a
program must block for ever (a real `threading.Lock` entered again by its
own holder, a peak loop whose stand-in never lets its swap succeed), the
rest of the program is skipped before the module runs it.

`run(data)` is the whole entry point; it needs no fuzzing engine, so the
test suite replays the committed corpus through it.
"""

import builtins
import copy
import ctypes
import gc
import operator
import pickle
import os
import sys
import time
import warnings
from decimal import Decimal
from fractions import Fraction

# The conversion models, statistic names, a comparison mixin, the int
# subclasses, a plain object, the exception the stand-ins raise and a
# traceback reader are shared with the tests one directory up.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from _models import (  # noqa: E402
    MAX64, MIN64, checked_int, convert64, int_check,
    record_allocation_words, record_deallocation_words, snapshot_of)
from _helpers import TRACE_PREFIX, Boom, ComparesThrough, Holder, IntSub, IntSubOwnInt, traceback_names, wrap64  # noqa: E402
from _stat_names import STAT_NAMES  # noqa: E402

corlune = None  # imported by setup(): the fuzzer loads its engine first

MAX_OPS = 40
MAX_HANDLES = 14
MAX_VALUES = 12
MAX_NESTING = 3
PEAK_LOOP_CAP = 64
REFUSAL = "no default __reduce__ due to non-trivial __cinit__"


class Finding(AssertionError):
    """The module disagreed with its model, raised SystemError, deadlocked
    or lost an object."""


class WouldHang(BaseException):
    """The model says this program blocks for ever from here on."""


class LockBusy(Exception):
    """A stand-in lock entered while it is held."""


class FreeTypeError(TypeError):
    """A model TypeError whose wording is the implementer's choice: only the
    type is compared."""


# ---------------------------------------------------------------------------
# Byte reader


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    @property
    def done(self):
        return self.pos >= len(self.data)

    def byte(self):
        if self.pos < len(self.data):
            b = self.data[self.pos]
            self.pos += 1
            return b
        return 0

    def below(self, n):
        return self.byte() % n

    def pick(self, seq):
        return seq[self.byte() % len(seq)]

    def int_bytes(self):
        n = 1 + self.below(9)
        raw = bytes(self.byte() for _ in range(n))
        return int.from_bytes(raw, "little", signed=True)


# ---------------------------------------------------------------------------
# Worlds


class World:
    """One run of the program: the model world or the real world."""

    def __init__(self, real):
        self.real = real
        self.objs = []  # handles: objects the program made
        self.tags = {}  # id -> tag, for objects the program can name
        self.keep = []  # objects kept alive for their tags (counters only)
        self.values = {}  # vid -> hostile object kept by the program
        self.trace = []
        self.locks = []  # every lock the stand-in factories made
        self.clock = []  # scripted clock readings (value specs)
        self.tick = 10**9
        self.depth = 0
        self.resurrected = []
        self.threading_mode = "scripted"
        self.would_hang = False
        self.time_mode = "module"

    def log(self, *event):
        self.trace.append(event)

    def tag(self, obj, name):
        self.tags[id(obj)] = name

    def tag_of(self, obj):
        return self.tags.get(id(obj))

    def add_handle(self, obj):
        name = "o%d" % len(self.objs)
        self.objs.append(obj)
        self.tag(obj, name)
        if isinstance(obj, (STATS_TYPES[self.real])):
            for stat in STAT_NAMES:
                c = getattr(obj, stat)
                if isinstance(c, COUNTER_TYPES[self.real]):
                    self.tag(c, name + "." + stat)
                    self.keep.append(c)
        return name

    def handle(self, i):
        if not self.objs:
            return None
        return self.objs[i % len(self.objs)]

    def drop_handle(self, i):
        if not self.objs:
            return
        i %= len(self.objs)
        obj = self.objs[i]
        if obj is None:
            return
        if self.tags.get(id(obj), "").count(".") == 0:
            self.tags.pop(id(obj), None)
        self.objs[i] = None
        del obj  # finalisers run here, in both worlds alike


CURRENT = [None]  # the world whose turn it is (for the clock and hooks)


# ---------------------------------------------------------------------------
# Value specs: world-independent descriptions, made into objects per world

EDGES = [
    0, 1, -1, 2, 7, 64, 100, 255, 4096, MAX64, MAX64 - 1, MIN64, MIN64 + 1, MAX64 + 1, MIN64 - 1,
    2**64, -(2**64), 2**64 - 1, 2**100, -(2**100), 2**31, -(2**31), 2**32, 2**53 + 1, 2**1100,
]
FLOATS = [2.9, -2.9, 0.0, -0.0, float("nan"), float("inf"), -float("inf"), 9.3e18, -9.3e18, 2.0**63, 1e-300, 0.5]
STRINGS = ["", "3", "x", "now"]
OTHERS = [1 + 2j, 0j, Decimal("2.5"), Decimal("-7.9"), Decimal("nan"), Fraction(7, 2), Fraction(-9, 4),
          b"7", (), [], frozenset()]


class StrKey(str):
    """A keyword name of a str subclass whose == raises: names must be
    matched by identity or by the string's contents."""

    def __eq__(self, other):
        raise Boom("StrKey.__eq__")

    __hash__ = str.__hash__


# results that the conversion methods of hostile objects return
RESULTS = ["int", "intsub", "bool", "float", "str", "none", "raise", "big", "intsub-own", "self"]


class Hostile:
    """Base of the hostile objects: each belongs to one world, records every
    special method called on it and may run a nested call first."""

    def __init__(self, world, vid, result, value, action):
        self._fz_world = world
        self._fz_vid = vid
        self._fz_result = result
        self._fz_value = value
        self._fz_action = action

    def _fz_called(self, name):
        w = self._fz_world
        w.log("dunder", self._fz_vid, name)
        if self._fz_action is not None:
            run_action(w, self._fz_action, self)
        r, v = self._fz_result, self._fz_value
        if r == "raise":
            raise Boom("%s of v%d" % (name, self._fz_vid))
        if r == "int":
            return v
        if r == "intsub":
            return IntSub(v)
        if r == "intsub-own":
            return IntSubOwnInt(v)
        if r == "bool":
            return bool(v & 1)
        if r == "float":
            return float(FLOATS[v % len(FLOATS)])
        if r == "str":
            return "seven"
        if r == "big":
            return 2**64 + v
        if r == "self":
            return self
        return None

    def __repr__(self):
        return "%s(v%d)" % (type(self).__name__, self._fz_vid)


def _reporting(name, *methods):
    """A hostile class whose `methods` each report their call and answer
    what the program scripted for it."""

    def method(dunder):
        return lambda self: self._fz_called(dunder)

    return type(name, (Hostile,), {m: method(m) for m in methods})


HasInt = _reporting("HasInt", "__int__")
HasIndex = _reporting("HasIndex", "__index__")
HasFloat = _reporting("HasFloat", "__float__")
HasIntAndIndex = _reporting("HasIntAndIndex", "__int__", "__index__")
Truth = _reporting("Truth", "__bool__")
Sized = _reporting("Sized", "__len__")


class EqRaises(Hostile):
    """Identity-only comparisons never call this."""

    def __eq__(self, other):
        self._fz_world.log("dunder", self._fz_vid, "__eq__")
        raise Boom("__eq__")

    __hash__ = object.__hash__


class Level(ComparesThrough, Hostile):
    """A value a stand-in counter loads; its comparisons and divisions are
    recorded and may raise."""

    def _cmp(self, name, other, op):
        self._fz_world.log("dunder", self._fz_vid, name)
        if self._fz_result == "raise":
            raise Boom("%s of v%d" % (name, self._fz_vid))
        return op(self._fz_value, other._fz_value if isinstance(other, Level) else other)

    def __format__(self, spec):
        self._fz_world.log("dunder", self._fz_vid, "__format__")
        return format(self._fz_value, spec)


class Finaliser(Hostile):
    """Runs its nested call when it dies."""

    def __del__(self):
        w = self._fz_world
        w.log("del", self._fz_vid)
        if self._fz_result == "self":
            w.resurrected.append(self)
        if self._fz_action is not None:
            run_action(w, self._fz_action, None)


HOSTILE = [HasInt, HasInt, HasInt, HasIndex, HasFloat, HasIntAndIndex, Truth, Sized, EqRaises, Level,
           Finaliser, Finaliser]


def read_action(r, depth=0):
    """A nested call: ("call", handle, method index, args) or a drop."""
    kind = r.below(6)
    if kind == 0:
        return ("drop", r.byte())
    if kind == 1:
        return ("dropval", r.byte())
    return ("call", r.byte(), r.byte(), read_args(r, depth + 1, simple=True))


def read_value(r, depth=0, simple=False):
    """A value spec."""
    k = r.below(24)
    if k < 6:
        return ("const", EDGES[r.below(len(EDGES))])
    if k == 6:
        return ("const", r.int_bytes())
    if k == 7:
        return ("const", bool(r.byte() & 1))
    if k == 8:
        return ("const", FLOATS[r.below(len(FLOATS))])
    if k == 9:
        return ("const", None)
    if k == 10:
        return ("const", STRINGS[r.below(len(STRINGS))])
    if k == 11:
        return ("intsub", EDGES[r.below(len(EDGES))])
    if k == 12:
        return ("intsub-own", EDGES[r.below(8)])
    if k == 13:
        return ("const", OTHERS[r.below(len(OTHERS))])
    if k in (14, 15, 16):
        return ("handle", r.byte())
    if k == 17:
        return ("val", r.byte())
    if simple or depth >= 2:
        return ("const", EDGES[r.below(8)])
    return read_hostile(r, depth)


def read_hostile(r, depth=0, cls=None):
    cls = cls or r.pick(HOSTILE)
    result = r.pick(RESULTS)
    value = r.pick(EDGES[:12])
    action = read_action(r, depth) if r.below(3) == 0 else None
    return ("hostile", cls.__name__, result, value, action)


HOSTILE_BY_NAME = {c.__name__: c for c in HOSTILE}
NEXT_VID = [0]


def make_value(world, spec, vid=None):
    kind = spec[0]
    if kind == "const":
        return spec[1]
    if kind == "intsub":
        return IntSub(spec[1])
    if kind == "intsub-own":
        return IntSubOwnInt(spec[1])
    if kind == "handle":
        return world.handle(spec[1])
    if kind == "val":
        if not world.values:
            return None
        keys = sorted(world.values)
        return world.values[keys[spec[1] % len(keys)]]
    if kind == "hostile":
        _, name, result, value, action = spec
        if vid is None:
            vid = spec_vid(spec)
        return HOSTILE_BY_NAME[name](world, vid, result, value, action)
    if kind == "duck":
        return ScriptedCounter(world, spec_vid(spec), spec[1], spec[2], spec[3])
    raise AssertionError(spec)


def spec_vid(spec):
    """Objects made inline are numbered by their spec, which both worlds
    share, so twins get the same number."""
    key = id(spec)
    if key not in VID_OF:
        VID_OF[key] = (spec, 1000 + len(VID_OF))  # the spec is kept: its id stays its own
    return VID_OF[key][1]


VID_OF = {}


# ---------------------------------------------------------------------------
# Stand-in counters for the statistics record and the wrapper


class ScriptedCounter:
    """Offers the counter methods (and their py_* names) by name. Loads
    return a scripted sequence; compare_and_swap answers from a script and
    then True; every call is recorded; a call may raise, return an object
    that runs a nested call when it dies, or run a nested call first."""

    def __init__(self, world, vid, loads, swaps, mode):
        self._fz_world = world
        self._fz_vid = vid
        self._fz_loads = list(loads)
        self._fz_swaps = list(swaps)
        self._fz_mode = mode  # (failing method or None, dying-result action or None, nested action or None)

    def _fz_call(self, name, args):
        w = self._fz_world
        w.log("duck", self._fz_vid, name, tuple(canon(w, a) for a in args))
        fail, dying, nested = self._fz_mode
        if nested is not None and name in ("store", "increment"):
            run_action(w, nested, self)
        if fail == name:
            raise Boom("%s of duck v%d" % (name, self._fz_vid))
        if dying is not None and name in ("store", "increment", "decrement", "py_store"):
            return Finaliser(w, self._fz_vid + 500000, "none", 0, dying)
        return None

    def load(self):
        self._fz_call("load", ())
        if len(self._fz_loads) > 1:
            spec = self._fz_loads.pop(0)
        else:
            spec = self._fz_loads[0] if self._fz_loads else ("const", 0)
        return duck_level(self._fz_world, self, spec)

    def store(self, value):
        return self._fz_call("store", (value,))

    def increment(self, delta=1):
        return self._fz_call("increment", (delta,))

    def decrement(self, delta=1):
        return self._fz_call("decrement", (delta,))

    def compare_and_swap(self, expected, new_value):
        self._fz_call("compare_and_swap", (expected, new_value))
        if self._fz_swaps:
            return self._fz_swaps.pop(0)
        return True

    # the wrapper forwards to these
    def py_load(self):
        return self.load()

    def py_store(self, value):
        return self._fz_call("py_store", (value,))

    def py_increment(self, delta):
        self._fz_call("py_increment", (delta,))
        return duck_level(self._fz_world, self, self._fz_loads[0] if self._fz_loads else ("const", 1))

    def py_decrement(self, delta):
        self._fz_call("py_decrement", (delta,))
        return duck_level(self._fz_world, self, self._fz_loads[0] if self._fz_loads else ("const", -1))

    def py_compare_and_swap(self, expected, new_value):
        return self.compare_and_swap(expected, new_value)

    def py_fetch_and_add(self, delta):
        self._fz_call("py_fetch_and_add", (delta,))
        return duck_level(self._fz_world, self, self._fz_loads[0] if self._fz_loads else ("const", 0))


def duck_level(world, duck, spec):
    if spec[0] == "level":
        return Level(world, duck._fz_vid + 100000, spec[1], spec[2], None)
    return make_value(world, spec)


def read_duck(r):
    loads = []
    for _ in range(1 + r.below(3)):
        if r.below(4) == 0:
            loads.append(("level", r.pick(["int", "raise"]), r.pick(EDGES[:12])))
        elif r.below(3) == 0:
            loads.append(read_value(r, 2))
        else:
            loads.append(("const", r.pick(EDGES[:12])))
    swaps = []
    for _ in range(r.below(3)):
        swaps.append(r.pick([False, False, True, 0, 1, None, "x"]))
    fail = r.pick([None, None, None, "load", "store", "increment", "decrement", "compare_and_swap", "py_store"])
    dying = read_action(r) if r.below(3) == 0 else None
    nested = read_action(r) if r.below(4) == 0 else None
    return ("duck", tuple(loads), tuple(swaps), (fail, dying, nested))


# ---------------------------------------------------------------------------
# Stand-in locks


class NeverBlockingLock:
    """Holds no real lock and never blocks: entering while held raises
    LockBusy. Logs every enter and exit to its world, and consumes its
    `script` of behaviours one per enter and exit call. (The tests' own
    ScriptedLock, in _helpers, wraps a real lock and waits for it.)"""

    def __init__(self, world, number):
        self._fz_world = world
        self.number = number
        self.held = False
        self.script = []

    def _fz_next(self, side):
        for i, (s, how, action) in enumerate(self.script):
            if s == side:
                del self.script[i]
                return how, action
        return "ok", None

    def __enter__(self):
        w = self._fz_world
        w.log("enter", self.number)
        how, action = self._fz_next("enter")
        if how == "raise":
            raise Boom("enter of lock %d" % self.number)
        if how == "nested-before":
            run_action(w, action, None)
        if self.held:
            w.log("busy", self.number)
            raise LockBusy("lock %d is held" % self.number)
        self.held = True
        if how == "nested-after":
            run_action(w, action, None)
        return self

    def __exit__(self, exc_type, exc, tb):
        w = self._fz_world
        entry = None
        if exc_type is not None:
            entry = any(n.startswith(TRACE_PREFIX) for n in traceback_names(tb)) if w.real else True
        w.log("exit", self.number, exc_type.__name__ if exc_type else None, entry)
        self.held = False
        how, action = self._fz_next("exit")
        if how == "nested":
            run_action(w, action, None)
        if how == "raise":
            raise Boom("exit of lock %d" % self.number)
        if how == "true":
            return 1
        if how == "truth-raises":
            return Truth(w, 900000 + self.number, "raise", 0, None)
        return None


class ExitNoneLock(NeverBlockingLock):
    """Its type's __exit__ is None."""

    __exit__ = None


class ExitNotFound:
    """Has __enter__ but no __exit__ on its type."""

    def __init__(self, world, number):
        self.number = number
        self.held = False
        self.script = []

    def __enter__(self):
        raise AssertionError("entered without __exit__")


class EnterNotFound:
    def __init__(self, world, number):
        self.number = number
        self.held = False
        self.script = []

    def __exit__(self, *exc):
        raise AssertionError("left without __enter__")


class ModelRealLock:
    """The model of a real threading.Lock: entering it again while held
    blocks for ever."""

    def __init__(self, world, number):
        self._fz_world = world
        self.number = number
        self.held = False

    def __enter__(self):
        if self.held:
            raise WouldHang("threading.Lock entered again by its holder")
        self.held = True
        return True

    def __exit__(self, *exc):
        self.held = False
        return None


LOCK_CLASSES = {"scripted": NeverBlockingLock, "exit-none": ExitNoneLock, "no-exit": EnterNotFound,
                "no-enter": ExitNotFound}
# how `threading` is found when a lock-using object is built
THREADING_MODES = ["scripted", "scripted", "scripted", "scripted", "real", "exit-none", "no-exit", "no-enter",
                   "Lock-raises", "no-Lock", "Lock-not-callable", "missing", "builtin"]


class StandInThreading:
    def __init__(self, world, mode):
        self._fz_world = world
        self._fz_mode = mode

    def Lock(self):
        w = self._fz_world
        mode = self._fz_mode
        w.log("Lock()", mode)
        if mode == "Lock-raises":
            raise Boom("no lock")
        cls = LOCK_CLASSES.get(mode, NeverBlockingLock)
        lock = cls(w, len(w.locks))
        w.locks.append(lock)
        return lock


class NoLock:
    pass


class NotCallableLock:
    Lock = 42


def model_make_lock(world):
    """What a model constructor does to get its lock."""
    mode = world.threading_mode
    if mode == "missing":
        raise NameError("name 'threading' is not defined")
    if mode == "real":
        lock = ModelRealLock(world, len(world.locks))
        world.locks.append(lock)
        return lock
    if mode == "no-Lock":
        return NoLock().Lock()  # AttributeError, as the real lookup gives
    if mode == "Lock-not-callable":
        return NotCallableLock().Lock()
    return StandInThreading(world, "scripted" if mode == "builtin" else mode).Lock()


class RealThreading:
    """Installs what the real constructors find under `threading`."""

    def __init__(self, world):
        self.world = world

    def __enter__(self):
        import threading
        mode = self.world.threading_mode
        self.saved = corlune.__dict__.get("threading", threading)
        if mode == "real":
            stand_in = _CountingThreading(self.world)
        elif mode == "missing":
            stand_in = None
        elif mode == "no-Lock":
            stand_in = NoLock()
        elif mode == "Lock-not-callable":
            stand_in = NotCallableLock()
        elif mode == "builtin":
            stand_in = None
            builtins.threading = StandInThreading(self.world, "scripted")
        else:
            stand_in = StandInThreading(self.world, mode)
        if stand_in is None:
            corlune.__dict__.pop("threading", None)
        else:
            corlune.threading = stand_in
        return self

    def __exit__(self, *exc):
        corlune.threading = self.saved
        builtins.__dict__.pop("threading", None)


class _CountingThreading:
    """Hands out real threading.Lock objects and keeps them."""

    def __init__(self, world):
        self.world = world

    def Lock(self):
        import threading
        lock = threading.Lock()
        self.world.locks.append(lock)
        return lock


# ---------------------------------------------------------------------------
# Argument binding and conversion rules (models)

MISSING = object()


class Sig:
    def __init__(self, name, params, ndefaults=0, defaults=()):
        self.name = name
        self.params = params
        self.ndefaults = ndefaults
        self.defaults = defaults


def streq(a, b):
    return a is b or str.__eq__(a, b) is True


def arity(name, how, n, given):
    return TypeError("%s() takes %s %d positional argument%s (%d given)" % (name, how, n, "" if n == 1 else "s", given))


def bind(sig, args, kwargs):
    name, params = sig.name, sig.params
    n = len(params)
    nreq = n - sig.ndefaults
    if n == 0:
        if args:
            raise arity(name, "exactly", 0, len(args))
        for k in kwargs:
            raise TypeError("%s() got an unexpected keyword argument '%s'" % (name, str.__str__(k)))
        return []
    if len(args) > n:
        raise arity(name, "exactly" if nreq == n else "at most", n, len(args))
    values = list(args) + [MISSING] * (n - len(args))
    for k, v in kwargs.items():
        if not isinstance(k, str):
            raise TypeError("%s() keywords must be strings" % name)
        for i, p in enumerate(params):
            if streq(k, p):
                if i < len(args):
                    raise TypeError("%s() got multiple values for keyword argument '%s'" % (name, str.__str__(k)))
                values[i] = v
                break
        else:
            raise TypeError("%s() got an unexpected keyword argument '%s'" % (name, str.__str__(k)))
    for i in range(nreq):
        if values[i] is MISSING:
            raise arity(name, "exactly" if nreq == n else "at least", nreq, i)
    for i in range(nreq, n):
        if values[i] is MISSING:
            values[i] = sig.defaults[i - nreq] if sig.defaults else MISSING
    return values


def model_self(args, name, cls):
    if not args:
        raise TypeError("%s() needs an argument" % name)
    if not isinstance(args[0], cls):
        raise FreeTypeError("%s() called with a wrong first argument" % name)
    return args[0], args[1:]


# Comparisons of arbitrary objects in the models go through the operator
# module: the fuzzer rewrites comparison bytecode to trace it, and the
# rewritten comparison words its TypeError differently (operands swapped).


def truth(x):
    if x is True:
        return True
    if x is False or x is None:
        return False
    return bool(x)


def lookup_special(obj, name):
    for k in type(obj).__mro__:
        if name in k.__dict__:
            attr = k.__dict__[name]
            get = getattr(type(attr), "__get__", None)
            return get(attr, obj, type(obj)) if get is not None else attr
    raise AttributeError(name)


def critical(lock, work):
    """A `with` statement on the lock around work(); returns (suppressed,
    result)."""
    leave = lookup_special(lock, "__exit__")
    enter = lookup_special(lock, "__enter__")
    entered = enter()  # kept until the section is over
    try:
        result = work()
    except Exception as exc:
        if truth(leave(type(exc), exc, exc.__traceback__)):
            return True, None
        raise
    leave(None, None, None)
    del entered
    return False, result


# ---------------------------------------------------------------------------
# Models of the six types

CINIT = Sig("__cinit__", ("initial_value",), 1, (MISSING,))
REDUCE = Sig("__reduce_cython__", ())
SETSTATE = Sig("__setstate_cython__", ("__pyx_state",))


class ModelBase:
    __slots__ = ()


def refusal(kind, sig):
    """The pickling refusals are entries of the type's method table, so the
    interpreter reports a call without an instance in its own words."""

    def refuse(*args, **kwargs):
        if not args:
            raise TypeError("unbound method %s.%s() needs an argument" % (kind, sig.name))
        model_self(args, sig.name, MODEL_TYPES[kind])
        bind(sig, args[1:], kwargs)
        raise TypeError(REFUSAL)

    return refuse


def model_of(kind):
    """Names the real type a model class stands for and gives it the type's
    pickling refusals; subclasses made from the model keep these but name
    their own kind."""

    def finish(cls):
        cls._fz_tp_name = TRACE_PREFIX + kind
        cls._fz_kind = kind
        cls.__reduce__ = refusal(kind, REDUCE)
        cls.__setstate__ = refusal(kind, SETSTATE)
        return cls

    return finish


@model_of("AtomicCounter")
class CounterModel(ModelBase):
    __slots__ = ("_fz_value",)

    def __new__(*args, **kwargs):
        cls, args = args[0], args[1:]
        (v,) = bind(CINIT, args, kwargs)
        self = object.__new__(cls)
        self._fz_value = 0 if v is MISSING else convert64(v)
        return self

    def load(*args, **kwargs):
        self, rest = model_self(args, "load", CounterModel)
        bind(Sig("load", ()), rest, kwargs)
        return self._fz_value

    def store(*args, **kwargs):
        self, rest = model_self(args, "store", CounterModel)
        (v,) = bind(Sig("store", ("value",)), rest, kwargs)
        self._fz_value = convert64(v)

    def increment(*args, **kwargs):
        self, rest = model_self(args, "increment", CounterModel)
        (d,) = bind(Sig("increment", ("delta",), 1, (1,)), rest, kwargs)
        d = convert64(d)  # converted before the word is read
        self._fz_value = wrap64(self._fz_value + d)
        return self._fz_value

    def decrement(*args, **kwargs):
        self, rest = model_self(args, "decrement", CounterModel)
        (d,) = bind(Sig("decrement", ("delta",), 1, (1,)), rest, kwargs)
        d = convert64(d)
        self._fz_value = wrap64(self._fz_value - d)
        return self._fz_value

    def compare_and_swap(*args, **kwargs):
        self, rest = model_self(args, "compare_and_swap", CounterModel)
        e, n = bind(Sig("compare_and_swap", ("expected", "new_value")), rest, kwargs)
        e, n = convert64(e), convert64(n)
        if self._fz_value == e:
            self._fz_value = n
            return True
        return False

    def fetch_and_add(*args, **kwargs):
        self, rest = model_self(args, "fetch_and_add", CounterModel)
        (d,) = bind(Sig("fetch_and_add", ("delta",)), rest, kwargs)
        d = convert64(d)
        old = self._fz_value
        self._fz_value = wrap64(old + d)
        return old

    py_load = load
    py_store = store
    py_increment = increment
    py_decrement = decrement
    py_compare_and_swap = compare_and_swap
    py_fetch_and_add = fetch_and_add


@model_of("AtomicPointer")
class PointerModel(ModelBase):
    __slots__ = ("_fz_slot", "_fz_version", "_fz_lock")

    def __new__(*args, **kwargs):
        cls, args = args[0], args[1:]
        (v,) = bind(CINIT, args, kwargs)
        self = object.__new__(cls)
        self._fz_lock = None
        self._fz_slot = None if v is MISSING else v
        self._fz_version = 0
        self._fz_lock = model_make_lock(CURRENT[0])
        return self

    def load(*args, **kwargs):
        self, rest = model_self(args, "load", PointerModel)
        bind(Sig("load", ()), rest, kwargs)
        box = []
        critical(self._fz_lock, lambda: box.append(self._fz_slot))
        return box[0]

    def store(*args, **kwargs):
        self, rest = model_self(args, "store", PointerModel)
        (v,) = bind(Sig("store", ("value",)), rest, kwargs)
        box = [None]

        def work():
            box[0] = self._fz_slot
            self._fz_slot = v
            self._fz_version = (self._fz_version + 1) % 2**64

        try:
            critical(self._fz_lock, work)
        finally:
            del work
            box[0] = None  # the displaced object goes after the lock is left
        return None

    def compare_and_swap(*args, **kwargs):
        self, rest = model_self(args, "compare_and_swap", PointerModel)
        e, n = bind(Sig("compare_and_swap", ("expected", "new_value")), rest, kwargs)
        box = [None, False]

        def work():
            if self._fz_slot is e:
                box[0] = self._fz_slot
                self._fz_slot = n
                self._fz_version = (self._fz_version + 1) % 2**64
                box[1] = True

        try:
            critical(self._fz_lock, work)
        finally:
            del work
            box[0] = None
        return box[1]

    def get_version(*args, **kwargs):
        self, rest = model_self(args, "get_version", PointerModel)
        bind(Sig("get_version", ()), rest, kwargs)
        suppressed, v = critical(self._fz_lock, lambda: self._fz_version)
        return None if suppressed else v


@model_of("LockFreeStack")
class StackModel(ModelBase):
    __slots__ = ("_fz_items", "_fz_lock")

    def __new__(*args, **kwargs):
        cls, args = args[0], args[1:]
        self = object.__new__(cls)
        self._fz_lock = None
        self._fz_items = []
        self._fz_lock = model_make_lock(CURRENT[0])
        return self

    def push(*args, **kwargs):
        self, rest = model_self(args, "push", StackModel)
        (item,) = bind(Sig("push", ("item",)), rest, kwargs)
        critical(self._fz_lock, lambda: self._fz_items.append(item))
        return None

    def pop(*args, **kwargs):
        self, rest = model_self(args, "pop", StackModel)
        bind(Sig("pop", ()), rest, kwargs)
        box = [None]

        def work():
            if self._fz_items:
                box[0] = self._fz_items.pop()

        try:
            critical(self._fz_lock, work)
        except BaseException:
            del work
            box[0] = None  # the node left the chain: its reference goes now
            raise
        item = box[0]
        box[0] = None
        return item

    def is_empty(*args, **kwargs):
        self, rest = model_self(args, "is_empty", StackModel)
        bind(Sig("is_empty", ()), rest, kwargs)
        suppressed, v = critical(self._fz_lock, lambda: not self._fz_items)
        return v

    def size(*args, **kwargs):
        self, rest = model_self(args, "size", StackModel)
        bind(Sig("size", ()), rest, kwargs)
        return len(self._fz_items)


def _stat_property(i):
    def get(self):
        return self._fz_public[i]

    def set_(self, value):
        old = self._fz_public[i]
        self._fz_public[i] = value
        del old

    def delete(self):
        old = self._fz_public[i]
        self._fz_public[i] = None
        del old

    return property(get, set_, delete)


RECORD_ALLOCATION = Sig("record_allocation", ("size", "is_bucketed", "padding", "time_ns"), 3, (True, 0, 0))
RECORD_DEALLOCATION = Sig("record_deallocation", ("size", "time_ns"), 1, (0,))
PY_RECORD_ALLOCATION = Sig("record_allocation", ("size", "is_bucketed", "padding", "time_ns"), 2, (0, 0))
UPDATE_PEAKS = Sig("_update_peaks", ("current_allocs", "current_bytes"))


def allocation_args(sig, args, kwargs):
    """The record and its arguments, checked in the record's order."""
    self, rest = model_self(args, "record_allocation", StatsModel)
    size, bucketed, padding, time_ns = bind(sig, rest, kwargs)
    return self, int_check(size, "size"), truth(bucketed), int_check(padding, "padding"), int_check(time_ns, "time_ns")


def deallocation_args(args, kwargs):
    self, rest = model_self(args, "record_deallocation", StatsModel)
    size, time_ns = bind(RECORD_DEALLOCATION, rest, kwargs)
    return self, int_check(size, "size"), int_check(time_ns, "time_ns")


@model_of("LockFreeStatistics")
class StatsModel(ModelBase):
    __slots__ = ("_fz_lock", "_fz_public", "_fz_words")

    def __new__(*args, **kwargs):
        cls, args = args[0], args[1:]
        self = object.__new__(cls)
        self._fz_lock = None
        self._fz_public = [None] * 12
        self._fz_words = [0] * 12
        self._fz_lock = model_make_lock(CURRENT[0])
        for i in range(12):
            self._fz_public[i] = CounterModel(0)
        return self

    def record_allocation(*args, **kwargs):
        self, size, bucketed, padding, time_ns = allocation_args(RECORD_ALLOCATION, args, kwargs)
        self.total_allocations.increment()
        self.current_allocations.increment()
        self.bytes_allocated.increment(size)
        (self.bucketed_allocations if bucketed else self.fallback_allocations).increment()
        if padding > 0:
            self.alignment_padding_bytes.increment(padding)
        if time_ns > 0:
            self.total_allocation_time_ns.increment(time_ns)
        current_allocs = self.current_allocations.load()
        current_bytes = self.bytes_allocated.load()
        self._update_peaks(current_allocs, current_bytes)
        return None

    def record_deallocation(*args, **kwargs):
        self, size, time_ns = deallocation_args(args, kwargs)
        self.total_deallocations.increment()
        self.current_allocations.decrement()
        self.bytes_allocated.decrement(size)
        if time_ns > 0:
            self.total_deallocation_time_ns.increment(time_ns)
        return None

    def _update_peaks(*args, **kwargs):
        self, rest = model_self(args, "_update_peaks", StatsModel)
        allocs, nbytes = bind(UPDATE_PEAKS, rest, kwargs)
        allocs = int_check(allocs, "current_allocs")
        nbytes = int_check(nbytes, "current_bytes")
        for attr, level in (("peak_allocations", allocs), ("peak_bytes_allocated", nbytes)):
            for _ in range(PEAK_LOOP_CAP):
                peak = getattr(self, attr).load()
                if truth(operator.le(level, peak)):
                    break
                if truth(getattr(self, attr).compare_and_swap(peak, level)):
                    break
            else:
                raise WouldHang("the peak loop never ends")
        return None

    def py_record_allocation(*args, **kwargs):
        self, size, bucketed, padding, time_ns = allocation_args(PY_RECORD_ALLOCATION, args, kwargs)
        size, padding, time_ns = convert64(size), convert64(padding), convert64(time_ns)
        record_allocation_words(self._fz_words, size, bucketed, padding, time_ns)
        self.total_allocations.increment()
        self.current_allocations.increment()
        self.bytes_allocated.increment(size)
        return None

    def py_record_deallocation(*args, **kwargs):
        self, size, time_ns = deallocation_args(args, kwargs)
        size, time_ns = convert64(size), convert64(time_ns)
        record_deallocation_words(self._fz_words, size, time_ns)
        self.total_deallocations.increment()
        self.current_allocations.decrement()
        self.bytes_allocated.decrement(size)
        return None

    def get_snapshot(*args, **kwargs):
        self, rest = model_self(args, "get_snapshot", StatsModel)
        bind(Sig("get_snapshot", ()), rest, kwargs)
        v = [getattr(self, name).load() for name in STAT_NAMES]
        return snapshot_of(v, lambda x: truth(operator.gt(x, 0)))

    def reset(*args, **kwargs):
        self, rest = model_self(args, "reset", StatsModel)
        bind(Sig("reset", ()), rest, kwargs)
        called = [None] * 12
        results = [None] * 12

        def work():
            for i in range(12):
                self._fz_words[i] = 0
            for i, name in enumerate(STAT_NAMES):
                called[i] = getattr(self, name)
                results[i] = called[i].store(0)

        try:
            critical(self._fz_lock, work)
        finally:
            # What the section took is let go after the lock is left, the
            # last taken first.
            del work
            for i in reversed(range(12)):
                results[i] = None
            for i in reversed(range(12)):
                called[i] = None
        return None


for _i, _name in enumerate(STAT_NAMES):
    setattr(StatsModel, _name, _stat_property(_i))


@model_of("PerformanceTimer")
class TimerModel(ModelBase):
    __slots__ = ("_fz_start",)

    def __new__(*args, **kwargs):
        cls, args = args[0], args[1:]
        self = object.__new__(cls)
        self._fz_start = 0
        return self

    @staticmethod
    def _fz_read():
        import time as clock_module
        return clock_module.perf_counter_ns()

    def start(*args, **kwargs):
        self, rest = model_self(args, "start", TimerModel)
        bind(Sig("start", ()), rest, kwargs)
        self._fz_start = convert64(TimerModel._fz_read())

    def elapsed_ns(*args, **kwargs):
        self, rest = model_self(args, "elapsed_ns", TimerModel)
        bind(Sig("elapsed_ns", ()), rest, kwargs)
        now = TimerModel._fz_read()
        return checked_int(now - self._fz_start)

    def _fz_scaled(self, divisor):
        ns = self.elapsed_ns()
        if type(ns) is float:
            return ns / divisor
        if type(ns) is int:
            return float(ns) / divisor
        return ns / divisor

    def elapsed_us(*args, **kwargs):
        self, rest = model_self(args, "elapsed_us", TimerModel)
        bind(Sig("elapsed_us", ()), rest, kwargs)
        return self._fz_scaled(1000.0)

    def elapsed_ms(*args, **kwargs):
        self, rest = model_self(args, "elapsed_ms", TimerModel)
        bind(Sig("elapsed_ms", ()), rest, kwargs)
        return self._fz_scaled(1e6)


def _wrapper_namespace():
    def __init__(*args, **kwargs):
        self, initial_value = bind(Sig("__init__", ("self", "initial_value"), 1, (0,)), args, kwargs)
        initial_value = int_check(initial_value, "initial_value")
        self._counter = CounterModel(initial_value)

    def load(*args, **kwargs):
        (self,) = bind(Sig("load", ("self",)), args, kwargs)
        return checked_int(self._counter.py_load())

    def store(*args, **kwargs):
        self, value = bind(Sig("store", ("self", "value")), args, kwargs)
        value = int_check(value, "value")
        self._counter.py_store(value)

    def increment(*args, **kwargs):
        self, delta = bind(Sig("increment", ("self", "delta"), 1, (1,)), args, kwargs)
        delta = int_check(delta, "delta")
        return checked_int(self._counter.py_increment(delta))

    def decrement(*args, **kwargs):
        self, delta = bind(Sig("decrement", ("self", "delta"), 1, (1,)), args, kwargs)
        delta = int_check(delta, "delta")
        return checked_int(self._counter.py_decrement(delta))

    def compare_and_swap(*args, **kwargs):
        self, expected, new_value = bind(Sig("compare_and_swap", ("self", "expected", "new_value")), args, kwargs)
        expected = int_check(expected, "expected")
        new_value = int_check(new_value, "new_value")
        return self._counter.py_compare_and_swap(expected, new_value)

    def fetch_and_add(*args, **kwargs):
        self, delta = bind(Sig("fetch_and_add", ("self", "delta")), args, kwargs)
        delta = int_check(delta, "delta")
        return checked_int(self._counter.py_fetch_and_add(delta))

    ns = dict(locals())
    ns["_fz_kind"] = "AtomicCounterWrapper"
    return ns


WrapperModel = type("AtomicCounterWrapper", (), _wrapper_namespace())

MODEL_TYPES = {"AtomicCounter": CounterModel, "AtomicPointer": PointerModel, "LockFreeStack": StackModel,
               "LockFreeStatistics": StatsModel, "PerformanceTimer": TimerModel,
               "AtomicCounterWrapper": WrapperModel}
KINDS = list(MODEL_TYPES)
NAME_MAP = {"CounterModel": TRACE_PREFIX + "AtomicCounter", "PointerModel": TRACE_PREFIX + "AtomicPointer",
            "StackModel": TRACE_PREFIX + "LockFreeStack", "StatsModel": TRACE_PREFIX + "LockFreeStatistics",
            "TimerModel": TRACE_PREFIX + "PerformanceTimer"}
REAL_TYPES = {}
COUNTER_TYPES = {False: (CounterModel,), True: ()}
STATS_TYPES = {False: (StatsModel,), True: ()}


# ---------------------------------------------------------------------------
# Subclasses of the six types, made alike for both worlds

def _run_own_action(w, self):
    """Runs the action the program gave this instance, if it has one."""
    action = self.__dict__.get("_fz_action")
    if action is not None:
        run_action(w, action, self)


def _sub_del(self):
    w = self.__dict__.get("_fz_world")
    if w is None:
        return  # a constructor failed before the program saw the object
    w.log("sub-del", w.tag_of(self))
    _run_own_action(w, self)
    if self.__dict__.get("_fz_resurrect"):
        w.resurrected.append(self)


def _forwarding(method, event, tagged=True, acts=True):
    """An override of `method` that logs `event` with its arguments (after the
    instance's tag when `tagged`), runs the instance's action when `acts`, and
    then calls the base class's method."""
    def override(self, *args, **kwargs):
        w = self.__dict__.get("_fz_world")
        if w is not None:
            tag = (w.tag_of(self),) if tagged else ()
            w.log(event, *tag, tuple(canon(w, a) for a in args))
            if acts:
                _run_own_action(w, self)
        return getattr(self._fz_base, method)(self, *args, **kwargs)
    override.__name__ = override.__qualname__ = method
    return override


_sub_update_peaks = _forwarding("_update_peaks", "sub-peaks", tagged=False)
_sub_increment = _forwarding("increment", "sub-increment", acts=False)
_sub_store = _forwarding("store", "sub-store")


def _sub_elapsed_ns(self, *args, **kwargs):
    w = self.__dict__.get("_fz_world")
    spec = self.__dict__.get("_fz_ns")
    if w is not None:
        w.log("sub-elapsed_ns")
    if spec is None:
        return self._fz_base.elapsed_ns(self, *args, **kwargs)
    return make_value(w, spec)


def _sub_setattr(self, name, value):
    w = self.__dict__.get("_fz_world")
    if w is not None:
        w.log("sub-setattr", name)
    object.__setattr__(self, name, value)


VARIANTS = {
    "AtomicCounter": {"del": {"__del__": _sub_del}, "rec": {"increment": _sub_increment, "store": _sub_store}},
    "AtomicPointer": {"del": {"__del__": _sub_del}},
    "LockFreeStack": {"del": {"__del__": _sub_del}},
    "LockFreeStatistics": {"del": {"__del__": _sub_del}, "peaks": {"_update_peaks": _sub_update_peaks},
                           "both": {"__del__": _sub_del, "_update_peaks": _sub_update_peaks}},
    "PerformanceTimer": {"ns": {"elapsed_ns": _sub_elapsed_ns}},
    "AtomicCounterWrapper": {"setattr": {"__setattr__": _sub_setattr}, "del": {"__del__": _sub_del}},
}
SUBCLASSES = {}  # (real, kind, variant) -> class


def subclass(real, kind, variant):
    key = (real, kind, variant)
    cls = SUBCLASSES.get(key)
    if cls is None:
        base = REAL_TYPES[kind] if real else MODEL_TYPES[kind]
        ns = dict(VARIANTS[kind][variant])
        ns["_fz_base"] = base
        ns["_fz_kind"] = "%s/%s" % (kind, variant)
        cls = type("Sub%s_%s" % (kind, variant.replace("-", "_")), (base,), ns)
        SUBCLASSES[key] = cls
    return cls


def kind_of(x):
    t = type(x)
    k = t.__dict__.get("_fz_kind") or getattr(t, "_fz_kind", None)
    if k:
        return k
    for name, rt in REAL_TYPES.items():
        if t is rt:
            return name
    return t.__name__


# ---------------------------------------------------------------------------
# Canonical forms of results and state

def canon(world, x, depth=0):
    t = type(x)
    if x is None or t in (bool, int, str, bytes):
        return (t.__name__, x)
    if t in (float, complex, Decimal, Fraction):
        return (t.__name__, repr(x))
    tag = world.tag_of(x)
    if tag is not None:
        return ("tag", tag)
    try:
        d = object.__getattribute__(x, "__dict__")
    except AttributeError:
        d = None
    if d is not None and "_fz_vid" in d:
        return ("vid", d["_fz_vid"])
    if t is dict and depth < 2:
        return ("dict", tuple((canon(world, k, depth + 1), canon(world, v, depth + 1)) for k, v in x.items()))
    if t in (tuple, list) and depth < 2:
        return (t.__name__, tuple(canon(world, v, depth + 1) for v in x))
    if t in (IntSub, IntSubOwnInt):
        return (t.__name__, int.__int__(x))
    return ("kind", kind_of(x))


def normalise(message):
    for model, real in NAME_MAP.items():
        message = message.replace(model, real)
    return message


def outcome(world, call, entry=None):
    """Runs call() and gives ("ok", canonical result) or ("raise", type,
    message); a real error must carry the module's traceback entry."""
    try:
        result = call()
    except WouldHang:
        raise
    except BaseException as exc:
        if isinstance(exc, (KeyboardInterrupt, SystemExit, Finding)):
            raise
        if isinstance(exc, SystemError):
            raise Finding("SystemError: %s" % exc) from exc
        kind = TypeError if isinstance(exc, FreeTypeError) else type(exc)
        message = None if isinstance(exc, FreeTypeError) else normalise(str(exc))
        out = ("raise", kind.__name__, message)
        if world.real and entry is not None and entry not in traceback_names(exc.__traceback__):
            out = out + ("no traceback entry %s" % entry,)
        del exc
        return out, None
    return ("ok", canon(world, result)), result


# ---------------------------------------------------------------------------
# Methods the program calls

METHODS = {
    "AtomicCounter": ["load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add",
                      "py_load", "py_store", "py_increment", "py_decrement", "py_compare_and_swap",
                      "py_fetch_and_add", "__reduce__", "__setstate__", "__init__"],
    "AtomicPointer": ["load", "store", "store", "compare_and_swap", "compare_and_swap", "get_version",
                      "__reduce__", "__setstate__"],
    "LockFreeStack": ["push", "push", "pop", "pop", "is_empty", "size", "__reduce__", "__setstate__"],
    "LockFreeStatistics": ["record_allocation", "record_allocation", "record_deallocation",
                           "py_record_allocation", "py_record_allocation", "py_record_deallocation",
                           "_update_peaks", "get_snapshot", "get_snapshot", "reset", "reset",
                           "__reduce__", "__setstate__"],
    "PerformanceTimer": ["start", "elapsed_ns", "elapsed_us", "elapsed_ms", "__reduce__", "__setstate__"],
    "AtomicCounterWrapper": ["__init__", "load", "store", "increment", "decrement", "compare_and_swap",
                             "fetch_and_add"],
}
PARAMS = {
    "store": ("value",), "increment": ("delta",), "decrement": ("delta",),
    "compare_and_swap": ("expected", "new_value"), "fetch_and_add": ("delta",), "push": ("item",),
    "record_allocation": ("size", "is_bucketed", "padding", "time_ns"),
    "record_deallocation": ("size", "time_ns"),
    "_update_peaks": ("current_allocs", "current_bytes"), "__setstate__": ("__pyx_state",),
    "__init__": ("initial_value",),
}
ALIASES = {"py_load": "load", "py_store": "store", "py_increment": "increment", "py_decrement": "decrement",
           "py_compare_and_swap": "compare_and_swap", "py_fetch_and_add": "fetch_and_add",
           "py_record_allocation": "record_allocation", "py_record_deallocation": "record_deallocation",
           "__reduce__": "__reduce_cython__", "__setstate__": "__setstate_cython__"}
KEYWORDS = ["initial_value", "value", "delta", "expected", "new_value", "item", "size", "is_bucketed", "padding",
            "time_ns", "current_allocs", "current_bytes", "self", "x", "__pyx_state"]


def params_of(name):
    return PARAMS.get(ALIASES.get(name, name), PARAMS.get(name, ()))


def read_args(r, depth=0, simple=False, natural=None):
    """(positional specs, [(keyword, spec)]): mostly the natural arity by
    position or by keyword, sometimes anything."""
    shape = r.below(8)
    n = len(natural) if natural is not None else r.below(3)
    if shape <= 3:
        return ([read_value(r, depth, simple) for _ in range(n)], [])
    if shape == 4 and natural:
        return ([], [(p, read_value(r, depth, simple)) for p in natural])
    if shape == 5:
        cut = r.below(n + 1) if n else 0
        return ([read_value(r, depth, simple) for _ in range(cut)],
                [(p, read_value(r, depth, simple)) for p in (natural or ())[cut:]])
    if shape == 6:
        return ([read_value(r, depth, simple) for _ in range(max(0, n + r.below(3) - 1))], [])
    args = [read_value(r, depth, simple) for _ in range(r.below(4))]
    kws = []
    for _ in range(r.below(3)):
        name = r.pick(KEYWORDS)
        form = r.below(4)
        if form == 1:
            name = "".join(list(name))  # an equal string that is not the interned one
        elif form == 2:
            name = StrKey(name)
        kws.append((name, read_value(r, depth, simple)))
    return (args, kws)


def make_args(world, spec):
    pos, kws = spec
    args = [make_value(world, s) for s in pos]
    kwargs = {}
    for name, s in kws:
        try:
            kwargs[name] = make_value(world, s)
        except Boom:
            pass  # a StrKey met an equal name: the dictionary compared them
    return args, kwargs


def entry_for(obj_kind, name, cls):
    """The traceback entry an error from this call must carry, or None when
    the method called is not the module's own."""
    if obj_kind == "AtomicCounterWrapper":
        return TRACE_PREFIX + "AtomicCounterWrapper." + name if name in WrapperModel.__dict__ else None
    base = MODEL_TYPES[obj_kind]
    for k in cls.__mro__:
        if name in k.__dict__:
            if k is base or k is ModelBase:
                return TRACE_PREFIX + obj_kind + "." + ALIASES.get(name, name)
            return None
    return None


def run_action(world, action, subject):
    """A nested call, made from inside a hostile object; its outcome goes
    into the trace."""
    if world.depth >= MAX_NESTING:
        world.log("nested", "too deep")
        return
    world.depth += 1
    try:
        if action[0] == "drop":
            world.drop_handle(action[1])
            world.log("nested", "dropped")
        elif action[0] == "dropval":
            if world.values:
                keys = sorted(world.values)
                world.values.pop(keys[action[1] % len(keys)], None)
            world.log("nested", "dropped value")
        else:
            _, h, m, argspec = action
            obj = world.handle(h)
            if obj is None:
                world.log("nested", "no object")
                return
            kind = kind_of(obj).split("/")[0]
            name = METHODS[kind][m % len(METHODS[kind])]
            args, kwargs = make_args(world, argspec)
            out, result = outcome(world, lambda: getattr(obj, name)(*args, **kwargs))
            del args, kwargs, result
            world.log("nested", name, out)
    finally:
        world.depth -= 1


# ---------------------------------------------------------------------------
# State, read without running Python code

PTR = ctypes.sizeof(ctypes.c_void_p)
# The object header comes first in every instance; its size is the build's
# (32 bytes on a free-threaded interpreter, 16 otherwise).
HEAD = object.__basicsize__


def _word(address):
    return ctypes.c_int64.from_address(address).value


def _ptr(address):
    return ctypes.c_void_p.from_address(address).value


def _object_at(address):
    return ctypes.cast(address, ctypes.py_object).value


def state_of(world, obj):
    if obj is None:
        return None
    kind = kind_of(obj).split("/")[0]
    if not world.real:
        if kind == "AtomicCounter":
            return (kind, obj._fz_value)
        if kind == "AtomicPointer":
            return (kind, canon(world, obj._fz_slot), obj._fz_version)
        if kind == "LockFreeStack":
            return (kind, tuple(canon(world, x) for x in reversed(obj._fz_items)), len(obj._fz_items))
        if kind == "LockFreeStatistics":
            return (kind, tuple(obj._fz_words), tuple(public_state(world, c) for c in obj._fz_public))
        if kind == "PerformanceTimer":
            return (kind, obj._fz_start)
        return (kind, wrapper_state(world, obj))
    base = id(obj)
    if kind == "AtomicCounter":
        return (kind, _word(base + HEAD + PTR))
    if kind == "AtomicPointer":
        p = _ptr(base + HEAD)
        held = canon(world, _object_at(p)) if p else canon(world, None)
        return (kind, held, ctypes.c_uint64.from_address(base + HEAD + PTR).value)
    if kind == "LockFreeStack":
        node = _ptr(base + HEAD)
        items = []
        while node and len(items) < 100000:
            items.append(canon(world, _object_at(_ptr(node))))
            node = _ptr(node + PTR)
        return (kind, tuple(items), _word(base + HEAD + PTR))
    if kind == "LockFreeStatistics":
        words = tuple(_word(base + HEAD + PTR + 8 * i) for i in range(12))
        return (kind, words, tuple(public_state(world, getattr(obj, n)) for n in STAT_NAMES))
    if kind == "PerformanceTimer":
        return (kind, _word(base + HEAD))
    return (kind, wrapper_state(world, obj))


def public_state(world, c):
    if type(c) in COUNTER_TYPES[world.real][:1]:
        v = c._fz_value if not world.real else _word(id(c) + HEAD + PTR)
        return (canon(world, c), v)
    return (canon(world, c),)


def wrapper_state(world, w):
    c = w.__dict__.get("_counter", MISSING)
    if c is MISSING:
        return ("no counter",)
    if type(c) in COUNTER_TYPES[world.real][:1]:
        return public_state(world, c)
    return (canon(world, c),)


def lock_states(world):
    out = []
    for lock in world.locks:
        if hasattr(lock, "held"):
            out.append(lock.held)
        else:
            out.append(lock.locked())
    return tuple(out)


def world_state(world):
    return (tuple(state_of(world, o) for o in world.objs), lock_states(world),
            tuple(sorted(world.values)), len(world.resurrected))


# ---------------------------------------------------------------------------
# Operations

class Program:
    def __init__(self, data):
        self.r = Reader(data)
        self.model = World(False)
        self.real = World(True)
        self.steps = 0
        self.next_vid = 0
        self.deep_done = False
        self.log = []

    # Every operation is a function of the world, run in the model first.
    def both(self, name, fn):
        outs = []
        for world in (self.model, self.real):
            CURRENT[0] = world
            mark = len(world.trace)
            saved = sys.modules.get("time")
            if world.time_mode != "module":
                sys.modules["time"] = TIME_MODULES[world.time_mode]
            try:
                out = fn(world)
            finally:
                sys.modules["time"] = saved
            if world.would_hang:
                raise WouldHang("a finaliser would block for ever")
            outs.append((out, world.trace[mark:]))
            del world.trace[mark:]
        (mo, mt), (ro, rt) = outs
        self.log.append(name)
        if mo != ro and mo[0] == ro[0] == "raise" and mo[2] is None and mo[1] == ro[1]:
            ro = ro[:2] + (None,) + ro[3:]  # wording left to the implementer
        if mo != ro:
            raise Finding("%s: the model gives %r, the module %r\nprogram so far: %s" % (name, mo, ro, self.log))
        if mt != rt:
            raise Finding("%s: the model's trace\n  %r\nthe module's\n  %r\nprogram so far: %s"
                          % (name, mt, rt, self.log))
        ms, rs = world_state(self.model), world_state(self.real)
        if ms != rs:
            raise Finding("%s: state after the call differs:\n  model  %r\n  module %r\nprogram so far: %s"
                          % (name, ms, rs, self.log))

    def op_new(self):
        r = self.r
        kind = r.pick(KINDS)
        variants = [None, None] + sorted(VARIANTS[kind])
        variant = r.pick(variants)
        bare = kind == "AtomicCounterWrapper" and r.below(8) == 0
        argspec = read_args(r, natural=("initial_value",) if kind in ("AtomicCounter", "AtomicPointer",
                                                                        "AtomicCounterWrapper") else ())
        extra = read_action(r) if r.below(3) == 0 else None
        resurrect = r.below(6) == 0
        ns_spec = read_value(r) if kind == "PerformanceTimer" and variant else None
        if len(self.model.objs) >= MAX_HANDLES:
            return

        def build(world):
            if variant:
                cls = subclass(world.real, kind, variant)
            else:
                cls = REAL_TYPES[kind] if world.real else MODEL_TYPES[kind]
            args, kwargs = make_args(world, argspec)
            if bare:
                call = lambda: cls.__new__(cls)
            elif world.real and kind in ("AtomicPointer", "LockFreeStack", "LockFreeStatistics"):
                def call():
                    with RealThreading(world):
                        return cls(*args, **kwargs)
            else:
                call = lambda: cls(*args, **kwargs)
            entry = TRACE_PREFIX + kind + (".__init__" if kind == "AtomicCounterWrapper" else ".__cinit__")
            out, obj = outcome(world, call, None if bare else entry)
            del args, kwargs
            if obj is not None and out[0] == "ok":
                if variant:
                    obj.__dict__["_fz_world"] = world
                    obj.__dict__["_fz_action"] = extra
                    obj.__dict__["_fz_resurrect"] = resurrect
                    obj.__dict__["_fz_ns"] = ns_spec
                out = ("ok", world.add_handle(obj))
            del obj
            return out

        self.both("new %s/%s" % (kind, variant), build)

    def op_call(self, via_class=False):
        r = self.r
        h = r.byte()
        m = r.byte()
        obj_m = self.model.handle(h)
        if obj_m is None:
            return
        kind = kind_of(obj_m).split("/")[0]
        name = METHODS[kind][m % len(METHODS[kind])]
        argspec = read_args(r, natural=params_of(name) if name != "__init__" or kind == "AtomicCounterWrapper"
                            else ())
        first = r.below(6) if via_class else None

        entry = entry_for(kind, name, type(obj_m))
        del obj_m  # the model object must die where the real one does
        if via_class:
            if first == 0:
                entry = None
            elif first == 1:
                other_is_kind = isinstance(self.model.handle(h + 1), MODEL_TYPES[kind])
                entry = entry_for(kind, name, MODEL_TYPES[kind]) if other_is_kind else None
            else:
                entry = entry_for(kind, name, MODEL_TYPES[kind])

        def call(world):
            obj = world.handle(h)
            args, kwargs = make_args(world, argspec)
            if via_class:
                base = REAL_TYPES[kind] if world.real else MODEL_TYPES[kind]
                f = getattr(base, name)
                if first == 0:
                    fn = lambda: f(*args, **kwargs)
                elif first == 1:
                    other = world.handle(h + 1)
                    fn = lambda: f(other, *args, **kwargs)
                else:
                    fn = lambda: f(obj, *args, **kwargs)
            else:
                fn = lambda: getattr(obj, name)(*args, **kwargs)
            out, result = outcome(world, fn, entry)
            del args, kwargs, result, obj, fn
            return out

        self.both("%s%s.%s" % ("class " if via_class else "", kind, name), call)

    def op_value(self):
        r = self.r
        if r.below(3) == 0:
            spec = read_duck(r)
        else:
            spec = read_hostile(r)
        if len(self.model.values) >= MAX_VALUES:
            return
        self.next_vid += 1
        vid = self.next_vid

        def make(world):
            world.values[vid] = make_value(world, spec, vid) if spec[0] != "duck" else \
                ScriptedCounter(world, vid, spec[1], spec[2], spec[3])
            return ("ok", vid)

        self.both("value %s" % (spec[1] if spec[0] == "hostile" else "duck"), make)

    def op_drop(self):
        r = self.r
        what = r.below(3)
        i = r.byte()

        def drop(world):
            if what == 0 and world.values:
                keys = sorted(world.values)
                obj = world.values.pop(keys[i % len(keys)])
                del obj
            else:
                world.drop_handle(i)
            return ("ok",)

        self.both("drop", drop)

    def counter_attribute(self, h, stat):
        """(kind, attribute) of the counter attribute that handle h's object
        offers: the statistic of a record, the wrapper's `_counter`; None for
        an empty handle or another kind."""
        obj_m = self.model.handle(h)
        if obj_m is None:
            return None
        kind = kind_of(obj_m).split("/")[0]
        del obj_m
        if kind not in ("LockFreeStatistics", "AtomicCounterWrapper"):
            return None
        return kind, stat if kind == "LockFreeStatistics" else "_counter"

    def op_setattr(self):
        r = self.r
        h = r.byte()
        stat = r.pick(STAT_NAMES)
        how = r.below(5)
        spec = read_duck(r) if how == 0 else read_value(r)
        target = self.counter_attribute(h, stat)
        if target is None:
            return
        kind, attr = target

        def set_(world):
            obj = world.handle(h)
            if how == 4:
                fn = lambda: delattr(obj, attr)
            else:
                value = make_value(world, spec) if spec[0] != "duck" else \
                    ScriptedCounter(world, 700000 + self.steps, spec[1], spec[2], spec[3])
                fn = lambda: setattr(obj, attr, value)
            out, result = outcome(world, fn)
            del fn, obj, result
            return out

        self.both("set %s.%s" % (kind, attr), set_)

    def op_grab(self):
        r = self.r
        h = r.byte()
        stat = r.pick(STAT_NAMES)
        target = self.counter_attribute(h, stat)
        if target is None or len(self.model.objs) >= MAX_HANDLES:
            return
        _, attr = target

        def grab(world):
            obj = world.handle(h)
            value = getattr(obj, attr, None)
            out = ("ok", canon(world, value))
            if type(value) in COUNTER_TYPES[world.real][:1] and not any(o is value for o in world.objs):
                world.objs.append(value)  # a counter the program can now call directly
                if world.tag_of(value) is None:
                    world.tag(value, "o%d" % (len(world.objs) - 1))
                    world.keep.append(value)
            return out

        self.both("grab %s" % attr, grab)

    def op_lockscript(self):
        r = self.r
        i = r.byte()
        entries = []
        for _ in range(1 + r.below(3)):
            side = r.pick(["enter", "exit", "exit"])
            if side == "enter":
                how = r.pick(["raise", "nested-before", "nested-after", "ok"])
            else:
                how = r.pick(["raise", "true", "truth-raises", "nested", "ok"])
            action = read_action(r) if how.startswith("nested") else None
            entries.append((side, how, action))

        def script(world):
            if not world.locks:
                return ("ok",)
            lock = world.locks[i % len(world.locks)]
            if hasattr(lock, "script"):
                lock.script.extend(entries)
                return ("ok", i % len(world.locks))
            return ("ok", "real lock")

        self.both("lock script", script)

    def op_clock(self):
        r = self.r
        readings = [read_value(r, 2) if r.below(3) == 0 else ("const", r.below(256) * 1000)
                    for _ in range(1 + r.below(3))]

        def push(world):
            world.clock.extend(readings)
            return ("ok",)

        self.both("clock", push)

    def op_env(self):
        r = self.r
        what = r.below(4)
        if what == 0:
            mode = r.pick(["error", "ignore"])

            def env(world):
                warnings.simplefilter(mode)
                return ("ok",)
        elif what in (1, 2):
            mode = r.pick(THREADING_MODES)

            def env(world):
                world.threading_mode = mode
                return ("ok",)
        else:
            mode = r.pick(["module", "module", "none", "fake", "no-attribute"])

            def env(world):
                world.time_mode = mode
                return ("ok",)
        self.both("env", env)

    def op_copy(self):
        r = self.r
        h = r.byte()
        how = r.below(6)
        proto = r.below(6)
        obj_m = self.model.handle(h)
        if obj_m is None:
            return
        variant = "/" in kind_of(obj_m)
        kind = kind_of(obj_m).split("/")[0]
        del obj_m
        if kind == "AtomicCounterWrapper" and (how in (0, 3, 4) or how == 2 and variant):
            how = 1  # pickling would save the class; a deep copy of a variant would copy the harness

        def do(world):
            obj = world.handle(h)
            fns = [lambda: pickle.dumps(obj, proto), lambda: copy.copy(obj), lambda: copy.deepcopy(obj),
                   lambda: obj.__reduce_ex__(proto), lambda: obj.__reduce__(), lambda: copy.copy(obj)]
            if kind == "AtomicCounterWrapper":
                entry = TRACE_PREFIX + "AtomicCounter.__reduce_cython__" if how == 2 else None
            else:
                entry = TRACE_PREFIX + kind + ".__reduce_cython__"
            out, result = outcome(world, fns[how], entry)
            if out[0] == "ok" and kind == "AtomicCounterWrapper" and len(world.objs) < MAX_HANDLES + 4:
                world.add_handle(result)  # a shallow copy shares the counter
                out = ("ok", "copy")
            del result, obj, fns
            return out

        self.both("copy %s" % kind, do)

    def op_nest(self):
        """Real world only: objects that own each other nested deep, then
        let go at once; the innermost one must die, and nothing crash."""
        r = self.r
        depth = r.pick(NEST_DEPTHS)
        pattern = [r.below(3) for _ in range(1 + r.below(3))]
        if depth >= 10000:
            if self.deep_done:
                depth = 40  # one deep chain per program keeps runs short
            self.deep_done = True
        import threading
        import weakref
        saved = corlune.__dict__.get("threading")
        corlune.threading = threading

        inner = Holder()
        alive = weakref.ref(inner)
        s = None
        try:
            chain = inner
            for i in range(depth):
                k = pattern[i % len(pattern)]
                if k == 0:
                    chain = corlune.AtomicPointer(chain)
                elif k == 1:
                    s = corlune.LockFreeStack()
                    s.push(chain)
                    chain = s
                else:
                    s = corlune.LockFreeStatistics()
                    s.bytes_reserved = chain
                    chain = s
            s = None
        finally:
            corlune.threading = saved
        del inner
        chain = None
        if alive() is not None:
            raise Finding("a chain of %d nested objects let its innermost object live on" % depth)
        self.log.append("nest %d" % depth)

    def run(self):
        ops = [self.op_new, self.op_new, self.op_call, self.op_call, self.op_call, self.op_call,
               self.op_call, self.op_call, lambda: self.op_call(via_class=True), self.op_value,
               self.op_value, self.op_drop, self.op_setattr, self.op_setattr, self.op_grab,
               self.op_lockscript, self.op_clock, self.op_env, self.op_copy, self.op_nest]
        r = self.r
        while not r.done and self.steps < MAX_OPS:
            self.steps += 1
            op = ops[r.byte() % len(ops)]
            op()

    def teardown(self):
        for world in (self.model, self.real):
            CURRENT[0] = world
            world.objs.clear()
            world.values.clear()
            world.keep.clear()
            world.resurrected.clear()
            world.tags.clear()
        CURRENT[0] = None
        gc.collect()
        for world in (self.model, self.real):
            world.resurrected.clear()
        gc.collect()


# ---------------------------------------------------------------------------
# The clock, the unraisable hook and the environment of one run

# Deep enough to overflow the C stack if deallocation recursed (stacks and
# records nested 200000 deep did, before the trashcan).
NEST_DEPTHS = [3, 40, 400, 3000, 200000]


def fake_clock():
    world = CURRENT[0]
    if world is None:
        return time.monotonic_ns()
    world.log("clock")
    if world.clock:
        spec = world.clock.pop(0)
        return make_value(world, spec)
    world.tick += 1000
    return world.tick


class FakeTimeModule:
    perf_counter_ns = staticmethod(fake_clock)


class ClocklessModule:
    pass


TIME_MODULES = {"none": None, "fake": FakeTimeModule(), "no-attribute": ClocklessModule()}


UNRAISABLE = []


def unraisable_hook(info):
    world = CURRENT[0]
    exc = info.exc_value
    if isinstance(exc, SystemError):
        UNRAISABLE.append("SystemError in %r: %s" % (info.object, exc))
    if world is not None:
        if isinstance(exc, WouldHang):
            world.would_hang = True
        world.log("unraisable", type(exc).__name__, normalise(str(exc)))


def setup():
    """Imports the module (after the fuzzing engine, where there is one)."""
    global corlune
    if corlune is not None:
        return
    from brellum.memory import corlune as module
    corlune = module
    for kind in KINDS:
        REAL_TYPES[kind] = getattr(module, kind)
    COUNTER_TYPES[True] = (module.AtomicCounter,)
    STATS_TYPES[True] = (module.LockFreeStatistics,)


class Environment:
    """Everything a program may change, put back afterwards."""

    def __enter__(self):
        self.perf = time.perf_counter_ns
        self.hook = sys.unraisablehook
        self.threading = corlune.__dict__.get("threading")
        self.gc = gc.isenabled()
        self.filters = warnings.filters[:]
        self.time_module = sys.modules.get("time")
        time.perf_counter_ns = fake_clock
        sys.unraisablehook = unraisable_hook
        warnings.simplefilter("ignore")
        gc.disable()
        VID_OF.clear()
        del UNRAISABLE[:]
        return self

    def __exit__(self, *exc):
        CURRENT[0] = None
        time.perf_counter_ns = self.perf
        sys.unraisablehook = self.hook
        corlune.threading = self.threading
        builtins.__dict__.pop("threading", None)
        warnings.filters[:] = self.filters
        sys.modules["time"] = self.time_module
        if self.gc:
            gc.enable()


def run(data):
    """Runs the program that `data` encodes; raises Finding on a finding."""
    setup()
    with Environment():
        program = Program(data)
        try:
            program.run()
        except WouldHang:
            pass  # the model says the rest would block for ever: not run
        finally:
            CURRENT[0] = None
            program.teardown()
        if UNRAISABLE:
            raise Finding("; ".join(UNRAISABLE))
    return program
