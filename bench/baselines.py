"""What Python code would write instead: the same operations guarded by a
threading.Lock, written the way an ordinary Python class writes them."""

from __future__ import annotations

import threading
import time


class LockedValue:
    """One value under a lock: what the counter and the object slot share."""

    __slots__ = ("_value", "_lock")

    def __init__(self, initial_value):
        self._value = initial_value
        self._lock = threading.Lock()

    def load(self):
        with self._lock:
            return self._value


class LockedCounter(LockedValue):
    __slots__ = ()

    def __init__(self, initial_value=0):
        super().__init__(initial_value)

    def store(self, value):
        with self._lock:
            self._value = value

    def increment(self, delta=1):
        with self._lock:
            self._value += delta
            return self._value

    def decrement(self, delta=1):
        with self._lock:
            self._value -= delta
            return self._value

    def compare_and_swap(self, expected, new_value):
        with self._lock:
            if self._value == expected:
                self._value = new_value
                return True
            return False

    def fetch_and_add(self, delta):
        with self._lock:
            old = self._value
            self._value = old + delta
            return old


class LockedSlot(LockedValue):
    __slots__ = ("_version",)

    def __init__(self, initial_value=None):
        super().__init__(initial_value)
        self._version = 0

    def store(self, value):
        with self._lock:
            self._value = value
            self._version += 1

    def compare_and_swap(self, expected, new_value):
        with self._lock:
            if self._value is expected:
                self._value = new_value
                self._version += 1
                return True
            return False

    def get_version(self):
        with self._lock:
            return self._version


class LockedStack:
    __slots__ = ("_items", "_lock")

    def __init__(self):
        self._items = []
        self._lock = threading.Lock()

    def push(self, item):
        with self._lock:
            self._items.append(item)

    def pop(self):
        with self._lock:
            return self._items.pop() if self._items else None

    def is_empty(self):
        with self._lock:
            return not self._items

    def size(self):
        return len(self._items)


class LockedStatistics:
    """Allocation statistics kept as plain ints under one lock."""

    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self.total_allocations = 0
            self.total_deallocations = 0
            self.current_allocations = 0
            self.bytes_allocated = 0
            self.bytes_reserved = 0
            self.peak_allocations = 0
            self.peak_bytes_allocated = 0
            self.bucketed_allocations = 0
            self.fallback_allocations = 0
            self.alignment_padding_bytes = 0
            self.total_allocation_time_ns = 0
            self.total_deallocation_time_ns = 0

    def record_allocation(self, size, is_bucketed=True, padding=0, time_ns=0):
        with self._lock:
            self.total_allocations += 1
            self.current_allocations += 1
            self.bytes_allocated += size
            if is_bucketed:
                self.bucketed_allocations += 1
            else:
                self.fallback_allocations += 1
            if padding > 0:
                self.alignment_padding_bytes += padding
            if time_ns > 0:
                self.total_allocation_time_ns += time_ns
            if self.current_allocations > self.peak_allocations:
                self.peak_allocations = self.current_allocations
            if self.bytes_allocated > self.peak_bytes_allocated:
                self.peak_bytes_allocated = self.bytes_allocated

    def record_deallocation(self, size, time_ns=0):
        with self._lock:
            self.total_deallocations += 1
            self.current_allocations -= 1
            self.bytes_allocated -= size
            if time_ns > 0:
                self.total_deallocation_time_ns += time_ns

    def get_snapshot(self):
        with self._lock:
            total = self.total_allocations
            deallocs = self.total_deallocations
            ratio = self.bucketed_allocations / total * 100.0 if total > 0 else 0.0
            return {
                "total_allocations": total,
                "total_deallocations": deallocs,
                "current_allocations": self.current_allocations,
                "bytes_allocated": self.bytes_allocated,
                "bytes_reserved": self.bytes_reserved,
                "peak_allocations": self.peak_allocations,
                "peak_bytes_allocated": self.peak_bytes_allocated,
                "bucketed_allocations": self.bucketed_allocations,
                "fallback_allocations": self.fallback_allocations,
                "bucketed_allocation_ratio": f"{ratio:.1f}%",
                "alignment_padding_bytes": self.alignment_padding_bytes,
                "average_allocation_time_ns": self.total_allocation_time_ns / total if total > 0 else 0.0,
                "average_deallocation_time_ns": (
                    self.total_deallocation_time_ns / deallocs if deallocs > 0 else 0.0
                ),
                "allocation_mode": "lock",
            }


class PlainValue:
    """A plain Python method that does nothing but read an attribute: on
    objects of each thread's own it shows how the interpreter itself scales
    with threads."""

    __slots__ = ("_value",)

    def __init__(self, initial_value=0):
        self._value = initial_value

    def load(self):
        return self._value


class PlainTimer:
    """A stopwatch as Python code writes it (a timer needs no lock)."""

    __slots__ = ("_start_time_ns",)

    def __init__(self):
        self._start_time_ns = 0

    def start(self):
        self._start_time_ns = time.perf_counter_ns()

    def elapsed_ns(self):
        return time.perf_counter_ns() - self._start_time_ns
