# `make valgrind`: the test suite (or the part named by VALGRIND_PYTEST) run
# under valgrind's memcheck against a build with debug information, in its
# own virtual environment. Every object allocation goes through malloc
# (PYTHONMALLOC=malloc) so that memcheck sees each one; child interpreters
# started by the tests are checked too. Any memcheck error fails the run.
#
# The suite runs with fewer operations and examples than usual: memcheck
# makes the interpreter some thirty times slower. The thread stress tests and
# the interrupt storm are left out by default: memcheck runs one thread at a
# time and delivers signals slowly, so they would stall rather than test;
# `make asan` runs them with real threads.

VALGRIND_VENV   ?= .venv-valgrind
VALGRIND_VPY    := $(VALGRIND_VENV)/bin/python
VALGRIND_PYTEST ?= tests/test_faults.py tests/test_object_lock.py tests/test_leaks.py \
                   tests/test_properties.py tests/test_module_init.py \
                   --deselect tests/test_faults.py::test_interrupt_storm_under_contention_leaves_every_object_consistent
VALGRIND_LOGS   := build/valgrind
VALGRIND_FLAGS  ?= --tool=memcheck --error-exitcode=99 --trace-children=yes \
                   --leak-check=no --track-origins=yes --num-callers=40 \
                   --suppressions=$(CURDIR)/tests/sanitizers/valgrind-python.supp

.PHONY: valgrind valgrind-install valgrind-tool

# Installs nothing: `make system-packages` does.
valgrind-tool:
	@command -v valgrind >/dev/null 2>&1 || { \
	  echo "error: valgrind is not installed: run 'make system-packages' (Debian's valgrind) and rerun" >&2; \
	  exit 1; }

$(eval $(call python-venv,$(VALGRIND_VENV)))

valgrind-install: $(VALGRIND_VPY)
	$(VALGRIND_VPY) -m pip install --quiet $(DEV_BUILD) $(TEST_DEPS) -C cmake.build-type=RelWithDebInfo -C install.strip=false

valgrind: valgrind-tool valgrind-install
	rm -rf $(VALGRIND_LOGS) && mkdir -p $(VALGRIND_LOGS)
	PYTHONMALLOC=malloc \
	CORLUNE_STRESS_SCALE=$${CORLUNE_STRESS_SCALE:-0.05} \
	CORLUNE_LEAK_ITERATIONS=$${CORLUNE_LEAK_ITERATIONS:-30} \
	CORLUNE_PROPERTY_EXAMPLES=$${CORLUNE_PROPERTY_EXAMPLES:-10} \
	valgrind $(VALGRIND_FLAGS) --log-file=$(CURDIR)/$(VALGRIND_LOGS)/%p.log \
	  $(VALGRIND_VPY) -m pytest $(VALGRIND_PYTEST) -q -p no:cacheprovider; \
	status=$$?; \
	echo "memcheck, per checked process:"; \
	grep -h "ERROR SUMMARY" $(VALGRIND_LOGS)/*.log | sed 's/^==[0-9]*== //' | sort | uniq -c; \
	if grep -L "ERROR SUMMARY: 0 errors" $(VALGRIND_LOGS)/*.log | grep -q .; then \
	  echo "memcheck errors, see:" $$(grep -L "ERROR SUMMARY: 0 errors" $(VALGRIND_LOGS)/*.log) >&2; \
	  exit 1; \
	fi; \
	exit $$status
