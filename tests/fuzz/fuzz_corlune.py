"""Coverage-guided fuzzing of brellum.memory.corlune with atheris.

    python tests/fuzz/fuzz_corlune.py [libFuzzer options] [corpus dirs]

Each input is a program of calls (see program.py) run against the models
and against the module; a disagreement, a SystemError, a deadlock or a lost
object raises Finding, which atheris reports as a crash and saves as a
crash-* file. libFuzzer's -timeout catches hangs.

The harness is instrumented for Python coverage. When the module was built
with CORLUNE_FUZZ=ON (clang, -fsanitize=fuzzer-no-link) its edges and
comparisons are seen too: the module is imported only after libFuzzer is
loaded with its symbols global, so the module's coverage hooks bind to it.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# libFuzzer is loaded when fuzzing starts; loading it global lets an
# instrumented module, imported after that, find its coverage hooks.
sys.setdlopenflags(os.RTLD_NOW | os.RTLD_GLOBAL)

import atheris  # noqa: E402

with atheris.instrument_imports():
    import program  # noqa: E402

_ready = []


def test_one_input(data):
    if not _ready:
        sys.setdlopenflags(os.RTLD_NOW)
        program.setup()
        _ready.append(True)
        native = "instrumented" if _module_is_instrumented() else "not instrumented (Python coverage only)"
        print("corlune: %s, %s" % (program.corlune.__file__, native), file=sys.stderr, flush=True)
    program.run(data)


def _module_is_instrumented():
    path = program.corlune.__file__
    with open(path, "rb") as f:
        return b"__sanitizer_cov_8bit_counters_init" in f.read()


def main():
    # libFuzzer runs its merge (and fork) workers as argv[0]; FUZZ_SELF names
    # an executable that starts this script under the right interpreter.
    argv = [os.environ.get("FUZZ_SELF", sys.argv[0])] + sys.argv[1:]
    atheris.Setup(argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
