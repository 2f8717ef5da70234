# make run   installs what is missing, builds, and starts the app (needs a desktop session)
# make test  installs what is missing, builds, and runs every test under CTest
JOBS ?= $(shell nproc)
BUILD := build
# What make install and make package ship: optimised, without debug information or tests.
RELEASE_BUILD := build-release
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
# make test, bench and soak stop at configuring when the test tools are missing; make run and make
# build leave the tests out then (the program needs none of them).
REQUIRE_TESTS := OFF
test bench soak: REQUIRE_TESTS := ON
# make install / uninstall / package read their settings from the environment or the command
# line, never through make (whose functions split paths at blanks), so any path works:
#   PREFIX             the folder of the app folder (default ~/.local/opt)
#   XDG_DATA_HOME      the desktop entry and icons go under it (default ~/.local/share)
#   SIDECAR            the sidecar executable the app folder carries (make package requires it)
#   UPDATE_SECRET_KEY  make package: the maker's minisign secret key file
#   PACKAGE_DIR        make package: the release folder (default dist/release, which make clean keeps)
#   PACKAGE_URL        make package: the folder the package is served from (default: the update
#                      endpoint's); NOTES= the release notes

.PHONY: deps run-deps test-deps configure release release-info build run test test-asan test-tsan fuzz-build test-fuzz fuzz bench soak clean format install install-check uninstall package package-check

# What building and running the program need; run-deps adds node for the development stand-in
# sidecar, test-deps the test tools.
deps:
	bash scripts/install-deps

run-deps:
	bash scripts/install-deps --standin-sidecar

test-deps:
	bash scripts/install-deps --tests

configure: deps
	cmake -S shell -B $(BUILD) -DQUILLET_REQUIRE_TESTS=$(REQUIRE_TESTS) $(CMAKE_FLAGS) >/dev/null

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: run-deps configure
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no desktop session (DISPLAY is not set)"; exit 1; fi
	cmake --build $(BUILD) -j $(JOBS) --target corvella-quillet
	./$(BUILD)/corvella-quillet

# The shipped program and install_info only: the usual build's optimisation (-O2; GCC 12 warns
# falsely about the standard library at -O3) without debug information.
release-info: deps
	cmake -S shell -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
	  "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" -DBUILD_TESTING=OFF $(CMAKE_FLAGS) >/dev/null
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target install_info

release: release-info
	cmake --build $(RELEASE_BUILD) -j $(JOBS) --target corvella-quillet

# The sanitizer builds (unit and integration tests) and a short run of every fuzz target come
# first, the full suite last, so the output ends with the full suite's CTest summary.
test: test-deps build test-asan test-tsan test-fuzz
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan: test-deps
	cmake -S shell -B $(ASAN_BUILD) -DQUILLET_SANITIZE=ON -DQUILLET_WITH_GUI=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'unit|integration' --timeout 600

# A race ends the test that ran into it, with both stacks in its output.
test-tsan: test-deps
	cmake -S shell -B $(TSAN_BUILD) -DQUILLET_TSAN=ON -DQUILLET_WITH_GUI=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $$TSAN_OPTIONS" \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|integration' --timeout 600

# The fuzz targets need clang's libFuzzer; they are built without the GUI and the other tests.
fuzz-build: test-deps
	CC=clang CXX=clang++ cmake -S shell -B $(FUZZ_BUILD) -DQUILLET_FUZZ=ON -DQUILLET_WITH_GUI=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# A few seconds per target.
test-fuzz: fuzz-build
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS) -L fuzz

# FUZZ_SECONDS per target (default 60), JOBS targets at a time; fails when any target finds a fault.
fuzz: fuzz-build
	@find $(FUZZ_BUILD)/tests/fuzz -maxdepth 1 -type f -name 'fuzz_*' -executable | sort | xargs -P $(JOBS) -I{} sh -c \
	  'n=$$(basename {}); shell/tests/fuzz/run-target {} $(FUZZ_SECONDS) shell/tests/fuzz/corpus/$$n $(FUZZ_BUILD)/tests/fuzz/work/$$n'

# One table: each figure beside its floor, measured in the same run, and how each row is taken.
# Durations: BENCH_IDLE_SECONDS, BENCH_RUNS, BENCH_START_RUNS, BENCH_REPETITIONS, BENCH_VERIFY_RUNS
# (see run_bench.py).
bench: test-deps build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	python3 shell/tests/bench/run_bench.py --build $(BUILD)

# The real program under a virtual display restarting a sidecar that exits at once, SOAK_RESTARTS
# times (about one a second); fails on growing memory, descriptors or threads, or a zombie.
SOAK_RESTARTS ?= 600
soak: test-deps build
	python3 shell/tests/e2e/soak.py --binary $(BUILD)/corvella-quillet --restarts $(SOAK_RESTARTS)

# The settings are checked before the build, which takes a while.
install: install-check release
	scripts/install-app install --build $(RELEASE_BUILD)

install-check:
	scripts/install-app check

uninstall: release-info
	scripts/install-app uninstall --build $(RELEASE_BUILD)

package: package-check release
	scripts/package-app --build $(RELEASE_BUILD)

package-check:
	scripts/package-app --check

format:
	find shell/src shell/tests shell/tools -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(RELEASE_BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
