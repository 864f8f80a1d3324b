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

.PHONY: all test build deps venv bench run dev clean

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
	$(PY) -m pytest -q

bench: build
	$(PY) benchmarks/run.py

run: build
	@if [ -x $(VENV)/bin/korvel-mcp ]; then exec $(VENV)/bin/korvel-mcp; \
	else echo "korvel-mcp is not part of this build yet" >&2; exit 1; fi

dev: venv
	@[ -f $(DEV_DIR)/build.ninja ] || cmake -S . -B $(DEV_DIR) -G Ninja \
		-DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE=$(abspath $(PY))
	cmake --build $(DEV_DIR) --target $(TARGETS)
	rsync -a src/korvel/ $(DEV_DIR)/stage/korvel/

clean:
	rm -rf build $(VENV)
