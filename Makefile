# Top-level commands over CMake: make (install deps, build, install), make test, make demo, make bench.
BUILD_DIR ?= build
PREFIX ?= /usr/local
JOBS ?= 2
PYTHON ?= python3
CMAKE_FLAGS ?=

WHEEL_DIR ?= $(BUILD_DIR)/wheel

.PHONY: all deps build wheel install install-python dev test test-cpp test-host test-python test-napari test-wheel test-sanitize fuzz \
	fuzz-smoke lint demo bench bench-micro clean
FUZZ_SECONDS ?= 600

all: install

# Installs only what is missing; apt-get update runs only when something is.
deps:
	@missing=$$(grep -v '^\s*#' deps/debian.txt | grep -v '^\s*$$' | while read p; do \
	    dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	    echo "Installing Debian packages: $$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	@$(PYTHON) tools/check_requirements.py requirements.txt || \
	    $(PYTHON) -m pip install -q --disable-pip-version-check -r requirements.txt

$(BUILD_DIR)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=$(PREFIX) \
	    -DPLEXO_BUILD_PYTHON=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON $(CMAKE_FLAGS) >/dev/null

# The C++ libraries, plug-in, tests and examples (the Python modules come from the wheel).
build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j$(JOBS)

# The abi3 wheel, built by scikit-build-core over the same CMake in a build folder of its own
# that later runs reuse, then given its manylinux tag by auditwheel, which copies libcurl and the
# libraries it needs into the wheel.
wheel: deps
	rm -rf $(WHEEL_DIR)/linux $(WHEEL_DIR)/dist
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip wheel -q --disable-pip-version-check --no-build-isolation \
	    --no-deps -w $(WHEEL_DIR)/linux -C build-dir=$(WHEEL_DIR)/build .
	$(PYTHON) -m auditwheel repair -w $(WHEEL_DIR)/dist $(WHEEL_DIR)/linux/plexo-*.whl >$(WHEEL_DIR)/repair.log 2>&1 || \
	    { cat $(WHEEL_DIR)/repair.log; exit 1; }

# C++: libraries, headers, CMake packages and the plug-in into $(PREFIX). Python: the wheel
# into the python3 on PATH, the one way Python gets the modules.
install: build install-python
	cmake --install $(BUILD_DIR) >/dev/null
	@ldconfig

install-python: wheel
	$(PYTHON) -m pip install -q --disable-pip-version-check --no-deps --force-reinstall $(WHEEL_DIR)/dist/plexo-*.whl
	@if command -v pyenv >/dev/null 2>&1; then pyenv rehash; fi

# The inner loop: the libraries, plug-in and Python modules built in $(BUILD_DIR)-dev (the
# Python modules staged there), the Python suite run against them (less the check of the
# installed wheel), nothing installed. PYTEST_ARGS narrows it: make dev PYTEST_ARGS="test_io.py -x".
DEV_DIR ?= $(BUILD_DIR)-dev
dev: deps
	cmake -S . -B $(DEV_DIR) -DCMAKE_BUILD_TYPE=Release -DPLEXO_BUILD_PYTHON=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build $(DEV_DIR) -j$(JOBS)
	cd tests/python && env -u PLEXO_PLUGIN_PATH PLEXO_PYTHON_PATH=$(abspath $(DEV_DIR))/python/stage \
	    $(PYTHON) -m pytest -q -p no:cacheprovider --ignore=test_installation.py $(or $(PYTEST_ARGS),.)

test: install lint test-cpp test-host test-python test-napari test-wheel test-sanitize fuzz-smoke

# Static checks: clang-tidy (.clang-tidy), mypy over the package (pyproject.toml), compile warnings.
lint: build
	cmake -S . -B $(BUILD_DIR) -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
	JOBS=$(JOBS) PYTHON=$(PYTHON) tools/lint.sh $(abspath $(BUILD_DIR))

test-cpp:
	cd $(BUILD_DIR) && ctest -j$(JOBS) --output-on-failure --timeout 600

# A C++ host program built against the installation (find_package(plexo), the system's spdlog),
# as a user builds one: the plug-in's logger is in the host's registry.
test-host:
	cmake -S tests/host -B $(BUILD_DIR)/host -DCMAKE_PREFIX_PATH=$(PREFIX) >/dev/null
	cmake --build $(BUILD_DIR)/host -j$(JOBS)
	cd $(BUILD_DIR)/host && ctest --output-on-failure --timeout 120

test-python:
	cd tests/python && env -u PLEXO_PLUGIN_PATH -u PLEXO_PYTHON_PATH $(PYTHON) -m pytest -q -p no:cacheprovider .

# The napari plug-in in a real napari window: Xvfb with Mesa's software OpenGL (Qt's offscreen
# platform has no OpenGL). The screenshot lands in $(BUILD_DIR)/napari/.
test-napari:
	cd tests/napari && env -u PLEXO_PLUGIN_PATH -u PLEXO_PYTHON_PATH QT_QPA_PLATFORM=xcb \
	    xvfb-run -a -s "-screen 0 1280x1024x24" $(PYTHON) -m pytest -q -p no:cacheprovider .

# The one wheel file in fresh virtual environments of every supported CPython (and refused by
# an older one), the Python suite in each, then uninstalled without a trace.
test-wheel:
	tools/test_wheel.sh $(WHEEL_DIR)/dist/plexo-*.whl

# The C++ suite under AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer (build-asan/, build-tsan/).
test-sanitize:
	JOBS=$(JOBS) tools/sanitize.sh

# libFuzzer targets (build-fuzz/): a minute each in the test run, longer with make fuzz.
fuzz-smoke:
	JOBS=$(JOBS) tools/fuzz.sh 60

fuzz: deps
	JOBS=$(JOBS) tools/fuzz.sh $(FUZZ_SECONDS)

demo: install
	$(PYTHON) examples/demo.py

# Benchmarks: ORVEK (C++ and Python) against raw numpy, h5py, tifffile and zarr on the same data.
bench: install
	cmake -S . -B $(BUILD_DIR) -DPLEXO_BUILD_BENCH=ON >/dev/null
	cmake --build $(BUILD_DIR) -j$(JOBS) --target orvek_bench orvek_micro_bench
	$(PYTHON) bench/run.py --build-dir $(BUILD_DIR) $(BENCH_ARGS)
	$(PYTHON) bench/dask_bench.py $(filter --quick,$(BENCH_ARGS))
	$(PYTHON) bench/small_reads.py $(filter --quick,$(BENCH_ARGS))
	$(PYTHON) bench/convert_memory.py $(if $(filter --quick,$(BENCH_ARGS)),--size small,--size 4G)
	$(PYTHON) bench/remote_bench.py $(filter --quick,$(BENCH_ARGS))
	$(PYTHON) bench/first_write.py $(filter --quick,$(BENCH_ARGS))
	$(PYTHON) bench/pyramid_bench.py $(filter --quick,$(BENCH_ARGS))

bench-micro: build
	cmake -S . -B $(BUILD_DIR) -DPLEXO_BUILD_BENCH=ON >/dev/null
	cmake --build $(BUILD_DIR) -j$(JOBS) --target orvek_micro_bench
	$(BUILD_DIR)/bench/orvek_micro_bench

clean:
	rm -rf $(BUILD_DIR)
