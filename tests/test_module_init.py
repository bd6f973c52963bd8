"""Import-time behaviour of brellum.memory.corlune: the module object, its
attributes, the extension types, the installed method objects, the load log
record and the one-interpreter / run-once rules."""

import ctypes
import importlib
import inspect
import logging
import pickle
import pydoc
import re
import threading
import time
import typing
import weakref

import pytest

from _native_layout import FREE_THREADED, OBJECT_HEAD
from brellum.memory import corlune
from brellum.memory.corlune import AtomicCounter, AtomicCounterWrapper, PerformanceTimer

MODULE_NAME = "brellum.memory.corlune"
LOAD_MESSAGE = "Brellum Cython Corlune loaded - C11 atomics active (10-20\u00d7 speedup)"
INTERPRETER_CHANGED = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)

# Attributes the body binds, in binding order.
OWN_ATTRIBUTES = [
    "AtomicCounter",
    "AtomicPointer",
    "LockFreeStack",
    "LockFreeStatistics",
    "PerformanceTimer",
    "threading",
    "time",
    "Optional",
    "TypeVar",
    "Generic",
    "AtomicCounterWrapper",
    "logging",
    "logger",
    "CYTHON_ATOMICS_AVAILABLE",
    "__test__",
]
# Attributes the import machinery / module object provide by themselves.
INTERPRETER_ATTRIBUTES = {
    "__name__",
    "__doc__",
    "__package__",
    "__loader__",
    "__spec__",
    "__file__",
    "__cached__",
    "__builtins__",
}

EXTENSION_TYPES = ["AtomicCounter", "AtomicPointer", "LockFreeStack", "LockFreeStatistics", "PerformanceTimer"]
GC_TYPES = {"AtomicPointer", "LockFreeStack", "LockFreeStatistics"}
Py_TPFLAGS_HAVE_GC = 1 << 14


# --------------------------------------------------------------------------
# Module object and attributes


def test_module_docstring_lines():
    doc = corlune.__doc__
    assert doc.startswith("\n") and doc.endswith("\n")
    lines = doc.split("\n")
    assert lines[0] == "" and lines[-1] == ""
    body = lines[1:-1]
    title = body[0]
    assert title.strip() == title and title
    assert "corlune" in title.lower()
    assert body[1:] == [
        "",
        "High-performance atomic operations using C11 atomics or GCC builtins.",
        "Provides 10-20\u00d7 performance improvement over Python threading.Lock approach.",
        "",
        "Performance Targets:",
        "- Atomic increment: <30ns (vs 500ns with Python locks)",
        "- Atomic load: <10ns (vs 100ns with Python)",
        "- Atomic CAS: <50ns (vs 500ns with locks)",
        "",
        "This implementation uses __atomic_* GCC builtins which are supported on:",
        "- GCC 4.7+",
        "- Clang 3.1+",
        "- MSVC 2015+ (via intrinsics)",
    ]


def test_attributes_are_bound_in_body_order_and_nothing_else(run_python):
    # Checked in a fresh interpreter: other tests delete and restore module
    # attributes, which moves them to the end of the namespace.
    result = run_python(
        f"""
import json
from brellum.memory import corlune
skip = {sorted(INTERPRETER_ATTRIBUTES)!r}
print(json.dumps([k for k in vars(corlune) if k not in skip]))
"""
    )
    assert result == OWN_ATTRIBUTES


def test_module_attribute_values():
    assert corlune.CYTHON_ATOMICS_AVAILABLE is True
    assert type(corlune.__test__) is dict and corlune.__test__ == {}
    assert corlune.threading is threading
    assert corlune.time is time
    assert corlune.Optional is typing.Optional
    assert corlune.TypeVar is typing.TypeVar
    assert corlune.Generic is typing.Generic
    assert corlune.logging is logging
    assert corlune.logger is logging.getLogger(MODULE_NAME)
    assert corlune.logger.name == MODULE_NAME


def test_module_identity_attributes():
    assert corlune.__name__ == MODULE_NAME
    assert corlune.__package__ == "brellum.memory"
    assert corlune.__file__ == corlune.__spec__.origin
    assert corlune.__loader__ is corlune.__spec__.loader
    # An extension module has no submodule search locations: no __path__.
    assert not hasattr(corlune, "__path__")
    assert isinstance(corlune.__loader__, importlib.machinery.ExtensionFileLoader)


class _Slot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class _ModuleDef(ctypes.Structure):
    # PyModuleDef_HEAD_INIT starts with an object header, laid out as the
    # running build lays it out.
    _fields_ = OBJECT_HEAD + [
        ("m_init", ctypes.c_void_p),
        ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p),
        ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p),
        ("m_slots", ctypes.POINTER(_Slot)),
        ("m_traverse", ctypes.c_void_p),
        ("m_clear", ctypes.c_void_p),
        ("m_free", ctypes.c_void_p),
    ]


def test_entry_point_returns_a_multi_phase_definition():
    lib = ctypes.PyDLL(corlune.__file__)
    lib.PyInit_corlune.restype = ctypes.c_void_p
    lib.PyInit_corlune.argtypes = []
    address = lib.PyInit_corlune()
    assert address
    definition = _ModuleDef.from_address(address)
    moduledef_type = ctypes.addressof(ctypes.c_char.in_dll(ctypes.pythonapi, "PyModuleDef_Type"))
    assert definition.ob_type == moduledef_type
    assert definition.m_name == b"corlune"
    assert definition.m_doc.decode("utf-8") == corlune.__doc__
    assert definition.m_size == 0
    if definition.m_methods:  # an empty table is as good as none
        assert ctypes.c_void_p.from_address(definition.m_methods).value is None
    slots = []
    i = 0
    while definition.m_slots[i].slot != 0:
        slots.append((definition.m_slots[i].slot, definition.m_slots[i].value))
        i += 1
    assert [slot for slot, _ in slots[:2]] == [1, 2]  # Py_mod_create, then Py_mod_exec
    # A free-threaded build also says that the module needs no GIL
    # (Py_mod_gil = 4, Py_MOD_GIL_NOT_USED = 1); a build with the GIL has
    # nothing to say.
    assert slots[2:] == ([(4, 1)] if FREE_THREADED else [])
    assert definition.m_traverse is None
    assert definition.m_clear is None
    assert definition.m_free is None


# --------------------------------------------------------------------------
# Extension types


@pytest.mark.parametrize("name", EXTENSION_TYPES)
def test_extension_type_identity(name):
    tp = getattr(corlune, name)
    assert type(tp) is type
    assert tp.__name__ == name
    assert tp.__qualname__ == name
    assert tp.__module__ == MODULE_NAME
    assert repr(tp) == f"<class '{MODULE_NAME}.{name}'>"
    assert tp.__bases__ == (object,)
    # Construction happens in the allocation step: no initialiser of its own.
    assert "__init__" not in tp.__dict__
    assert tp.__init__ is object.__init__
    assert tp.__dictoffset__ == 0
    assert tp.__weakrefoffset__ == 0
    assert bool(tp.__flags__ & Py_TPFLAGS_HAVE_GC) == (name in GC_TYPES)


@pytest.mark.parametrize("name", EXTENSION_TYPES)
def test_extension_type_subclassable(name):
    tp = getattr(corlune, name)
    sub = type("Sub", (tp,), {})
    assert issubclass(sub, tp)
    assert sub.__dictoffset__ != 0 and sub.__weakrefoffset__ != 0


@pytest.mark.parametrize("name", EXTENSION_TYPES)
def test_pickling_refusal_moved_into_place(name):
    tp = getattr(corlune, name)
    d = tp.__dict__
    assert "__reduce_cython__" not in d
    assert "__setstate_cython__" not in d
    assert d["__reduce__"].__name__ == "__reduce_cython__"
    assert d["__setstate__"].__name__ == "__setstate_cython__"
    assert not hasattr(tp, "__reduce_cython__")
    assert not hasattr(tp, "__setstate_cython__")
    # What the refusal relies on stays inherited from object.
    assert "__reduce_ex__" not in d
    assert tp.__reduce_ex__ is object.__reduce_ex__
    assert tp.__getstate__ is object.__getstate__


def test_operation_table_capsule():
    capsule = AtomicCounter.__dict__["__pyx_vtable__"]
    assert type(capsule).__name__ == "PyCapsule"
    api = ctypes.pythonapi
    api.PyCapsule_GetName.argtypes = [ctypes.py_object]
    api.PyCapsule_GetName.restype = ctypes.c_char_p
    api.PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]
    api.PyCapsule_IsValid.restype = ctypes.c_int
    api.PyCapsule_GetDestructor.argtypes = [ctypes.py_object]
    api.PyCapsule_GetDestructor.restype = ctypes.c_void_p
    assert api.PyCapsule_GetName(capsule) is None
    assert api.PyCapsule_IsValid(capsule, None) == 1
    assert api.PyCapsule_GetDestructor(capsule) is None
    assert "__pyx_vtable__" not in PerformanceTimer.__dict__


# The constructor signature each type publishes for introspection, and calls
# its constructor accepts and refuses. Three types accept and ignore any
# arguments, so their signature says exactly that.
CONSTRUCTORS = [
    ("AtomicCounter", "(initial_value=0)",
     [((), {}), ((5,), {}), ((), {"initial_value": -3}), ((2.9,), {})],
     [((1, 2), {}), ((), {"value": 1}), ((1,), {"initial_value": 1})]),
    ("AtomicPointer", "(initial_value=None)",
     [((), {}), (("x",), {}), ((), {"initial_value": None})],
     [((1, 2), {}), ((), {"value": 1}), ((1,), {"initial_value": 1})]),
    ("LockFreeStack", "(*args, **kwargs)", [((), {}), ((1, "two"), {"key": 3})], []),
    ("LockFreeStatistics", "(*args, **kwargs)", [((), {}), ((1, "two"), {"key": 3})], []),
    ("PerformanceTimer", "(*args, **kwargs)", [((), {}), ((1, "two"), {"key": 3})], []),
]


@pytest.mark.parametrize("name, signature, accepted, refused", CONSTRUCTORS,
                         ids=[row[0] for row in CONSTRUCTORS])
def test_constructor_signature(name, signature, accepted, refused):
    tp = getattr(corlune, name)
    sig = inspect.signature(tp)
    assert str(sig) == signature
    assert tp.__text_signature__ == signature
    # The signature is not part of the docstring, in the class or its dictionary.
    assert tp.__doc__ == tp.__dict__["__doc__"]
    assert not tp.__doc__.startswith(name) and "\n--\n" not in tp.__doc__
    # Python subclasses construct through the same allocation step.
    assert str(inspect.signature(type("Sub", (tp,), {}))) == signature
    # The signature admits exactly the calls the constructor accepts.
    for args, kwargs in accepted:
        sig.bind(*args, **kwargs)
        tp(*args, **kwargs)
    for args, kwargs in refused:
        with pytest.raises(TypeError):
            sig.bind(*args, **kwargs)
        with pytest.raises(TypeError, match=r"^__cinit__\(\) "):
            tp(*args, **kwargs)


@pytest.mark.parametrize("name, signature", [row[:2] for row in CONSTRUCTORS],
                         ids=[row[0] for row in CONSTRUCTORS])
def test_help_shows_constructor_and_docstring(name, signature):
    tp = getattr(corlune, name)
    text = pydoc.plain(pydoc.render_doc(tp))
    lines = [re.sub(r"^ \|(  )?", "", line).rstrip() for line in text.splitlines()]
    head = lines.index(f"class {name}(builtins.object)")
    assert lines[head + 1] == name + signature
    # Then the docstring as inspect cleans it, once, with no signature marker.
    doc = inspect.cleandoc(tp.__doc__).splitlines()
    assert lines[head + 3: head + 3 + len(doc)] == doc
    assert "--" not in lines[head + 1: head + 3]


# --------------------------------------------------------------------------
# Installed method objects (their names, docstrings, annotations, defaults,
# signatures and binding, and the types' docstrings and instances:
# tests/test_types.py)

ALIASES = ["load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"]


@pytest.mark.parametrize("name", ALIASES)
def test_counter_aliases_are_the_same_objects(name):
    alias = AtomicCounter.__dict__["py_" + name]
    assert alias is AtomicCounter.__dict__[name]
    assert getattr(AtomicCounter, "py_" + name) is getattr(AtomicCounter, name)
    assert alias.__name__ == name
    assert alias.__qualname__ == f"AtomicCounter.{name}"
    c = AtomicCounter()
    assert getattr(c, "py_" + name).__self__ is c


def test_wrapper_class_shape():
    cls = AtomicCounterWrapper
    assert type(cls) is type
    assert cls.__bases__ == (object,)
    assert cls.__name__ == "AtomicCounterWrapper"
    assert cls.__qualname__ == "AtomicCounterWrapper"
    assert cls.__module__ == MODULE_NAME
    assert cls.__doc__ == "Python wrapper for Cython AtomicCounter (backward compatibility)."
    names = ["__init__", "load", "store", "increment", "decrement", "compare_and_swap", "fetch_and_add"]
    assert [k for k in cls.__dict__ if k in names] == names
    assert str(inspect.signature(cls)) == "(initial_value: 'int' = 0)"
    w = cls()
    assert weakref.ref(w)() is w
    w.extra = 1  # ordinary instance dictionary
    assert w.extra == 1


# --------------------------------------------------------------------------
# Import-time behaviour, each in a fresh interpreter

CHILD_PRELUDE = r"""
import importlib, importlib.machinery, json, logging, sys
from _helpers import RefusingFinder, traceback_names

NAME = "brellum.memory.corlune"
INTERPRETER_ATTRIBUTES = {
    "__name__", "__doc__", "__package__", "__loader__", "__spec__",
    "__file__", "__cached__", "__builtins__",
}

records = []

class _Keep(logging.Handler):
    def emit(self, record):
        records.append({
            "name": record.name,
            "level": record.levelname,
            "msg": record.msg,
            "args": list(record.args) if isinstance(record.args, tuple) else repr(record.args),
            "message": record.getMessage(),
        })

logging.getLogger().addHandler(_Keep())
logging.getLogger().setLevel(logging.DEBUG)

# Remember every module object the extension's create step hands out.
created = []
_real_create = importlib.machinery.ExtensionFileLoader.create_module

def _spy_create(self, spec):
    module = _real_create(self, spec)
    if spec.name == NAME:
        created.append(module)
    return module

importlib.machinery.ExtensionFileLoader.create_module = _spy_create

def own_attributes(module):
    return [k for k in vars(module) if k not in INTERPRETER_ATTRIBUTES]

def attempt_import():
    try:
        return importlib.import_module(NAME), None
    except BaseException as exc:
        return None, {"type": type(exc).__name__, "message": str(exc), "frames": traceback_names(exc)}
"""


def test_first_import_logs_once_and_later_imports_reuse_the_module(run_python):
    result = run_python(
        CHILD_PRELUDE
        + r"""
first, err = attempt_import()
assert err is None, err
after_first = list(records)

# Use the module, errors included: none of it may log.
c = first.AtomicCounter(1)
c.increment(); c.store(5); c.compare_and_swap(5, 6)
for bad in (lambda: c.increment(None), lambda: c.load(1), lambda: first.AtomicCounterWrapper("x")):
    try:
        bad()
    except TypeError:
        pass
t = first.PerformanceTimer(); t.start(); t.elapsed_ms()

first.__test__["marker"] = 1
first.extra_attribute = "kept"
del sys.modules[NAME]
second = importlib.import_module(NAME)
third = importlib.reload(second)
print(json.dumps({
    "after_first": after_first,
    "records": records,
    "same": [second is first, third is first, sys.modules[NAME] is first],
    "created_same": all(m is first for m in created),
    "test_dict": first.__test__,
    "extra": getattr(third, "extra_attribute", None),
    "flag": third.CYTHON_ATOMICS_AVAILABLE,
}))
"""
    )
    expected = [
        {"name": MODULE_NAME, "level": "INFO", "msg": LOAD_MESSAGE, "args": [], "message": LOAD_MESSAGE}
    ]
    assert result["after_first"] == expected
    assert result["records"] == expected
    assert result["same"] == [True, True, True]
    assert result["created_same"] is True
    # The body did not run again: the same __test__ dict, attributes kept.
    assert result["test_dict"] == {"marker": 1}
    assert result["extra"] == "kept"
    assert result["flag"] is True


def test_import_under_the_interpreter_it_was_built_for_warns_nothing(run_python):
    # The installed file carries the running interpreter's own extension
    # suffix, so the compile-time version check finds the same major.minor.
    result = run_python(
        r"""
import importlib.machinery, json, sys, warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from brellum.memory import corlune
print(json.dumps({"warnings": [f"{w.category.__name__}: {w.message}" for w in caught],
                  "file": corlune.__file__, "suffix": importlib.machinery.EXTENSION_SUFFIXES[0],
                  "tag": sys.implementation.cache_tag}))
"""
    )
    assert result["warnings"] == []
    assert result["file"].endswith(result["suffix"]) and result["tag"] in result["suffix"]


@pytest.mark.skipif(not FREE_THREADED, reason="only a free-threaded build runs without the GIL")
def test_the_gil_stays_off_after_import_on_a_free_threaded_build(run_python):
    # With PYTHON_GIL unset the interpreter decides by the module's own
    # declaration: a module that does not say it runs without the GIL turns
    # the GIL on for the whole process, with a RuntimeWarning.
    result = run_python(
        r"""
import json, sys, warnings
before = sys._is_gil_enabled()
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    from brellum.memory import corlune
    corlune.AtomicCounter().increment()
print(json.dumps({"before": before, "after": sys._is_gil_enabled(),
                  "warnings": [f"{w.category.__name__}: {w.message}" for w in caught]}))
""",
        unset=["PYTHON_GIL"],
    )
    assert result == {"before": False, "after": False, "warnings": []}


def test_exec_on_a_foreign_module_object_is_refused(run_python):
    result = run_python(
        CHILD_PRELUDE
        + r"""
import ctypes, types
module, err = attempt_import()
assert err is None, err
lib = ctypes.PyDLL(module.__file__)
lib.PyInit_corlune.restype = ctypes.c_void_p
definition = lib.PyInit_corlune()
api = ctypes.pythonapi
api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
api.PyModule_ExecDef.restype = ctypes.c_int
test_dict = module.__test__
# Executing the definition on the module it already built is a no-op.
same_rc = api.PyModule_ExecDef(module, definition)
outcome = None
try:
    api.PyModule_ExecDef(types.ModuleType(NAME), definition)
except BaseException as exc:
    outcome = [type(exc).__name__, str(exc)]
print(json.dumps({
    "same_rc": same_rc,
    "same_test_dict": module.__test__ is test_dict,
    "outcome": outcome,
    "records": len(records),
}))
"""
    )
    assert result["same_rc"] == 0
    assert result["same_test_dict"] is True
    assert result["outcome"] == [
        "RuntimeError",
        "Module 'corlune' has already been imported. Re-initialisation is not supported.",
    ]
    assert result["records"] == 1


# How each scenario breaks the body, and which attributes are bound by then.
FAILURE_SETUP = r"""
import typing
scenario = sys.argv[1]

def refuse_module(name):
    saved = sys.modules.pop(name, None)

    finder = RefusingFinder(name, name + " refused for the test")
    sys.meta_path.insert(0, finder)

    def restore():
        sys.meta_path.remove(finder)
        if saved is not None:
            sys.modules[name] = saved
    return restore

if scenario in ("threading", "time", "typing"):
    restore = refuse_module(scenario)
elif scenario == "logging_none":
    saved_logging = sys.modules["logging"]
    sys.modules["logging"] = None
    def restore():
        sys.modules["logging"] = saved_logging
elif scenario == "getLogger":
    real_get_logger = logging.getLogger
    def refusing_get_logger(name=None):
        if name == NAME:
            raise RuntimeError("getLogger refused for the test")
        return real_get_logger(name)
    logging.getLogger = refusing_get_logger
    def restore():
        logging.getLogger = real_get_logger
elif scenario == "info":
    target = logging.getLogger(NAME)
    def refusing_info(*args, **kwargs):
        raise RuntimeError("info refused for the test")
    target.info = refusing_info
    def restore():
        del target.info
elif scenario == "typing_name":
    saved_typevar = typing.TypeVar
    del typing.TypeVar
    def restore():
        typing.TypeVar = saved_typevar
else:
    raise SystemExit("unknown scenario " + scenario)
"""

FAILURE_SCENARIOS = [
    # scenario, exception type, message, last attribute bound before the failure
    ("threading", "ImportError", "threading refused for the test", "PerformanceTimer"),
    ("time", "ImportError", "time refused for the test", "threading"),
    ("typing", "ImportError", "typing refused for the test", "time"),
    ("typing_name", "ImportError", "cannot import name TypeVar", "Optional"),
    ("logging_none", "ModuleNotFoundError", "import of logging halted; None in sys.modules", "AtomicCounterWrapper"),
    ("getLogger", "RuntimeError", "getLogger refused for the test", "logging"),
    ("info", "RuntimeError", "info refused for the test", "logger"),
]


@pytest.mark.parametrize(
    "scenario, exc_type, message, last_bound", FAILURE_SCENARIOS, ids=[s[0] for s in FAILURE_SCENARIOS]
)
def test_failed_import_leaves_partial_namespace_and_retry_runs_whole_body(
    run_python, scenario, exc_type, message, last_bound
):
    result = run_python(
        CHILD_PRELUDE
        + FAILURE_SETUP
        + r"""
module, failure = attempt_import()
partial = created[0] if created else None
state = {
    "failure": failure,
    "in_sys_modules": NAME in sys.modules,
    "partial_attributes": own_attributes(partial) if partial is not None else None,
    "records_after_failure": len(records),
}
restore()
module, err = attempt_import()
state["retry_error"] = err
if module is not None:
    state["retry_new_object"] = module is not partial
    state["retry_attributes"] = own_attributes(module)
    state["retry_flag"] = module.CYTHON_ATOMICS_AVAILABLE
    state["retry_records"] = records
    c = module.AtomicCounter(3)
    state["retry_works"] = [c.increment(), module.AtomicCounter.py_load is module.AtomicCounter.load,
                            module.AtomicCounterWrapper(4).load()]
    # The installed methods belong to the module that imported.
    state["retry_globals"] = [f.__globals__ is vars(module) for f in (
        module.AtomicCounter.load, module.PerformanceTimer.start, module.AtomicCounterWrapper.load)]
print(json.dumps(state))
""",
        scenario,
    )
    failure = result["failure"]
    assert failure is not None, "import should have failed"
    assert failure["type"] == exc_type
    assert failure["message"] == message
    assert "init brellum.memory.corlune" in failure["frames"]
    assert result["in_sys_modules"] is False
    assert result["partial_attributes"] == OWN_ATTRIBUTES[: OWN_ATTRIBUTES.index(last_bound) + 1]
    assert result["records_after_failure"] == 0

    assert result["retry_error"] is None
    assert result["retry_new_object"] is True
    assert result["retry_attributes"] == OWN_ATTRIBUTES
    assert result["retry_flag"] is True
    assert [r["message"] for r in result["retry_records"]] == [LOAD_MESSAGE]
    assert result["retry_works"] == [4, True, 4]
    assert result["retry_globals"] == [True, True, True]


def test_import_takes_already_imported_modules_from_sys_modules(run_python):
    result = run_python(
        CHILD_PRELUDE
        + r"""
import types
calls = []

class FakeLogger:
    def info(self, *args, **kwargs):
        calls.append(["info", list(args), kwargs])

fake_logger = FakeLogger()
stand_ins = {}
for name in ("threading", "time", "typing", "logging"):
    stand_ins[name] = types.ModuleType(name)
stand_ins["typing"].Optional = "optional stand-in"
stand_ins["typing"].TypeVar = "typevar stand-in"
stand_ins["typing"].Generic = "generic stand-in"

def fake_get_logger(*args, **kwargs):
    calls.append(["getLogger", list(args), kwargs])
    return fake_logger

stand_ins["logging"].getLogger = fake_get_logger
saved = {name: sys.modules.get(name) for name in stand_ins}
sys.modules.update(stand_ins)
try:
    module, err = attempt_import()
finally:
    for name, value in saved.items():
        if value is None:
            sys.modules.pop(name, None)
        else:
            sys.modules[name] = value
assert err is None, err
print(json.dumps({
    "bound": [module.threading is stand_ins["threading"], module.time is stand_ins["time"],
              module.logging is stand_ins["logging"], module.logger is fake_logger],
    "typing": [module.Optional, module.TypeVar, module.Generic],
    "calls": calls,
    "records": records,
}))
"""
    )
    assert result["bound"] == [True, True, True, True]
    assert result["typing"] == ["optional stand-in", "typevar stand-in", "generic stand-in"]
    assert result["calls"] == [["getLogger", [MODULE_NAME], {}], ["info", [LOAD_MESSAGE], {}]]
    assert result["records"] == []


def test_typing_name_found_as_submodule_entry(run_python):
    result = run_python(
        CHILD_PRELUDE
        + r"""
import typing, types
saved = typing.TypeVar
del typing.TypeVar
stand_in = types.SimpleNamespace(label="submodule entry")
sys.modules["typing.TypeVar"] = stand_in
module, err = attempt_import()
typing.TypeVar = saved
assert err is None, err
print(json.dumps({"typevar": module.TypeVar is stand_in, "optional": module.Optional is typing.Optional}))
"""
    )
    assert result == {"typevar": True, "optional": True}


SUBINTERPRETER_CHILD = r"""
import _testcapi, os

out_path = sys.argv[2]
SUB_CODE = '''
import json
result = {}
try:
    from brellum.memory import corlune
    result["ok"] = corlune.CYTHON_ATOMICS_AVAILABLE
    result["count"] = corlune.AtomicCounter(6).increment()
except BaseException as exc:
    result["error"] = [type(exc).__name__, str(exc)]
with open(OUT, "w") as f:
    json.dump(result, f)
'''.replace("OUT", repr(out_path))

def in_subinterpreter():
    if os.path.exists(out_path):
        os.remove(out_path)
    _testcapi.run_in_subinterp(SUB_CODE)
    with open(out_path) as f:
        return json.load(f)

order = sys.argv[1]
state = {}
if order == "main_first":
    module, err = attempt_import()
    state["main"] = err
    state["sub"] = in_subinterpreter()
    state["main_still_works"] = module.AtomicCounter(1).increment()
elif order == "sub_first":
    state["sub"] = in_subinterpreter()
    module, err = attempt_import()
    state["main"] = err
elif order == "main_failed_first":
    saved_logging = sys.modules["logging"]
    sys.modules["logging"] = None
    module, err = attempt_import()
    sys.modules["logging"] = saved_logging
    state["main_failed"] = err is not None
    state["sub"] = in_subinterpreter()
print(json.dumps(state))
"""


@pytest.mark.parametrize("order", ["main_first", "sub_first", "main_failed_first"])
def test_second_interpreter_is_refused(run_python, tmp_path, order):
    pytest.importorskip("_testcapi")
    result = run_python(CHILD_PRELUDE + SUBINTERPRETER_CHILD, order, tmp_path / "sub.json")
    if order == "main_first":
        assert result["main"] is None
        assert result["sub"] == {"error": ["ImportError", INTERPRETER_CHANGED]}
        assert result["main_still_works"] == 2
    elif order == "sub_first":
        assert result["sub"] == {"ok": True, "count": 7}
        assert result["main"]["type"] == "ImportError"
        assert result["main"]["message"] == INTERPRETER_CHANGED
    else:
        # The interpreter is claimed at create time, even though the body failed.
        assert result["main_failed"] is True
        assert result["sub"] == {"error": ["ImportError", INTERPRETER_CHANGED]}


def test_pickle_module_reference_is_by_name():
    # Types pickle by reference (module + qualified name) even though instances refuse.
    assert pickle.loads(pickle.dumps(AtomicCounter)) is AtomicCounter
    assert pickle.loads(pickle.dumps(AtomicCounterWrapper)) is AtomicCounterWrapper
