# Convenience entry points; every target installs what it needs first.
BUILD_DIR ?= build
ARGS ?= --web internal
JOBS ?= 2

.PHONY: all deps configure build run test bench bench-web format clean

all: build

# Debian packages, then the browser-test tools from npm (pinned by tests/browser/package-lock.json); npm ci
# runs again only when the lock file is newer than the installed tree.
deps:
	scripts/install-deps.sh
	@if [ ! -f tests/browser/node_modules/.package-lock.json ] || \
	    [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then \
	  cd tests/browser && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error; \
	fi

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake -S . -B $(BUILD_DIR) -G Ninja; fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the program with ARGS: by default the web service on 127.0.0.1:9990 (token and URLs are printed).
run: build
	./$(BUILD_DIR)/orv42 $(ARGS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Engine benchmarks (each costly operation beside its library primitive) and the peak-memory check.
bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target engine_bench mnemonic_peak_memory
	./$(BUILD_DIR)/bench/mnemonic_peak_memory
	./$(BUILD_DIR)/bench/engine_bench

# Web service load figures (wrk against /health and the proof route, nginx as the ceiling, and a
# burst of 40 memory-hard requests); installs wrk and nginx-light when missing.
bench-web: build
	bench/load.sh $(BUILD_DIR)/orv42

format:
	cmake --build $(BUILD_DIR) --target format

clean:
	rm -rf $(BUILD_DIR)
