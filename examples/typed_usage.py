"""Typed use of brellum.memory.corlune.

The module ships type information (corlune.pyi and py.typed next to the
extension), so this file passes `mypy --strict` as it is; the `assert_type`
lines spell out what the checker infers and cost nothing at run time.

    python examples/typed_usage.py
    python -m mypy --strict examples/typed_usage.py
"""

from __future__ import annotations

import logging
import threading
from dataclasses import dataclass
import typing
from typing import assert_type

from brellum.memory import corlune
from brellum.memory.corlune import (
    AtomicCounter,
    AtomicCounterWrapper,
    AtomicPointer,
    LockFreeStack,
    LockFreeStatistics,
    PerformanceTimer,
)


@dataclass(frozen=True)
class Route:
    host: str
    weight: int


def count_in_threads(counter: AtomicCounter, threads: int, per_thread: int) -> int:
    """Increments from several threads; every call sees the value its own add produced."""
    seen: list[int] = []

    def run() -> None:
        values = [counter.increment() for _ in range(per_thread)]
        seen.extend(values)  # list.extend is atomic under the interpreter lock

    workers = [threading.Thread(target=run) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert sorted(seen) == list(range(1, threads * per_thread + 1))
    return counter.load()


def counter_operations() -> None:
    c = AtomicCounter(5)
    assert_type(c.load(), int)
    assert_type(c.increment(), int)
    assert_type(c.decrement(delta=2), int)
    assert_type(c.fetch_and_add(10), int)
    assert_type(c.compare_and_swap(14, 0), bool)
    assert_type(c.store(3), None)
    assert_type(c.py_increment(2), int)  # the py_* aliases are the same methods
    assert c.load() == 5
    assert count_in_threads(AtomicCounter(), threads=4, per_thread=1_000) == 4_000

    legacy = AtomicCounterWrapper(initial_value=10)
    assert_type(legacy.increment(5), int)
    assert_type(legacy.compare_and_swap(expected=15, new_value=1), bool)
    assert legacy.load() == 1


def swap_route(slot: AtomicPointer[Route], weight: int) -> bool:
    """Replaces the published route if nobody changed it in between."""
    current = slot.load()
    assert_type(current, Route | None)  # the slot's type, or None when empty
    if current is None:
        return False
    return slot.compare_and_swap(current, Route(current.host, weight))


def pointer_and_stack() -> None:
    slot = AtomicPointer(Route("primary", 1))  # inferred: AtomicPointer[Route]
    assert swap_route(slot, 5)
    assert_type(slot.get_version(), int)
    assert slot.get_version() == 1
    slot.store(None)  # None empties the slot
    assert slot.load() is None

    stack = LockFreeStack[str]()  # subscription works at run time too
    for job in ("parse", "plan", "run"):
        stack.push(job)
    assert_type(stack.size(), int)
    assert_type(stack.is_empty(), bool)
    popped: list[str] = []
    while (item := stack.pop()) is not None:
        assert_type(item, str)
        popped.append(item)
    assert popped == ["run", "plan", "parse"] and stack.is_empty()

    # Annotations naming the generic types can be evaluated at run time.
    hints = typing.get_type_hints(swap_route)
    assert hints["slot"] == AtomicPointer[Route]
    assert typing.get_origin(hints["slot"]) is AtomicPointer


def statistics() -> None:
    stats = LockFreeStatistics()
    stats.record_allocation(256, is_bucketed=True, padding=64, time_ns=850)
    stats.record_allocation(100, False)
    stats.record_deallocation(256, time_ns=400)
    stats.py_record_allocation(64, True)  # native path: is_bucketed is required
    stats.py_record_deallocation(64)
    assert_type(stats.peak_allocations, AtomicCounter)

    snapshot = stats.get_snapshot()
    assert_type(snapshot["total_allocations"], int)
    assert_type(snapshot["bucketed_allocation_ratio"], str)
    assert_type(snapshot["average_allocation_time_ns"], float)
    assert_type(snapshot["allocation_mode"], str)
    assert snapshot["total_allocations"] == 3 and snapshot["peak_allocations"] == 2
    assert snapshot["bucketed_allocation_ratio"] == "33.3%"
    stats.reset()
    assert stats.get_snapshot()["total_allocations"] == 0


def timing() -> float:
    timer = PerformanceTimer()
    timer.start()
    assert_type(timer.elapsed_ns(), int)
    assert_type(timer.elapsed_us(), float)
    return timer.elapsed_ms()


def module_attributes() -> None:
    assert_type(corlune.logger, logging.Logger)
    assert corlune.logger.name == "brellum.memory.corlune"
    assert corlune.CYTHON_ATOMICS_AVAILABLE
    assert corlune.Optional is not None and corlune.threading is threading


def main() -> None:
    counter_operations()
    pointer_and_stack()
    statistics()
    elapsed = timing()
    module_attributes()
    print(f"typed usage ok ({elapsed:.3f} ms for the timer section)")


if __name__ == "__main__":
    main()
