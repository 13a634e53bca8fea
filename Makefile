# Thin wrapper over CMake: `make demo` and `make check` (what CI runs) first
# install what is missing, then build and run.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?=
# The project's own builds treat warnings as errors; install and deb do not.
WERROR ?= ON
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps build asan check test test-asan demo fuzz-short fuzz-long bench dist install deb deb-check clean

all: build

deps:
	@./dist/deps.sh

build:
	cmake -S . -B $(BUILD)/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIXCORE_TESTS=ON -DIXCORE_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/release -j $(JOBS)

asan:
	cmake -S . -B $(BUILD)/asan -DCMAKE_BUILD_TYPE=Debug -DIXCORE_SANITIZE=ON -DIXCORE_TESTS=ON -DIXCORE_WERROR=$(WERROR) $(CMAKE_FLAGS)
	cmake --build $(BUILD)/asan -j $(JOBS)

test: build
	cd $(BUILD)/release && ctest --output-on-failure -j 2

test-asan: asan
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j 2

# The dependency step runs first and alone, before anything is built.
check: deps
	$(MAKE) --no-print-directory test test-asan deb-check
	@if [ -f fuzz/CMakeLists.txt ]; then $(MAKE) --no-print-directory fuzz-short; fi

demo: deps
	$(MAKE) --no-print-directory build
	./tools/demo.sh $(BUILD)/release

fuzz-short:
	JOBS=$(JOBS) ./fuzz/run.sh short

fuzz-long:
	JOBS=$(JOBS) ./fuzz/run.sh long

bench: build
	./bench/run.sh $(BUILD)/release

# What is installed and packaged: a Release build of the programs alone.
dist:
	cmake -S . -B $(BUILD)/dist -DCMAKE_BUILD_TYPE=Release -DIXCORE_TESTS=OFF -DIXCORE_WERROR=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/dist -j $(JOBS)

install: dist
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/dist --prefix "$(PREFIX)"

deb: dist
	rm -f $(BUILD)/dist/*.deb
	cd $(BUILD)/dist && cpack -G DEB
	@ls $(BUILD)/dist/*.deb

deb-check: deb
	./dist/check-package.sh $(BUILD)/dist/*.deb

clean:
	rm -rf $(BUILD)
