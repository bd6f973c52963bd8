# Benchmark (docs/benchmarks.md):
#   make bench                              full run, about two minutes
#   make bench-quick                        short run, about twenty seconds
#   make bench BENCH_ARGS="--json out.json" also write every figure as JSON
#   make bench PYTHON_VERSION=3.13t         on the free-threaded build: adds the
#                                           thread tables of own and shared objects
# Uses its own virtual environment with the package and the peers of the
# `bench` extra; the floor extension is compiled by the benchmark itself.

# One environment per interpreter series, so that switching between the
# usual and the free-threaded build does not remake the other's.
BENCH_VENV   ?= bench/.venv$(if $(filter %t,$(PYTHON_SERIES)),-$(PYTHON_SERIES))
BENCH_VPY    := $(BENCH_VENV)/bin/python
BENCH_STAMP  := $(BENCH_VENV)/.installed
BENCH_ARGS   ?=
# On a free-threaded build a peer whose module does not declare that it runs
# without the GIL would turn it back on for the whole run at its import;
# corlune and the floor declare it, and the benchmark prints whether it is on.
BENCH_ENV    := $(if $(filter %t,$(PYTHON_SERIES)),PYTHON_GIL=0)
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
	$(BENCH_ENV) $(BENCH_VPY) bench/run.py $(BENCH_ARGS)

bench-quick: $(BENCH_STAMP)
	$(BENCH_ENV) $(BENCH_VPY) bench/run.py --quick $(BENCH_ARGS)
