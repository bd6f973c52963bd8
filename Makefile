# Set-up, tests and demo. `make test` and `make demo` need nothing but a
# supported CPython interpreter and access to the package registry.

# The supported interpreters (mk/supported-pythons.txt): MAJOR.MINOR, and
# MAJOR.MINORt for a free-threaded build.
SUPPORTED_PYTHONS := $(shell grep -E -x '[0-9]+\.[0-9]+t?' mk/supported-pythons.txt)
# The interpreter: PYTHON when given, else the CPython PYTHON_VERSION that
# mk/find-python.sh finds (`python3.X` when it really runs, else the newest
# 3.X installed by pyenv; for 3.13t also the build in the cache folder of
# mk/free-threaded-python.sh).
PYTHON_VERSION    ?= $(firstword $(SUPPORTED_PYTHONS))
ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell sh mk/find-python.sh $(PYTHON_VERSION))
# A free-threaded 3.13 that this machine lacks is built now, from Debian's
# source package (some minutes, once: later runs find it in the cache). The
# goals that run no interpreter do not wait for it.
ifeq ($(PYTHON)$(PYTHON_VERSION),3.13t)
ifneq ($(filter-out clean system-packages free-threaded-python%,$(or $(MAKECMDGOALS),check-python)),)
$(info no free-threaded CPython 3.13 found: building one (sh mk/free-threaded-python.sh))
PYTHON := $(shell sh mk/free-threaded-python.sh)
endif
endif
endif
# Names the interpreter in the stamp of each virtual environment, so that one
# made by another interpreter is remade: its cache tag and ABI flags
# (cpython-312, cpython-313t for the free-threaded 3.13) and a checksum of its
# installation prefix (a ThreadSanitizer build of the same version differs).
# PYTHON_SERIES is its version as the supported list writes it (3.13t).
PYTHON_ID     := $(if $(PYTHON),$(shell "$(PYTHON)" -c 'import sys, sysconfig, zlib; \
  t = "t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""; \
  print(sys.implementation.cache_tag + sys.abiflags, "%08x" % zlib.crc32(sys.base_prefix.encode()), \
        "%d.%d%s" % (*sys.version_info[:2], t))' 2>/dev/null))
PYTHON_TAG    := $(word 1,$(PYTHON_ID))-$(word 2,$(PYTHON_ID))
PYTHON_SERIES := $(word 3,$(PYTHON_ID))

VENV    ?= .venv
VPY     := $(VENV)/bin/python
# Every build made here treats warnings as errors; a user's `pip install`
# from the sdist does not.
DEV_BUILD := -C cmake.define.CORLUNE_WERROR=ON
# The test dependencies. On a free-threaded interpreter, the releases of
# those whose newer ones have no wheel for it and need Rust to build are
# pinned by mk/free-threaded-constraints.txt (no environment marker tells
# that build apart).
TEST_DEPS := ".[test]" $(if $(filter %t,$(PYTHON_SERIES)),-c mk/free-threaded-constraints.txt)

# The suite runs in two parts (mk/run-suite.sh): on parallel worker processes
# (PYTEST_JOBS, default the cores), then the tests marked serial one at a
# time. The sanitizer and clang variants add SUITE_MARKS="not packaging".
RUN_SUITE := sh mk/run-suite.sh

.PHONY: test test-run demo install clean check-python

check-python:
	@if [ -z "$(PYTHON)" ]; then \
	  case "$(PYTHON_VERSION)" in \
	  3.13t) echo "error: no working free-threaded CPython 3.13 found, and none could be built." >&2; \
	         echo "       'make free-threaded-python' builds it (it needs the Debian packages of 'make system-packages')," >&2;; \
	  *)     echo "error: no working CPython $(PYTHON_VERSION) found. Install it (for example 'pyenv install $(PYTHON_VERSION)')," >&2;; \
	  esac; \
	  echo "       or run 'make PYTHON=/path/to/python3.X ...' with one of: $(SUPPORTED_PYTHONS)." >&2; \
	  exit 1; \
	fi
	@case " $(SUPPORTED_PYTHONS) " in *" $(PYTHON_SERIES) "*) ;; *) \
	  echo "error: $(PYTHON) is Python $(or $(PYTHON_SERIES),of an unknown version); the module supports $(SUPPORTED_PYTHONS)" >&2; \
	  exit 1;; esac

# $(call python-venv,DIR): the rules for the virtual environment DIR, made
# with $(PYTHON) and an up-to-date pip. DIR/bin/python is the target to
# depend on. DIR is made afresh when another interpreter made it.
define python-venv
$(1)/bin/python: $(1)/.made-by-$(PYTHON_TAG)
$(1)/.made-by-$(PYTHON_TAG): | check-python
	rm -rf $(1)
	"$(PYTHON)" -m venv $(1)
	$(1)/bin/python -m pip install --quiet --upgrade pip
	@touch $$@
endef

$(eval $(call python-venv,$(VENV)))

# Always reinstall: the tests run against the installed package, never the
# source tree, so a stale build must not hide a change.
install: $(VPY)
	$(VPY) -m pip install --quiet $(DEV_BUILD) $(TEST_DEPS)

# With no CXX of its own, CMake builds with the system's c++, which is g++ here.
TEST_RUN = CORLUNE_COMPILER=$(if $(filter default,$(origin CXX)),gcc) $(RUN_SUITE) $(VPY) tests -q $(PYTEST_ARGS)

test: install
	$(TEST_RUN)

# The suite against the environment as it is, not reinstalled: for .ci/run,
# which installs every environment first.
test-run: | check-python
	$(TEST_RUN)

demo: install
	$(VPY) examples/demo.py

clean:
	rm -rf $(VENV) build dist _skbuild

# Further targets (sanitizer builds, the clang build, wheels, benchmarks,
# system packages) live in mk/.
-include mk/*.mk
