#!/bin/sh
# Build the release files into OUT: the sdist, and for each interpreter
# version given a wheel repaired by auditwheel into a manylinux wheel, then
# installed into a fresh virtual environment of that interpreter that
# imports it and runs each type once; on a free-threaded interpreter the
# GIL must stay off after the import.
#
#   mk/build-wheels.sh TOOLS_PYTHON OUT [VERSION...]
#
# The versions are written as in mk/supported-pythons.txt (3.13, and 3.13t
# for the free-threaded build); without any, that list's. TOOLS_PYTHON is an
# interpreter with build, auditwheel and patchelf installed; patchelf is
# looked up beside it. An interpreter version that mk/find-python.sh does
# not find is named and skipped (a free-threaded 3.13 is built first by
# mk/free-threaded-python.sh, when it can be); finding none fails.
set -eu
tools=$1 out=$2
shift 2
[ $# -gt 0 ] || set -- $(grep -E -x '[0-9]+\.[0-9]+t?' mk/supported-pythons.txt)
work=build/wheel
# auditwheel runs patchelf, installed beside it.
auditwheel() { PATH="$(dirname "$tools"):$PATH" "$tools" -m auditwheel "$@"; }

rm -rf "$work"
mkdir -p "$work" "$out"
rm -f "$out"/brellum_memory_corlune-*.whl "$out"/brellum_memory_corlune-*.tar.gz

# The sdist and the wheels are built as the suite's wheel tests build them,
# and shared with them: a run of either that finds the other's artefact for
# these sources takes it (tests/_built_once.py).
"$tools" tests/_built_once.py sdist "$out" >/dev/null

built=""
for version in "$@"; do
    python=$(sh mk/find-python.sh "$version")
    if [ -z "$python" ] && [ "$version" = 3.13t ]; then
        python=$(sh mk/free-threaded-python.sh) || python=""
    fi
    if [ -z "$python" ]; then
        echo "notice: no CPython $version found (python$version or pyenv): no wheel for $version"
        continue
    fi
    echo "--- CPython $version: $python"
    wheel=$("$python" tests/_built_once.py wheel "$tools" "$work/repaired-$version")
    # Its findings stay; its INFO log lines (how it reads the wheel) go.
    if ! auditwheel show "$wheel" >"$work/show-$version.txt" 2>"$work/show-$version.log"; then
        cat "$work/show-$version.txt" "$work/show-$version.log" >&2
        echo "error: auditwheel cannot read $wheel" >&2
        exit 1
    fi
    grep -v '^INFO:auditwheel' "$work/show-$version.log" >&2 || true
    cat "$work/show-$version.txt"
    grep -q "requires no external shared libraries" "$work/show-$version.txt"
    venv="$work/venv-$version"
    "$python" -m venv --without-pip "$venv"
    "$python" -m pip --python "$venv/bin/python" install --quiet --disable-pip-version-check \
        --no-index --no-deps "$wheel"
    (cd "$work" && env -u PYTHON_GIL "venv-$version/bin/python" -W error -c '
import sys, sysconfig
from brellum.memory import corlune
assert corlune.__file__.startswith(sys.prefix), corlune.__file__
if sysconfig.get_config_var("Py_GIL_DISABLED"):
    assert not sys._is_gil_enabled(), "importing the module turned the GIL on"
c = corlune.AtomicCounter(41)
assert c.increment() == 42
s = corlune.LockFreeStack(); s.push(1); assert s.pop() == 1
assert corlune.AtomicPointer("x").load() == "x"
st = corlune.LockFreeStatistics(); st.record_allocation(64)
assert st.get_snapshot()["total_allocations"] == 1
corlune.PerformanceTimer().start()
print("imports and runs in a fresh environment: CPython", sys.version.split()[0] + sys.abiflags)
')
    mv "$wheel" "$out/"
    built="$built $(basename "$wheel")"
done

if [ -z "$built" ]; then
    echo "error: no wheel built: none of the interpreters $* was found" >&2
    exit 1
fi

# A wheel holds a module compiled for one interpreter version and build (the
# free-threaded one has another object layout): the others' pip must refuse it.
for version in "$@"; do
    python=$(sh mk/find-python.sh "$version")
    [ -n "$python" ] || continue
    # The python and ABI tags of this interpreter's wheels: cp313-cp313t.
    tags=$("$python" -c 'import sys, sysconfig; tag = "cp%d%d" % sys.version_info[:2]; \
print(tag + "-" + tag + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))')
    for wheel in $built; do
        case "$wheel" in *"-$tags-"*) continue ;; esac
        if "$python" -m pip install --dry-run --quiet --disable-pip-version-check --no-index \
                --no-deps --ignore-installed --target "$work/refused" "$out/$wheel" \
                >"$work/refused.log" 2>&1 \
            || ! grep -q "is not a supported wheel on this platform" "$work/refused.log"; then
            cat "$work/refused.log" >&2
            echo "error: CPython $version does not refuse $wheel for its tags" >&2
            exit 1
        fi
        echo "CPython $version refuses $wheel"
    done
done
echo "--- in $out:"
ls -1 "$out"
