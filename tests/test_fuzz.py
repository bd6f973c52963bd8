"""The fuzzer's corpus as regression tests, and the faults the fuzzer's
programs reach, each as a test of its own.

The corpus under tests/fuzz/corpus is replayed through the harness's program
interpreter, without a fuzzing engine, against the installed module: every
input must run with the module agreeing with the models. It runs in a child
interpreter, so that a crash or a hang fails the test instead of the run.
"""

import os
import subprocess
import sys

import pytest

from conftest import REPO_ROOT

FUZZ_DIR = REPO_ROOT / "tests" / "fuzz"


def test_committed_corpus_replays_without_findings():
    corpus = FUZZ_DIR / "corpus"
    assert any(corpus.iterdir()), "the fuzz corpus is empty"
    env = dict(os.environ, REPLAY_TIMEOUT="60", PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.run(
        [sys.executable, "-X", "faulthandler", str(FUZZ_DIR / "replay.py"), str(corpus)],
        capture_output=True, text=True, timeout=600, env=env,
    )
    assert proc.returncode == 0, f"--- stdout\n{proc.stdout[-20000:]}\n--- stderr\n{proc.stderr[-20000:]}"
    assert ", 0 findings" in proc.stdout


# A stand-in counter whose store() hands back an object that resets the same
# record when it dies. The reset under way holds the record's lock (a real
# threading.Lock, not re-entrant) while it calls store(); the object must be
# let go only after the lock is left, or the inner reset waits for ever.
RESET_FROM_FINALISER = r"""
import json
from brellum.memory.corlune import LockFreeStatistics

stats = LockFreeStatistics()
stats.record_allocation(64)
inner = []

class ResetsWhenItDies:
    def __del__(self):
        stats.record_allocation(8)
        stats.reset()
        inner.append(stats.get_snapshot()["total_allocations"])

class StandIn:
    # answers the counter calls; the first store hands back the object
    def __init__(self):
        self.stored = []
    def store(self, value):
        self.stored.append(value)
        return ResetsWhenItDies() if len(self.stored) == 1 else None
    def increment(self, delta=1):
        pass
    def load(self):
        return 0

stand_in = StandIn()
stats.{attribute} = stand_in
stats.reset()
print(json.dumps({{"inner": inner, "stored": stand_in.stored,
                   "total": stats.total_allocations.load()}}))
"""


@pytest.mark.parametrize("attribute", ["total_allocations", "bytes_reserved", "total_deallocation_time_ns"])
def test_finaliser_of_what_reset_let_go_can_reset_again(run_python, attribute):
    result = run_python(RESET_FROM_FINALISER.format(attribute=attribute), timeout=60)
    # Both resets ran: the inner one zeroed the recording its finaliser made.
    assert result == {"inner": [0], "stored": [0, 0], "total": 0}


# Objects that own each other, nested deeper than the C stack could follow
# if deallocating one deallocated the next from inside it.
NESTED = r"""
import json, sys, weakref
from brellum.memory.corlune import AtomicPointer, LockFreeStack, LockFreeStatistics

class Innermost:
    pass

def wrap(kind, inner):
    if kind == "pointer":
        return AtomicPointer(inner)
    if kind == "stack":
        s = LockFreeStack()
        s.push(inner)
        return s
    s = LockFreeStatistics()
    s.bytes_reserved = inner
    return s

kinds = sys.argv[1].split(",")
innermost = Innermost()
alive = weakref.ref(innermost)
chain = innermost
del innermost
for i in range(int(sys.argv[2])):
    chain = wrap(kinds[i % len(kinds)], chain)
del chain
print(json.dumps({"innermost_alive": alive() is not None}))
"""


@pytest.mark.parametrize(
    "kinds, depth",
    [("pointer", 300_000), ("stack", 200_000), ("statistics", 200_000), ("pointer,stack,statistics", 200_000)],
    ids=["pointer", "stack", "statistics", "mixed"],
)
def test_deeply_nested_owners_are_freed_without_recursion(run_python, kinds, depth):
    result = run_python(NESTED, kinds, depth, timeout=300)
    assert result == {"innermost_alive": False}
