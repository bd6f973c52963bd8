"""Installs the peer libraries of the `bench` extra one at a time.

A peer that cannot be installed must not stop the benchmark: it is reported
as absent instead. The outcome of each install is written to
`<venv>/peers.json`, where run.py finds it to explain an absence.
"""

from __future__ import annotations

import json
import re
import subprocess
import sys
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def bench_requirements() -> list[str]:
    with open(ROOT / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    return list(project.get("optional-dependencies", {}).get("bench", []))


def main() -> int:
    status = {}
    for requirement in bench_requirements():
        name = re.split(r"[\s<>=!~;\[]", requirement, maxsplit=1)[0]
        proc = subprocess.run(
            [sys.executable, "-m", "pip", "install", "--quiet", "--disable-pip-version-check", requirement],
            capture_output=True,
            text=True,
        )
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
