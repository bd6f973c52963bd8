# Set-up, tests and demo. `make test` and `make demo` need nothing but a
# CPython 3.12 interpreter and access to the package registry.

VENV    ?= .venv
# A CPython 3.12 interpreter: `python3.12` when it really runs (a pyenv shim
# on PATH may exist and still fail), else the newest 3.12 installed by pyenv.
PYTHON  ?= $(shell \
  if python3.12 -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then \
    command -v python3.12; \
  else \
    root=$$(pyenv root 2>/dev/null || echo "$$HOME/.pyenv"); \
    for p in $$(ls -d "$$root"/versions/3.12.* 2>/dev/null | sort -V -r); do \
      if "$$p/bin/python3.12" -c 'import sys; assert sys.version_info[:2] == (3, 12)' >/dev/null 2>&1; then \
        echo "$$p/bin/python3.12"; break; \
      fi; \
    done; \
  fi)
VPY     := $(VENV)/bin/python
STAMP   := $(VENV)/.installed

.PHONY: test demo install clean check-python

check-python:
	@if [ -z "$(PYTHON)" ]; then \
	  echo "error: no working CPython 3.12 found. Install CPython 3.12 (for example 'pyenv install 3.12')" >&2; \
	  echo "       or run 'make PYTHON=/path/to/python3.12 ...'." >&2; \
	  exit 1; \
	fi

$(VPY): | check-python
	"$(PYTHON)" -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip

# Always reinstall: the tests run against the installed package, never the
# source tree, so a stale build must not hide a change.
install: $(VPY)
	$(VPY) -m pip install --quiet ".[test]"

test: install
	$(VPY) -m pytest tests -q

demo: install
	$(VPY) examples/demo.py

clean:
	rm -rf $(VENV) build dist _skbuild

# Further targets (sanitizer builds, benchmarks, native consumers) live in mk/.
-include mk/*.mk
