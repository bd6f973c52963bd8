"""Properties of the installed shared library: what it needs at load time and
what it exports."""

import ctypes
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from brellum.memory import corlune, counters

ALLOWED_NEEDED = {"libc.so.6", "libpthread.so.0"}

READELF = shutil.which("readelf")
pytestmark = pytest.mark.skipif(READELF is None, reason="readelf (binutils) is not installed")


# Both extension modules of the package: corlune and counters.
@pytest.fixture(scope="module", params=[corlune, counters], ids=lambda m: m.__name__.rsplit(".", 1)[1])
def library(request):
    path = Path(request.param.__file__)
    assert path.is_file()
    assert path.name.startswith(request.param.__name__.rsplit(".", 1)[1] + ".") and path.suffix == ".so"
    return path


def readelf(*args):
    proc = subprocess.run([READELF, *args], capture_output=True, text=True, timeout=60, check=True)
    return proc.stdout


def dynamic_symbols(path):
    """(name, type, bind, visibility, section index) of every .dynsym entry."""
    symbols = []
    for line in readelf("--dyn-syms", "-W", str(path)).splitlines():
        # Num: Value Size Type Bind Vis Ndx Name
        m = re.match(r"\s*\d+:\s+[0-9a-fA-F]+\s+\S+\s+(\S+)\s+(\S+)\s+(\S+)\s+(\S+)\s*(\S*)", line)
        if m:
            sym_type, bind, vis, ndx, name = m.groups()
            symbols.append((name.split("@")[0], sym_type, bind, vis, ndx))
    assert symbols, "readelf listed no dynamic symbols"
    return symbols


def test_needs_only_libc_and_libpthread(library):
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", readelf("-d", "-W", str(library)))
    assert set(needed) <= ALLOWED_NEEDED, f"unexpected NEEDED entries: {sorted(set(needed) - ALLOWED_NEEDED)}"


def test_only_export_is_the_entry_point(library):
    exported = [
        (name, sym_type)
        for name, sym_type, bind, vis, ndx in dynamic_symbols(library)
        if ndx != "UND" and bind in ("GLOBAL", "WEAK", "UNIQUE", "GNU_UNIQUE") and vis in ("DEFAULT", "PROTECTED")
    ]
    assert exported == [("PyInit_" + library.name.split(".")[0], "FUNC")]


def test_undefined_symbols_come_from_python_or_libc(library):
    libc = ctypes.CDLL("libc.so.6")
    unresolved = []
    for name, sym_type, bind, vis, ndx in dynamic_symbols(library):
        if ndx != "UND" or not name or bind == "WEAK":
            continue
        if name.startswith(("Py", "_Py")):
            continue  # provided by the interpreter that loads the module
        if not hasattr(libc, name):
            unresolved.append(name)
    assert unresolved == [], f"symbols from neither the interpreter nor libc: {unresolved}"


# What each compiler leaves in the .comment section of the objects it made.
# GCC's start-up files and libstdc++ are linked in whatever compiled the
# module, so only clang's own entry tells the two builds apart.
COMPILERS = {"gcc": False, "clang": True}


def test_built_by_the_compiler_the_build_names(library):
    compiler = os.environ.get("CORLUNE_COMPILER")
    if not compiler:
        pytest.skip("CORLUNE_COMPILER does not name the compiler (make test and make test-clang set it)")
    assert compiler in COMPILERS, f"CORLUNE_COMPILER={compiler!r} is none of {sorted(COMPILERS)}"
    comments = readelf("-p", ".comment", str(library))
    assert ("clang version" in comments) == COMPILERS[compiler], comments
