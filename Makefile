# SPDX-License-Identifier: MIT
# Thin wrapper over CMake: `make demo`, `make deb`, `make bench` and `make check`
# (what CI runs) first install what each is missing, then build and run.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CMAKE_FLAGS ?=
# The project's own builds treat warnings as errors; install and deb do not.
WERROR ?= ON
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps deps-demo deps-deb build asan check test test-asan demo fuzz-short fuzz-long bench dist install uninstall deb deb-check clean

all: build

# Each step installs only what it needs: the demo the build, the package
# debhelper, the check everything the tests use.
deps:
	@./dist/deps.sh check

deps-demo:
	@./dist/deps.sh demo

deps-deb:
	@./dist/deps.sh deb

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
	./dist/check-spdx.sh
	$(MAKE) --no-print-directory test test-asan deb-check
	@if [ -f fuzz/CMakeLists.txt ]; then $(MAKE) --no-print-directory fuzz-short; fi

demo: deps-demo
	$(MAKE) --no-print-directory build
	./tools/demo.sh $(BUILD)/release

fuzz-short:
	JOBS=$(JOBS) ./fuzz/run.sh short

fuzz-long:
	JOBS=$(JOBS) ./fuzz/run.sh long

# SQLite, strace and GlusterFS are the check's packages.
bench: deps
	$(MAKE) --no-print-directory build
	./bench/run.sh $(BUILD)/release

# What is installed and packaged: a Release build of the programs alone.
dist:
	cmake -S . -B $(BUILD)/dist -DCMAKE_BUILD_TYPE=Release -DIXCORE_TESTS=OFF -DIXCORE_WERROR=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD)/dist -j $(JOBS)

install: dist
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)/dist --prefix "$(PREFIX)"

# What the last `make install` of this BUILD installed, by CMake's manifest
# (paths without DESTDIR: give the same DESTDIR), then the directories of
# ours it leaves empty; never a directory shared with other packages.
MANIFEST = $(BUILD)/dist/install_manifest.txt
uninstall:
	@[ -f $(MANIFEST) ] || { echo "make uninstall: no $(MANIFEST): nothing was installed from this BUILD" >&2; exit 1; }
	@while IFS= read -r file || [ -n "$$file" ]; do rm -f -- "$(DESTDIR)$$file" && echo "removed $(DESTDIR)$$file"; done < $(MANIFEST)
	@sed -n 's|^\(.*/ixcore\)/.*|\1|p' $(MANIFEST) | sort -u | while IFS= read -r top || [ -n "$$top" ]; do \
	    find "$(DESTDIR)$$top" -depth -type d -empty -delete 2> /dev/null || true; done
	@rm -f $(MANIFEST)

# The Debian package, built by debhelper from a copy of the tree in
# $(BUILD)/deb, where dpkg-buildpackage leaves the .deb beside the copy.
DEB_DIR = $(BUILD)/deb
deb: deps-deb
	rm -rf $(DEB_DIR)
	mkdir -p $(DEB_DIR)/ixcore
	tar -cf - --exclude=./$(BUILD) --exclude='./build-*' --exclude=./.git --exclude=./fuzz/corpus-work . | \
	    tar -xf - -C $(DEB_DIR)/ixcore
	cd $(DEB_DIR)/ixcore && DEB_BUILD_OPTIONS="parallel=$(JOBS)" dpkg-buildpackage -us -uc -b
	@ls $(DEB_DIR)/*.deb

deb-check: deb
	./dist/check-package.sh $(DEB_DIR)/*.changes

clean:
	rm -rf $(BUILD)
