# Coverage-guided fuzzing with atheris (tests/fuzz/):
#
#   make fuzz            fuzz for FUZZ_SECONDS (default 600) from the committed
#                        corpus; new inputs go to build/fuzz/corpus
#   make fuzz-ci         replay the committed corpus, then fuzz afresh for
#                        FUZZ_CI_SECONDS (default 60); any finding fails
#   make fuzz-asan       as `make fuzz`, against a build with AddressSanitizer
#   make fuzz-merge      minimise build/fuzz/corpus and the committed corpus
#                        into the committed corpus (libFuzzer's set-cover
#                        merge over edges); the hand-written seeds stay
#   make fuzz-seeds      rewrite the hand-written seeds into the corpus
#
# The module is built by clang with -fsanitize=fuzzer-no-link (CORLUNE_FUZZ)
# into its own virtual environment, so libFuzzer sees the module's edges and
# comparisons as well as the harness's Python lines. A finding (a crash, a
# hang past FUZZ_TIMEOUT seconds for one input, a SystemError, a deadlock or a
# disagreement with the models) is saved under build/fuzz/findings/ and makes
# the target fail; turn each into a regression test.

FUZZ_VENV        ?= .venv-fuzz
FUZZ_VPY         := $(FUZZ_VENV)/bin/python
FUZZ_ASAN_VENV   ?= .venv-fuzz-asan
FUZZ_ASAN_VPY    := $(FUZZ_ASAN_VENV)/bin/python
ATHERIS          ?= atheris==3.1.0
FUZZ_SECONDS     ?= 600
FUZZ_CI_SECONDS  ?= 60
FUZZ_TIMEOUT     ?= 10
FUZZ_CORPUS      := tests/fuzz/corpus
FUZZ_WORK        := build/fuzz
FUZZ_FINDINGS    := $(FUZZ_WORK)/findings
FUZZ_HARNESS     := tests/fuzz/fuzz_corlune.py
FUZZ_ARGS        ?=
FUZZ_FLAGS        = -timeout=$(FUZZ_TIMEOUT) -max_len=1024 -print_final_stats=1 \
                    -artifact_prefix=$(CURDIR)/$(FUZZ_FINDINGS)/ $(FUZZ_ARGS)
# The summary of a run: executions, edges (cov), features (ft), corpus.
FUZZ_SUMMARY      = grep -E '^\#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)|^corlune:' $(1) || true

.PHONY: fuzz fuzz-ci fuzz-asan fuzz-merge fuzz-seeds fuzz-tools fuzz-install fuzz-asan-install

# clang builds the instrumented module; `make system-packages` installs it.
fuzz-tools:
	@command -v clang++ >/dev/null 2>&1 || { \
	  echo "error: clang++ is not installed: run 'make system-packages' (Debian's clang)" >&2; exit 1; }

$(eval $(call python-venv,$(FUZZ_VENV)))
$(eval $(call python-venv,$(FUZZ_ASAN_VENV)))

# Reinstalled every time, like `make install`, so the fuzzer never runs a
# stale build.
fuzz-install: fuzz-tools $(FUZZ_VPY)
	$(FUZZ_VPY) -m pip install --quiet "$(ATHERIS)"
	CXX=clang++ $(FUZZ_VPY) -m pip install --quiet $(DEV_BUILD) . \
	  -C cmake.define.CORLUNE_FUZZ=ON -C install.strip=false -C build-dir=$(FUZZ_WORK)/build

fuzz-asan-install: fuzz-tools $(FUZZ_ASAN_VPY)
	$(FUZZ_ASAN_VPY) -m pip install --quiet "$(ATHERIS)"
	CXX=clang++ $(FUZZ_ASAN_VPY) -m pip install --quiet $(DEV_BUILD) . \
	  -C cmake.define.CORLUNE_FUZZ=ON -C cmake.define.CORLUNE_SANITIZE=address \
	  -C cmake.build-type=Debug -C install.strip=false -C build-dir=$(FUZZ_WORK)/build-asan

fuzz: SHELL := /bin/bash
fuzz: fuzz-install
	mkdir -p $(FUZZ_WORK)/corpus $(FUZZ_FINDINGS)
	$(FUZZ_VPY) $(FUZZ_HARNESS) $(FUZZ_FLAGS) -max_total_time=$(FUZZ_SECONDS) \
	  $(FUZZ_WORK)/corpus $(FUZZ_CORPUS) 2>&1 | tee $(FUZZ_WORK)/fuzz.log; \
	status=$${PIPESTATUS[0]}; \
	echo "--- summary"; $(call FUZZ_SUMMARY,$(FUZZ_WORK)/fuzz.log); \
	exit $$status

# Bounded for CI: the committed corpus replayed once (-runs=0 runs every file
# and stops), then a fresh run from a scratch copy of it, so that CI never
# writes into the tree.
fuzz-ci: SHELL := /bin/bash
fuzz-ci: fuzz-install
	rm -rf $(FUZZ_WORK)/ci && mkdir -p $(FUZZ_WORK)/ci/corpus $(FUZZ_FINDINGS)
	@echo "--- replay of $(FUZZ_CORPUS) ($$(ls $(FUZZ_CORPUS) | wc -l) inputs)"
	$(FUZZ_VPY) $(FUZZ_HARNESS) $(FUZZ_FLAGS) -runs=0 $(FUZZ_CORPUS) > $(FUZZ_WORK)/ci/replay.log 2>&1; \
	status=$$?; $(call FUZZ_SUMMARY,$(FUZZ_WORK)/ci/replay.log); \
	if [ $$status != 0 ]; then tail -n 60 $(FUZZ_WORK)/ci/replay.log; exit $$status; fi
	@echo "--- fresh run, $(FUZZ_CI_SECONDS) s"
	cp $(FUZZ_CORPUS)/* $(FUZZ_WORK)/ci/corpus/
	$(FUZZ_VPY) $(FUZZ_HARNESS) $(FUZZ_FLAGS) -max_total_time=$(FUZZ_CI_SECONDS) \
	  $(FUZZ_WORK)/ci/corpus > $(FUZZ_WORK)/ci/fresh.log 2>&1; \
	status=$$?; $(call FUZZ_SUMMARY,$(FUZZ_WORK)/ci/fresh.log); \
	if [ $$status != 0 ]; then tail -n 60 $(FUZZ_WORK)/ci/fresh.log; \
	  echo "finding saved in $(FUZZ_FINDINGS)/" >&2; exit $$status; fi

# AddressSanitizer: atheris ships an ASan runtime with libFuzzer inside, which
# is preloaded into the (uninstrumented) interpreter; every object allocation
# goes through malloc so that ASan sees it. Leak checking stays off, as in
# `make asan`.
FUZZ_ASAN_RUNTIME = $(shell $(FUZZ_ASAN_VPY) -c 'import atheris; print(atheris.path())' 2>/dev/null)/asan_with_fuzzer.so

fuzz-asan: SHELL := /bin/bash
fuzz-asan: fuzz-asan-install
	mkdir -p $(FUZZ_WORK)/corpus-asan $(FUZZ_FINDINGS)
	LD_PRELOAD="$(FUZZ_ASAN_RUNTIME)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
	$(FUZZ_ASAN_VPY) $(FUZZ_HARNESS) $(FUZZ_FLAGS) -timeout=60 -max_total_time=$(FUZZ_SECONDS) \
	  $(FUZZ_WORK)/corpus-asan $(FUZZ_CORPUS) 2>&1 | tee $(FUZZ_WORK)/fuzz-asan.log; \
	status=$${PIPESTATUS[0]}; \
	echo "--- summary"; $(call FUZZ_SUMMARY,$(FUZZ_WORK)/fuzz-asan.log); \
	exit $$status

# libFuzzer's merge runs its workers as `sh -c argv[0] ...`: FUZZ_SELF points
# the harness at an executable wrapper around the virtual environment.
FUZZ_SELF := $(CURDIR)/$(FUZZ_WORK)/harness

fuzz-merge: fuzz-install
	mkdir -p $(FUZZ_WORK)/corpus $(FUZZ_WORK)/corpus-asan $(FUZZ_WORK)/merged $(FUZZ_FINDINGS)
	rm -f $(FUZZ_WORK)/merged/*
	printf '#!/bin/sh\nexec "%s" "%s" "$$@"\n' "$(CURDIR)/$(FUZZ_VPY)" "$(CURDIR)/$(FUZZ_HARNESS)" > $(FUZZ_SELF)
	chmod +x $(FUZZ_SELF)
	FUZZ_SELF=$(FUZZ_SELF) $(FUZZ_VPY) $(FUZZ_HARNESS) $(FUZZ_FLAGS) -set_cover_merge=1 -use_counters=0 \
	  $(FUZZ_WORK)/merged $(FUZZ_CORPUS) $(FUZZ_WORK)/corpus $(FUZZ_WORK)/corpus-asan
	@if [ -z "$$(ls $(FUZZ_WORK)/merged)" ]; then echo "error: the merge kept nothing" >&2; exit 1; fi
	find $(FUZZ_CORPUS) -type f ! -name 'seed-*' -delete
	cp $(FUZZ_WORK)/merged/* $(FUZZ_CORPUS)/
	@echo "$(FUZZ_CORPUS): $$(ls $(FUZZ_CORPUS) | wc -l) inputs"

fuzz-seeds: | check-python
	"$(PYTHON)" tests/fuzz/seeds.py $(FUZZ_CORPUS)
