# make run   installs what is missing, builds, and starts the app (needs a desktop session)
# make test  installs what is missing, builds, and runs every test under CTest
JOBS ?= $(shell nproc)
BUILD := build
ASAN_BUILD := build-asan
TSAN_BUILD := build-tsan
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS ?= 60
CMAKE_FLAGS ?=
# make install / uninstall: the app folder under PREFIX, its desktop entry and icons under the
# data home (XDG_DATA_HOME when absolute, else ~/.local/share). SIDECAR= a sidecar executable.
PREFIX ?= $(HOME)/.local/opt
DATA_HOME := $(or $(filter /%,$(XDG_DATA_HOME)),$(HOME)/.local/share)
SIDECAR ?=
# make package: UPDATE_SECRET_KEY= the maker's minisign secret key file; PACKAGE_URL= the folder
# the package is served from (default: the update endpoint's); NOTES= the release notes.
UPDATE_SECRET_KEY ?=
PACKAGE_DIR ?= $(BUILD)/package
PACKAGE_URL ?=
NOTES ?=
export NOTES

.PHONY: deps configure build run test test-asan test-tsan fuzz-build test-fuzz fuzz bench soak clean format install uninstall package

deps:
	bash scripts/install-deps

configure:
	cmake -S shell -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no desktop session (DISPLAY is not set)"; exit 1; fi
	./$(BUILD)/corvella-quillet

# The sanitizer builds (unit and integration tests) and a short run of every fuzz target come
# first, the full suite last, so the output ends with the full suite's CTest summary.
test: build test-asan test-tsan test-fuzz
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan: deps
	cmake -S shell -B $(ASAN_BUILD) -DQUILLET_SANITIZE=ON -DQUILLET_WITH_GUI=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'unit|integration' --timeout 600

# A race ends the test that ran into it, with both stacks in its output.
test-tsan: deps
	cmake -S shell -B $(TSAN_BUILD) -DQUILLET_TSAN=ON -DQUILLET_WITH_GUI=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $$TSAN_OPTIONS" \
	  ctest --output-on-failure -j $(JOBS) -L 'unit|integration' --timeout 600

# The fuzz targets need clang's libFuzzer; they are built without the GUI and the other tests.
fuzz-build: deps
	CC=clang CXX=clang++ cmake -S shell -B $(FUZZ_BUILD) -DQUILLET_FUZZ=ON -DQUILLET_WITH_GUI=OFF >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# A few seconds per target.
test-fuzz: fuzz-build
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS) -L fuzz

# FUZZ_SECONDS per target (default 60), JOBS targets at a time; fails when any target finds a fault.
fuzz: fuzz-build
	@find $(FUZZ_BUILD)/tests/fuzz -maxdepth 1 -type f -name 'fuzz_*' -executable | sort | xargs -P $(JOBS) -I{} sh -c \
	  'n=$$(basename {}); shell/tests/fuzz/run-target {} $(FUZZ_SECONDS) shell/tests/fuzz/corpus/$$n $(FUZZ_BUILD)/tests/fuzz/work/$$n'

# One table: each figure beside its floor, measured in the same run. Durations:
# BENCH_IDLE_SECONDS, BENCH_RUNS, BENCH_START_RUNS, BENCH_REPETITIONS (see run_bench.py).
bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	python3 shell/tests/bench/run_bench.py --build $(BUILD)

# The real program under a virtual display restarting a sidecar that exits at once, SOAK_RESTARTS
# times (about one a second); a table of descriptors, threads, memory and zombies every 50.
SOAK_RESTARTS ?= 600
soak: build
	python3 shell/tests/e2e/soak.py --binary $(BUILD)/corvella-quillet --restarts $(SOAK_RESTARTS)

install: build
	scripts/install-app install --build $(BUILD) --prefix "$(abspath $(PREFIX))" --data-home "$(DATA_HOME)" \
	  $(if $(SIDECAR),--sidecar "$(abspath $(SIDECAR))")

uninstall: configure
	cmake --build $(BUILD) --target install_info >/dev/null
	scripts/install-app uninstall --build $(BUILD) --prefix "$(abspath $(PREFIX))" --data-home "$(DATA_HOME)"

package: build
	scripts/package-app --build $(BUILD) --key "$(UPDATE_SECRET_KEY)" --out "$(PACKAGE_DIR)" \
	  $(if $(PACKAGE_URL),--url-base "$(PACKAGE_URL)") \
	  $(if $(SIDECAR),--sidecar "$(abspath $(SIDECAR))")

format:
	find shell/src shell/tests shell/tools -name '*.[ch]pp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD)
