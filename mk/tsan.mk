# `make tsan`: the native-thread tests (and ShardedCounter's) under ThreadSanitizer.
#
# The module is built with -fsanitize=thread into its own virtual environment,
# and tests/test_native_interface.py compiles its consumer with the flags in
# CORLUNE_NATIVE_CXXFLAGS. The interpreter is not instrumented, so libtsan is
# preloaded into it. tests/native/tsan.supp suppresses only reports whose
# frames lie in the interpreter; any other report fails the run (exit code 66).
# Each process writes its reports to a log file under build/tsan/ (pytest
# would hide those of passing tests), and mk/tsan-reports.py lists them at
# the end. `make tsan-ft` (mk/free-threaded.mk) is the same on the
# free-threaded build.

TSAN_VENV          ?= .venv-tsan
TSAN_VPY           := $(TSAN_VENV)/bin/python
TSAN_LIB           ?= $(shell $(CXX) -print-file-name=libtsan.so)
TSAN_SUPPRESSIONS  := $(CURDIR)/tests/native/tsan.supp
TSAN_LOGS          := build/tsan
TSAN_OPTIONS_EXTRA ?=
PYTEST_ARGS        ?=

.PHONY: tsan tsan-install tsan-run

$(eval $(call python-venv,$(TSAN_VENV)))

# Reinstalled every time, like `make install`.
tsan-install: $(TSAN_VPY)
	$(TSAN_VPY) -m pip install --quiet $(DEV_BUILD) $(TEST_DEPS) -C cmake.define.CORLUNE_SANITIZE=thread -C install.strip=false

define TSAN_RUN
@case "$(TSAN_LIB)" in /*) ;; *) \
  echo "error: $(CXX) has no libtsan.so: run 'make system-packages' (Debian's libtsan2)" >&2; exit 1;; esac
rm -rf $(TSAN_LOGS) && mkdir -p $(TSAN_LOGS)
SUITE_PRELOAD="$(TSAN_LIB)" \
TSAN_OPTIONS="suppressions=$(TSAN_SUPPRESSIONS) log_path=$(CURDIR)/$(TSAN_LOGS)/report halt_on_error=0 exitcode=66 $(TSAN_OPTIONS_EXTRA)" \
PYTHONMALLOC=malloc \
CORLUNE_NATIVE_CXXFLAGS="-fsanitize=thread -g -O1" SUITE_MARKS="not packaging" \
$(RUN_SUITE) $(TSAN_VPY) tests/test_native_interface.py tests/test_sharded_counter.py \
  tests/test_sharded_counter_native.py -q -p no:cacheprovider $(PYTEST_ARGS); \
status=$$?; \
"$(PYTHON)" mk/tsan-reports.py $(TSAN_LOGS) || status=66; \
exit $$status
endef

tsan: tsan-install
	$(TSAN_RUN)

# Against the environment as installed (see test-run).
tsan-run: | check-python
	$(TSAN_RUN)
