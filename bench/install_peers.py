"""Installs the peer libraries of the `bench` extra one at a time.

A peer that cannot be installed must not stop the benchmark: it is reported
as absent instead. The outcome of each install is written to
`<venv>/peers.json`, where run.py finds it to explain an absence.
"""

from __future__ import annotations

import json
import os
import re
import subprocess
import sys
import sysconfig
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# On a free-threaded interpreter cereggii builds from source, which takes a
# CMake that knows the free-threaded ABI (3.30 or later) and Ninja; they go
# into the environment first, and the environment's bin/ leads the PATH of
# every install so that the build finds them before the system's CMake.
FREE_THREADED_BUILD_TOOLS = ["cmake>=3.30", "ninja"]


def bench_requirements() -> list[str]:
    with open(ROOT / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    return list(project.get("optional-dependencies", {}).get("bench", []))


def pip_install(requirement: str) -> subprocess.CompletedProcess:
    env = dict(os.environ, PATH=os.pathsep.join([str(Path(sys.executable).parent), os.environ.get("PATH", "")]))
    return subprocess.run(
        [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", requirement],
        capture_output=True,
        text=True,
        env=env,
    )


def main() -> int:
    status = {}
    if sysconfig.get_config_var("Py_GIL_DISABLED"):
        for tool in FREE_THREADED_BUILD_TOOLS:
            if pip_install(tool).returncode != 0:
                print(f"bench: build tool {tool!r} could not be installed", file=sys.stderr)
    for requirement in bench_requirements():
        name = re.split(r"[\s<>=!~;\[]", requirement, maxsplit=1)[0]
        proc = pip_install(requirement)
        if proc.returncode == 0:
            status[name] = "installed"
        else:
            lines = [line for line in proc.stderr.splitlines() if line.strip().startswith("ERROR")]
            status[name] = "install failed: " + (lines[-1] if lines else f"pip exited with {proc.returncode}")
            print(f"bench: peer {requirement!r} could not be installed; it will be listed as absent", file=sys.stderr)
    (Path(sys.prefix) / "peers.json").write_text(json.dumps(status, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
