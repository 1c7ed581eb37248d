# Lumivane: `make run` builds and starts it, `make test` builds and runs every test.
# Both install what is missing first (scripts/setup), then build the dashboard (ui/, when its
# sources changed), which the C++ build embeds.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CCACHE_DIR ?= $(HOME)/.cache/lumivane-ccache

.PHONY: all setup ui configure build run test test-asan test-tsan fuzz bench bench-status clean

all: build

setup:
	@bash scripts/setup

ui: setup
	@bash scripts/ui-build

# The update host is one build setting for both the shell's updater and the dashboard (which
# reads it at build time): set LUMIVANE_UPDATE_HOST in the environment of make.
export LUMIVANE_UPDATE_HOST ?=

configure: ui
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVANE_UPDATE_HOST="$(LUMIVANE_UPDATE_HOST)" >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/lumivane $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# Sanitizer builds, each in a directory of its own (not part of make test: they take minutes).
test-asan: ui
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVANE_SANITIZE=address >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_stack_use_after_return=1:detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$(CURDIR)/tests/sanitizers/ubsan.supp \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

test-tsan: ui
	@cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIVANE_SANITIZE=thread >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitizers/tsan.supp ctest --output-on-failure -j $(JOBS) --timeout 600

# Fuzzing with libFuzzer (clang, ASan + UBSan) in a build of its own that holds only the fuzzed
# libraries and the programs of fuzz/targets; each target runs FUZZ_SECONDS (FUZZ_PARALLEL at a
# time). Not part of make test, which only replays the checked-in corpora (fuzz/corpus).
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 120
FUZZ_MAX_LEN ?= 65536
FUZZ_RSS_LIMIT_MB ?= 2048
FUZZ_TIMEOUT ?= 10
FUZZ_PARALLEL ?= 1
FUZZ_TARGETS ?= $(sort $(basename $(notdir $(wildcard fuzz/targets/*.cpp))))

fuzz: setup
	@bash scripts/fuzz
	@cmake -S . -B $(FUZZ_BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	  -DLUMIVANE_FUZZ=ON -DLUMIVANE_WERROR=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS) --target fuzzers
	@bash fuzz/run.sh $(FUZZ_BUILD_DIR) $(FUZZ_SECONDS) $(FUZZ_MAX_LEN) $(FUZZ_RSS_LIMIT_MB) $(FUZZ_TIMEOUT) \
	  $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

# Streaming benchmark on loopback (scripts/bench): direct, nginx, Lumivane's pass-through and
# native paths side by side; a table and $(BUILD_DIR)/bench/bench.json. Not part of make test.
bench: build
	@bash scripts/bench $(BUILD_DIR)

# GET /api/status with 500 models against GET /api/health and one nginx worker serving the same
# texts (scripts/bench-status; bench/README.md). Not part of make test.
bench-status: build
	@bash scripts/bench-status $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz
