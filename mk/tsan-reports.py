"""Summarise the ThreadSanitizer reports that a run wrote to DIR (TSAN_OPTIONS
log_path=DIR/report, one file per process), and fail when there is any.

    python mk/tsan-reports.py DIR

Each report is counted once, under its kind and the innermost frame of the
module's own code (src/brellum/memory, or the consumer of the native tests)
in each of its stacks, or as "interpreter only" when no frame is the
module's: those belong in the run's suppression list (tests/native/), with
a reason, if the interpreter is at fault.
"""

import collections
import re
import sys
from pathlib import Path

REPORT = re.compile(r"^WARNING: ThreadSanitizer: (.+?)(?: \(pid=\d+\))?$")
FRAME = re.compile(r"^\s+#\d+ (\S+) (\S+?):(\d+)(?::\d+)? ")
OWN = ("/src/brellum/memory/", "/tests/native/", "corlune_consumer")


def reports(path):
    """Each report of one log file, as (kind, [stack, ...]) with a stack a
    list of (function, file, line) frames."""
    kind, stacks = None, []
    for line in path.read_text(errors="replace").splitlines():
        m = REPORT.match(line)
        if m:
            if kind:
                yield kind, stacks
            kind, stacks = m[1], []
        elif kind is None:
            continue
        elif line.startswith("SUMMARY: ThreadSanitizer"):
            yield kind, stacks
            kind, stacks = None, []
        elif (f := FRAME.match(line)):
            if not stacks or line.lstrip().startswith("#0 "):
                stacks.append([])
            stacks[-1].append((f[1], f[2], int(f[3])))
    if kind:
        yield kind, stacks


def main(directory):
    files = sorted(Path(directory).glob("report*"))
    sites = collections.Counter()
    total = 0
    for path in files:
        for kind, stacks in reports(path):
            total += 1
            own = set()
            for stack in stacks:
                for function, file, _ in stack:
                    if any(mark in file for mark in OWN):
                        own.add(f"{file.split('/src/')[-1].split('/tests/')[-1]}:{function}")
                        break
            for site in sorted(own) or ["interpreter only"]:
                sites[(kind, site)] += 1
    if not total:
        print(f"ThreadSanitizer: no report ({len(files)} log files)")
        return 0
    print(f"ThreadSanitizer: {total} reports in {len(files)} log files under {directory}; "
          "by kind and the module's innermost frame in each stack:")
    for (kind, site), count in sorted(sites.items(), key=lambda item: (-item[1], item[0])):
        print(f"  {count:5d}  {kind}: {site}")
    return 1


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
