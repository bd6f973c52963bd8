"""Hand-written seed programs for the fuzz corpus, one per scene: every type
reached by plain calls, and the scenes that once went wrong (a finaliser
resetting a record whose reset is under way, objects that own each other
nested deep).

    python tests/fuzz/seeds.py DIR      writes seed-*.bin into DIR

The encoder mirrors the byte reader of program.py: each helper emits the
bytes that the matching op reads.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import program  # noqa: E402

OPS = ["new", "new", "call", "call", "call", "call", "call", "call", "classcall", "value", "value", "drop",
       "setattr", "setattr", "grab", "lockscript", "clock", "env", "copy", "nest"]


def op(name):
    return bytes([OPS.index(name)])


def const(value):
    """A value spec for an integer: an edge value by its index, another one
    by its little-endian bytes."""
    if value in program.EDGES:
        return bytes([0, program.EDGES.index(value)])
    n = max(1, (value.bit_length() + 8) // 8)
    return bytes([6, n - 1]) + value.to_bytes(n, "little", signed=True)


def none():
    return bytes([9])


def handle(i):
    return bytes([14, i])


def val(i):
    return bytes([17, i])


def positional(*values):
    # shape 0: the natural arity by position
    return bytes([0]) + b"".join(values)


def keywords(*values):
    return bytes([4]) + b"".join(values)


def new(kind, variant=None, args=b"", extra=None, resurrect=False):
    variants = [None, None] + sorted(program.VARIANTS[kind])
    out = op("new") + bytes([program.KINDS.index(kind), variants.index(variant)])
    if kind == "AtomicCounterWrapper":
        out += bytes([1])  # not bare
    if kind in ("AtomicCounter", "AtomicPointer", "AtomicCounterWrapper"):
        out += args or positional(const(0))
    else:
        out += args or bytes([0])
    out += bytes([0]) + extra if extra is not None else bytes([1])
    out += bytes([0 if resurrect else 1])
    if kind == "PerformanceTimer" and variant:
        out += const(255)
    return out


def call(h, kind, method, args=b""):
    m = program.METHODS[kind].index(method)
    params = program.params_of(method)
    return op("call") + bytes([h, m]) + (args or positional(*[const(1)] * len(params)))


def action_call(h, kind, method, *values):
    """A nested call made by a hostile object: positional arguments only."""
    m = program.METHODS[kind].index(method)
    return bytes([2, h, m, 0, len(values)]) + b"".join(values)


def hostile(cls, result, value, action=None):
    out = bytes([program.HOSTILE.index(getattr(program, cls)), program.RESULTS.index(result),
                 program.EDGES.index(value)])
    return out + (bytes([0]) + action if action is not None else bytes([1]))


def value_hostile(cls, result, value, action=None):
    return op("value") + bytes([1]) + hostile(cls, result, value, action)


def duck(loads=(0,), swaps=(), fail=None, dying=None, nested=None):
    out = bytes([len(loads) - 1])
    for v in loads:
        out += bytes([1, 1, program.EDGES.index(v)])  # not a Level, not any value: an edge int
    out += bytes([len(swaps)]) + bytes(swaps)
    fails = [None, None, None, "load", "store", "increment", "decrement", "compare_and_swap", "py_store"]
    out += bytes([fails.index(fail)])
    out += bytes([0]) + dying if dying is not None else bytes([1])
    out += bytes([0]) + nested if nested is not None else bytes([1])
    return out


def set_stat(h, stat, duck_bytes=None, value=None):
    out = op("setattr") + bytes([h, program.STAT_NAMES.index(stat)])
    if duck_bytes is not None:
        return out + bytes([0]) + duck_bytes
    return out + bytes([1]) + value


def lock_script(i, *entries):
    out = op("lockscript") + bytes([i, len(entries) - 1])
    for side, how, action in entries:
        out += bytes([["enter", "exit", "exit"].index(side)])
        hows = ["raise", "nested-before", "nested-after", "ok"] if side == "enter" else \
            ["raise", "true", "truth-raises", "nested", "ok"]
        out += bytes([hows.index(how)])
        if how.startswith("nested"):
            out += action
    return out


def env_threading(mode):
    return op("env") + bytes([1, program.THREADING_MODES.index(mode)])


def env_warnings(mode):
    return op("env") + bytes([0, ["error", "ignore"].index(mode)])


def env_time(mode):
    return op("env") + bytes([3, ["module", "module", "none", "fake", "no-attribute"].index(mode)])


def nest(depth, *pattern):
    return op("nest") + bytes([program.NEST_DEPTHS.index(depth), len(pattern) - 1]) + bytes(pattern)


def copy_op(h, how, proto=2):
    return op("copy") + bytes([h, how, proto])


def clock(*readings):
    out = op("clock") + bytes([len(readings) - 1])
    for r in readings:
        out += bytes([1, r])  # a plain reading of r * 1000
    return out


C, P, S, T, W, R = ("AtomicCounter", "AtomicPointer", "LockFreeStack", "LockFreeStatistics",
                    "PerformanceTimer", "AtomicCounterWrapper")

SEEDS = {
    "counter": new(C, args=positional(const(7))) + call(0, C, "increment") + call(0, C, "fetch_and_add")
    + call(0, C, "compare_and_swap", positional(const(7), const(program.MAX64)))
    + call(0, C, "increment") + call(0, C, "py_decrement", keywords(const(2**64))) + call(0, C, "load"),
    "counter-hostile": new(C, "rec") + value_hostile("HasInt", "int", 64, action_call(0, C, "increment"))
    + call(0, C, "store", positional(val(0))) + call(0, C, "increment", positional(val(0))),
    "counter-intsub": env_warnings("error") + value_hostile("HasInt", "intsub", 7)
    + new(C, args=positional(val(0))) + env_warnings("ignore") + new(C, args=positional(val(0))),
    "pointer": new(P) + value_hostile("EqRaises", "int", 0) + call(0, P, "store", positional(val(0)))
    + call(0, P, "compare_and_swap", positional(val(0), none())) + call(0, P, "get_version")
    + call(0, P, "load"),
    "pointer-finaliser": new(P) + value_hostile("Finaliser", "none", 0, action_call(0, P, "store", const(2)))
    + call(0, P, "store", positional(val(0))) + op("drop") + bytes([0, 0]) + call(0, P, "store", positional(none())),
    "pointer-lock-faults": new(P) + lock_script(0, ("exit", "raise", None), ("enter", "raise", None))
    + call(0, P, "store", positional(const(1))) + call(0, P, "load") + call(0, P, "get_version")
    + lock_script(0, ("exit", "true", None)) + call(0, P, "get_version"),
    "stack": new(S) + call(0, S, "push", positional(const(1))) + call(0, S, "push", positional(none()))
    + call(0, S, "size") + call(0, S, "pop") + call(0, S, "is_empty") + call(0, S, "pop") + call(0, S, "pop"),
    "stack-finaliser": new(S, "del", extra=action_call(0, S, "push", const(1))) + value_hostile(
        "Finaliser", "none", 0, action_call(0, S, "is_empty")) + call(0, S, "push", positional(val(0)))
    + op("drop") + bytes([0, 0]) + call(0, S, "pop") + op("drop") + bytes([1, 0]),
    "stack-lock-nested": new(S) + lock_script(0, ("enter", "nested-after", action_call(0, S, "size")),
                                             ("exit", "nested", action_call(0, S, "push", const(1))))
    + call(0, S, "push", positional(const(7))) + call(0, S, "pop"),
    "stats": new(T) + call(0, T, "record_allocation", positional(const(255), const(1), const(64), const(100)))
    + call(0, T, "record_deallocation", positional(const(255), const(100))) + call(0, T, "get_snapshot")
    + call(0, T, "py_record_allocation", positional(const(64), const(0), const(7), const(4096)))
    + call(0, T, "py_record_deallocation", positional(const(64), const(1))) + call(0, T, "reset")
    + call(0, T, "_update_peaks", positional(const(7), const(100))),
    "stats-duck": new(T, "peaks") + set_stat(0, "peak_allocations", duck(loads=(0, 2), swaps=(0, 0)))
    + call(0, T, "record_allocation", positional(const(1), const(1), const(1), const(1)))
    + set_stat(0, "total_allocations", duck(loads=(2,))) + call(0, T, "get_snapshot") + call(0, T, "reset"),
    # A stand-in whose store hands back an object that resets the record
    # when it dies: it must die after the reset has left its lock.
    "stats-reset-from-finaliser": new(T) + set_stat(0, "bytes_reserved", duck(dying=action_call(0, T, "reset")))
    + call(0, T, "reset") + call(0, T, "reset"),
    "stats-reset-real-lock": env_threading("real") + new(T)
    + set_stat(0, "bucketed_allocations", duck(dying=action_call(0, T, "reset"))) + call(0, T, "reset"),
    "stats-subclass-del": new(T, "del", extra=action_call(1, C, "increment")) + new(C)
    + op("drop") + bytes([1, 0]) + call(1, C, "load"),
    "timer": new(W) + clock(1, 3) + call(0, W, "start") + call(0, W, "elapsed_ns") + call(0, W, "elapsed_us")
    + call(0, W, "elapsed_ms"),
    "timer-subclass": new(W, "ns") + call(0, W, "elapsed_us") + env_time("none") + call(0, W, "start")
    + env_time("fake") + call(0, W, "elapsed_ns"),
    "wrapper": new(R, args=positional(const(5))) + call(0, R, "increment") + call(0, R, "store",
                                                                                 positional(const(2**100)))
    + call(0, R, "compare_and_swap", keywords(const(6), const(1))) + copy_op(0, 1) + call(1, R, "load"),
    "wrapper-duck": new(R, "setattr") + op("setattr") + bytes([0, 0, 0]) + duck(loads=(7,)) + call(0, R, "load")
    + call(0, R, "fetch_and_add", positional(const(1))),
    "pickling": new(C) + new(P) + new(S) + new(T) + new(W) + new(R) + b"".join(
        copy_op(i, how) for i in range(6) for how in (0, 1, 2, 3)),
    "threading-faults": env_threading("Lock-raises") + new(P) + env_threading("missing") + new(S)
    + env_threading("builtin") + new(T) + env_threading("no-exit") + new(P) + call(0, P, "load")
    + env_threading("exit-none") + new(S) + call(1, S, "push", positional(const(1))),
    "nest-pointers": nest(200000, 0),
    "nest-stacks": nest(200000, 1),
    "nest-stats": nest(200000, 2),
    "nest-mixed": nest(200000, 0, 1, 2),
}


def main(directory):
    os.makedirs(directory, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(directory, "seed-%s.bin" % name), "wb") as f:
            f.write(data)
    print("wrote %d seeds to %s" % (len(SEEDS), directory))


if __name__ == "__main__":
    main(sys.argv[1])
