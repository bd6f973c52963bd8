"""Artefacts that several tests need (a wheel, a virtual environment, a
compiled consumer), built once and shared by every pytest-xdist worker of a
run, and by later runs while what they are built from stays the same.

Each artefact is a folder under CORLUNE_ARTIFACTS (default
build/test-artifacts in the checkout), named for what it is and for a digest
of everything it is built from: the contents of its input files and folders
and the strings that describe the build (interpreter, compiler, flags). The
first process that needs it builds it into a scratch folder under an
exclusive lock and renames that into place; the others wait on the lock and
take the finished folder. A build that fails leaves nothing behind.
"""

import fcntl
import hashlib
import os
import shutil
import sys
import tempfile
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parent.parent
# What the module's wheel and sdist are built from.
SOURCE_INPUTS = tuple(REPO_ROOT / name for name in (
    "src", "cmake", "CMakeLists.txt", "pyproject.toml", "README.md", "LICENSE",
    "mk/supported-pythons.txt",
))


def _files(path):
    if path.is_dir():
        return sorted(p for p in path.rglob("*") if p.is_file() and "__pycache__" not in p.parts)
    return [path] if path.exists() else []


def digest(*parts):
    """A digest of `parts`: paths by the names and contents of their files,
    anything else by its text."""
    h = hashlib.sha256()
    for part in parts:
        if isinstance(part, Path):
            for file in _files(part):
                h.update(str(file.relative_to(part.parent)).encode() + b"\0")
                h.update(file.read_bytes())
        else:
            h.update(str(part).encode())
        h.update(b"\0\0")
    return h.hexdigest()[:20]


def interpreter():
    """Names the running interpreter: another build or environment of the
    same version gets artefacts of its own."""
    return f"{sys.version}|{sys.abiflags}|{sys.prefix}|{sys.base_prefix}"


def built_once(name, parts, build):
    """The folder of artefact `name` for these `parts`, made by
    `build(folder)` in the first process that asks for it."""
    root = Path(os.environ.get("CORLUNE_ARTIFACTS") or REPO_ROOT / "build" / "test-artifacts")
    root.mkdir(parents=True, exist_ok=True)
    target = root / f"{name}-{digest(*parts)}"
    with open(root / f"{target.name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if (target / ".built").is_file():
            return target
        shutil.rmtree(target, ignore_errors=True)
        scratch = Path(tempfile.mkdtemp(prefix=f"{target.name}.", dir=root))
        try:
            build(scratch)
            (scratch / ".built").touch()
            os.rename(scratch, target)
        except BaseException:
            shutil.rmtree(scratch, ignore_errors=True)
            raise
    return target
