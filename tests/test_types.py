"""What the six types share as Python types.

- Their method objects, as introspection sees them: one table of every
  method of every type (the attribute, the name it reports, docstring,
  annotations in order, defaults and signature), and how each binds to
  instances, to the class and to subclasses.
- What a Python subclass of a type whose own instances the collector does
  not track gets: its instances are tracked, their cycles are collected, and
  the subclass itself is released afterwards.
"""

import gc
import inspect
import sys
import types
import weakref

import pytest

from brellum.memory.corlune import (
    AtomicCounter,
    AtomicCounterWrapper,
    AtomicPointer,
    LockFreeStack,
    LockFreeStatistics,
    PerformanceTimer,
)

MODULE_NAME = "brellum.memory.corlune"

# ---------------------------------------------------------------------------
# Method objects

# (attribute, __name__, docstring, annotations in order, defaults, signature through the class)
COUNTER_METHODS = [
    ("load", "load", "Atomically load value.", [("return", "int")], None, "(self) -> 'int'"),
    ("store", "store", "Atomically store value.", [], None, "(self, value)"),
    ("increment", "increment", "Atomically increment and return new value.", [("return", "int")], (1,),
     "(self, delta=1) -> 'int'"),
    ("decrement", "decrement", "Atomically decrement and return new value.", [("return", "int")], (1,),
     "(self, delta=1) -> 'int'"),
    ("compare_and_swap", "compare_and_swap", "Atomically compare and swap.", [("return", "bool")], None,
     "(self, expected, new_value) -> 'bool'"),
    ("fetch_and_add", "fetch_and_add", "Atomically fetch and add.", [("return", "int")], None,
     "(self, delta) -> 'int'"),
]
POINTER_METHODS = [
    (
        "load",
        "load",
        "\n"
        "        Atomically load pointer value.\n"
        "\n"
        "        Returns:\n"
        "            Current pointer value (Python object or None)\n"
        "        ",
        [("return", "Optional[object]")],
        None,
        "(self) -> 'Optional[object]'",
    ),
    (
        "store",
        "store",
        "\n"
        "        Atomically store new pointer value.\n"
        "\n"
        "        Args:\n"
        "            value: New value to store\n"
        "        ",
        [],
        None,
        "(self, value)",
    ),
    (
        "compare_and_swap",
        "compare_and_swap",
        "\n"
        "        Atomically compare and swap pointer.\n"
        "\n"
        "        Args:\n"
        "            expected: Expected current value\n"
        "            new_value: New value if current equals expected\n"
        "\n"
        "        Returns:\n"
        "            True if swap occurred\n"
        "        ",
        [("return", "bool")],
        None,
        "(self, expected, new_value) -> 'bool'",
    ),
    ("get_version", "get_version", "Get current version for ABA detection.", [("return", "int")], None,
     "(self) -> 'int'"),
]
STACK_METHODS = [
    (
        "push",
        "push",
        "\n"
        "        Push item onto stack.\n"
        "\n"
        "        Args:\n"
        "            item: Item to push\n"
        "        ",
        [],
        None,
        "(self, item)",
    ),
    (
        "pop",
        "pop",
        "\n"
        "        Pop item from stack.\n"
        "\n"
        "        Returns:\n"
        "            Popped item or None if empty\n"
        "        ",
        [("return", "Optional[object]")],
        None,
        "(self) -> 'Optional[object]'",
    ),
    ("is_empty", "is_empty", "Check if stack is empty.", [("return", "bool")], None, "(self) -> 'bool'"),
    ("size", "size", "Get approximate stack size.", [("return", "int")], None, "(self) -> 'int'"),
]
ALLOCATION_DOC = (
    "\n        Record an allocation event.\n\n        Args:\n"
    "            size: Size of allocation in bytes\n"
    "            is_bucketed: Whether allocation came from bucketed pool\n"
    "            padding: Alignment padding bytes used\n"
    "            time_ns: Time taken for allocation in nanoseconds\n        "
)
DEALLOCATION_DOC = (
    "\n        Record a deallocation event.\n\n        Args:\n"
    "            size: Size of deallocation in bytes\n"
    "            time_ns: Time taken for deallocation in nanoseconds\n        "
)
ALLOCATION_ANNOTATIONS = [("size", "int"), ("is_bucketed", "bool"), ("padding", "int"), ("time_ns", "int")]
DEALLOCATION_ANNOTATIONS = [("size", "int"), ("time_ns", "int")]
STATISTICS_METHODS = [
    # The py_ aliases are functions of their own that report the plain name.
    ("record_allocation", "record_allocation", ALLOCATION_DOC, ALLOCATION_ANNOTATIONS + [("return", "None")],
     (True, 0, 0),  # (True, 0, 0) == (1, 0, 0): the types of the defaults are compared too
     "(self, size: 'int', is_bucketed: 'bool' = True, padding: 'int' = 0, time_ns: 'int' = 0) -> 'None'"),
    ("record_deallocation", "record_deallocation", DEALLOCATION_DOC, DEALLOCATION_ANNOTATIONS + [("return", "None")],
     (0,), "(self, size: 'int', time_ns: 'int' = 0) -> 'None'"),
    (
        "py_record_allocation",
        "record_allocation",
        "\n        Record allocation event.\n\n"
        "        Updates both internal atomics and public AtomicCounter instances.\n        ",
        ALLOCATION_ANNOTATIONS,
        (0, 0),
        "(self, size: 'int', is_bucketed: 'bool', padding: 'int' = 0, time_ns: 'int' = 0)",
    ),
    (
        "py_record_deallocation",
        "record_deallocation",
        "\n        Record deallocation event.\n\n"
        "        Updates both internal atomics and public AtomicCounter instances.\n        ",
        DEALLOCATION_ANNOTATIONS,
        (0,),
        "(self, size: 'int', time_ns: 'int' = 0)",
    ),
    (
        "_update_peaks",
        "_update_peaks",
        "\n        Update peak values using compare-and-swap.\n"
        "        Python wrapper for internal cdef methods.\n\n        Args:\n"
        "            current_allocs: Current allocation count\n"
        "            current_bytes: Current bytes allocated\n        ",
        [("current_allocs", "int"), ("current_bytes", "int"), ("return", "None")],
        None,
        "(self, current_allocs: 'int', current_bytes: 'int') -> 'None'",
    ),
    (
        "get_snapshot",
        "get_snapshot",
        "\n        Get atomic snapshot of statistics.\n\n        Returns:\n"
        "            Dictionary with all statistics\n        ",
        [("return", "dict")],
        None,
        "(self) -> 'dict'",
    ),
    ("reset", "reset", "Reset all statistics to zero.", [], None, "(self)"),
]
TIMER_METHODS = [
    ("start", "start", "Start timing.", [], None, "(self)"),
    ("elapsed_ns", "elapsed_ns", "Get elapsed time in nanoseconds.", [("return", "int")], None, "(self) -> 'int'"),
    ("elapsed_us", "elapsed_us", "Get elapsed time in microseconds.", [("return", "float")], None,
     "(self) -> 'float'"),
    ("elapsed_ms", "elapsed_ms", "Get elapsed time in milliseconds.", [("return", "float")], None,
     "(self) -> 'float'"),
]
WRAPPER_METHODS = [
    ("__init__", "__init__", None, [("initial_value", "int")], (0,), "(self, initial_value: 'int' = 0)"),
    ("load", "load", None, [("return", "int")], None, "(self) -> 'int'"),
    ("store", "store", None, [("value", "int")], None, "(self, value: 'int')"),
    ("increment", "increment", None, [("delta", "int"), ("return", "int")], (1,),
     "(self, delta: 'int' = 1) -> 'int'"),
    ("decrement", "decrement", None, [("delta", "int"), ("return", "int")], (1,),
     "(self, delta: 'int' = 1) -> 'int'"),
    ("compare_and_swap", "compare_and_swap", None, [("expected", "int"), ("new_value", "int"), ("return", "bool")],
     None, "(self, expected: 'int', new_value: 'int') -> 'bool'"),
    ("fetch_and_add", "fetch_and_add", None, [("delta", "int"), ("return", "int")], None,
     "(self, delta: 'int') -> 'int'"),
]

METHOD_ROWS = [
    pytest.param(cls, *row, id=f"{cls.__name__}.{row[0]}")
    for cls, rows in (
        (AtomicCounter, COUNTER_METHODS),
        (AtomicPointer, POINTER_METHODS),
        (LockFreeStack, STACK_METHODS),
        (LockFreeStatistics, STATISTICS_METHODS),
        (PerformanceTimer, TIMER_METHODS),
        (AtomicCounterWrapper, WRAPPER_METHODS),
    )
    for row in rows
]
method_rows = pytest.mark.parametrize("cls, attribute, name, doc, annotations, defaults, signature", METHOD_ROWS)


@method_rows
def test_method_object_metadata(cls, attribute, name, doc, annotations, defaults, signature):
    func = cls.__dict__[attribute]
    # A function object of its own, not a C method descriptor.
    assert not isinstance(func, (types.MethodDescriptorType, types.BuiltinFunctionType))
    assert func.__name__ == name
    assert func.__qualname__ == f"{cls.__name__}.{name}"
    assert func.__module__ == MODULE_NAME
    assert func.__doc__ == doc
    assert type(func.__annotations__) is dict
    assert list(func.__annotations__.items()) == annotations
    assert all(type(k) is str and type(v) is str for k, v in func.__annotations__.items())
    assert func.__defaults__ == defaults
    if defaults is not None:
        assert [type(d) for d in func.__defaults__] == [type(d) for d in defaults]
    assert func.__kwdefaults__ is None


@method_rows
def test_method_signature(cls, attribute, name, doc, annotations, defaults, signature):
    sig = inspect.signature(cls.__dict__[attribute])
    assert str(sig) == signature
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    assert next(iter(sig.parameters)) == "self"


@method_rows
def test_method_descriptor_behaviour(cls, attribute, name, doc, annotations, defaults, signature):
    func = cls.__dict__[attribute]
    # Through the class: the function itself.
    assert getattr(cls, attribute) is func
    assert func.__get__(None, cls) is func
    # Through an instance: a bound method carrying the instance.
    obj = cls()
    bound = getattr(obj, attribute)
    assert bound.__self__ is obj
    assert bound.__func__ is func
    assert bound.__name__ == name
    assert str(inspect.signature(bound)) == signature.replace("(self, ", "(").replace("(self)", "()")
    # Python subclasses see the very same objects.
    sub = type("Sub", (cls,), {})
    assert getattr(sub, attribute) is func
    sub_obj = sub()
    assert getattr(sub_obj, attribute).__self__ is sub_obj


# ---------------------------------------------------------------------------
# Subclasses of the types whose own instances are not tracked


@pytest.mark.parametrize("base", [AtomicCounter, PerformanceTimer], ids=["AtomicCounter", "PerformanceTimer"])
def test_subclass_instances_are_collected_and_release_their_type(base):
    class Cyclic(base):
        pass

    gc.collect()
    type_refs = sys.getrefcount(Cyclic)
    alive = []
    for i in range(500):
        obj = Cyclic(i) if base is AtomicCounter else Cyclic()
        obj.me = obj  # a cycle only the collector can break
        alive.append(weakref.ref(obj))
    del obj
    gc.collect()
    assert all(r() is None for r in alive)
    del alive
    gc.collect()
    assert sys.getrefcount(Cyclic) == type_refs
