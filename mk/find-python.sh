#!/bin/sh
# Print the path of a working CPython interpreter of the version given as the
# only argument, or nothing when there is none. The version is MAJOR.MINOR
# for the usual build (for example 3.13) and MAJOR.MINORt for the
# free-threaded one (3.13t); each is passed over when looking for the other.
#
#   3.13    `python3.13` on PATH when it really runs (a pyenv shim may exist
#           and still fail), else the newest 3.13.* installed by pyenv
#   3.13t   `python3.13t` on PATH when it really runs, else the newest
#           3.13.*t installed by pyenv, else the newest one that
#           mk/free-threaded-python.sh built into its cache folder (not its
#           ThreadSanitizer build)
version=${1:?usage: find-python.sh MAJOR.MINOR[t]}
case "$version" in
    *t) series=${version%t} free_threaded=True ;;
    *)  series=$version free_threaded=False ;;
esac
works() {
    "$1" -c "import sys, sysconfig; assert sys.implementation.name == 'cpython'; \
assert '%d.%d' % sys.version_info[:2] == '$series'; \
assert bool(sysconfig.get_config_var('Py_GIL_DISABLED')) is $free_threaded" >/dev/null 2>&1
}
# The first of the given interpreters that works, newest first.
first_working() {
    for python in $(printf '%s\n' "$@" | sort -V -r); do
        if works "$python"; then
            echo "$python"
            return 0
        fi
    done
    return 1
}
if works "python$version"; then
    command -v "python$version"
    exit 0
fi
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
if [ "$free_threaded" = True ]; then
    first_working $(ls -d "$root/versions/$series".*t 2>/dev/null | sed "s|\$|/bin/python$version|") && exit 0
    cache=${CORLUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corlune}
    first_working $(ls -d "$cache/cpython-$series".*-disable-gil 2>/dev/null | sed "s|\$|/bin/python$version|") && exit 0
else
    first_working $(ls -d "$root/versions/$series".* 2>/dev/null | sed "s|\$|/bin/python$version|") && exit 0
fi
exit 0
