# Every target sets up what it needs on a fresh machine: a virtual environment
# with the build and test dependencies, then an incremental build.

VENV        ?= .venv
# PYTHON=... picks the interpreter for a new environment (python3.12 if not
# given). The first that actually runs: the command itself, then pyenv's build of
# that version; without PYTHON, python3 last.
PYTHON      ?=
PY          := $(abspath $(VENV))/bin/python
PIP         := $(PY) -m pip
WANTPY      := $(or $(PYTHON),python3.12)
WANTVER     := $(patsubst python%,%,$(WANTPY))
PYENVPY     := $(if $(findstring /,$(WANTPY)),,$$(pyenv root 2>/dev/null)/versions/$(WANTVER)*/bin/$(WANTPY))
BOOTPY      := $(shell for p in "$(WANTPY)" $(PYENVPY) $(if $(PYTHON),,python3); do \
                 "$$p" -c 'import sys' >/dev/null 2>&1 && { echo "$$p"; break; }; done)
# The installation behind an interpreter (a virtual environment's base), to
# notice a .venv that another interpreter built. Only an explicit PYTHON
# replaces one; without it whatever .venv exists is used.
PYID         = -c 'import os, sys; print(os.path.realpath(sys.base_prefix), "%d.%d" % sys.version_info[:2])'
VENVID      := $(if $(PYTHON),$(shell test -x $(PY) && $(PY) $(PYID) 2>/dev/null))
WANTID      := $(if $(and $(VENVID),$(BOOTPY)),$(shell "$(BOOTPY)" $(PYID) 2>/dev/null))
STALEVENV   := $(if $(and $(VENVID),$(WANTID)),$(filter-out $(WANTID),$(VENVID)))
# What the lookup tried, for the message when nothing ran.
COMMA       := ,
TRIEDPY     := $(WANTPY)$(if $(PYENVPY),$(if $(PYTHON), and,$(COMMA)) pyenv's $(WANTVER))$(if $(PYTHON),, and python3)
# Build tools for the no-isolation builds below (pip install . gets its own),
# and the versions this environment pins within the package's ranges.
BUILD_TOOLS := cmake==4.5.1 ninja==1.13.2 scikit-build-core==1.2.0 numpy==2.4.6
# The incremental build directory and the test fixtures belong to these
# development builds only: a plain `pip install .` writes neither. Where the
# machine has ccache (make ccache installs it), the compiler runs through it:
# the kernels' objects do not depend on the interpreter, so the environments of
# the other Python versions compile only the modules' own sources.
CCACHE      := $(shell command -v ccache 2>/dev/null)
BUILD_OPTS  := -Cbuild-dir=build/{wheel_tag} -Ccmake.define.VEXAL_TEST_FIXTURES=ON \
               $(if $(CCACHE),-Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=$(CCACHE) \
                 -Ccmake.define.CMAKE_C_COMPILER_LAUNCHER=$(CCACHE))
# One requirement per line from pyproject.toml: build-system, or an extra.
REQS         = $(PY) -c "import sys, tomllib; t = tomllib.load(open('pyproject.toml', 'rb')); \
                 print('\n'.join(t['build-system']['requires'] if sys.argv[1] == 'build' \
                                 else t['project']['optional-dependencies'][sys.argv[1]]))"
PYTEST_ARGS ?=
# Worker processes of make test, make test-levels and make test-noavx
# (pytest-xdist); 0 runs the tests in pytest's own process. make asan runs in
# one process: the sanitizers' preloaded runtime is set up for that one.
PYTEST_JOBS ?= 2
XDIST        = $(if $(filter-out 0,$(PYTEST_JOBS)),-n $(PYTEST_JOBS),-p no:xdist)
# The tests of the kernels that carry instruction-set versions chosen at run
# time, run again under each VEXAL_CPU_LEVEL cap of CPU_LEVELS (make test-levels).
DISPATCH_TESTS := test_core.py test_second_order.py \
                  test_linalg.py test_lu.py test_lu_complex_blocks.py \
                  test_kalman.py test_kalman_generic.py test_kalman_steady.py test_kalman_sizers.py test_kalman_arena_overflow.py \
                  test_ekf.py test_ukf.py \
                  test_regression.py test_regression_enet.py test_regression_lasso.py \
                  test_diag_aux.py test_diag_cusum.py test_diag_wald.py test_mc_test_steps.py \
                  test_mc_regression_steps.py test_mc_filter_steps.py test_shim.py test_lbfgsb.py
CPU_LEVELS  := baseline avx2
# The emulated processor of make test-noavx: x86-64 up to SSE4.2, no AVX.
QEMU_CPU    ?= Nehalem

.PHONY: FORCE all python venv build format-check test test-levels qemu ccache test-noavx ci demo bench asan format clean

all: test

# The interpreter that builds a new environment: found and recent enough, or an
# error that names the one asked for.
define CHECK_PYTHON
@test -n "$(BOOTPY)" || { echo "no Python interpreter runs (tried $(TRIEDPY)): $(WANTPY) says" \
  "\"$$("$(WANTPY)" -c 'import sys' 2>&1 | head -n 1)\"" >&2; exit 1; }
@"$(BOOTPY)" -c 'import sys; sys.exit(sys.version_info < (3, 11))' || { \
  echo "Python 3.11 or newer is needed; $(BOOTPY) is $$("$(BOOTPY)" -V 2>&1)" >&2; exit 1; }
endef

# Which interpreter a new environment would be built with (PYTHON=... to ask).
python:
	$(CHECK_PYTHON)
	@echo "$(WANTPY): $(BOOTPY), $$("$(BOOTPY)" -V 2>&1)"

$(VENV)/.stamp: pyproject.toml $(if $(STALEVENV),FORCE)
	$(CHECK_PYTHON)
	$(if $(STALEVENV),@echo "$(VENV) was built by Python $(word 2,$(VENVID)) ($(word 1,$(VENVID))); PYTHON=$(PYTHON)" \
	  "is Python $(word 2,$(WANTID)) ($(word 1,$(WANTID))): building $(VENV) anew"; rm -rf $(VENV))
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
	cd tests && $(PY) -m pytest -q $(XDIST) $(PYTEST_ARGS)

test-levels: build
	@cd tests && for level in $(CPU_LEVELS); do echo "== VEXAL_CPU_LEVEL=$$level"; \
	  VEXAL_CPU_LEVEL=$$level $(PY) -m pytest -q $(XDIST) $(DISPATCH_TESTS) $(PYTEST_ARGS) || exit 1; done

# Debian's package $(1), installed when the command $(2) is missing (as root,
# or through sudo).
define APT_INSTALL
@command -v $(2) >/dev/null || { s=$$(test "$$(id -u)" = 0 || echo sudo); \
  $$s apt-get update -q && \
  $$s env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $(1); }
endef

qemu:
	$(call APT_INSTALL,qemu-user,qemu-x86_64)

ccache:
	$(call APT_INSTALL,ccache,ccache)

# The whole suite on an emulated processor without AVX, so that every kernel
# runs its baseline version as the loader and the run-time choice pick it there.
# The tests run in PYTEST_JOBS worker interpreters started under the emulator
# (pytest itself, which only hands them out, runs natively), or with 0 in one
# emulated pytest. Scripts that the tests start in a child interpreter run
# natively.
EMULATED     = qemu-x86_64 -cpu $(QEMU_CPU) $(PY)
test-noavx: build qemu
	cd tests && $(if $(filter-out 0,$(PYTEST_JOBS)),$(PY) -m pytest -q --dist load \
	  --tx "$(PYTEST_JOBS)*popen//python=$(EMULATED)",$(EMULATED) -m pytest -q -p no:xdist) $(PYTEST_ARGS)

# What CI runs (.ci/run): the formatting, the suite, the capped levels and the
# suite without AVX under Python 3.12, then the suite under 3.11 and 3.13.
ci:
	bash .ci/run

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

# Fails when make format would change the tree.
format-check: $(VENV)/.dev-stamp
	git ls-files '*.cpp' '*.h' '*.hpp' '*.inc' | xargs $(VENV)/bin/clang-format --dry-run --Werror
	$(VENV)/bin/ruff check -q .
	$(VENV)/bin/ruff format -q --check .

# Address and undefined-behaviour sanitizers: a separate build directory, the
# sanitizer runtime preloaded into the interpreter.
asan: venv
	$(PIP) install -q --no-build-isolation --no-deps -Cbuild-dir=build/asan \
	  -Ccmake.define.VEXAL_TEST_FIXTURES=ON -Ccmake.define.VEXAL_SANITIZE=ON \
	  -Ccmake.build-type=RelWithDebInfo .
	cd tests && LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libubsan.so)" \
	  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(PY) -m pytest -q -p no:cacheprovider -p no:xdist $(PYTEST_ARGS); \
	  status=$$?; cd .. && $(PIP) install -q --no-build-isolation --no-deps $(BUILD_OPTS) . && exit $$status

clean:
	rm -rf build $(VENV)
