"""Builds the benchmark floor (floor/floor.c) for the running interpreter.

The floor is a benchmark-only extension: it is compiled here, next to the
benchmark, with the optimisation corlune's release build uses, and is never
part of the package. Run directly to build it and print its path.
"""

from __future__ import annotations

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


def output_path() -> Path:
    tag = sys.implementation.cache_tag
    return HERE / ".build" / tag / f"floor{sysconfig.get_config_var('EXT_SUFFIX')}"


def compiler() -> list[str]:
    return shlex.split(os.environ.get("CC", "gcc"))


def build(force: bool = False) -> Path:
    """Compiles the floor unless an up-to-date build exists; returns its path."""
    out = output_path()
    if not force and out.exists() and out.stat().st_mtime >= SOURCE.stat().st_mtime:
        return out
    out.parent.mkdir(parents=True, exist_ok=True)
    include = sysconfig.get_paths()["include"]
    cmd = [*compiler(), *CFLAGS, "-shared", f"-I{include}", str(SOURCE), "-o", str(out)]
    result = subprocess.run(cmd, capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit(f"building the floor failed:\n{shlex.join(cmd)}\n{result.stderr}")
    return out


def compiler_version() -> str:
    try:
        out = subprocess.run([*compiler(), "--version"], capture_output=True, text=True).stdout
        return out.splitlines()[0] if out else "unknown"
    except OSError:
        return "unknown"


def load():
    """Builds (if needed) and imports the floor module."""
    path = build()
    sys.path.insert(0, str(path.parent))
    try:
        import floor  # noqa: PLC0415
    finally:
        sys.path.remove(str(path.parent))
    return floor


if __name__ == "__main__":
    print(build(force="--force" in sys.argv))
