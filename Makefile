# Thin wrapper over CMake: `make check` is what CI runs.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all build asan check test test-asan demo fuzz fuzz-long bench clean

all: build

build:
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD)/release -j $(JOBS)

asan:
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DIXCORE_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD)/asan -j $(JOBS)

test: build
	cd $(BUILD)/release && ctest --output-on-failure -j 2

test-asan: asan
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j 2

check: test test-asan
	@if [ -f fuzz/CMakeLists.txt ]; then $(MAKE) --no-print-directory fuzz-short; fi

demo: build
	./tools/demo.sh $(BUILD)/release

fuzz-short:
	./fuzz/run.sh short

fuzz-long:
	./fuzz/run.sh long

bench: build
	./bench/run.sh $(BUILD)/release

clean:
	rm -rf $(BUILD)
