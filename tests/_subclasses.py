"""Subclasses of the module's types that several test modules use."""

from brellum.memory.corlune import AtomicCounter, PerformanceTimer


class CounterSub(AtomicCounter):
    """An AtomicCounter subclass that adds nothing."""


class TimerSub(PerformanceTimer):
    """A PerformanceTimer subclass that adds nothing."""
