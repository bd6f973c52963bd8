"""The wheel built from the repository: its contents, and the module working
from a fresh virtual environment that has nothing but that wheel.

The wheel is built once per session (`pip wheel . --no-deps`, which fetches
the build backend into pip's isolated build environment).
"""

import json
import os
import re
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import pytest

REPO_ROOT = Path(__file__).resolve().parent.parent
PACKAGE_FILES = {
    "brellum/memory/corlune.pyi",
    "brellum/memory/corlune.pxd",
    "brellum/memory/py.typed",
    "brellum/memory/include/corlune/atomic_counter.h",
    "brellum/memory/include/corlune/lockfree_statistics.h",
    "brellum/memory/include/corlune/vtable.h",
}
EXTENSION = re.compile(r"brellum/memory/corlune\.cpython-312-[\w-]+\.so")


def _run(cmd, **kwargs):
    proc = subprocess.run([str(c) for c in cmd], capture_output=True, text=True,
                          timeout=900, **kwargs)
    assert proc.returncode == 0, (
        f"{' '.join(map(str, cmd))} exited with {proc.returncode}\n"
        f"--- stdout ---\n{proc.stdout}\n--- stderr ---\n{proc.stderr}"
    )
    return proc


@pytest.fixture(scope="session")
def wheel(tmp_path_factory):
    if not ((REPO_ROOT / "pyproject.toml").is_file() and (REPO_ROOT / "CMakeLists.txt").is_file()):
        pytest.skip(f"no repository checkout at {REPO_ROOT} to build a wheel from")
    out = tmp_path_factory.mktemp("wheelhouse")
    _run([sys.executable, "-m", "pip", "wheel", ".", "--no-deps", "--quiet", "-w", out],
         cwd=REPO_ROOT)
    (built,) = out.glob("*.whl")
    return built


@pytest.fixture(scope="session")
def wheel_python(wheel, tmp_path_factory):
    """The interpreter of a fresh virtual environment holding only the wheel."""
    venv = tmp_path_factory.mktemp("wheel-venv")
    _run([sys.executable, "-m", "venv", "--without-pip", venv])
    python = venv / "bin" / "python"
    # This environment's pip installs into the new one (no pip needed there).
    _run([sys.executable, "-m", "pip", "--python", python, "install", "--no-index",
          "--no-deps", "--quiet", wheel])
    return python


def test_wheel_holds_module_headers_type_information_and_cython_declarations(wheel):
    assert re.fullmatch(r"brellum_memory_corlune-0\.1\.0-cp312-cp312-linux_x86_64\.whl", wheel.name)
    with zipfile.ZipFile(wheel) as zf:
        names = {n for n in zf.namelist() if not n.startswith("brellum_memory_corlune-0.1.0.dist-info/")}
        stub = zf.read("brellum/memory/corlune.pyi").decode()
        pxd = zf.read("brellum/memory/corlune.pxd").decode()
    extensions = {n for n in names if EXTENSION.fullmatch(n)}
    assert len(extensions) == 1
    # Namespace packages: no __init__.py anywhere, nothing from the source tree.
    assert names - extensions == PACKAGE_FILES
    assert stub == (REPO_ROOT / "src/brellum/memory/corlune.pyi").read_text()
    # The Cython declarations, beside the module they describe.
    assert pxd == (REPO_ROOT / "src/brellum/memory/corlune.pxd").read_text()


def test_module_works_from_the_installed_wheel(wheel_python, tmp_path):
    script = textwrap.dedent("""
        import json, sys, threading
        from pathlib import Path
        from brellum.memory import corlune

        counter = corlune.AtomicCounter()
        def work():
            for _ in range(10_000):
                counter.increment()
        threads = [threading.Thread(target=work) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()

        stack = corlune.LockFreeStack()
        stack.push("block")
        slot = corlune.AtomicPointer("a")
        stats = corlune.LockFreeStatistics()
        stats.record_allocation(64, True, 0, 100)
        stats.py_record_deallocation(64)
        timer = corlune.PerformanceTimer()
        timer.start()
        here = Path(corlune.__file__).parent
        print(json.dumps({
            "file": corlune.__file__,
            "prefix": sys.prefix,
            "count": counter.load(),
            "popped": stack.pop(),
            "swapped": slot.compare_and_swap("b", "c") or slot.compare_and_swap(slot.load(), "c"),
            "version": slot.get_version(),
            "snapshot": stats.get_snapshot(),
            "elapsed": timer.elapsed_ns() >= 0,
            "wrapper": corlune.AtomicCounterWrapper(5).increment(),
            "files": sorted(p.name for p in here.iterdir()),
            "headers": sorted(p.name for p in (here / "include" / "corlune").iterdir()),
        }))
    """)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    result = json.loads(_run([wheel_python, "-c", script], cwd=tmp_path, env=env).stdout)
    assert Path(result["file"]).is_relative_to(result["prefix"])
    assert Path(result["prefix"]) == wheel_python.parent.parent
    assert result["count"] == 40_000
    assert result["popped"] == "block"
    assert result["swapped"] is True and result["version"] == 1
    snapshot = result["snapshot"]
    assert (snapshot["total_allocations"], snapshot["total_deallocations"]) == (1, 1)
    assert snapshot["current_allocations"] == 0 and snapshot["bucketed_allocation_ratio"] == "100.0%"
    assert result["elapsed"] is True and result["wrapper"] == 6
    assert {"corlune.pyi", "corlune.pxd", "py.typed", "include"} <= set(result["files"])
    assert result["headers"] == ["atomic_counter.h", "lockfree_statistics.h", "vtable.h"]


def test_mypy_uses_the_stub_from_the_installed_wheel(wheel_python, tmp_path):
    (tmp_path / "use.py").write_text(textwrap.dedent("""
        from brellum.memory.corlune import AtomicCounter, LockFreeStatistics
        reveal_type(LockFreeStatistics().get_snapshot()["allocation_mode"])
        label: str = AtomicCounter().load()
    """))
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
         "--python-executable", wheel_python, "use.py"],
        cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600,
    )
    lines = proc.stdout.splitlines()
    # The snapshot's precise value types and the error both need the stub.
    assert len(lines) == 3 and re.fullmatch(r'use\.py:3: note: Revealed type is "(builtins\.)?str"',
                                            lines[0]), proc.stdout + proc.stderr
    assert lines[1].startswith("use.py:4: error: Incompatible types in assignment") \
        and lines[1].endswith("[assignment]"), proc.stdout
    assert proc.returncode == 1
