# Top-level commands over CMake: make (install deps, build, install), make test, make demo, make bench.
BUILD_DIR ?= build
PREFIX ?= /usr/local
JOBS ?= 2
PYTHON ?= python3
CMAKE_FLAGS ?=

.PHONY: all deps build install test test-cpp test-python demo bench clean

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
	    -DPython3_EXECUTABLE=$$(command -v $(PYTHON)) $(CMAKE_FLAGS) >/dev/null

build: deps $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j$(JOBS)

install: build
	cmake --install $(BUILD_DIR) >/dev/null
	@ldconfig

test: install test-cpp test-python

test-cpp:
	cd $(BUILD_DIR) && ctest -j$(JOBS) --output-on-failure --timeout 600

test-python:
	cd tests/python && $(PYTHON) -m pytest -q -p no:cacheprovider .

demo: install
	$(PYTHON) examples/demo.py

bench: install
	$(PYTHON) bench/run.py $(BENCH_ARGS)

clean:
	rm -rf $(BUILD_DIR)
