# Set-up, tests and demo. `make test` and `make demo` need nothing but a
# CPython 3.12 or 3.13 interpreter and access to the package registry.

SUPPORTED_PYTHONS := 3.12 3.13
# The interpreter: PYTHON when given, else the CPython PYTHON_VERSION that
# mk/find-python.sh finds (`python3.X` when it really runs, else the newest
# 3.X installed by pyenv).
PYTHON_VERSION    ?= 3.12
ifeq ($(origin PYTHON),undefined)
PYTHON := $(shell sh mk/find-python.sh $(PYTHON_VERSION))
endif
# Names the interpreter's version (cpython-312, cpython-313) in the stamp of
# each virtual environment, so that one made by another version is remade.
PYTHON_TAG := $(if $(PYTHON),$(shell "$(PYTHON)" -c 'import sys; print(sys.implementation.cache_tag)' 2>/dev/null))

VENV    ?= .venv
VPY     := $(VENV)/bin/python
# Every build made here treats warnings as errors; a user's `pip install`
# from the sdist does not.
DEV_BUILD := -C cmake.define.CORLUNE_WERROR=ON

.PHONY: test demo install clean check-python

check-python:
	@if [ -z "$(PYTHON)" ]; then \
	  echo "error: no working CPython $(PYTHON_VERSION) found. Install it (for example 'pyenv install $(PYTHON_VERSION)')," >&2; \
	  echo "       or run 'make PYTHON=/path/to/python3.X ...' with one of: $(SUPPORTED_PYTHONS)." >&2; \
	  exit 1; \
	fi
	@"$(PYTHON)" -c 'import sys; v = "%d.%d" % sys.version_info[:2]; \
	  sys.exit(None if v in "$(SUPPORTED_PYTHONS)".split() else \
	           "error: $(PYTHON) is Python " + v + "; the module supports $(SUPPORTED_PYTHONS)")'

# $(call python-venv,DIR): the rules for the virtual environment DIR, made
# with $(PYTHON) and an up-to-date pip. DIR/bin/python is the target to
# depend on. DIR is made afresh when another interpreter version made it.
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
	$(VPY) -m pip install --quiet $(DEV_BUILD) ".[test]"

# With no CXX of its own, CMake builds with the system's c++, which is g++ here.
test: install
	CORLUNE_COMPILER=$(if $(filter default,$(origin CXX)),gcc) $(VPY) -m pytest tests -q

demo: install
	$(VPY) examples/demo.py

clean:
	rm -rf $(VENV) build dist _skbuild

# Further targets (sanitizer builds, the clang build, wheels, benchmarks,
# system packages) live in mk/.
-include mk/*.mk
