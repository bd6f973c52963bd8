# Benchmark (docs/benchmarks.md):
#   make bench                              full run, about two minutes
#   make bench-quick                        short run, about twenty seconds
#   make bench BENCH_ARGS="--json out.json" also write every figure as JSON
# Uses its own virtual environment with the package and the peers of the
# `bench` extra; the floor extension is compiled by the benchmark itself.

BENCH_VENV   ?= bench/.venv
BENCH_VPY    := $(BENCH_VENV)/bin/python
BENCH_STAMP  := $(BENCH_VENV)/.installed
BENCH_ARGS   ?=
# Everything the installed package is built from: a change to any of them
# reinstalls it, so that a stale build is never measured.
BENCH_INPUTS := $(shell find src -type f -not -path '*/__pycache__/*' 2>/dev/null) \
                CMakeLists.txt pyproject.toml bench/install_peers.py

.PHONY: bench bench-quick

$(eval $(call python-venv,$(BENCH_VENV)))

$(BENCH_STAMP): $(BENCH_INPUTS) | $(BENCH_VPY)
	$(BENCH_VPY) -m pip install --quiet .
	$(BENCH_VPY) bench/install_peers.py
	@touch $@

bench: $(BENCH_STAMP)
	$(BENCH_VPY) bench/run.py $(BENCH_ARGS)

bench-quick: $(BENCH_STAMP)
	$(BENCH_VPY) bench/run.py --quick $(BENCH_ARGS)
