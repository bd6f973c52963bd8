"""One binary interface, three descriptions: the C headers, the Cython
declarations (corlune.pxd) and the built module must agree.

The installed headers and the installed corlune.pxd are read as text; their
fields (order and type) and table entries (order, result and argument types,
the `const` of the option records included) are compared with each other, the instance sizes the declarations add up to
with each type's tp_basicsize, the fields at the offsets the declarations
give with what the objects hold, and each entry of the published tables with
the operation the declarations name at its position. Nothing here needs
Cython or a compiler.
"""

import ctypes
import json
import re
import threading
import time
from pathlib import Path

import pytest

import _native_layout as native
from brellum.memory import corlune
from brellum.memory.corlune import (
    AtomicCounter,
    AtomicPointer,
    LockFreeStack,
    LockFreeStatistics,
    PerformanceTimer,
)

HERE = Path(corlune.__file__).parent
PXD = HERE / "corlune.pxd"
HEADERS = {"AtomicCounter": native.COUNTER_HEADER, "LockFreeStatistics": native.HEADER}
TYPES = {cls.__name__: cls for cls in (AtomicCounter, AtomicPointer, LockFreeStack, LockFreeStatistics,
                                       PerformanceTimer)}
OPTION_RECORD = "option record"  # {int count given, int64_t delta}, as Cython passes optional arguments
CONST_OPTION_RECORD = "const " + OPTION_RECORD  # one the entry only reads


# --------------------------------------------------------------------------
# The C headers, read by _native_layout


def _c_type(decl, owner):
    """A C declaration's type in the vocabulary both readers share."""
    decl = native.c_type(decl)
    known = {
        "int64_t": "int64", "uint64_t": "uint64", "int": "int", "void": "void", "PyObject *": "object",
        f"struct corlune_{owner} *": owner, f"corlune_{owner} *": owner,
        f"const struct corlune_{owner} *": "const " + owner, f"const corlune_{owner} *": "const " + owner,
        f"corlune_{owner}_VTable *": "table",
        "corlune_IncrementArgs *": OPTION_RECORD, "corlune_DecrementArgs *": OPTION_RECORD,
        "const corlune_IncrementArgs *": CONST_OPTION_RECORD, "const corlune_DecrementArgs *": CONST_OPTION_RECORD,
    }
    if decl not in known:
        raise ValueError(f"cannot read C type {decl!r}")
    return known[decl]


def header_fields(owner, struct=None):
    """[(name, type)] of a header struct, PyObject_HEAD left out."""
    fields = native.header_fields(HEADERS[owner], struct or f"corlune_{owner}")
    return [(name, _c_type(decl, owner)) for name, decl in fields if name != native.HEAD]


def header_table(owner):
    """[(name, result type, [argument types])] of the header's table struct."""
    entries = native.header_table(HEADERS[owner], f"corlune_{owner}_VTable")
    return [(name, _c_type(result, owner), [_c_type(a, owner) for a in args]) for name, result, args in entries]


def as_cython_sees_it(entries, owner, records=True):
    """The header's entries with what Cython cannot declare folded away: a
    `const` object (an extension type's self is never const in Cython) and,
    when `records` is false, the `const` of an option record, which a cdef
    method's `=*` argument cannot carry (Cython makes and passes the record
    itself)."""
    fold = {"const " + owner: owner}
    if not records:
        fold[CONST_OPTION_RECORD] = OPTION_RECORD
    return [(name, result, [fold.get(a, a) for a in args]) for name, result, args in entries]


# --------------------------------------------------------------------------
# Reading corlune.pxd


def _pxd_type(decl, owner=None):
    decl = " ".join(decl.replace("*", " * ").split())
    known = {
        "int64_t": "int64", "uint64_t": "uint64", "int": "int", "bint": "int", "void": "void",
        "object": "object", "PyObject *": "pointer", "LockFreeNode *": "pointer",
        "DeltaArgs *": OPTION_RECORD, "const DeltaArgs *": CONST_OPTION_RECORD,
    }
    if owner and decl == owner:
        return owner
    if decl not in known:
        raise ValueError(f"cannot read Cython type {decl!r}")
    return known[decl]


def _pxd_args(text, owner):
    """Argument types after self; `int64_t delta=*` is an optional argument,
    which Cython passes as a pointer to its option record."""
    args = [a.strip() for a in text.split(",")]
    assert args[0] == "self", args
    out = []
    for a in args[1:]:
        optional = a.endswith("=*")
        decl = re.sub(r"\s*\b\w+$", "", a.removesuffix("=*").strip())
        out.append(OPTION_RECORD if optional and _pxd_type(decl) == "int64" else _pxd_type(decl, owner))
    return out


def pxd_blocks():
    """{name: (kind, [body lines])} for every `cdef class X:`, `cdef struct X:`
    and `ctypedef struct X:` block, comments removed."""
    blocks, current = {}, None
    for raw in PXD.read_text().splitlines():
        line = raw.split("#", 1)[0].rstrip()
        if not line:
            continue
        if not raw.startswith((" ", "\t")):
            match = re.fullmatch(r"(cdef class|cdef struct|ctypedef struct)\s+(\w+)(\(\w+\))?:", line)
            current = None
            if match:
                current = blocks[match[2]] = (match[1], [])
            continue
        if current is not None:
            current[1].append(line.strip())
    return blocks


def pxd_class(name):
    """(fields [(name, type)], methods [(name, result, args, qualifiers)])."""
    kind, lines = pxd_blocks()[name]
    assert kind == "cdef class", kind
    fields, methods = [], []
    for line in lines:
        method = re.fullmatch(r"cdef\s+(.+?)\s*\b(\w+)\((.*)\)\s*(.*)", line)
        if method:
            methods.append((method[2], _pxd_type(method[1]), _pxd_args(method[3], name), method[4]))
            continue
        field = re.fullmatch(r"cdef\s+(.+?)\s*\b(\w+)", line)
        if field is None:
            raise ValueError(f"cannot read {name} declaration {line!r}")
        fields.append((field[2], _pxd_type(field[1])))
    return fields, methods


def pxd_struct(name, owner=None):
    """[(name, type)] of a struct, or [(name, result, args, qualifiers)] of a
    struct of function pointers."""
    _, lines = pxd_blocks()[name]
    out = []
    for line in lines:
        pointer = re.fullmatch(r"(.+?)\s*\(\s*\*\s*(\w+)\)\s*\((.*)\)\s*(.*)", line)
        if pointer:
            args = [a.strip() for a in pointer[3].split(",")]
            types = [_pxd_type(re.sub(r"\s*\b\w+$", "", a), owner) for a in args]
            out.append((pointer[2], _pxd_type(pointer[1]), types, pointer[4]))
            continue
        field = re.fullmatch(r"(.+?)\s*\b(\w+)", line)
        out.append((field[2], _pxd_type(field[1])))
    return out


# --------------------------------------------------------------------------
# Headers against declarations


@pytest.mark.parametrize("owner", HEADERS)
def test_fields_agree_with_the_header(owner):
    fields, methods = pxd_class(owner)
    # Cython puts the table pointer of a class with cdef methods first, itself.
    assert methods
    assert header_fields(owner) == [("__pyx_vtab", "table")] + fields


@pytest.mark.parametrize("owner", HEADERS)
def test_table_entries_agree_with_the_header(owner):
    _, methods = pxd_class(owner)
    declared = [(name, result, [owner] + args) for name, result, args, _ in methods]
    assert declared == as_cython_sees_it(header_table(owner), owner, records=False)
    # No entry may make Cython check for an exception, which takes the interpreter lock.
    assert [q for *_, q in methods] == ["noexcept nogil"] * len(methods)


@pytest.mark.parametrize("owner, struct", [("AtomicCounter", "AtomicCounterTable"),
                                           ("LockFreeStatistics", "LockFreeStatisticsTable")])
def test_table_structs_agree_with_the_header(owner, struct):
    # The option records are const on both sides or on neither.
    entries = pxd_struct(struct, owner)
    assert [(n, r, a) for n, r, a, _ in entries] == as_cython_sees_it(header_table(owner), owner)
    assert [q for *_, q in entries] == ["noexcept nogil"] * len(entries)


def test_reader_keeps_the_qualifiers(tmp_path):
    # A reader that dropped `const` would let the header and the
    # declarations disagree about it unnoticed.
    header = tmp_path / "probe.h"
    header.write_text("""
typedef struct corlune_AtomicCounter_VTable {
    /* reads only */
    int64_t (*_c_peek)(const struct corlune_AtomicCounter *self);
    int64_t (*_c_bump)(struct corlune_AtomicCounter *self,
                       const corlune_IncrementArgs *args);
    int64_t (*_c_mark)(struct corlune_AtomicCounter *self, corlune_DecrementArgs *args);
} corlune_AtomicCounter_VTable;
""")
    entries = native.header_table(header, "corlune_AtomicCounter_VTable")
    assert entries == [
        ("_c_peek", "int64_t", ["const struct corlune_AtomicCounter *"]),
        ("_c_bump", "int64_t", ["struct corlune_AtomicCounter *", "const corlune_IncrementArgs *"]),
        ("_c_mark", "int64_t", ["struct corlune_AtomicCounter *", "corlune_DecrementArgs *"]),
    ]
    assert [[_c_type(a, "AtomicCounter") for a in args] for _, _, args in entries] == [
        ["const AtomicCounter"], ["AtomicCounter", CONST_OPTION_RECORD], ["AtomicCounter", OPTION_RECORD]]


def test_table_struct_check_tells_a_const_record_from_a_plain_one(tmp_path, monkeypatch):
    # The same declarations with `const` dropped from the option records
    # no longer agree with the header.
    plain = tmp_path / "corlune.pxd"
    plain.write_text(PXD.read_text().replace("const DeltaArgs *", "DeltaArgs *"))
    assert plain.read_text() != PXD.read_text()
    monkeypatch.setitem(globals(), "PXD", plain)
    entries = [(n, r, a) for n, r, a, _ in pxd_struct("AtomicCounterTable", "AtomicCounter")]
    header = as_cython_sees_it(header_table("AtomicCounter"), "AtomicCounter")
    assert [n for (n, _, a), (_, _, b) in zip(entries, header) if a != b] == ["_c_increment", "_c_decrement"]


def test_option_records_are_const_in_every_table():
    # No entry writes the record it is given (the probes below check that
    # the module's entries keep to it), so both descriptions say const.
    records = [(name, a) for name, _, args in header_table("AtomicCounter") for a in args if "record" in a]
    assert records and {a for _, a in records} == {CONST_OPTION_RECORD}
    struct = [a for _, _, args, _ in pxd_struct("AtomicCounterTable", "AtomicCounter") for a in args]
    assert struct.count(CONST_OPTION_RECORD) == len(records) and OPTION_RECORD not in struct


def test_option_records_agree():
    record = [("n_given", "int"), ("delta", "int64")]
    assert header_fields("AtomicCounter", "corlune_IncrementArgs") == record
    assert header_fields("AtomicCounter", "corlune_DecrementArgs") == record
    assert pxd_struct("DeltaArgs") == record
    # Cython's record for an optional argument is {int count; the argument}:
    # the entries that take a record take exactly one optional int64_t.
    _, methods = pxd_class("AtomicCounter")
    for name, _, args, _ in methods:
        if OPTION_RECORD in args:
            assert args == [OPTION_RECORD], name


def test_every_type_is_declared():
    blocks = pxd_blocks()
    assert {name for name, (kind, _) in blocks.items() if kind == "cdef class"} == set(TYPES)


def tabled_types():
    """The declared classes with a typed table, in declaration order."""
    return [name for name, (kind, _) in pxd_blocks().items() if kind == "cdef class" and pxd_class(name)[1]]


def test_import_struct_holds_every_type_with_a_table():
    # corlune_import() hands over each type that publishes a table, and its table.
    names = tabled_types()
    assert names == list(HEADERS)
    assert native.header_fields(native.IMPORT_HEADER, "corlune_API") == (
        [(f"{n}_Type", "PyTypeObject *") for n in names] + [(f"{n}_vtable", f"corlune_{n}_VTable *") for n in names])


@pytest.mark.parametrize("name", TYPES)
def test_published_capsules_carry_the_table_size(name):
    # corlune_import() compares this size with the header's table struct: one
    # pointer per declared entry.
    cls = TYPES[name]
    _, methods = pxd_class(name)
    if not methods:
        assert "__pyx_vtable__" not in cls.__dict__
        return
    assert native.header_fields(native.SHARED_HEADER, "corlune_TableInfo") == [("size", "size_t")]
    info = native.table_info(cls)
    assert info is not None, f"{name}.__pyx_vtable__ has no context"
    pointer = ctypes.sizeof(ctypes.c_void_p)
    assert info.size == len(methods) * pointer == len(header_table(name)) * pointer


# --------------------------------------------------------------------------
# Declarations against the built module

_CTYPES = {"int64": ctypes.c_int64, "uint64": ctypes.c_uint64, "int": ctypes.c_int, "object": ctypes.c_void_p,
           "pointer": ctypes.c_void_p, "table": ctypes.c_void_p}


def instance_struct(name):
    """The ctypes layout that Cython derives from the declarations."""
    fields, methods = pxd_class(name)
    # The object header as this interpreter lays it out, which is what
    # Cython's own PyObject_HEAD becomes when the consumer is built for it.
    layout = list(native.OBJECT_HEAD)
    if methods:
        layout.append(("__pyx_vtab", ctypes.c_void_p))
    layout += [(f, _CTYPES[t]) for f, t in fields]
    return type(name + "Layout", (ctypes.Structure,), {"_fields_": layout})


@pytest.mark.parametrize("name", TYPES)
def test_declared_size_is_the_instance_size(name):
    # Cython compares exactly this at import (and only warns on a mismatch).
    assert ctypes.sizeof(instance_struct(name)) == TYPES[name].__basicsize__


def field(obj, name, ctype=None):
    layout = instance_struct(type(obj).__name__)
    descr = getattr(layout, name)
    kind = ctype or dict(layout._fields_)[name]
    return kind.from_address(id(obj) + descr.offset).value


LOCK_TYPE = type(threading.Lock())


def as_object(address):
    return ctypes.cast(address, ctypes.py_object).value


def test_fields_at_the_declared_offsets():
    counter = AtomicCounter(-5)
    assert field(counter, "_value") == -5

    stats = LockFreeStatistics()
    stats.py_record_allocation(100, False, 3, 9)
    assert field(stats, "_bytes_allocated") == 100 and field(stats, "_fallback_allocations") == 1
    assert field(stats, "_alignment_padding_bytes") == 3 and field(stats, "_total_allocation_time_ns") == 9
    assert type(as_object(field(stats, "_update_lock"))) is LOCK_TYPE
    for name in ("total_allocations", "current_allocations", "total_deallocation_time_ns"):
        assert field(stats, name) == id(getattr(stats, name))

    item = object()
    slot = AtomicPointer(item)
    slot.store(item)
    assert field(slot, "_ptr") == id(item) and field(slot, "_version") == 1
    assert type(as_object(field(slot, "_lock"))) is LOCK_TYPE
    slot.store(None)
    assert not field(slot, "_ptr") and field(slot, "_version") == 2

    stack = LockFreeStack()
    stack.push(item)
    stack.push(None)
    assert field(stack, "_size_counter") == 2
    assert type(as_object(field(stack, "_lock"))) is LOCK_TYPE
    node = [(n, ctypes.c_void_p if t == "pointer" else _CTYPES[t]) for n, t in pxd_struct("LockFreeNode")]
    Node = type("Node", (ctypes.Structure,), {"_fields_": node})
    top = Node.from_address(field(stack, "_head"))
    below = Node.from_address(top.next)
    assert (top.data, below.data, below.next, top.version) == (id(None), id(item), None, 0)

    timer = PerformanceTimer()
    before = time.perf_counter_ns()
    timer.start()
    assert before <= field(timer, "_start_time_ns") <= time.perf_counter_ns()


# Each entry, called on a counter holding 41 (or a fresh record): its
# arguments and what it must return and leave. The results tell all six
# operations apart, so an entry declared under another's name fails here.
COUNTER_PROBES = {
    "_c_load": ([], 41, 41),
    "_c_store": ([7], None, 7),
    "_c_increment": ([None], 42, 42),
    "_c_decrement": ([None], 40, 40),
    "_c_compare_and_swap": ([41, 9], 1, 9),
    "_c_fetch_and_add": ([3], 41, 44),
}
# The second record form of the two entries that take one.
COUNTER_RECORD_PROBES = {"_c_increment": ([[1, 5]], 46, 46), "_c_decrement": ([[1, 5]], 36, 36)}
STATS_PROBES = {
    "_update_peak_allocations": ([5], None, (5, 0)),
    "_update_peak_bytes": ([6], None, (0, 6)),
}

# Run in a fresh interpreter: an entry called with another entry's arguments
# may take an integer for a pointer, and that must fail the test, not end it.
PROBE_SCRIPT = r"""
import ctypes, json, sys
from brellum.memory.corlune import AtomicCounter, LockFreeStatistics

plan = json.loads(sys.argv[1])
get = ctypes.pythonapi["PyCapsule_GetPointer"]
get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
C = {"int64": ctypes.c_int64, "int": ctypes.c_int, "void": None, "option record": ctypes.c_void_p}

class Record(ctypes.Structure):
    _fields_ = [("n_given", ctypes.c_int), ("delta", ctypes.c_int64)]

out = []
for type_name, slot, result, args, values in plan["calls"]:
    cls = {"AtomicCounter": AtomicCounter, "LockFreeStatistics": LockFreeStatistics}[type_name]
    table = get(cls.__dict__["__pyx_vtable__"], None)
    entry = ctypes.CFUNCTYPE(C[result], ctypes.c_void_p, *[C[a] for a in args])(
        ctypes.c_void_p.from_address(table + 8 * slot).value)
    obj = AtomicCounter(41) if cls is AtomicCounter else LockFreeStatistics()
    keep = []
    call = [id(obj)]
    for kind, v in zip(args, values):
        if kind == "option record" and v is not None:
            keep.append(Record(*v))
            v = ctypes.addressof(keep[-1])
        call.append(v)
    got = entry(*call)
    # The record as the entry left it: its declaration says const.
    got = [got, [[r.n_given, r.delta] for r in keep]]
    if cls is AtomicCounter:
        after = ctypes.c_int64.from_address(id(obj) + plan["value_offset"]).value
    else:
        after = [ctypes.c_int64.from_address(id(obj) + o).value for o in plan["peak_offsets"]]
    out.append([got, after])
print(json.dumps(out))
"""


def test_published_entries_do_what_their_declarations_name(run_python):
    calls, expected = [], []
    for owner, probes in (("AtomicCounter", [COUNTER_PROBES, COUNTER_RECORD_PROBES]),
                          ("LockFreeStatistics", [STATS_PROBES])):
        _, methods = pxd_class(owner)
        for slot, (name, result, args, _) in enumerate(methods):
            for table in probes:
                if name in table:
                    values, returns, leaves = table[name]
                    calls.append([owner, slot, result, args, values])
                    expected.append((f"{owner}.{name} (slot {slot})", returns, leaves))
    stats = instance_struct("LockFreeStatistics")
    plan = {
        "calls": calls,
        "value_offset": instance_struct("AtomicCounter")._value.offset,
        "peak_offsets": [stats._peak_allocations.offset, stats._peak_bytes_allocated.offset],
    }
    got = run_python(PROBE_SCRIPT, json.dumps(plan))
    assert len(got) == len(expected)
    records = [v for _, _, _, _, values in calls for v in values if isinstance(v, list)]
    assert records, "no entry was called with an option record"
    assert [kept for (_, kept), _ in got if kept] == [[r] for r in records]
    report = [(label, r, tuple(a) if isinstance(a, list) else a)
              for (label, *_), ((r, _), a) in zip(expected, got)]
    assert report == [(label, r, a) for label, r, a in expected]
