# The free-threaded CPython 3.13 (3.13t) that mk/free-threaded-python.sh
# builds from Debian's source package into a cache folder outside the
# checkout (~/.cache/corlune, or CORLUNE_CACHE), and ThreadSanitizer on it.
#
#   make free-threaded-python       build the interpreter, or find it built
#                                   (`make test PYTHON_VERSION=3.13t` does
#                                   this itself when there is none)
#   make free-threaded-python-tsan  the same interpreter, built with
#                                   ThreadSanitizer
#   make tsan-ft                    the stress tests, the native-thread tests
#                                   and ShardedCounter's under ThreadSanitizer on it
#
# Both builds need the Debian packages of `make system-packages`.
#
# `make tsan-ft`: the module is built with -fsanitize=thread into its own
# virtual environment of the ThreadSanitizer interpreter, so that every
# access of both is seen (no runtime to preload). Under ThreadSanitizer the
# interpreter runs some twenty times slower, and pip would take many
# minutes: pip runs on the plain free-threaded build of the same source
# instead (same headers, ABI and tags), installing into that environment's
# prefix. The suppressions are CPython's own list for its free-threaded
# build, which the script copies beside the interpreter, and
# tests/native/tsan-free-threaded.supp for the reports inside the
# interpreter that this suite provokes; neither may name the module or the
# consumer. Every report is written to a log file of its
# process under build/tsan-ft/ (pytest would hide those of passing tests),
# summarised at the end by mk/tsan-reports.py (kind, and the module's frame
# in each stack), and fails the run; a process with a report also exits with
# code 66. CORLUNE_STRESS_SCALE defaults to TSAN_FT_STRESS_SCALE: every
# operation is some twenty times slower, and the races show within far fewer.

TSAN_FT_VENV          ?= .venv-tsan-ft
TSAN_FT_VPY           := $(TSAN_FT_VENV)/bin/python
TSAN_FT_LOGS          := build/tsan-ft
TSAN_FT_SUPPRESSIONS  := $(TSAN_FT_LOGS)/suppressions.txt
TSAN_FT_STRESS_SCALE  ?= 0.1
TSAN_FT_TESTS         ?= tests/test_stress.py tests/test_native_interface.py tests/test_sharded_counter.py \
                         tests/test_sharded_counter_native.py
TSAN_FT_OPTIONS_EXTRA ?=
# PYTHON_GIL for the run; empty leaves it unset, as a user's process has it:
# the module declares that it runs without the GIL, and the suite fails any
# test during which something turned it back on.
TSAN_FT_GIL           ?=

.PHONY: free-threaded-python free-threaded-python-tsan tsan-ft tsan-ft-install tsan-ft-run

free-threaded-python:
	@sh mk/free-threaded-python.sh

free-threaded-python-tsan:
	@sh mk/free-threaded-python.sh --tsan

# Both interpreters are found or built first; the rest runs with the
# ThreadSanitizer one as PYTHON and the plain one as TSAN_FT_PIP_PYTHON.
tsan-ft:
	@python=$$(sh mk/free-threaded-python.sh --tsan) && pip_python=$$(sh mk/free-threaded-python.sh) && \
	  $(MAKE) --no-print-directory tsan-ft-run PYTHON="$$python" TSAN_FT_PIP_PYTHON="$$pip_python"

# The environment has no pip of its own (see above). Remade when another
# interpreter made it, like those of $(call python-venv,...).
$(TSAN_FT_VPY): $(TSAN_FT_VENV)/.made-by-$(PYTHON_TAG)
$(TSAN_FT_VENV)/.made-by-$(PYTHON_TAG): | check-python
	rm -rf $(TSAN_FT_VENV)
	"$(PYTHON)" -m venv --without-pip $(TSAN_FT_VENV)
	@touch $@

# Reinstalled every time, like `make install`.
tsan-ft-install: $(TSAN_FT_VPY)
	@[ -n "$(TSAN_FT_PIP_PYTHON)" ] || { echo "error: run 'make tsan-ft'" >&2; exit 1; }
	"$(TSAN_FT_PIP_PYTHON)" -m pip install --quiet --root-user-action=ignore --prefix $(TSAN_FT_VENV) $(DEV_BUILD) $(TEST_DEPS) \
	  -C cmake.define.CORLUNE_SANITIZE=thread -C install.strip=false

tsan-ft-run: tsan-ft-install
	@"$(PYTHON)" -c 'import sys, sysconfig; \
	  sys.exit(None if "--with-thread-sanitizer" in sysconfig.get_config_var("CONFIG_ARGS") else \
	           "error: $(PYTHON) is not built with ThreadSanitizer (make free-threaded-python-tsan builds one)")'
	rm -rf $(TSAN_FT_LOGS) && mkdir -p $(TSAN_FT_LOGS)
	cat "$$(dirname "$$(dirname "$(PYTHON)")")/tsan-suppressions.txt" tests/native/tsan-free-threaded.supp \
	  > $(TSAN_FT_SUPPRESSIONS)
	$(if $(TSAN_FT_GIL),PYTHON_GIL=$(TSAN_FT_GIL),env -u PYTHON_GIL) \
	TSAN_OPTIONS="suppressions=$(CURDIR)/$(TSAN_FT_SUPPRESSIONS) log_path=$(CURDIR)/$(TSAN_FT_LOGS)/report halt_on_error=0 exitcode=66 $(TSAN_FT_OPTIONS_EXTRA)" \
	CORLUNE_NATIVE_CXXFLAGS="-fsanitize=thread -g -O1" \
	CORLUNE_STRESS_SCALE=$${CORLUNE_STRESS_SCALE:-$(TSAN_FT_STRESS_SCALE)} \
	SUITE_MARKS="not packaging" $(RUN_SUITE) $(TSAN_FT_VPY) $(TSAN_FT_TESTS) -q -p no:cacheprovider $(PYTEST_ARGS); \
	status=$$?; \
	"$(TSAN_FT_PIP_PYTHON)" mk/tsan-reports.py $(TSAN_FT_LOGS) || status=66; \
	exit $$status
