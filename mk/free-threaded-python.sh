#!/bin/sh
# Print the path of a free-threaded CPython 3.13 (python3.13t), building it
# first when this machine has none: from Debian 13's python3.13 source
# package, configured with --disable-gil and installed into a cache folder
# outside the checkout, named for the version and the configure flags, so
# that later runs on this machine reuse it.
#
#   mk/free-threaded-python.sh               the interpreter the suite runs on
#   mk/free-threaded-python.sh --tsan        the same, built --with-thread-sanitizer
#   mk/free-threaded-python.sh --cached [--tsan]
#                                            print the path of a cached one,
#                                            or nothing; never builds
#   mk/free-threaded-python.sh --build-deps  print the Debian packages the build
#                                            needs (`make system-packages`
#                                            installs them)
#
# On Debian 13 the system's own deb-src sources serve the source package when
# they have it. Otherwise (Debian 12, or a Debian 13 without deb-src entries)
# it comes through a deb-src entry for trixie in an apt configuration of this
# script's own, in a temporary folder: the machine's apt lists are not
# touched, and the archive's URI is taken from the machine's own Debian
# sources.
#
# CORLUNE_CACHE names the cache folder (default ~/.cache/corlune). Progress
# goes to stderr, the interpreter's path alone to stdout.
set -eu

# What configure needs for the modules that pip, venv and the suite use:
# ssl (pip's downloads), zlib (wheels), ctypes (libffi), bz2, lzma, sqlite3,
# readline, curses and uuid; a C compiler and make; xz to unpack the source.
build_deps="build-essential pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev libbz2-dev
liblzma-dev libsqlite3-dev libreadline-dev libncurses-dev uuid-dev"

flags="--disable-gil"
variant="disable-gil"
tsan=""
install_opts=""
cached_only=""
if [ "${1:-}" = --cached ]; then
    cached_only=yes
    shift
fi
case "${1:-}" in
    "") ;;
    # The install byte-compiles the standard library and its tests three
    # times over with the new interpreter, which under ThreadSanitizer takes
    # longer than building it: only the top folder's modules are compiled
    # then, the others when first imported.
    --tsan) flags="$flags --with-thread-sanitizer"; variant="$variant-tsan"; tsan=yes
            install_opts="COMPILEALL_OPTS=-j0 -l" ;;
    --build-deps) echo $build_deps; exit 0 ;;
    *) echo "usage: $0 [--cached] [--tsan] | --build-deps" >&2; exit 2 ;;
esac
series=3.13
cache=${CORLUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corlune}
# Progress lines carry the time since the build began, once it has.
started=""
say() {
    if [ -n "$started" ]; then
        t=$(( $(date +%s) - started ))
        printf 'free-threaded-python: [%d:%02d] %s\n' $((t / 60)) $((t % 60)) "$*" >&2
    else
        echo "free-threaded-python: $*" >&2
    fi
}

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
[ -z "$cached_only" ] || exit 0

command -v apt-get >/dev/null 2>&1 || { say "error: needs apt-get (Debian) to fetch the source"; exit 1; }
missing=""
for pkg in $build_deps; do
    dpkg -s "$pkg" >/dev/null 2>&1 || missing="$missing $pkg"
done
if [ -n "$missing" ]; then
    say "error: the build needs the Debian packages$missing:"
    say "       run 'make system-packages' as root (or apt-get install$missing), then rerun"
    exit 1
fi

started=$(date +%s)
say "no cached build: building one (a few minutes, once; later runs reuse it)"
work=$(mktemp -d)
# apt downloads as its own user, when there is one.
chmod 755 "$work"
if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$work"
fi
staging=""
trap 'rm -rf "$work" ${staging:+"$staging"}' EXIT
cd "$work"

# The first Debian archive URI in the machine's apt sources (deb822 files,
# then one-line ones), leaving out the security and updates archives.
archive_uri() {
    uri=$(grep -h -E '^[[:space:]]*URIs:' /etc/apt/sources.list.d/*.sources 2>/dev/null \
          | awk '{for (i = 2; i <= NF; i++) print $i}' \
          | grep -v -e security -e updates | grep '/debian/*$' | head -n 1)
    if [ -z "$uri" ]; then
        uri=$(grep -h -E '^[[:space:]]*deb(-src)?[[:space:]]' /etc/apt/sources.list \
                  /etc/apt/sources.list.d/*.list 2>/dev/null \
              | awk '{for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) {print $i; break}}' \
              | grep -v -e security -e updates | grep '/debian/*$' | head -n 1)
    fi
    echo "$uri"
}

# Points apt (through "$@") at a source list of this script's own: a deb-src
# entry for trixie at the machine's archive.
use_own_source_list() {
    uri=$(archive_uri)
    [ -n "$uri" ] || { say "error: no Debian archive URI in the machine's apt sources"; exit 1; }
    mkdir -p apt/parts apt/lists/partial
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    {
        echo "Types: deb-src"
        echo "URIs: $uri"
        echo "Suites: trixie"
        echo "Components: main"
        [ ! -f "$keyring" ] || echo "Signed-By: $keyring"
    } > apt/parts/trixie.sources
    : > apt/sources.list
    set_own="-o Dir::Etc::SourceList=$work/apt/sources.list -o Dir::Etc::SourceParts=$work/apt/parts -o Dir::State::Lists=$work/apt/lists"
    say "fetching the source index of Debian 13 (trixie)"
    # shellcheck disable=SC2086  # the options are split on purpose
    apt-get $set_own -qq update >&2
}

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
set_own=""
fetched=""
if [ "$codename" = trixie ]; then
    say "downloading the python$series source package from the system's sources"
    if apt-get -qq source --download-only "python$series" >&2; then
        fetched=yes
    else
        say "the system's sources have no python$series source package (no deb-src entry?)"
    fi
fi
if [ -z "$fetched" ]; then
    use_own_source_list
    say "downloading the python$series source package"
    # shellcheck disable=SC2086
    apt-get $set_own -qq source --download-only "python$series" >&2
fi

orig=$(ls "python${series}"_*.orig.tar.* | head -n 1)
version=$(echo "$orig" | sed -E "s/^python${series}_([0-9.]+)\\.orig.*/\\1/")
prefix="$cache/cpython-$version-$variant"
say "building CPython $version ($flags) into $prefix"
mkdir src
tar -xf "$orig" -C src --strip-components=1
cd src
# Installed into a staging folder beside the cache entry, then renamed into
# place, so that an interrupted build never leaves a partial interpreter
# where the lookup above would take it.
mkdir -p "$cache"
staging=$(mktemp -d "$cache/.staging-XXXXXX")
# The output of each step goes to a log; its tail is shown on failure.
step() {
    what=$1
    shift
    say "$what"
    if ! "$@" >>"$work/build.log" 2>&1; then
        tail -n 40 "$work/build.log" >&2
        say "error: the build failed while $what (the log's end is above)"
        exit 1
    fi
}
: >"$work/build.log"
step "configuring" ./configure --prefix="$prefix" $flags --without-ensurepip
step "compiling on $(nproc) cores" make -j"$(nproc)"
step "installing (byte-compiling the standard library)" \
    make install DESTDIR="$staging" ${install_opts:+"$install_opts"}
# The interpreter's own suppression list for its free-threading reports.
if [ -f Tools/tsan/suppressions_free_threading.txt ]; then
    cp Tools/tsan/suppressions_free_threading.txt "$staging$prefix/tsan-suppressions.txt"
fi
rm -rf "$prefix"
mv "$staging$prefix" "$prefix"
# pip for building wheels with this interpreter (--without-ensurepip above
# keeps the build quiet; the venvs bootstrap their own). The
# ThreadSanitizer build gets none: installing pip under it takes minutes,
# and `make tsan-ft` runs pip on the plain build.
if [ -z "$tsan" ]; then
    say "installing pip"
    PIP_ROOT_USER_ACTION=ignore "$prefix/bin/python${series}t" -m ensurepip --default-pip >>"$work/build.log" 2>&1 \
        || say "warning: ensurepip failed; the virtual environments bootstrap their own pip"
fi
works "$prefix/bin/python${series}t" || { say "error: the new interpreter does not run"; exit 1; }
say "done: $prefix/bin/python${series}t"
echo "$prefix/bin/python${series}t"
