"""The reader of the C headers installed next to the module, and a ctypes
view of the native AtomicCounter and LockFreeStatistics instances and of the
LockFreeStatistics typed table built from them.

`compiled_layout` asks the C compiler where a header puts each field.
`header_fields` and `header_table` read a struct of fields or of function
pointers out of an installed header (`include/corlune/atomic_counter.h`,
`include/corlune/lockfree_statistics.h`, `include/corlune/corlune.h`,
`include/corlune/vtable.h`), `const` qualifiers included; the field offsets
below come from them, so the tests look at exactly the words that a native caller built
against those headers would see.  Only the memory of live objects is read or
written: callers must keep the object alive while they use an address derived
from `id(obj)`.
"""

import ctypes
import json
import os
import pathlib
import re
import shutil
import subprocess
import sysconfig
import tempfile

from brellum.memory import corlune

INCLUDE = pathlib.Path(corlune.__file__).parent / "include" / "corlune"
HEADER = INCLUDE / "lockfree_statistics.h"
COUNTER_HEADER = INCLUDE / "atomic_counter.h"
IMPORT_HEADER = INCLUDE / "corlune.h"
SHARED_HEADER = INCLUDE / "vtable.h"

_SCALARS = {"int64_t": ctypes.c_int64, "size_t": ctypes.c_size_t}

# What PyObject_HEAD expands to on the running interpreter. A free-threaded
# build (Py_GIL_DISABLED) puts the owning thread, a per-object mutex and a
# split reference count before the type pointer, 32 bytes in all; the usual
# build has the reference count and the type pointer, 16 bytes.
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
if FREE_THREADED:
    OBJECT_HEAD = [
        ("ob_tid", ctypes.c_size_t),
        ("_padding", ctypes.c_uint16),
        ("ob_mutex", ctypes.c_uint8),
        ("ob_gc_bits", ctypes.c_uint8),
        ("ob_ref_local", ctypes.c_uint32),
        ("ob_ref_shared", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
    ]
else:
    OBJECT_HEAD = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p)]


class ObjectHead(ctypes.Structure):
    _fields_ = OBJECT_HEAD


# The interpreter's own figure: a layout guessed wrong for this build must
# stop here, not read or write a neighbouring field further on.
HEAD_SIZE = object.__basicsize__
if ctypes.sizeof(ObjectHead) != HEAD_SIZE:
    raise ImportError(
        "PyObject_HEAD is %d bytes here, the ctypes view has %d" % (HEAD_SIZE, ctypes.sizeof(ObjectHead))
    )


# ---------------------------------------------------------------------------
# Reading the headers

# Marks the object header among the fields that `header_fields` gives.
HEAD = "PyObject_HEAD"

_FIELD = re.compile(r"(?P<type>[A-Za-z_][\w ]*?(?: \*)*) ?(?P<name>\w+)")
_ENTRY = re.compile(r"(?P<result>.+?) ?\( ?\* ?(?P<name>\w+) ?\) ?\((?P<args>.*)\)")
_ARG = re.compile(r"(?P<type>.+?) ?\b\w+")


def c_type(decl):
    """A C type with its white space folded and each `*` set apart, its
    qualifiers kept: `const struct corlune_AtomicCounter *`."""
    return " ".join(decl.replace("*", " * ").split())


def _struct_declarations(header, name):
    """The declarations of `typedef struct NAME {...} NAME;` in `header`, in
    order, comments removed and white space folded."""
    match = re.search(r"typedef\s+struct\s+%s\s*\{(.*?)\}\s*%s\s*;" % (name, name), header.read_text(), re.S)
    if match is None:
        raise LookupError("typedef struct %s not found in %s" % (name, header))
    body = re.sub(r"/\*.*?\*/", "", match.group(1), flags=re.S)
    # PyObject_HEAD is a macro with no semicolon of its own.
    body = re.sub(r"^\s*PyObject_HEAD\s*$", HEAD + ";", body, flags=re.M)
    return [c_type(decl) for decl in body.split(";") if decl.strip()]


def header_fields(header, name):
    """[(field, C type)] of the struct NAME in `header`, in order; the object
    header is the entry (HEAD, None)."""
    fields = []
    for decl in _struct_declarations(header, name):
        if decl == HEAD:
            fields.append((HEAD, None))
            continue
        match = _FIELD.fullmatch(decl)
        if match is None:
            raise ValueError("cannot read field declaration %r in %s" % (decl, header))
        fields.append((match["name"], match["type"]))
    return fields


def header_table(header, name):
    """[(entry, result C type, [argument C types])] of the struct NAME of
    function pointers in `header`, in slot order; argument names are left
    out."""
    entries = []
    for decl in _struct_declarations(header, name):
        match = _ENTRY.fullmatch(decl)
        if match is None:
            raise ValueError("cannot read table entry %r in %s" % (decl, header))
        args = []
        for arg in match["args"].split(","):
            typed = _ARG.fullmatch(arg.strip())
            if typed is None:
                raise ValueError("cannot read argument %r of %r in %s" % (arg, decl, header))
            args.append(typed["type"])
        entries.append((match["name"], match["result"], args))
    return entries


def _struct_fields(header, name):
    """The (field, ctypes type) list of `typedef struct NAME {...} NAME;` in
    `header`: the object header as this interpreter lays it out, pointers
    as addresses, and the scalars of _SCALARS."""
    fields = []
    for field, kind in header_fields(header, name):
        if field == HEAD:
            fields += OBJECT_HEAD
        elif kind.endswith("*"):
            fields.append((field, ctypes.c_void_p))
        elif kind in _SCALARS:
            fields.append((field, _SCALARS[kind]))
        else:
            raise ValueError("no ctypes type for field %s of type %r in %s" % (field, kind, header))
    return fields


# ---------------------------------------------------------------------------
# The instances


FIELDS = _struct_fields(HEADER, "corlune_LockFreeStatistics")


class Instance(ctypes.Structure):
    _fields_ = FIELDS


OFFSETS = {field: getattr(Instance, field).offset for field, _ in FIELDS}
SIZE = ctypes.sizeof(Instance)

INTERNAL_WORDS = tuple(
    field for field, kind in FIELDS if kind is ctypes.c_int64 and field.startswith("_")
)


def _check_layout(obj):
    # Reading past the end of a smaller object would read foreign memory.
    if type(obj).__basicsize__ < SIZE:
        raise AssertionError(
            "%s instances are %d bytes, the header layout needs %d"
            % (type(obj).__name__, type(obj).__basicsize__, SIZE)
        )


def word(obj, field):
    """The int64 cell of `obj` at the header offset of `field`."""
    _check_layout(obj)
    return ctypes.c_int64.from_address(id(obj) + OFFSETS[field])


def internal(obj):
    """The twelve internal words, keyed by the name without its underscore."""
    return {field[1:]: word(obj, field).value for field in INTERNAL_WORDS}


def internal_words(obj):
    """The twelve internal words, in field order."""
    return [word(obj, field).value for field in INTERNAL_WORDS]


def set_internal(obj, field, value):
    word(obj, "_" + field).value = value


def pointer(obj, field):
    """The address stored in the pointer field `field` of `obj` (0 for NULL)."""
    _check_layout(obj)
    return ctypes.c_void_p.from_address(id(obj) + OFFSETS[field]).value or 0


def table_pointer(obj):
    return pointer(obj, "__pyx_vtab")


# The counter: object header, table pointer, the 64-bit word.
COUNTER_FIELDS = _struct_fields(COUNTER_HEADER, "corlune_AtomicCounter")


class CounterInstance(ctypes.Structure):
    _fields_ = COUNTER_FIELDS


COUNTER_TABLE_OFFSET = CounterInstance.__pyx_vtab.offset
COUNTER_VALUE_OFFSET = CounterInstance._value.offset


def counter_word(counter):
    """The int64 cell that holds the value of `counter`."""
    return ctypes.c_int64.from_address(id(counter) + COUNTER_VALUE_OFFSET)


def counter_table_pointer(counter):
    return ctypes.c_void_p.from_address(id(counter) + COUNTER_TABLE_OFFSET).value or 0


def api(name, restype, argtypes):
    # Item access gives a private function object, so setting its types does
    # not change the shared `ctypes.pythonapi.<name>` attribute.
    fn = ctypes.pythonapi[name]
    fn.restype = restype
    fn.argtypes = argtypes
    return fn


capsule_get_pointer = api("PyCapsule_GetPointer", ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p])
capsule_get_name = api("PyCapsule_GetName", ctypes.c_char_p, [ctypes.py_object])
capsule_is_valid = api("PyCapsule_IsValid", ctypes.c_int, [ctypes.py_object, ctypes.c_char_p])
capsule_get_destructor = api("PyCapsule_GetDestructor", ctypes.c_void_p, [ctypes.py_object])
capsule_get_context = api("PyCapsule_GetContext", ctypes.c_void_p, [ctypes.py_object])


# What the module sets as the context of each __pyx_vtable__ capsule.
class TableInfo(ctypes.Structure):
    _fields_ = _struct_fields(SHARED_HEADER, "corlune_TableInfo")


def table_info(cls):
    """The corlune_TableInfo of the capsule that `cls` publishes, or None
    when the capsule has no context."""
    address = capsule_get_context(cls.__dict__["__pyx_vtable__"])
    return TableInfo.from_address(address) if address else None

# void (*)(corlune_LockFreeStatistics *self, int64_t current); a plain foreign
# function, so ctypes releases the interpreter lock around each call.
PEAK_ENTRY = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int64)


def table_entries(table_address):
    """The two typed operations, in slot order, as callables (obj_address, current)."""
    slots = (ctypes.c_void_p * 2).from_address(table_address)
    return tuple(PEAK_ENTRY(slot) for slot in slots)


# ---------------------------------------------------------------------------
# The layout as the compiler makes it


def compiled_layout(struct, fields):
    """{field: offset} of `fields` in `struct`, and its "sizeof", as gcc lays
    out the installed headers for this interpreter: a consumer program built
    against them prints offsetof() and sizeof(). None when there is no gcc."""
    cc = shutil.which("gcc")
    if cc is None:
        return None
    fmt = "{" + "".join('\\"%s\\": %%zu, ' % f for f in fields) + '\\"sizeof\\": %zu}\\n'
    values = "".join("offsetof(%s, %s), " % (struct, f) for f in fields)
    source = (
        "#include <corlune/corlune.h>\n#include <stddef.h>\n#include <stdio.h>\n"
        'int main(void) { printf("%s", %ssizeof(%s)); return 0; }\n' % (fmt, values, struct)
    )
    # Under `make asan` and `make tsan` this interpreter has a sanitizer
    # runtime preloaded; the compiler and the program must not.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    with tempfile.TemporaryDirectory(prefix="corlune-layout-") as folder:
        folder = pathlib.Path(folder)
        (folder / "layout.c").write_text(source)
        build = subprocess.run(
            [cc, "-std=c99", "-Wall", "-Werror", "-I" + sysconfig.get_paths()["include"],
             "-I" + str(INCLUDE.parent), str(folder / "layout.c"), "-o", str(folder / "layout")],
            capture_output=True, text=True, timeout=120, env=env)
        assert build.returncode == 0, source + build.stderr
        run = subprocess.run([str(folder / "layout")], capture_output=True, text=True, timeout=60, env=env)
        assert run.returncode == 0, run.stderr
        return json.loads(run.stdout)
