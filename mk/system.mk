# `make system-packages`: the Debian packages that the development targets
# need, installed with apt-get where missing (needs root). No other target
# installs system packages: each stops with an error that names this one.
#
#   libasan8, libtsan2  sanitizer runtimes of g++ (make asan, make tsan)
#   clang               the second compiler (make test-clang)
#   valgrind            make valgrind
#   the build dependencies of the free-threaded CPython that
#   mk/free-threaded-python.sh builds (make test PYTHON_VERSION=3.13t,
#   make tsan-ft): a C compiler, OpenSSL, zlib, libffi and the other
#   libraries of the standard modules (`sh mk/free-threaded-python.sh
#   --build-deps` lists them)
#
# SYSTEM_PACKAGES chooses a subset (.ci/run leaves valgrind out).

FREE_THREADED_BUILD_PACKAGES = $(shell sh mk/free-threaded-python.sh --build-deps)
SYSTEM_PACKAGES ?= libasan8 libtsan2 clang valgrind $(FREE_THREADED_BUILD_PACKAGES)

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
