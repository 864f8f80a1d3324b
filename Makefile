# Korvel: `make test` installs everything on a fresh machine, builds and tests.
SHELL := /bin/bash

PYTHON313 := $(shell p="$$(pyenv root 2>/dev/null)/versions/3.13.0/bin/python3.13"; \
	if [ -x "$$p" ]; then echo "$$p"; else command -v python3.13; fi)
VENV := .venv
PY := $(VENV)/bin/python
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
APT_PACKAGES := build-essential libssl-dev libfaiss-dev libpq-dev libopenblas-dev rsync
# Developer builds: make dev B=<name> [TARGETS="kvl_mod_text ..."] builds into
# build/dev-<name>/stage without installing; run tests with PYTHONPATH set to it.
B ?= local
TARGETS ?= all
DEV_DIR := build/dev-$(B)
# Test processes side by side (pytest-xdist): by default two per core this
# process may use, since many tests wait on the servers and processes they
# start. A file whose tests share one costly fixture keeps them in one
# process (pytest.mark.xdist_group).
TEST_WORKERS ?= $(shell echo $$(( 2 * $$(nproc) )))
# Under the sanitizers a test process and the servers it starts take several
# times their usual memory: more than six side by side can exhaust a 24 GB
# machine whatever its cores.
SAN_WORKERS ?= $(shell n=$$(( 2 * $$(nproc) )); echo $$(( n < 6 ? n : 6 )))

.PHONY: all test grids build deps venv bench run dev sanitize sanitize-build clean

all: build

deps:
	@missing=""; for p in $(APT_PACKAGES); do \
		dpkg-query -W -f='$${Status}' "$$p" 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
		echo "installing:$$missing"; \
		$(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

$(VENV)/.ready: requirements-dev.txt pyproject.toml | deps
	@[ -n "$(PYTHON313)" ] || { echo "Python 3.13 not found" >&2; exit 1; }
	[ -x $(PY) ] || $(PYTHON313) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: $(VENV)/.ready

build: venv
	$(PY) -m pip install -q --no-build-isolation --no-deps .

test: build
	$(PY) -m pytest -q -n $(TEST_WORKERS) --dist loadgroup

# The suite with every case of the long grids, which `make test` samples.
grids: build
	KORVEL_FULL_GRIDS=1 $(PY) -m pytest -q -n $(TEST_WORKERS) --dist loadgroup

bench: build
	$(PY) benchmarks/run.py

# The MCP server on the standard streams: the build's output goes to standard
# error, so standard output carries nothing but the protocol. It serves the
# memory file `korvel-mcp init` registers and the hooks use, found by meaning
# with the local model, unless the environment says otherwise.
run:
	@$(MAKE) --no-print-directory build >&2
	@MEMORY_FILE="$${MEMORY_FILE:-$$HOME/.korvel/memoria.json}" \
		KORVEL_EMBEDDING_PROVIDER="$${KORVEL_EMBEDDING_PROVIDER-local}" exec $(VENV)/bin/korvel-mcp

dev: venv
	@[ -f $(DEV_DIR)/build.ninja ] || cmake -S . -B $(DEV_DIR) -G Ninja \
		-DCMAKE_BUILD_TYPE=Release -DKORVEL_UNITY_BUILD=OFF -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(DEV_DIR) --target $(TARGETS)
	rsync -a src/korvel/ $(DEV_DIR)/stage/korvel/

# Every module built with AddressSanitizer and UndefinedBehaviorSanitizer into
# build/sanitize/stage, then the whole suite run against it with the runtime
# preloaded into the interpreter. The least optimisation that keeps the
# checks (-O1) and line tables alone (-g1) build in a fraction of a release
# build's time. Objects are allocated with malloc so the sanitizer sees each
# one; leaks are not checked (the interpreter keeps its own objects alive at
# exit); freed memory is held back 64 MB deep and allocation stacks are kept
# 8 frames deep, enough to place a fault in our code, so that every process
# the tests start allocates faster; deep-nesting tests get a large stack. The
# whole suite runs in SAN_WORKERS processes, but for the tests that reach no
# native module of ours (marked no_native); PYTEST_ARGS runs what it names in
# one process.
SAN_DIR := build/sanitize
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
SAN_RUNTIME = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libubsan.so)
PYTEST_ARGS ?=

# The sanitizer build alone: .ci/run starts it early, at the lowest priority,
# so it takes the cores the plain suite leaves idle.
sanitize-build: venv
	@[ -f $(SAN_DIR)/build.ninja ] || cmake -S . -B $(SAN_DIR) -G Ninja \
		-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
		-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DPython_EXECUTABLE=$(abspath $(PY)) \
		-DCMAKE_C_FLAGS="$(SAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(SAN_FLAGS)" \
		-DCMAKE_MODULE_LINKER_FLAGS="$(SAN_FLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(SAN_FLAGS)"
	cmake --build $(SAN_DIR)
	rsync -a --delete --exclude '*.so' src/korvel/ $(SAN_DIR)/stage/korvel/

sanitize: sanitize-build
	ulimit -s 262144 && \
	LD_PRELOAD="$(SAN_RUNTIME)" PYTHONMALLOC=malloc PYTHONPATH=$(abspath $(SAN_DIR)/stage) \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_init_order=1:quarantine_size_mb=64:malloc_context_size=8 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	$(PY) -m pytest -q -p no:cacheprovider $(or $(PYTEST_ARGS),-n $(SAN_WORKERS) --dist loadgroup -m "not no_native")

clean:
	rm -rf build $(VENV)
