"""Subclasses of the module's types that several test modules use."""

from brellum.memory.corlune import AtomicCounter, PerformanceTimer


class CounterSub(AtomicCounter):
    """An AtomicCounter subclass that adds nothing."""


class TimerSub(PerformanceTimer):
    """A PerformanceTimer subclass that adds nothing."""


class FixedElapsedTimer(PerformanceTimer):
    """A PerformanceTimer whose elapsed_ns() answers `elapsed` (2500 unless
    set on the instance), for the methods that convert it."""

    elapsed = 2500

    def elapsed_ns(self):
        return self.elapsed
