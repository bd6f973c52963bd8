"""mk/free-threaded-python.sh shows where a build of some minutes is, and
nothing of the build's own output unless it fails.

The build runs here against stand-ins: apt-get hands out a small source
package whose configure and make do next to nothing, and whose "interpreter"
passes the script's check, so the script's own steps are what is tested."""

import os
import re
import stat
import subprocess
import tarfile
import textwrap
from pathlib import Path

import pytest

pytestmark = pytest.mark.packaging

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / "mk" / "free-threaded-python.sh"
PROGRESS = re.compile(r"^free-threaded-python: \[(\d+):(\d\d)\] (.*)$")

CONFIGURE = textwrap.dedent("""\
    #!/bin/sh
    for a in "$@"; do case "$a" in --prefix=*) prefix=${a#--prefix=};; esac; done
    echo "checking for a C compiler... yes"
    {
      printf 'all:\\n\\t@echo "gcc -c Objects/object.c"\\n'
      [ -z "$FAIL_MAKE" ] || printf '\\t@echo "Objects/object.c:1: error: out of cheese"; exit 1\\n'
      printf 'install:\\n\\tmkdir -p $(DESTDIR)%s/bin\\n' "$prefix"
      printf "\\tprintf '#!/bin/sh\\\\\\\\nexit 0\\\\\\\\n' > \\$(DESTDIR)%s/bin/python3.13t\\n" "$prefix"
      printf '\\tchmod +x $(DESTDIR)%s/bin/python3.13t\\n' "$prefix"
    } > Makefile
    """)

APT_GET = textwrap.dedent("""\
    #!/bin/sh
    case "$*" in
      *source*) cp "$FAKE_SOURCE" . ;;
    esac
    exit 0
    """)


def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IEXEC)


@pytest.fixture
def stand_ins(tmp_path):
    """An environment in which apt-get, dpkg and the source package are stand-ins."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    executable(bin_dir / "apt-get", APT_GET)
    executable(bin_dir / "dpkg", "#!/bin/sh\nexit 0\n")
    tree = tmp_path / "tree" / "Python-3.13.5"
    tree.mkdir(parents=True)
    executable(tree / "configure", CONFIGURE)
    source = tmp_path / "python3.13_3.13.5.orig.tar.gz"
    with tarfile.open(source, "w:gz") as tar:
        tar.add(tree, arcname="Python-3.13.5")
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env.update(PATH=f"{bin_dir}{os.pathsep}{env['PATH']}", CORLUNE_CACHE=str(tmp_path / "cache"),
               FAKE_SOURCE=str(source), FAIL_MAKE="")
    return env


def build(env):
    return subprocess.run(["sh", str(SCRIPT)], env=env, capture_output=True, text=True, timeout=120, cwd=ROOT)


def test_a_build_prints_its_steps_with_the_time_taken(stand_ins):
    done = build(stand_ins)
    assert done.returncode == 0, done.stderr
    python = Path(stand_ins["CORLUNE_CACHE"]) / "cpython-3.13.5-disable-gil" / "bin" / "python3.13t"
    assert done.stdout == f"{python}\n"  # the path alone
    lines = done.stderr.splitlines()
    steps = [m[3] for m in map(PROGRESS.match, lines) if m]
    # How the source comes depends on the machine's Debian release.
    build_steps = [re.sub(r"on \d+ cores", "on N cores", s) for s in steps
                   if not s.startswith(("fetching", "downloading"))]
    assert build_steps == [
        "no cached build: building one (a few minutes, once; later runs reuse it)",
        f"building CPython 3.13.5 (--disable-gil) into {python.parent.parent}",
        "configuring", "compiling on N cores", "installing (byte-compiling the standard library)",
        "installing pip", f"done: {python}"], done.stderr
    # Every line is a step of its own, timed; the build's output stays in its log.
    assert all(PROGRESS.match(line) for line in lines), done.stderr
    assert "gcc -c" not in done.stderr and "checking for" not in done.stderr
    # A second run finds the build at once, and says nothing.
    again = build(stand_ins)
    assert (again.returncode, again.stdout, again.stderr) == (0, done.stdout, "")


def test_a_failed_build_names_its_step_and_shows_the_log(stand_ins):
    done = build(dict(stand_ins, FAIL_MAKE="1"))
    assert done.returncode == 1 and done.stdout == ""
    assert "Objects/object.c:1: error: out of cheese" in done.stderr
    assert re.search(r"\] error: the build failed while compiling on \d+ cores", done.stderr), done.stderr
    # Nothing half-built is left where a later run would take it.
    assert not list((Path(stand_ins["CORLUNE_CACHE"])).glob("cpython-*"))
