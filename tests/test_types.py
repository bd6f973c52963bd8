"""What the six types share as Python types.

- The five extension types' docstrings, and what their instances are as
  plain objects: no instance dictionary, no weak references, no visible
  fields, tracked by the collector or not, compared, hashed and printed by
  identity, true, with no length and no iteration. Python subclasses get a
  dictionary, weak references and the collector.
- Their method objects, as introspection sees them: one table of every
  method of every type, the wrapper's too (the attribute, the name it
  reports, docstring, annotations in order, defaults and signature), and how
  each binds to instances, to the class and to subclasses.
- Cycles through what the three tracked types hold (the pointer's slot, the
  stack's items, the record's attributes and lock) are collected, for the
  types and their subclasses; and what a Python subclass of a type whose own
  instances the collector does not track gets: its instances are tracked,
  their cycles are collected, and the subclass itself is released afterwards.

Which module attributes the types are, their names, bases and type flags:
tests/test_module_init.py.
"""

import gc
import inspect
import sys
import types
import weakref

import pytest

from _helpers import Holder, build_with_lock
from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, AtomicPointer, LockFreeStack
from brellum.memory.corlune import LockFreeStatistics, PerformanceTimer

MODULE_NAME = "brellum.memory.corlune"

# ---------------------------------------------------------------------------
# The types and their instances

TYPE_DOCS = {
    AtomicCounter: (
        "\n"
        "    Lock-free atomic counter using GCC __atomic_* builtins.\n"
        "\n"
        "    Provides true atomic operations without locks for maximum performance.\n"
        "    All operations are nogil for zero Python interpreter overhead.\n"
        "\n"
        "    Performance:\n"
        "    - increment(): <30ns (20\u00d7 faster than Python locks)\n"
        "    - load(): <10ns (10\u00d7 faster than Python)\n"
        "    - compare_and_swap(): <50ns (10\u00d7 faster than Python)\n"
        "    "
    ),
    AtomicPointer: (
        "\n"
        "    Thread-safe atomic pointer with version tracking.\n"
        "\n"
        "    Provides atomic pointer operations with ABA problem mitigation\n"
        "    through version counting. Uses threading.Lock for thread safety\n"
        "    (true lock-free would require hazard pointers for Python object refcounting).\n"
        "\n"
        "    Performance:\n"
        "    - load(): ~50-100ns (includes GIL + lock overhead)\n"
        "    - store(): ~50-100ns\n"
        "    - compare_and_swap(): ~100-150ns\n"
        "    "
    ),
    LockFreeStack: (
        "\n"
        "    Thread-safe stack with atomic size counter.\n"
        "\n"
        "    Provides thread-safe push/pop operations using threading.Lock\n"
        "    for head pointer updates and C11 atomics for size tracking.\n"
        "\n"
        "    Note: Not truly lock-free (uses Python lock for head updates),\n"
        "    but provides good performance for low-contention scenarios.\n"
        "\n"
        "    Performance:\n"
        "    - push(): ~100-200ns\n"
        "    - pop(): ~150-250ns\n"
        "    - size(): <20ns (atomic read)\n"
        "    "
    ),
    LockFreeStatistics: (
        "\n"
        "    Lock-free statistics collection using atomic counters.\n"
        "\n"
        "    All update operations are lock-free using C11 atomics.\n"
        "    Snapshot operation uses minimal locking only for complex calculations.\n"
        "\n"
        "    Performance:\n"
        "    - record_allocation(): <100ns (vs 2-3\u03bcs with locks)\n"
        "    - get_snapshot(): <500ns\n"
        "    "
    ),
    PerformanceTimer: "High-resolution timer for performance measurement.",
}
EXTENSION_TYPES = list(TYPE_DOCS)
extension_types = pytest.mark.parametrize("cls", EXTENSION_TYPES, ids=[cls.__name__ for cls in EXTENSION_TYPES])


@extension_types
def test_type_docstring(cls):
    assert cls.__doc__ == TYPE_DOCS[cls]
    # The statistics' "\u03bcs" is GREEK SMALL LETTER MU, not MICRO SIGN.
    assert "\u00b5" not in cls.__doc__


INSTANCES = [
    # type, an instance, fields of the instance struct that stay hidden, tracked, what stays as it was
    (AtomicCounter, lambda: AtomicCounter(5), ("_value",), False, lambda c: c.load() == 5),
    (AtomicPointer, lambda: AtomicPointer(object()), ("_ptr", "_version", "_lock"), True,
     lambda p: p.get_version() == 0),
    (LockFreeStack, LockFreeStack, ("_head", "_size_counter", "_lock"), True, lambda s: s.size() == 0),
    (LockFreeStatistics, LockFreeStatistics, ("_update_lock", "_total_allocations"), True,
     lambda s: s.total_allocations.load() == 0),
    (PerformanceTimer, PerformanceTimer, ("_start_time_ns",), False, lambda t: t.elapsed_ns() >= 0),
]


@pytest.mark.parametrize("cls, make, hidden, tracked, intact", INSTANCES, ids=[row[0].__name__ for row in INSTANCES])
def test_instances_have_no_dict_no_weakref_and_no_visible_fields(cls, make, hidden, tracked, intact):
    obj = make()
    with pytest.raises(AttributeError):
        obj.anything = 1
    with pytest.raises(AttributeError):
        obj.anything
    assert not hasattr(obj, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(obj)
    for field in ("__dict__",) + hidden:
        assert not hasattr(obj, field)
        with pytest.raises(AttributeError):
            setattr(obj, field, 1)
    assert intact(obj)
    # An empty one too: the pointer is tracked whether or not it holds anything.
    assert gc.is_tracked(obj) is tracked
    assert gc.is_tracked(cls()) is tracked


@extension_types
def test_subclass_instances_have_a_dict_weakrefs_and_the_collector(cls):
    sub = type("Sub", (cls,), {})()
    sub.x = 1
    assert sub.x == 1
    assert weakref.ref(sub)() is sub
    assert gc.is_tracked(sub)


def full_stack():
    stack = LockFreeStack()
    stack.push(1)
    return stack


PLAIN_OBJECTS = [
    pytest.param(AtomicCounter, lambda: AtomicCounter(1), id="AtomicCounter"),
    pytest.param(AtomicPointer, AtomicPointer, id="AtomicPointer-empty"),
    pytest.param(AtomicPointer, lambda: AtomicPointer(object()), id="AtomicPointer"),
    pytest.param(LockFreeStack, LockFreeStack, id="LockFreeStack-empty"),
    pytest.param(LockFreeStack, full_stack, id="LockFreeStack"),
    pytest.param(LockFreeStatistics, LockFreeStatistics, id="LockFreeStatistics"),
    pytest.param(PerformanceTimer, PerformanceTimer, id="PerformanceTimer"),
]


@pytest.mark.parametrize("cls, make", PLAIN_OBJECTS)
def test_instances_compare_hash_and_print_by_identity_and_are_true(cls, make):
    a, b = make(), make()  # equal in value
    assert a == a and a != b
    assert cls.__eq__ is object.__eq__
    assert cls.__hash__ is object.__hash__
    assert cls.__repr__ is object.__repr__
    assert hash(a) == object.__hash__(a)
    assert len({a, b}) == 2
    assert repr(a).startswith(f"<brellum.memory.corlune.{cls.__name__} object at 0x")
    # No truth, length or iteration of its own, empty or not.
    assert bool(a) is True
    with pytest.raises(TypeError):
        len(a)
    with pytest.raises(TypeError):
        iter(a)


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
# Cycles


def holding(tie):
    """make(cls, held): an instance of cls that holds `held` by tie(obj, held)
    (`held` None: the instance holds itself)."""

    def make(cls, held):
        obj = cls()
        tie(obj, obj if held is None else held)
        return obj

    return make


def buried(stack, held):
    stack.push(held)
    for i in range(3):
        stack.push(i)


CYCLES = {
    # how an instance is made to hold an object
    "pointer-slot": (AtomicPointer, holding(lambda p, held: p.store(held))),
    "stack-item-on-top": (LockFreeStack, holding(lambda s, held: s.push(held))),
    "stack-item-buried": (LockFreeStack, holding(buried)),
    "statistics-attribute": (LockFreeStatistics, holding(lambda s, held: setattr(s, "bytes_reserved", held))),
    "statistics-counter-list": (LockFreeStatistics,
                                holding(lambda s, held: setattr(s, "total_allocations", [held]))),
    "statistics-lock": (LockFreeStatistics, lambda cls, held: build_with_lock(held, cls)),
}


@pytest.mark.parametrize("subclass", [False, True], ids=["base", "subclass"])
@pytest.mark.parametrize("case", list(CYCLES))
def test_cycle_through_a_held_object_is_collected(case, subclass):
    cls, make = CYCLES[case]
    if subclass:
        cls = type("Sub", (cls,), {})
    holder = Holder()
    holder.back = make(cls, holder)
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("case", [case for case in CYCLES if case != "statistics-lock"])
def test_an_instance_holding_itself_is_collected(case):
    cls, make = CYCLES[case]
    obj = make(type("Sub", (cls,), {}), None)  # a subclass, for the weak reference
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None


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
