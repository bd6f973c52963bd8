#!/bin/sh
# Print the path of a working CPython interpreter of the version given as the
# only argument (for example 3.13), or nothing when there is none:
# `pythonX.Y` on PATH when it really runs (a pyenv shim may exist and still
# fail), else the newest X.Y.* installed by pyenv. Free-threaded builds are
# passed over: the module is built for the interpreter with the GIL.
version=${1:?usage: find-python.sh MAJOR.MINOR}
works() {
    "$1" -c "import sys, sysconfig; assert sys.implementation.name == 'cpython'; \
assert '%d.%d' % sys.version_info[:2] == '$version'; \
assert not sysconfig.get_config_var('Py_GIL_DISABLED')" >/dev/null 2>&1
}
if works "python$version"; then
    command -v "python$version"
    exit 0
fi
root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
for dir in $(ls -d "$root/versions/$version".* 2>/dev/null | sort -V -r); do
    if works "$dir/bin/python$version"; then
        echo "$dir/bin/python$version"
        exit 0
    fi
done
exit 0
