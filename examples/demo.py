"""A size-class allocator simulated on brellum.memory.corlune.

Several threads allocate and free blocks through one shared allocator:

* every size class keeps its free blocks in a LockFreeStack; an allocation
  pops a block (a pool hit) or, when the list has run dry, carves fresh ones;
* block ids come from an AtomicCounter, so no two blocks share an id;
* the allocator's tuning is an immutable Config held in an AtomicPointer;
  threads replace it with compare-and-swap, and a lost race is simply dropped;
* every event is recorded on both recording paths of LockFreeStatistics, one
  statistics object each: record_allocation / record_deallocation (public
  counters, peaks included) and py_record_allocation / py_record_deallocation
  (native atomics, updated without the interpreter lock);
* a PerformanceTimer per thread times each event; another times each phase;
* the largest request seen is kept in an AtomicCounter by a compare-and-swap
  retry loop, and an older monitoring hook counts requests through the
  AtomicCounterWrapper facade.

At the end the demo prints both snapshots side by side and a per-thread
summary, then checks its invariants (no block lost or held twice, counts
balanced, both paths agreeing) and exits with status 1 when one fails.

    python examples/demo.py                      # a few seconds
    python examples/demo.py --events 2000000 --threads 8
"""

from __future__ import annotations

import argparse
import bisect
import random
import sys
import threading
from dataclasses import dataclass, field, replace
from typing import NamedTuple

from brellum.memory.corlune import (
    AtomicCounter,
    AtomicCounterWrapper,
    AtomicPointer,
    LockFreeStack,
    LockFreeStatistics,
    PerformanceTimer,
)

SIZE_CLASSES = (16, 32, 64, 128, 256, 512, 1024)
PREFILL = 32  # free blocks carved per size class before the threads start
BURST = 400  # allocations per growing or shrinking stretch of a thread
TUNE_EVERY = 250  # allocations between two tuning attempts of a thread
PROGRESS_EVERY_S = 2.0


@dataclass(frozen=True)
class Config:
    """Allocator tuning. Immutable: a change is a new object swapped in."""

    generation: int = 0
    refill_batch: int = 4  # blocks carved at once when a free list is empty
    trim_above: int = 64  # free blocks kept per class; the rest are released

    def retuned(self, miss_ratio: float) -> Config | None:
        """The next configuration for an observed pool miss ratio, or None to keep this one."""
        if miss_ratio > 0.05 and self.refill_batch < 64:
            batch = self.refill_batch * 2
        elif miss_ratio < 0.01 and self.refill_batch > 1:
            batch = self.refill_batch // 2
        else:
            return None
        return replace(self, generation=self.generation + 1, refill_batch=batch,
                       trim_above=max(64, batch * 16))


class Block(NamedTuple):
    id: int
    size_class: int


@dataclass
class ThreadReport:
    """What one thread did, counted by the thread itself."""

    name: str
    allocations: int = 0
    frees: int = 0
    pool_hits: int = 0
    pool_misses: int = 0
    carved: int = 0
    released: list[int] = field(default_factory=list)  # ids of trimmed blocks
    padding_bytes: int = 0
    alloc_time_ns: int = 0
    free_time_ns: int = 0
    live: int = 0
    peak_live: int = 0
    tune_won: int = 0
    tune_lost: int = 0
    largest_request: int = 0
    cas_retries: int = 0
    elapsed_ms: float = 0.0


class SizeClassAllocator:
    def __init__(self, config: Config) -> None:
        self.free_lists = {size: LockFreeStack[int]() for size in SIZE_CLASSES}
        self.block_ids = AtomicCounter()
        self.config = AtomicPointer[Config](config)
        self.stats = LockFreeStatistics()  # record_allocation / record_deallocation
        self.native_stats = LockFreeStatistics()  # py_record_allocation / py_record_deallocation
        self.largest_request = AtomicCounter()
        self.legacy_requests = AtomicCounterWrapper()  # what older monitoring code reads

    @staticmethod
    def size_class(request: int) -> int:
        return SIZE_CLASSES[bisect.bisect_left(SIZE_CLASSES, request)]

    def current_config(self) -> Config:
        config = self.config.load()
        assert config is not None  # stored at construction, never emptied
        return config

    def carve(self, size_class: int, count: int) -> list[int]:
        """Takes `count` fresh blocks of one class "from the system"."""
        ids = [self.block_ids.increment() for _ in range(count)]
        for stats in (self.stats, self.native_stats):
            stats.bytes_reserved.increment(size_class * count)
        return ids

    def note_request(self, request: int, report: ThreadReport) -> None:
        """Raises the largest-request mark: load, then compare-and-swap until it holds."""
        report.largest_request = max(report.largest_request, request)
        while (seen := self.largest_request.load()) < request:
            if self.largest_request.compare_and_swap(seen, request):
                break
            report.cas_retries += 1  # another thread moved it first: look again
        self.legacy_requests.increment()

    def allocate(self, request: int, report: ThreadReport, timer: PerformanceTimer) -> Block:
        self.note_request(request, report)
        size_class = self.size_class(request)
        free_list = self.free_lists[size_class]
        timer.start()
        block_id = free_list.pop()
        if block_id is not None:
            bucketed = True
        else:  # the free list ran dry: carve a batch, keep one, stock the list with the rest
            bucketed = False
            batch = self.current_config().refill_batch
            block_id, *spare = self.carve(size_class, batch)
            for spare_id in spare:
                free_list.push(spare_id)
            report.carved += batch
        elapsed_ns = timer.elapsed_ns()

        padding = size_class - request
        self.stats.record_allocation(size_class, bucketed, padding, elapsed_ns)
        self.native_stats.py_record_allocation(size_class, bucketed, padding, elapsed_ns)
        report.allocations += 1
        if bucketed:
            report.pool_hits += 1
        else:
            report.pool_misses += 1
        report.padding_bytes += max(padding, 0)
        report.alloc_time_ns += max(elapsed_ns, 0)
        report.live += 1
        report.peak_live = max(report.peak_live, report.live)
        return Block(block_id, size_class)

    def free(self, block: Block, report: ThreadReport, timer: PerformanceTimer) -> None:
        free_list = self.free_lists[block.size_class]
        timer.start()
        if free_list.size() < self.current_config().trim_above:
            free_list.push(block.id)
        else:  # enough spare blocks of this class: give this one back
            report.released.append(block.id)
            for stats in (self.stats, self.native_stats):
                stats.bytes_reserved.decrement(block.size_class)
        elapsed_ns = timer.elapsed_ns()

        self.stats.record_deallocation(block.size_class, elapsed_ns)
        self.native_stats.py_record_deallocation(block.size_class, elapsed_ns)
        report.frees += 1
        report.free_time_ns += max(elapsed_ns, 0)
        report.live -= 1

    def try_retune(self, miss_ratio: float, report: ThreadReport) -> None:
        current = self.current_config()
        proposal = current.retuned(miss_ratio)
        if proposal is None:
            return
        if self.config.compare_and_swap(current, proposal):
            report.tune_won += 1
        else:  # another thread swapped first; its config stands
            report.tune_lost += 1


def worker(allocator: SizeClassAllocator, quota: int, seed: int, start: threading.Barrier,
           report: ThreadReport) -> None:
    """Allocates `quota` blocks in growing and shrinking stretches, then frees the rest."""
    rng = random.Random(seed)
    timer = PerformanceTimer()
    clock = PerformanceTimer()
    live: list[Block] = []
    misses_at_last_tune = 0
    start.wait()
    clock.start()
    while report.allocations < quota:
        growing = (report.allocations // BURST) % 2 == 0
        if live and rng.random() < (0.25 if growing else 0.75):
            index = rng.randrange(len(live))
            live[index], live[-1] = live[-1], live[index]
            allocator.free(live.pop(), report, timer)
            continue
        request = min(SIZE_CLASSES[-1], 1 + int(rng.expovariate(1 / 120)))
        live.append(allocator.allocate(request, report, timer))
        if report.allocations % TUNE_EVERY == 0:
            misses = report.pool_misses - misses_at_last_tune
            allocator.try_retune(misses / TUNE_EVERY, report)
            misses_at_last_tune = report.pool_misses
    while live:
        allocator.free(live.pop(), report, timer)
    report.elapsed_ms = clock.elapsed_ms()


def run_threads(allocator: SizeClassAllocator, events: int, threads: int,
                seed: int) -> list[ThreadReport]:
    reports = [ThreadReport(f"worker-{i}") for i in range(threads)]
    quotas = [events // threads + (i < events % threads) for i in range(threads)]
    start = threading.Barrier(threads)
    workers = [
        threading.Thread(target=worker, args=(allocator, quota, seed + i, start, report),
                         name=report.name)
        for i, (quota, report) in enumerate(zip(quotas, reports))
    ]
    for w in workers:
        w.start()
    for w in workers:
        w.join(PROGRESS_EVERY_S)
        while w.is_alive():  # a long run: say how far it got every few seconds
            done = allocator.stats.total_allocations.load()
            print(f"  ... {done:,} of {events:,} allocations ({100 * done / events:.0f}%)",
                  file=sys.stderr, flush=True)
            w.join(PROGRESS_EVERY_S)
    return reports


# ---------------------------------------------------------------- reporting


def cell(value: object) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return str(value)
    return f"{value:,}" if isinstance(value, int) else f"{value:,.1f}"


def print_snapshots(allocator: SizeClassAllocator) -> None:
    counter_path = allocator.stats.get_snapshot()
    native_path = allocator.native_stats.get_snapshot()
    print(f"{'Statistics snapshot':<32}{'record_*':>22}{'py_record_*':>24}")
    for key, value in counter_path.items():
        print(f"  {key:<30}{cell(value):>22}{cell(native_path.get(key)):>24}")
    print("  (py_record_* keeps its full counts in native atomics; of its public counters")
    print("   only the totals, the live count and the bytes move, so peaks, buckets,")
    print("   padding and times read 0 in that column)")


def print_threads(reports: list[ThreadReport]) -> None:
    head = ("thread", "allocs", "frees", "pool hit", "carved", "trimmed", "peak live",
            "tune won/lost", "ns/alloc", "ns/free", "ms")
    rows = []
    for r in reports:
        rows.append((
            r.name, cell(r.allocations), cell(r.frees),
            f"{100 * r.pool_hits / max(r.allocations, 1):.1f}%", cell(r.carved),
            cell(len(r.released)), cell(r.peak_live), f"{r.tune_won}/{r.tune_lost}",
            cell(r.alloc_time_ns // max(r.allocations, 1)),
            cell(r.free_time_ns // max(r.frees, 1)), cell(r.elapsed_ms),
        ))
    widths = [max(len(h), *(len(row[i]) for row in rows)) for i, h in enumerate(head)]
    print("Per-thread summary")
    for row in (head, *rows):
        print("  " + row[0].ljust(widths[0])
              + "".join(f"  {c:>{w}}" for c, w in zip(row[1:], widths[1:])))


# ---------------------------------------------------------------- invariants


def check_invariants(allocator: SizeClassAllocator, reports: list[ThreadReport]) -> list[str]:
    """Drains the free lists and returns one line per check, "ok ..." or "FAIL ..."."""
    results: list[str] = []

    def check(passed: bool, text: str) -> None:
        results.append(f"{'ok  ' if passed else 'FAIL'}  {text}")

    listed = sum(stack.size() for stack in allocator.free_lists.values())
    on_free_lists: list[int] = []
    reserved = 0
    for size_class, stack in allocator.free_lists.items():
        while (block_id := stack.pop()) is not None:
            on_free_lists.append(block_id)
            reserved += size_class
    released = [block_id for r in reports for block_id in r.released]
    minted = allocator.block_ids.load()
    carved = PREFILL * len(SIZE_CLASSES) + sum(r.carved for r in reports)
    seen = on_free_lists + released

    check(set(seen) == set(range(1, minted + 1)),
          f"no block lost: {minted:,} carved = {len(on_free_lists):,} on free lists"
          f" + {len(released):,} released")
    check(len(seen) == len(set(seen)), "no block on two free lists or released twice")
    check(minted == carved, f"block ids handed out = blocks carved ({carved:,})")
    check(listed == len(on_free_lists) and all(s.is_empty() for s in allocator.free_lists.values()),
          f"free list sizes add up ({listed:,}) and the drained lists are empty")

    allocs = sum(r.allocations for r in reports)
    frees = sum(r.frees for r in reports)
    for label, stats in (("record_*", allocator.stats), ("py_record_*", allocator.native_stats)):
        snap = stats.get_snapshot()
        check(snap["total_allocations"] == allocs == frees == snap["total_deallocations"]
              and snap["current_allocations"] == 0 and snap["bytes_allocated"] == 0,
              f"{label}: {allocs:,} allocations balanced by as many frees, nothing live")
        check(snap["bytes_reserved"] == reserved,
              f"{label}: reserved bytes = bytes on the free lists ({reserved:,})")

    snap = allocator.stats.get_snapshot()
    hits = sum(r.pool_hits for r in reports)
    misses = sum(r.pool_misses for r in reports)
    check(snap["bucketed_allocations"] == hits and snap["fallback_allocations"] == misses,
          f"pool hits ({hits:,}) and misses ({misses:,}) counted as bucketed and fallback")
    check(snap["alignment_padding_bytes"] == sum(r.padding_bytes for r in reports)
          and allocator.stats.total_allocation_time_ns.load() == sum(r.alloc_time_ns for r in reports)
          and allocator.stats.total_deallocation_time_ns.load() == sum(r.free_time_ns for r in reports),
          "padding and time totals match the threads' own sums")
    check(max(r.peak_live for r in reports) <= snap["peak_allocations"] <= allocs,
          f"peak of live blocks ({snap['peak_allocations']:,}) within bounds")

    largest = max(r.largest_request for r in reports)
    check(allocator.largest_request.load() == largest,
          f"largest request ({largest:,} bytes) kept by compare-and-swap, "
          f"{sum(r.cas_retries for r in reports):,} retries")
    check(allocator.legacy_requests.load() == allocs,
          f"the facade counted every request ({allocs:,})")

    config = allocator.current_config()
    won = sum(r.tune_won for r in reports)
    check(allocator.config.get_version() == won == config.generation,
          f"config version {allocator.config.get_version()} = {won} swaps won"
          f" = generation {config.generation}")
    return results


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--events", type=int, default=100_000,
                        help="allocations across all threads, each freed later (default: 100000)")
    parser.add_argument("--threads", type=int, default=4, help="worker threads (default: 4)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the request sizes")
    args = parser.parse_args(argv)
    if args.events < 1 or args.threads < 1:
        parser.error("--events and --threads must be at least 1")

    print(f"Allocator simulation: {args.threads} threads, {args.events:,} allocations, "
          f"size classes {', '.join(map(str, SIZE_CLASSES))}\n")
    phase = PerformanceTimer()
    timings: list[tuple[str, float]] = []

    phase.start()
    allocator = SizeClassAllocator(Config())
    for size_class, stack in allocator.free_lists.items():
        for block_id in allocator.carve(size_class, PREFILL):
            stack.push(block_id)
    timings.append(("carve pools", phase.elapsed_ms()))

    phase.start()
    reports = run_threads(allocator, args.events, args.threads, args.seed)
    timings.append(("workload", phase.elapsed_ms()))

    print_snapshots(allocator)
    print()
    print_threads(reports)
    config = allocator.current_config()
    print(f"\nConfig after tuning: generation {config.generation}, refill batch "
          f"{config.refill_batch}, trim above {config.trim_above}")

    phase.start()
    results = check_invariants(allocator, reports)
    timings.append(("drain and check", phase.elapsed_ms()))

    print("\nPhase timings")
    for name, ms in timings:
        print(f"  {name:<16}{ms:>10.1f} ms")
    print("\nChecks")
    for line in results:
        print("  " + line)
    failed = sum(line.startswith("FAIL") for line in results)
    print(f"\n{failed} of {len(results)} checks failed." if failed else "\nAll checks passed.")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
