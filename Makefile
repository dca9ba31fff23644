# Every target sets up what it needs on a fresh machine: a virtual environment
# with the build and test dependencies, then an incremental build.

VENV        ?= .venv
# PYTHON=... picks the interpreter for a new environment; otherwise the first
# that actually runs: python3.12, pyenv's 3.12, python3.
PYTHON      ?=
PY          := $(abspath $(VENV))/bin/python
PIP         := $(PY) -m pip
BOOTPY      := $(or $(PYTHON),$(shell for p in python3.12 $$(pyenv root 2>/dev/null)/versions/3.12*/bin/python3.12 \
                 python3; do "$$p" -c 'import sys' >/dev/null 2>&1 && { echo "$$p"; break; }; done))
# Build tools for the no-isolation builds below (pip install . gets its own),
# and the versions this environment pins within the package's ranges.
BUILD_TOOLS := cmake==4.5.1 ninja==1.13.2 scikit-build-core==1.2.0 numpy==2.4.6
# The incremental build directory and the test fixtures belong to these
# development builds only: a plain `pip install .` writes neither.
BUILD_OPTS  := -Cbuild-dir=build/{wheel_tag} -Ccmake.define.VEXAL_TEST_FIXTURES=ON
# One requirement per line from pyproject.toml: build-system, or an extra.
REQS         = $(PY) -c "import sys, tomllib; t = tomllib.load(open('pyproject.toml', 'rb')); \
                 print('\n'.join(t['build-system']['requires'] if sys.argv[1] == 'build' \
                                 else t['project']['optional-dependencies'][sys.argv[1]]))"
PYTEST_ARGS ?=

.PHONY: all venv build test demo bench asan format clean

all: test

$(VENV)/.stamp: pyproject.toml
	@test -n "$(BOOTPY)" || { echo "no working Python interpreter found" >&2; exit 1; }
	@"$(BOOTPY)" -c 'import sys; sys.exit(sys.version_info < (3, 11))' || { \
	  echo "Python 3.11 or newer is needed; $(BOOTPY) is $$("$(BOOTPY)" -V 2>&1)" >&2; exit 1; }
	test -x $(PY) || "$(BOOTPY)" -m venv $(VENV)
	@$(PY) -c 'import sys; sys.exit(sys.version_info < (3, 11))' || { \
	  echo "Python 3.11 or newer is needed; $(VENV) has $$($(PY) -V 2>&1): remove it" >&2; exit 1; }
	$(PIP) install -q --upgrade pip
	$(REQS) build > $(VENV)/requirements-build.txt
	$(REQS) test > $(VENV)/requirements-test.txt
	$(PIP) install -q $(BUILD_TOOLS) -r $(VENV)/requirements-build.txt -r $(VENV)/requirements-test.txt
	touch $@

venv: $(VENV)/.stamp

build: venv
	$(PIP) install -q --no-build-isolation --no-deps $(BUILD_OPTS) .

test: build
	cd tests && $(PY) -m pytest -q $(PYTEST_ARGS)

demo: build
	$(PY) examples/quickstart.py

$(VENV)/.bench-stamp: $(VENV)/.stamp
	$(REQS) bench > $(VENV)/requirements-bench.txt
	$(PIP) install -q -r $(VENV)/requirements-bench.txt
	touch $@

bench: build $(VENV)/.bench-stamp
	@for f in benchmarks/bench_*.py; do echo "== $$f"; \
	  OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 $(PY) $$f || exit 1; done

$(VENV)/.dev-stamp: $(VENV)/.stamp
	$(REQS) dev > $(VENV)/requirements-dev.txt
	$(PIP) install -q -r $(VENV)/requirements-dev.txt
	touch $@

# The tree's formatting: .clang-format for the C++, the ruff settings in
# pyproject.toml for the Python.
format: $(VENV)/.dev-stamp
	git ls-files '*.cpp' '*.h' '*.hpp' '*.inc' | xargs $(VENV)/bin/clang-format -i
	$(VENV)/bin/ruff check --fix-only -q .
	$(VENV)/bin/ruff format -q .

# Address and undefined-behaviour sanitizers: a separate build directory, the
# sanitizer runtime preloaded into the interpreter.
asan: venv
	$(PIP) install -q --no-build-isolation --no-deps -Cbuild-dir=build/asan \
	  -Ccmake.define.VEXAL_TEST_FIXTURES=ON -Ccmake.define.VEXAL_SANITIZE=ON \
	  -Ccmake.build-type=RelWithDebInfo .
	cd tests && LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q -p no:cacheprovider $(PYTEST_ARGS); \
	  status=$$?; cd .. && $(PIP) install -q --no-build-isolation --no-deps $(BUILD_OPTS) . && exit $$status

clean:
	rm -rf build $(VENV)
