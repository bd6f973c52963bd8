"""Artefacts that several tests need (a wheel, a virtual environment, a
compiled consumer), built once and shared by every pytest-xdist worker of a
run, and by later runs while what they are built from stays the same. The
module's repaired wheel is shared with `make wheel` too, which runs this file
as a script (see the end).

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

from _helpers import REPO_ROOT, run_command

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


def base_interpreter():
    """Names the interpreter that the running one's environment was made
    from: a wheel built in any of its environments is the same."""
    return f"{sys.version}|{sys.abiflags}|{sys.base_prefix}"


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


def _run(cmd, **kwargs):
    return run_command(cmd, timeout=900, check=True, **kwargs)


def repaired_wheel(auditwheel_python):
    """The module's wheel for the running interpreter, built with warnings as
    errors and repaired into a manylinux wheel by the auditwheel of
    `auditwheel_python` (which finds patchelf beside it)."""

    def build(folder):
        raw = folder / "raw"
        _run([sys.executable, "-m", "pip", "wheel", ".", "--no-deps", "--quiet", "--disable-pip-version-check",
              "-w", raw, "-C", "cmake.define.CORLUNE_WERROR=ON"], cwd=REPO_ROOT)
        (built,) = raw.glob("*.whl")
        if not built.name.endswith("-linux_x86_64.whl"):
            raise RuntimeError(f"not a linux_x86_64 wheel: {built.name}")
        env = dict(os.environ)
        env["PATH"] = os.pathsep.join([str(Path(auditwheel_python).parent), env.get("PATH", "")])
        _run([auditwheel_python, "-m", "auditwheel", "repair", "--wheel-dir", folder / "repaired", built], env=env)

    folder = built_once("wheel", (*SOURCE_INPUTS, base_interpreter(), os.environ.get("CXX", "")), build)
    (wheel,) = (folder / "repaired").glob("*.whl")
    return wheel


def sdist():
    """The module's sdist, the same from every interpreter that has `build`."""

    def build(folder):
        _run([sys.executable, "-m", "build", "--sdist", "--outdir", folder, REPO_ROOT])

    (built,) = built_once("sdist", SOURCE_INPUTS, build).glob("*.tar.gz")
    return built


if __name__ == "__main__":
    # For mk/build-wheels.sh, which copies what a run of the suite built
    # (or builds it the same way) into OUT:
    #   python tests/_built_once.py wheel AUDITWHEEL_PYTHON OUT
    #   python tests/_built_once.py sdist OUT
    usage = "usage: python tests/_built_once.py wheel AUDITWHEEL_PYTHON OUT | sdist OUT"
    if sys.argv[1:2] == ["wheel"] and len(sys.argv) == 4:
        made, out = repaired_wheel(sys.argv[2]), sys.argv[3]
    elif sys.argv[1:2] == ["sdist"] and len(sys.argv) == 3:
        made, out = sdist(), sys.argv[2]
    else:
        sys.exit(usage)
    Path(out).mkdir(parents=True, exist_ok=True)
    print(shutil.copy(made, out))
