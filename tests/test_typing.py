"""Type information shipped with the module: corlune.pyi and py.typed.

Everything runs against the installed package. mypy and stubtest run in
subprocesses from an empty directory with MYPYPATH and PYTHONPATH removed, so
the only stub they can find is the one installed next to the extension
module in site-packages (found through its py.typed marker, across the
`brellum` and `brellum.memory` namespace packages).
"""

import ast
import inspect
import os
import re
import subprocess
import sys
import types
import typing
from pathlib import Path

import pytest

from brellum.memory import corlune

REPO_ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = REPO_ROOT / "examples"
MODULE_DIR = Path(corlune.__file__).parent
STUB = MODULE_DIR / "corlune.pyi"

TYPES = ("AtomicCounter", "AtomicCounterWrapper", "AtomicPointer", "LockFreeStack",
         "LockFreeStatistics", "PerformanceTimer")

# Where the stub says more than the runtime annotation: the snapshot is a
# plain dict at run time and a TypedDict of its fourteen keys in the stub.
# The slot and the stack are generic in the stub: their results are of the
# type parameter, where the runtime annotation says any object.
REFINED = {("LockFreeStatistics", "get_snapshot", "return"): ("dict", "_Snapshot"),
           ("AtomicPointer", "load", "return"): ("Optional[object]", "_T | None"),
           ("LockFreeStack", "pop", "return"): ("Optional[object]", "_T | None")}


def _runtime_methods():
    for type_name in TYPES:
        for name, obj in vars(getattr(corlune, type_name)).items():
            if callable(obj) and isinstance(getattr(obj, "__annotations__", None), dict):
                yield type_name, name


RUNTIME_METHODS = sorted(_runtime_methods())


@pytest.fixture(scope="session")
def stub_classes():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return {
        node.name: {item.name: item for item in node.body if isinstance(item, ast.FunctionDef)}
        | {"__fields__": [item for item in node.body if isinstance(item, ast.AnnAssign)]}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }


@pytest.fixture(scope="session")
def run_tool(tmp_path_factory):
    """Run `python -m <module> <args>` in an empty directory, isolated from
    the source tree, sharing one mypy cache for the session."""
    workdir = tmp_path_factory.mktemp("typing-cwd")
    cache = tmp_path_factory.mktemp("mypy-cache")
    env = {k: v for k, v in os.environ.items()
           if k not in ("MYPYPATH", "PYTHONPATH", "MYPY_CACHE_DIR", "MYPY_FORCE_COLOR")}

    def run(module, *args, cwd=workdir):
        extra = ["--cache-dir", str(cache)] if module == "mypy" else []
        return subprocess.run(
            [sys.executable, "-m", module, *extra, *map(str, args)],
            cwd=cwd, env=env, capture_output=True, text=True, timeout=600,
        )

    return run


def test_stub_and_marker_are_installed_next_to_the_module():
    assert STUB.is_file()
    assert (MODULE_DIR / "py.typed").is_file()
    # Namespace packages: the marker must sit in brellum/memory, with no
    # __init__ files above it.
    assert not (MODULE_DIR / "__init__.py").exists()
    assert not (MODULE_DIR.parent / "__init__.py").exists()


@pytest.mark.parametrize(("type_name", "method"), RUNTIME_METHODS,
                         ids=[".".join(m) for m in RUNTIME_METHODS])
def test_stub_annotations_agree_with_runtime(stub_classes, type_name, method):
    """Every runtime method is in the stub with the same parameters, and each
    annotation the runtime declares is spelled the same way there."""
    runtime = getattr(corlune, type_name).__dict__[method]
    stub = stub_classes[type_name].get(method)
    assert stub is not None, f"{type_name}.{method} missing from the stub"

    params = list(inspect.signature(runtime).parameters.values())
    stub_args = stub.args.args
    assert [a.arg for a in stub_args] == [p.name for p in params]
    assert not stub.args.vararg and not stub.args.kwarg and not stub.args.kwonlyargs

    defaults = [ast.literal_eval(d) for d in stub.args.defaults]
    runtime_defaults = [p.default for p in params if p.default is not inspect.Parameter.empty]
    assert defaults == runtime_defaults
    assert [type(d) for d in defaults] == [type(d) for d in runtime_defaults]

    stub_ann = {a.arg: ast.unparse(a.annotation) for a in stub_args if a.annotation}
    if stub.returns is not None:
        stub_ann["return"] = ast.unparse(stub.returns)
    for key, declared in runtime.__annotations__.items():
        expected = declared
        if (type_name, method, key) in REFINED:
            base, expected = REFINED[type_name, method, key]
            assert declared == base
        assert stub_ann.get(key) == expected, (key, declared)
    # The stub is complete: every parameter but self and the result are typed.
    assert set(stub_ann) >= {a.arg for a in stub_args[1:]} | {"return"}


EXTENSION_TYPES = [t for t in TYPES if t != "AtomicCounterWrapper"]


@pytest.mark.parametrize("type_name", EXTENSION_TYPES)
def test_stub_constructor_matches_runtime(stub_classes, type_name):
    """The constructors do their work in the allocation step, so the stub
    declares __new__: its parameters are those of the signature the type
    publishes, and calls show the runtime takes them."""
    cls = getattr(corlune, type_name)
    new = stub_classes[type_name]["__new__"]
    assert "__init__" not in stub_classes[type_name]
    named = new.args.args[1:]
    published = inspect.signature(cls).parameters.values()
    stub_params = [a.arg for a in named]
    if new.args.vararg:
        stub_params.append("*" + new.args.vararg.arg)
    if new.args.kwarg:
        stub_params.append("**" + new.args.kwarg.arg)
    assert stub_params == [str(p).split("=")[0] for p in published]
    assert [ast.literal_eval(d) for d in new.args.defaults] == \
        [p.default for p in published if p.default is not inspect.Parameter.empty]
    if new.args.vararg or new.args.kwarg:
        # Arguments are accepted and ignored.
        assert not named and new.args.vararg and new.args.kwarg
        cls(1, "two", key=3)
        return
    defaults = dict(zip([a.arg for a in named][-len(new.args.defaults):],
                        map(ast.literal_eval, new.args.defaults)))
    cls(**defaults)
    cls(*defaults.values())
    with pytest.raises(TypeError, match=r"__cinit__\(\) takes at most"):
        cls(*range(len(named) + 1))
    with pytest.raises(TypeError, match="unexpected keyword"):
        cls(not_a_parameter=1)


def test_snapshot_typeddict_matches_a_real_snapshot(stub_classes):
    stats = corlune.LockFreeStatistics()
    stats.record_allocation(100, True, 4, 250)
    stats.record_deallocation(100, 120)
    snapshot = stats.get_snapshot()
    fields = {f.target.id: ast.unparse(f.annotation) for f in stub_classes["_Snapshot"]["__fields__"]}
    assert list(fields) == list(snapshot)
    assert {k: type(v).__name__ for k, v in snapshot.items()} == fields


def test_stub_declares_every_module_attribute():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    declared = set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            declared.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            declared.add(node.target.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            # Only `import x as x` / `from m import x as x` re-export a name.
            declared.update(a.asname for a in node.names if a.asname == a.name.split(".")[-1])
    own = {k for k in vars(corlune)
           if k not in {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}}
    assert own <= declared, sorted(own - declared)
    assert declared - own == {"_Snapshot"}


def test_stubtest_reports_nothing(run_tool):
    proc = run_tool("mypy.stubtest", "brellum.memory.corlune")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found" in proc.stdout


def test_examples_pass_mypy_strict(run_tool):
    proc = run_tool("mypy", "--strict", EXAMPLES / "typed_usage.py", EXAMPLES / "demo.py")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found in 2 source files" in proc.stdout


def test_typed_usage_example_runs(tmp_path):
    proc = subprocess.run([sys.executable, EXAMPLES / "typed_usage.py"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "typed usage ok" in proc.stdout


# Each snippet is a line that runs (or fails) at run time in a way the stub
# must predict; mypy has to report exactly the given error code on it.
WRONG_USES = {
    "counter_str_delta": ('corlune.AtomicCounter().increment("1")', "arg-type"),
    "counter_store_none": ("corlune.AtomicCounter().store(None)", "arg-type"),
    "fetch_and_add_has_no_default": ("corlune.AtomicCounter().fetch_and_add()", "call-arg"),
    "counter_field_is_hidden": ("corlune.AtomicCounter()._value", "attr-defined"),
    "store_returns_nothing": ("v = corlune.AtomicCounter().store(1)", "func-returns-value"),
    "wrapper_store_float": ("corlune.AtomicCounterWrapper().store(2.5)", "arg-type"),
    "pointer_one_initial_value": ("corlune.AtomicPointer(1, 2)", "call-arg"),
    "pointer_load_may_be_none": ("corlune.AtomicPointer(1).load() + 1", "operator"),
    "stack_pop_may_be_none": ("x: int = corlune.LockFreeStack[int]().pop()", "assignment"),
    "pointer_load_is_typed": ("s: str | None = corlune.AtomicPointer[int](1).load()", "assignment"),
    "pointer_store_of_another_type": ('corlune.AtomicPointer[int]().store("1")', "arg-type"),
    "pointer_swap_to_another_type":
        ('corlune.AtomicPointer[int]().compare_and_swap(None, "1")', "arg-type"),
    "stack_push_of_another_type": ('corlune.LockFreeStack[int]().push("1")', "arg-type"),
    "pointer_takes_one_type_parameter": ("p: corlune.AtomicPointer[int, str]", "type-arg"),
    "native_record_needs_is_bucketed":
        ("corlune.LockFreeStatistics().py_record_allocation(64)", "call-arg"),
    "record_unknown_keyword":
        ("corlune.LockFreeStatistics().record_allocation(64, bucketed=True)", "call-arg"),
    "public_counter_is_a_counter":
        ("corlune.LockFreeStatistics().total_allocations.push(1)", "attr-defined"),
    "snapshot_ratio_is_str":
        ('r: float = corlune.LockFreeStatistics().get_snapshot()["bucketed_allocation_ratio"]',
         "assignment"),
    "snapshot_unknown_key": ('corlune.LockFreeStatistics().get_snapshot()["total"]',
                             "typeddict-item"),
    "timer_start_takes_nothing": ("corlune.PerformanceTimer().start(1)", "call-arg"),
    "elapsed_ms_is_float": ("n: int = corlune.PerformanceTimer().elapsed_ms()", "assignment"),
    "flag_is_final": ("corlune.CYTHON_ATOMICS_AVAILABLE = False", "misc"),
    "layouts_do_not_combine":
        ("class Both(corlune.AtomicCounter, corlune.LockFreeStack[int]): pass", "misc"),
    # The controls: accepted conversions must stay accepted, and so must
    # None where a slot takes an object (it empties the slot).
    "accepted_conversions": ("corlune.AtomicCounter(2.9).increment(True)", None),
    "pointer_accepts_none": ("corlune.AtomicPointer[int](1).compare_and_swap(None, None)", None),
    "pointer_infers_its_type": ("n: int = corlune.AtomicPointer(1).load() or 0", None),
}


@pytest.fixture(scope="session")
def wrong_use_errors(run_tool, tmp_path_factory):
    """One strict mypy run over all snippets; error codes by snippet, on its last line."""
    root = tmp_path_factory.mktemp("wrong-uses")
    for name, (line, _) in WRONG_USES.items():
        (root / f"{name}.py").write_text(f"from brellum.memory import corlune\n{line}\n")
    proc = run_tool("mypy", "--strict", *sorted(root.glob("*.py")), cwd=root)
    assert "Cannot find implementation or library stub" not in proc.stdout, proc.stdout
    errors = {name: [] for name in WRONG_USES}
    for match in re.finditer(r"^(\w+)\.py:(\d+): error: .*\[([\w-]+)\]$", proc.stdout, re.M):
        errors[match[1]].append((int(match[2]), match[3]))
    return errors, proc.stdout


@pytest.mark.parametrize("name", WRONG_USES)
def test_mypy_rejects_wrong_use(wrong_use_errors, name):
    errors, output = wrong_use_errors
    expected = WRONG_USES[name][1]
    assert errors[name] == ([(2, expected)] if expected else []), output


class Config:
    pass


@pytest.mark.parametrize("cls", [corlune.AtomicPointer, corlune.LockFreeStack])
def test_slot_and_stack_subscribe_at_run_time(cls):
    """The stub's type parameter works at run time: subscription gives a
    generic alias that makes real instances, of a subclass too, and
    annotations naming it evaluate."""
    alias = cls[Config]
    assert isinstance(alias, types.GenericAlias)
    assert alias.__origin__ is cls and alias.__args__ == (Config,)
    assert type(alias()) is cls
    assert alias == cls[Config] and alias != cls[int]

    class Sub(cls):
        pass
    assert Sub[int].__origin__ is Sub and type(Sub[int]()) is Sub
    assert cls().__class_getitem__(int) == cls[int]  # reached from an instance too

    def uses(x: "cls[Config]") -> "cls[Config] | None": ...
    hints = typing.get_type_hints(uses, localns={"cls": cls, "Config": Config})
    assert hints == {"x": cls[Config], "return": cls[Config] | None}

    with pytest.raises(TypeError):
        cls.__class_getitem__()
