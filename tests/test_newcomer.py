"""A newcomer's walk through the README's first screen: find the
distribution's name, install it into a fresh virtual environment from the
built wheel with the README's own line, run the short example as printed,
and remove it again under the name the README gives."""

import os
import re
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

from _built_once import repaired_wheel

pytestmark = pytest.mark.packaging

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
# What fits on a first screen of the README, in lines.
FIRST_SCREEN = 60


def readme():
    if not README.is_file() or not (ROOT / "pyproject.toml").is_file():
        pytest.skip("no checkout with README.md and pyproject.toml beside the tests")
    return README.read_text()


def install_lines(text):
    block = re.search(r"<!-- install -->\n```sh\n(.*?)```", text, re.S)
    assert block, "README.md has no install block"
    return [line.split("#")[0].strip() for line in block.group(1).splitlines() if line.strip()]


def short_example(text):
    section = text[text.index("## A short example"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_first_screen_names_the_distribution_the_install_and_the_set_up():
    text = readme()
    name = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["name"]
    first = "\n".join(text.splitlines()[:FIRST_SCREEN])
    assert f"`{name}`" in first and f"pip uninstall {name}" in first
    assert "<!-- install -->" in first
    for command in ("make demo", "make test"):
        assert f"`{command}`" in first, command
    # No line for an index the package is not published on.
    assert not any(re.fullmatch(rf"pip install {re.escape(name)}\S*", line) for line in install_lines(text))


@pytest.fixture(scope="module")
def fresh_venv(tmp_path_factory):
    """A new virtual environment with its own pip and nothing else, as a
    newcomer makes one, activated."""
    root = tmp_path_factory.mktemp("newcomer")
    venv = root / "venv"
    subprocess.run([sys.executable, "-m", "venv", venv], check=True, capture_output=True, timeout=300)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD", "PYTHONHOME")}
    env.update(VIRTUAL_ENV=str(venv), PATH=f"{venv / 'bin'}{os.pathsep}{env['PATH']}",
               PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    return root, venv, env


def run(cmd, env, cwd):
    return subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True, timeout=300)


def test_install_from_the_wheel_and_run_the_short_example(fresh_venv):
    text = readme()
    root, venv, env = fresh_venv
    # The README's wheel line, as printed, in a folder whose dist/ holds the
    # wheel that `make wheel` makes.
    (line,) = [line for line in install_lines(text) if line.endswith(".whl")]
    checkout = root / "checkout"
    (checkout / "dist").mkdir(parents=True)
    wheel = repaired_wheel(sys.executable)
    (checkout / "dist" / wheel.name).write_bytes(wheel.read_bytes())
    done = run(["bash", "-ec", line], env, checkout)
    assert done.returncode == 0, done.stdout + done.stderr

    elsewhere = root / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "example.py").write_text(short_example(text))
    ran = run([str(venv / "bin" / "python"), "example.py"], env, elsewhere)
    assert ran.returncode == 0, ran.stderr
    where = run([str(venv / "bin" / "python"), "-c", "from brellum.memory import corlune; print(corlune.__file__)"],
                env, elsewhere)
    assert where.stdout.startswith(str(venv)), where.stdout

    # The name the README gives is the one pip knows it by.
    name = re.search(r"`pip uninstall ([\w.-]+)`", text).group(1)
    removed = run(["pip", "uninstall", "--yes", name], env, elsewhere)
    assert removed.returncode == 0, removed.stdout + removed.stderr
    gone = run([str(venv / "bin" / "python"), "-c", "import brellum.memory.corlune"], env, elsewhere)
    assert gone.returncode != 0 and "ModuleNotFoundError" in gone.stderr
