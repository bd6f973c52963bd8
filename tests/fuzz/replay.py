"""Replays fuzz inputs without a fuzzing engine: each file is run as a
program (see program.py) against the installed module.

    python tests/fuzz/replay.py FILE_OR_DIR...

Prints one line per finding and exits with status 1 if there was any. An
input that runs longer than REPLAY_TIMEOUT seconds (default 60) is taken for
a hang: the stacks of all threads are dumped and the process exits.
"""

import faulthandler
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import program  # noqa: E402


def inputs(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                yield os.path.join(path, name)
        else:
            yield path


def main(paths):
    timeout = float(os.environ.get("REPLAY_TIMEOUT", "60"))
    findings = 0
    count = 0
    start = time.monotonic()
    for path in inputs(paths):
        with open(path, "rb") as f:
            data = f.read()
        count += 1
        faulthandler.dump_traceback_later(timeout, exit=True)
        try:
            program.run(data)
        except program.Finding as exc:
            findings += 1
            print("FINDING %s: %s" % (path, exc), flush=True)
        finally:
            faulthandler.cancel_dump_traceback_later()
    print("replayed %d inputs in %.1f s, %d findings" % (count, time.monotonic() - start, findings))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
