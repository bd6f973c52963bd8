#!/bin/sh
# Print the path of a free-threaded CPython 3.13 (python3.13t), building it
# first when this machine has none: from Debian 13's python3.13 source
# package, configured with --disable-gil and installed into a cache folder
# outside the checkout, named for the version and the configure flags, so
# that later runs on this machine reuse it.
#
#   mk/free-threaded-python.sh           the interpreter the suite runs on
#   mk/free-threaded-python.sh --tsan    the same, built --with-thread-sanitizer
#
# On Debian 12 the source comes through a deb-src entry for trixie in an apt
# configuration of this script's own (the machine's apt lists are not
# touched); the archive's URI is taken from the machine's own Debian sources.
# On Debian 13 the system's own sources serve it. The build dependencies are
# Debian packages installed by `make system-packages`.
#
# CORLUNE_CACHE names the cache folder (default ~/.cache/corlune). Progress
# goes to stderr, the interpreter's path alone to stdout.
set -eu

flags="--disable-gil"
variant="disable-gil"
case "${1:-}" in
    "") ;;
    --tsan) flags="$flags --with-thread-sanitizer"; variant="$variant-tsan" ;;
    *) echo "usage: $0 [--tsan]" >&2; exit 2 ;;
esac
series=3.13
cache=${CORLUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corlune}
say() { echo "free-threaded-python: $*" >&2; }

works() {
    "$1" -c "import sys, sysconfig; assert '%d.%d' % sys.version_info[:2] == '$series'; \
assert sysconfig.get_config_var('Py_GIL_DISABLED')" >/dev/null 2>&1
}

# A build of this series and these flags made earlier, newest first.
for dir in $(ls -d "$cache/cpython-$series".*"-$variant" 2>/dev/null | sort -V -r); do
    if works "$dir/bin/python${series}t"; then
        echo "$dir/bin/python${series}t"
        exit 0
    fi
done

command -v apt-get >/dev/null 2>&1 || { say "error: needs apt-get (Debian) to fetch the source"; exit 1; }
work=$(mktemp -d)
chmod 755 "$work"  # apt downloads as its own user
trap 'rm -rf "$work"' EXIT
cd "$work"

# apt options that point apt at this script's own source list.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
set --
if [ "$codename" != trixie ]; then
    uri=$(grep -h -E '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null \
          | awk '{print $2}' | grep -v -e security -e updates | grep '/debian/*$' | head -n 1)
    if [ -z "$uri" ]; then
        uri=$(grep -h -E '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list 2>/dev/null \
              | awk '{for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' \
              | grep '/debian/*$' | head -n 1)
    fi
    [ -n "$uri" ] || { say "error: no Debian archive URI in the machine's apt sources"; exit 1; }
    mkdir -p apt/parts apt/lists/partial
    cat > apt/trixie.sources <<EOF
Types: deb-src
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
    : > apt/sources.list
    set -- -o Dir::Etc::SourceList="$work/apt/sources.list" \
           -o Dir::Etc::SourceParts="$work/apt/parts" \
           -o Dir::State::Lists="$work/apt/lists"
    mv apt/trixie.sources apt/parts/
    say "fetching the source index of Debian 13 (trixie)"
    apt-get "$@" -q update >&2
fi
say "downloading the python$series source package"
apt-get "$@" -q source --download-only "python$series" >&2

orig=$(ls "python${series}"_*.orig.tar.* | head -n 1)
version=$(echo "$orig" | sed -E "s/^python${series}_([0-9.]+)\\.orig.*/\\1/")
prefix="$cache/cpython-$version-$variant"
say "building CPython $version ($flags) into $prefix"
mkdir src
tar -xf "$orig" -C src --strip-components=1
cd src
# The configure and make output goes to a log; its tail is shown on failure.
if ! { ./configure --prefix="$prefix" $flags --without-ensurepip >"$work/build.log" 2>&1 &&
       make -j"$(nproc)" >>"$work/build.log" 2>&1 &&
       rm -rf "$prefix" && make install >>"$work/build.log" 2>&1; }; then
    tail -n 40 "$work/build.log" >&2
    say "error: the build failed"
    exit 1
fi
# pip for the venvs (--without-ensurepip above keeps the build quiet).
"$prefix/bin/python${series}t" -m ensurepip --default-pip >&2 2>&1 || true
# The interpreter's own suppression list for its free-threading reports.
if [ -f Tools/tsan/suppressions_free_threading.txt ]; then
    cp Tools/tsan/suppressions_free_threading.txt "$prefix/tsan-suppressions.txt"
fi
works "$prefix/bin/python${series}t" || { say "error: the new interpreter does not run"; exit 1; }
echo "$prefix/bin/python${series}t"
