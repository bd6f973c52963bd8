"""Builds the benchmark floor (floor/floor.c) for the running interpreter.

The floor is a benchmark-only extension: it is compiled here, next to the
benchmark, with the optimisation corlune's release build uses, and is never
part of the package. Run directly to build it and print its path. The
helpers that compile and import it also build bench/native_threads.py's.
"""

from __future__ import annotations

import importlib
import os
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "floor" / "floor.c"
# Release-build flags, as corlune's CMake release build compiles.
CFLAGS = ["-O3", "-DNDEBUG", "-std=c11", "-fPIC", "-fvisibility=hidden", "-Wall", "-Wextra", "-Werror"]


def extension_path(name: str) -> Path:
    """Where the benchmark keeps its build of the extension `name`."""
    return HERE / ".build" / sys.implementation.cache_tag / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"


def output_path() -> Path:
    return extension_path("floor")


def compiler() -> list[str]:
    return shlex.split(os.environ.get("CC", "gcc"))


def compile_extension(what: str, source: Path, out: Path, cflags: list[str], includes: tuple[str, ...] = ()) -> None:
    """Compiles `source` into the extension `out` against the interpreter's
    headers and `includes`; stops the benchmark, showing the compiler's
    output, when that fails."""
    out.parent.mkdir(parents=True, exist_ok=True)
    include = sysconfig.get_paths()["include"]
    cmd = [*compiler(), *cflags, "-shared", f"-I{include}", *(f"-I{d}" for d in includes), str(source), "-o", str(out)]
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"building {what} failed:\n{shlex.join(cmd)}\n{result.stderr}")


def import_built(path: Path, name: str):
    """Imports the extension module `name` built at `path`."""
    sys.path.insert(0, str(path.parent))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(path.parent))


def build(force: bool = False) -> Path:
    """Compiles the floor unless an up-to-date build exists; returns its path."""
    out = output_path()
    if not force and out.exists() and out.stat().st_mtime >= SOURCE.stat().st_mtime:
        return out
    compile_extension("the floor", SOURCE, out, CFLAGS)
    return out


def compiler_version() -> str:
    try:
        out = subprocess.run([*compiler(), "--version"], capture_output=True, text=True).stdout
        return out.splitlines()[0] if out else "unknown"
    except OSError:
        return "unknown"


def load():
    """Builds (if needed) and imports the floor module."""
    return import_built(build(), "floor")


if __name__ == "__main__":
    print(build(force="--force" in sys.argv))
