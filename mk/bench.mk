# Benchmark (docs/benchmarks.md):
#   make bench                              full run, about two minutes
#   make bench-quick                        short run, about twenty seconds
#   make bench BENCH_ARGS="--json out.json" also write every figure as JSON
#   make bench PYTHON_VERSION=3.13t         on the free-threaded build: adds the
#                                           thread tables of own and shared objects
#   make bench-plot                         docs/thread-scaling.png and the README's
#                                           thread tables from the JSON of a 3.12
#                                           and a 3.13t run (see below)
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

.PHONY: bench bench-quick bench-plot

$(eval $(call python-venv,$(BENCH_VENV)))

$(BENCH_STAMP): $(BENCH_INPUTS) | $(BENCH_VPY)
	$(BENCH_VPY) -m pip install --quiet .
	$(BENCH_VPY) bench/install_peers.py
	@touch $@

bench: $(BENCH_STAMP)
	$(BENCH_ENV) $(BENCH_VPY) bench/run.py $(BENCH_ARGS)

bench-quick: $(BENCH_STAMP)
	$(BENCH_ENV) $(BENCH_VPY) bench/run.py --quick $(BENCH_ARGS)

# The picture of AtomicCounter.increment() against threads on one shared
# counter (bench/plot.py), one panel per results file, and the README's thread
# tables rewritten from the same files, for example
#   make bench PYTHON_VERSION=3.12 BENCH_ARGS="--json bench/results/3.12.json"
#   make bench PYTHON_VERSION=3.13t BENCH_ARGS="--json bench/results/3.13t.json"
# (the free-threaded run adds the tables of own and shared objects by itself).
# bench-plot prints that command for each input it does not find. The plot
# runs in the bench environment of PYTHON_VERSION, with the `bench-plot`
# extra installed from wheels only: no release of matplotlib or numpy is
# built from source for a picture.
BENCH_PLOT_INPUTS ?= bench/results/3.12.json bench/results/3.13t.json
BENCH_PLOT_OUTPUT ?= docs/thread-scaling.png
BENCH_PLOT_README ?= README.md
BENCH_PLOT_DEPS   := import tomllib; \
  print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["bench-plot"])

bench-plot: | $(BENCH_VPY)
	@missing=0; for f in $(BENCH_PLOT_INPUTS); do \
	  [ -f "$$f" ] && continue; missing=1; v=$$(basename "$$f" .json); \
	  case " $(SUPPORTED_PYTHONS) " in *" $$v "*) ;; *) v="<its build: $(SUPPORTED_PYTHONS)>";; esac; \
	  echo "bench-plot: $$f not found; make it with" >&2; \
	  echo "  mkdir -p $$(dirname $$f) && make bench PYTHON_VERSION=$$v BENCH_ARGS=\"--json $$f\"" >&2; \
	done; exit $$missing
	@$(BENCH_VPY) -c 'import matplotlib' 2>/dev/null || \
	  $(BENCH_VPY) -m pip install --quiet --disable-pip-version-check --only-binary :all: \
	    $$($(BENCH_VPY) -c '$(BENCH_PLOT_DEPS)')
	$(BENCH_VPY) bench/plot.py -o $(BENCH_PLOT_OUTPUT) --readme $(BENCH_PLOT_README) $(BENCH_PLOT_INPUTS)
