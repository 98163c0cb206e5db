# The two commands of the README. Both install what is missing first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

FUZZ_SECONDS ?= 600

.PHONY: run test build setup bench bench-codecs fuzz clean

setup:
	@scripts/setup

build: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@scripts/run $(BUILD_DIR)

test: build
	@scripts/test $(BUILD_DIR) $(JOBS)

bench: build
	@scripts/bench $(BUILD_DIR)

bench-codecs: build
	@scripts/bench-codecs $(BUILD_DIR)

# Fuzzing under sanitizers in build-fuzz/ (clang); not part of the tests. See fuzz/README.md.
fuzz:
	@scripts/setup --fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) BUILD_JOBS=$(JOBS) scripts/fuzz

clean:
	rm -rf $(BUILD_DIR)
