# Every target sets up what it needs on a fresh machine: a virtual environment
# with the pinned build and test dependencies, then an incremental build.

VENV      ?= .venv
PY        := $(VENV)/bin/python
PIP       := $(PY) -m pip
# First interpreter that actually runs: python3.12, pyenv's 3.12, python3.
BOOTPY    := $(shell for p in python3.12 $$(pyenv root 2>/dev/null)/versions/3.12*/bin/python3.12 python3; do \
               "$$p" -c 'import sys' >/dev/null 2>&1 && { echo "$$p"; break; }; done)
# Requirements read from pyproject.toml: build-system, or an optional extra.
REQS       = $(PY) -c "import sys, tomllib; t = tomllib.load(open('pyproject.toml', 'rb')); \
               print(' '.join(t['build-system']['requires'] if sys.argv[1] == 'build' \
                              else t['project']['optional-dependencies'][sys.argv[1]]))"
PYTEST_ARGS ?=

.PHONY: all venv build test demo bench asan clean

all: test

$(VENV)/.stamp: pyproject.toml
	@test -n "$(BOOTPY)" || { echo "no working Python interpreter found" >&2; exit 1; }
	test -x $(PY) || $(BOOTPY) -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q $$($(REQS) build) $$($(REQS) test)
	touch $@

venv: $(VENV)/.stamp

build: venv
	$(PIP) install -q --no-build-isolation --no-deps .

test: build
	cd tests && ../$(PY) -m pytest -q $(PYTEST_ARGS)

demo: build
	$(PY) examples/quickstart.py

$(VENV)/.bench-stamp: $(VENV)/.stamp
	$(PIP) install -q $$($(REQS) bench)
	touch $@

bench: build $(VENV)/.bench-stamp
	@for f in benchmarks/bench_*.py; do echo "== $$f"; \
	  OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 $(PY) $$f || exit 1; done

# Address and undefined-behaviour sanitizers: a separate build directory, the
# sanitizer runtime preloaded into the interpreter.
asan: venv
	$(PIP) install -q --no-build-isolation --no-deps \
	  -Cbuild-dir=build/asan -Ccmake.define.VEXAL_SANITIZE=ON -Ccmake.build-type=RelWithDebInfo .
	cd tests && LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ../$(PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS); \
	  status=$$?; cd .. && $(PIP) install -q --no-build-isolation --no-deps . && exit $$status

clean:
	rm -rf build $(VENV)
