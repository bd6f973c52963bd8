"""A short tour of brellum.memory.corlune: threads sharing one counter, a
compare-and-swap retry loop, the stopwatch timing both, and the facade."""

import threading

from brellum.memory import corlune

THREADS = 4
PER_THREAD = 50_000


def hammer(counter: corlune.AtomicCounter, seen: list[int]) -> None:
    for _ in range(PER_THREAD):
        seen.append(counter.increment())


def double_until(counter: corlune.AtomicCounter, limit: int) -> int:
    """Doubles the counter with a compare-and-swap retry loop; returns the retries."""
    retries = 0
    while True:
        current = counter.load()
        if current >= limit:
            return retries
        if not counter.compare_and_swap(current, current * 2):
            retries += 1


def main() -> int:
    counter = corlune.AtomicCounter()
    timer = corlune.PerformanceTimer()
    results: list[list[int]] = [[] for _ in range(THREADS)]
    workers = [threading.Thread(target=hammer, args=(counter, r)) for r in results]
    timer.start()
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    elapsed_ms = timer.elapsed_ms()
    total = THREADS * PER_THREAD
    values = sorted(v for r in results for v in r)
    exact = counter.load() == total and values == list(range(1, total + 1))
    print(f"{THREADS} threads x {PER_THREAD} increments: final {counter.load()} "
          f"(expected {total}), every returned value unique: {exact}, {elapsed_ms:.1f} ms "
          f"({elapsed_ms * 1e6 / total:.0f} ns per increment)")

    cas = corlune.AtomicCounter(1)
    timer.start()
    swappers = [threading.Thread(target=double_until, args=(cas, 1 << 40)) for _ in range(THREADS)]
    for s in swappers:
        s.start()
    for s in swappers:
        s.join()
    print(f"compare-and-swap loop doubled 1 to {cas.load()} in {timer.elapsed_us():.0f} us")

    legacy = corlune.AtomicCounterWrapper(10)
    legacy.increment(5)
    legacy.decrement()
    swapped = legacy.compare_and_swap(14, 100)
    print(f"AtomicCounterWrapper: value {legacy.load()}, swap from 14 succeeded: {swapped}")
    return 0 if exact and cas.load() >= 1 << 40 and legacy.load() == 100 else 1


if __name__ == "__main__":
    raise SystemExit(main())
