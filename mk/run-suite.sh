#!/bin/sh
# Run pytest in two parts: first the tests that may share the machine,
# spread over worker processes by pytest-xdist, then the tests marked
# `serial` (tests/conftest.py says which and why), one at a time in one
# process once the workers are gone. Together the two parts select exactly
# the tests that one plain pytest run with the same arguments would.
#
#   mk/run-suite.sh PYTHON [PYTEST ARGUMENTS...]
#
# PYTEST_JOBS  worker processes for the first part (default: the cores this
#              process may run on)
# SUITE_MARKS  a mark expression both parts add to their own, for example
#              "not packaging" for the variants that leave the packaging and
#              documentation checks to the plain suite
# SUITE_PRELOAD  LD_PRELOAD for the interpreter (a sanitizer runtime), set
#              for it alone and not for this shell and its helpers
# SUITE_TIMEOUT  seconds each part may take (default 1800): a part that
#              hangs fails then, with the tests it had not finished unreported,
#              instead of holding up everything after it
#
# Exits non-zero when either part fails; a part that selects no test (pytest's
# exit code 5) is not a failure, as long as the other part ran some.
set -u
python=$1
shift
jobs=${PYTEST_JOBS:-$(nproc)}
marks=${SUITE_MARKS:-}
preload=${SUITE_PRELOAD:-}
limit=${SUITE_TIMEOUT:-1800}

with_marks() {
    if [ -n "$marks" ]; then echo "$1 and ($marks)"; else echo "$1"; fi
}

pytest() {
    if [ -n "$preload" ]; then
        timeout --kill-after=30 "$limit" env LD_PRELOAD="$preload" "$python" -m pytest "$@"
    else
        timeout --kill-after=30 "$limit" "$python" -m pytest "$@"
    fi
    status=$?
    [ "$status" != 124 ] || echo "error: the part took more than $limit s and was stopped" >&2
    return "$status"
}

pytest -n "$jobs" -m "$(with_marks 'not serial')" "$@"
parallel=$?
echo "--- the tests marked serial, one at a time"
pytest -m "$(with_marks serial)" "$@"
serial=$?

if [ "$parallel" = 5 ] && [ "$serial" = 5 ]; then
    echo "error: neither part selected a test" >&2
    exit 5
fi
for status in "$parallel" "$serial"; do
    case "$status" in 0|5) ;; *) exit "$status" ;; esac
done
exit 0
