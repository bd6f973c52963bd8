# `make test-clang`: the module built with clang++ (warnings as errors, as in
# every build here) into its own virtual environment, and the whole suite
# run against it. CORLUNE_COMPILER lets the suite check which compiler built
# the installed library by the entry clang leaves in its .comment section,
# which stripping removes (so this build is not stripped); CXX also reaches
# the tests that configure the CMake project themselves. The native
# consumers of the suite stay on g++.

CLANG_VENV ?= .venv-clang
CLANG_VPY  := $(CLANG_VENV)/bin/python
CLANG_CXX  ?= clang++

.PHONY: test-clang test-clang-run clang-install

$(eval $(call python-venv,$(CLANG_VENV)))

# Reinstalled every time, like `make install`.
clang-install: $(CLANG_VPY)
	@command -v $(CLANG_CXX) >/dev/null 2>&1 || { \
	  echo "error: $(CLANG_CXX) is not installed: run 'make system-packages' (Debian's clang)" >&2; exit 1; }
	CXX=$(CLANG_CXX) $(CLANG_VPY) -m pip install --quiet $(DEV_BUILD) $(TEST_DEPS) -C install.strip=false

CLANG_RUN = CXX=$(CLANG_CXX) CORLUNE_COMPILER=clang SUITE_MARKS="not packaging" \
  $(RUN_SUITE) $(CLANG_VPY) tests -q -p no:cacheprovider $(PYTEST_ARGS)

test-clang: clang-install
	$(CLANG_RUN)

# Against the environment as installed (see test-run).
test-clang-run: | check-python
	$(CLANG_RUN)
