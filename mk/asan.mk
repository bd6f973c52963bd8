# `make asan`: the extension built with AddressSanitizer and
# UndefinedBehaviorSanitizer into its own virtual environment, and the whole
# test suite run against it. The first sanitizer report aborts the run.
#
# The interpreter itself is not instrumented, so the ASan runtime is
# preloaded. PYTHONMALLOC=malloc sends every object allocation through
# malloc, where ASan sees overflows and uses after free; tests that count
# the interpreter's memory blocks skip their counts then. A free-threaded
# interpreter allocates objects with mimalloc only (it refuses any other
# PYTHONMALLOC): there ASan sees the module's own memory, its stacks and the
# raw allocations, not the object heap. Leak checking stays
# off: the interpreter keeps thousands of allocations alive at exit on
# purpose, and tests/test_leaks.py checks the module's own balance exactly.
# CORLUNE_SANITIZE tells the tests which sanitizers the module was built with.

ASAN_VENV     ?= .venv-asan
ASAN_VPY      := $(ASAN_VENV)/bin/python
ASAN_SANITIZE ?= address,undefined
ASAN_RUNTIME   = $(shell $(or $(CC),gcc) -print-file-name=libasan.so)
# The release build's link checks do not hold for a build that links the
# sanitizer runtimes.
ASAN_DESELECT ?= --deselect tests/test_build.py::test_needs_only_libc_and_libpthread \
                 --deselect tests/test_build.py::test_undefined_symbols_come_from_python_or_libc
ASAN_PYTEST   ?= tests -q -p no:cacheprovider $(ASAN_DESELECT)
ASAN_MALLOC   := $(if $(filter %t,$(PYTHON_SERIES)),,PYTHONMALLOC=malloc)

.PHONY: asan asan-install asan-run

$(eval $(call python-venv,$(ASAN_VENV)))

# Reinstalled every time, like `make install`.
asan-install: $(ASAN_VPY)
	$(ASAN_VPY) -m pip install --quiet $(DEV_BUILD) $(TEST_DEPS) \
	  -C cmake.define.CORLUNE_SANITIZE=$(ASAN_SANITIZE) \
	  -C cmake.build-type=Debug -C install.strip=false

define ASAN_RUN
@case "$(ASAN_RUNTIME)" in /*) ;; *) \
  echo "error: the compiler has no libasan.so: run 'make system-packages' (Debian's libasan8)" >&2; exit 1;; esac
SUITE_PRELOAD="$(ASAN_RUNTIME)" \
$(ASAN_MALLOC) \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
CORLUNE_SANITIZE=$(ASAN_SANITIZE) SUITE_MARKS="not packaging" \
$(RUN_SUITE) $(ASAN_VPY) $(ASAN_PYTEST)
endef

asan: asan-install
	$(ASAN_RUN)

# Against the environment as installed (see test-run).
asan-run: | check-python
	$(ASAN_RUN)
