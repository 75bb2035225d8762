# Convenience entry points; every target installs what it needs first.
BUILD_DIR ?= build
ARGS ?= --web internal
JOBS ?= 2

.PHONY: all deps configure build run test test-sanitize fuzz bench bench-web format clean

all: build

# Debian packages, then the browser-test tools from npm (pinned by tests/browser/package-lock.json); npm ci
# runs again only when the lock file is newer than the installed tree.
deps:
	scripts/install-deps.sh
	@if [ ! -f tests/browser/node_modules/.package-lock.json ] || \
	    [ tests/browser/package-lock.json -nt tests/browser/node_modules/.package-lock.json ]; then \
	  cd tests/browser && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error; \
	fi

# Our own builds treat warnings as errors; a build directory configured without that is switched over.
configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ] || ! grep -qx 'ORV42_WERROR:BOOL=ON' $(BUILD_DIR)/CMakeCache.txt; then \
	  cmake -S . -B $(BUILD_DIR) -G Ninja -DORV42_WERROR=ON; \
	fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the program with ARGS: by default the web service on 127.0.0.1:9990 (token and URLs are printed).
run: build
	./$(BUILD_DIR)/orv42 $(ARGS)

# Every test in the default build, then the unit, end-to-end and fuzz-corpus tests again under the
# sanitizers.
test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-sanitize

# The unit, end-to-end and fuzz-corpus tests in a build with AddressSanitizer and
# UndefinedBehaviorSanitizer (undefined behaviour fails the test). The vector and browser tests stay in
# the default build: they exercise the same code much more slowly under the sanitizers.
SANITIZE_DIR ?= build-asan
test-sanitize: deps
	@if [ ! -f $(SANITIZE_DIR)/build.ninja ] || ! grep -qx 'ORV42_SANITIZE:STRING=address,undefined' $(SANITIZE_DIR)/CMakeCache.txt; then \
	  cmake -S . -B $(SANITIZE_DIR) -G Ninja -DORV42_SANITIZE=address,undefined -DORV42_WERROR=ON -DORV42_BUILD_BENCH=OFF; \
	fi
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ctest --test-dir $(SANITIZE_DIR) -L 'unit|e2e|fuzz' --output-on-failure -j $(JOBS)

# Engine benchmarks (each costly operation beside its library primitive), the peak-memory check and the
# cost of counting a request for the metrics.
bench: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target engine_bench mnemonic_peak_memory metrics_bench
	./$(BUILD_DIR)/bench/mnemonic_peak_memory
	./$(BUILD_DIR)/bench/engine_bench
	./$(BUILD_DIR)/bench/metrics_bench

# Web service load figures (wrk against /health and the proof route, nginx as the ceiling,
# 900 KB bodies, bursts of 8 and 40 memory-hard requests; the same routes and the handshake rate over
# the service's own TLS beside nginx terminating TLS); installs wrk and nginx-light when missing.
bench-web: build
	bench/load.sh $(BUILD_DIR)/orv42
	bench/tls.sh $(BUILD_DIR)/orv42

format:
	cmake --build $(BUILD_DIR) --target format

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) build-fuzz

# Fuzzing with clang's libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer (in build-fuzz):
# each target of tests/fuzz runs FUZZ_SECONDS seconds on its corpus, and inputs that reach new code are
# merged into tests/fuzz/corpus/<target>/ (see scripts/fuzz.sh; FUZZ_TARGETS picks targets).
FUZZ_SECONDS ?= 60
fuzz:
	scripts/install-deps.sh --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz.sh
