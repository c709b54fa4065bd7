# Every target sets itself up: .venv with CPython 3.13, dependencies, module.
SHELL := /bin/bash
.SHELLFLAGS := -eu -o pipefail -c
.DEFAULT_GOAL := test

VENV := .venv
PY := $(VENV)/bin/python
SOURCES := $(wildcard core/*.h core/*.cpp python/*.h python/*.cpp python/*.pyi python/vantorel/*.py \
  python/vantorel/*.pyi) python/vantorel/py.typed third_party/xxhash/xxhash.h CMakeLists.txt pyproject.toml
CPP_TEST_SOURCES := $(wildcard tests/cpp/*.h tests/cpp/*.cpp)
CPP_TEST_BIN := build/cpp-tests/vantorel_core_tests

.PHONY: test demo bench bench-simd cpp-test py-test type-check wheel wheel-check sanitize-test clean

$(PY):
	python=$$(tools/find-python313) && "$$python" -m venv $(VENV)

$(VENV)/.deps: requirements-dev.txt | $(PY)
	$(PY) -m pip install --quiet -r requirements-dev.txt
	touch $@

$(VENV)/.module: $(SOURCES) $(VENV)/.deps
	mkdir -p build && flock build/.module.lock $(PY) -m pip install --quiet --no-build-isolation --no-deps .
	touch $@

# GoogleTest comes from Debian's libgtest-dev.
/usr/include/gtest/gtest.h:
	if [ "$$(id -u)" = 0 ]; then apt-get install -y -q libgtest-dev; \
	else sudo apt-get install -y -q libgtest-dev; fi

$(CPP_TEST_BIN): $(SOURCES) $(CPP_TEST_SOURCES) /usr/include/gtest/gtest.h
	mkdir -p build && flock build/.cpp-tests.lock sh -c 'cmake -S . -B build/cpp-tests -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DVANTOREL_BUILD_MODULE=OFF -DVANTOREL_BUILD_TESTS=ON >/dev/null && cmake --build build/cpp-tests'

# The kernel tables test every level the processor runs; the whole suite
# runs again with AVX2 forced, so that every path above the kernels is
# tested at both levels on an AVX-512 host.
cpp-test: $(VENV)/.deps $(CPP_TEST_BIN)
	$(CPP_TEST_BIN) --gtest_brief=1
	VANTOREL_SIMD=avx2 $(CPP_TEST_BIN) --gtest_brief=1

# The whole suite at the processor's widest level, then the kernel and search
# tests with AVX2 forced (the whole suite twice would double the longest
# stage); the module's objects must hold no static initialisers.
SIMD_LEVEL_TESTS := tests/python/test_distances.py tests/python/test_encode.py \
  tests/python/test_space.py tests/python/test_index_search.py tests/python/test_ivf_index.py \
  tests/python/test_query_options.py
py-test: $(VENV)/.module
	tools/check-static-init build/cp313-cp313-linux_x86_64
	$(PY) -m pytest -q
	VANTOREL_SIMD=avx2 $(PY) -m pytest -q $(SIMD_LEVEL_TESTS)

# Both suites again against AddressSanitizer + UBSan builds in build/sanitize/.
sanitize-test: $(VENV)/.deps /usr/include/gtest/gtest.h
	tools/run-sanitized-tests

# mypy --strict over the package and the examples, with the stubs in python/;
# stubtest holds those stubs to the modules built into .venv.
type-check: $(VENV)/.module
	$(PY) -m mypy --strict python/vantorel examples
	$(PY) -m mypy.stubtest --mypy-config-file pyproject.toml \
	  --allowlist tools/stubtest-allowlist.txt _vantorel vantorel

# One cp313 wheel in dist/, built in the build directory .venv's install uses.
wheel: $(VENV)/.deps
	mkdir -p build dist && flock build/.module.lock sh -c 'rm -f dist/vantorel-*.whl && \
	  $(PY) -m pip wheel --quiet --no-build-isolation --no-deps . -w dist'

wheel-check: wheel
	tools/check-wheel

test: cpp-test py-test type-check wheel-check sanitize-test

demo: $(VENV)/.module
	$(PY) examples/demo.py

# The side-by-side benchmark against faiss; its own packages, pinned, go into .venv here.
# Extra arguments: make bench BENCH_ARGS="--quick" (see python -m bench.compare.run --help).
$(VENV)/.bench-deps: bench/requirements-bench.txt | $(PY)
	$(PY) -m pip install --quiet -r bench/requirements-bench.txt
	touch $@

bench: $(VENV)/.module $(VENV)/.bench-deps
	$(PY) -m pytest -q tests/python/test_bench_quick.py
	$(PY) -m bench.compare.run $(BENCH_ARGS)
	$(PY) bench/bench_ivf.py $(IVF_ARGS)
	$(PY) bench/bench_query_options.py $(OPTIONS_ARGS)

# The kernels at each instruction-set level this processor runs, side by side.
bench-simd: $(VENV)/.deps
	mkdir -p build && flock build/.bench-simd.lock sh -c 'cmake -S . -B build/bench-simd -G Ninja \
	  -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DVANTOREL_BUILD_MODULE=OFF -DVANTOREL_BUILD_BENCH=ON >/dev/null && cmake --build build/bench-simd'
	build/bench-simd/simd_levels $(SIMD_ARGS)

clean:
	rm -rf build $(VENV)
