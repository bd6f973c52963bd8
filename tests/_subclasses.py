"""Subclasses of the module's types that several test modules use."""

from brellum.memory.corlune import AtomicCounter


class CounterSub(AtomicCounter):
    """An AtomicCounter subclass that adds nothing."""
