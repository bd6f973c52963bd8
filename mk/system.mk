# `make system-packages`: the Debian packages that the development targets
# need, installed with apt-get where missing (needs root). No other target
# installs system packages: each stops with an error that names this one.
#
#   libasan8, libtsan2  sanitizer runtimes of g++ (make asan, make tsan)
#   clang               the second compiler (make test-clang)
#   valgrind            make valgrind
#
# SYSTEM_PACKAGES chooses a subset (.ci/run leaves valgrind out).

SYSTEM_PACKAGES ?= libasan8 libtsan2 clang valgrind

.PHONY: system-packages

system-packages:
	@missing=""; \
	for pkg in $(SYSTEM_PACKAGES); do \
	  dpkg -s "$$pkg" >/dev/null 2>&1 || missing="$$missing $$pkg"; \
	done; \
	if [ -z "$$missing" ]; then \
	  echo "system packages present: $(SYSTEM_PACKAGES)"; \
	elif [ "$$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then \
	  echo "error: missing system packages:$$missing; install them as root (Debian: apt-get install$$missing)" >&2; \
	  exit 1; \
	else \
	  echo "installing:$$missing"; \
	  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi
