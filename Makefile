# The two commands are `make run` and `make test`; both install what is missing first.
# `make check` (run by CI after the tests) holds every change to the habits: formatting (clang-format
# and the page's prettier), the page's template and JS type check, and the tests of base, tembrik,
# the core and the desktop once more under ThreadSanitizer. Warnings are errors in build/ (so the
# tests' build is also the warnings gate); `make build WERROR=OFF` lets a developer build through them.
SHELL := /bin/bash
BUILD := build
BENCH_BUILD := build-bench
TSAN_BUILD := build-tsan
WERROR ?= ON
APP := $(BUILD)/tolva-desktop/tolva-desktop

.PHONY: build setup configure test run bench format check

# setup has no stamp file: it checks what is installed every time and is quick when all is there.
setup:
	@bash scripts/setup

# Configured once (and again when WERROR changes); afterwards ninja re-runs cmake by itself when a
# CMakeLists.txt changes.
configure: setup
	@if [ ! -f $(BUILD)/build.ninja ] || \
	    ! grep -qx 'CMAKE_COMPILE_WARNING_AS_ERROR:BOOL=$(WERROR)' $(BUILD)/CMakeCache.txt; then \
	  cmake -G Ninja -S . -B $(BUILD) -DCMAKE_COMPILE_WARNING_AS_ERROR:BOOL=$(WERROR); \
	fi

build: configure
	cmake --build $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j$$(nproc)
	@if [ -f frontend/package.json ]; then npm --prefix frontend test; fi

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "tolva-desktop needs a display (neither DISPLAY nor WAYLAND_DISPLAY is set);" \
	    "without one, try: xvfb-run make run" >&2; \
	  exit 1; \
	fi
	$(APP)

bench: setup
	@test -f $(BENCH_BUILD)/build.ninja || \
	  cmake -G Ninja -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) --target bench

format:
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r clang-format -i

# ThreadSanitizer wants -O1: RelWithDebInfo's own -O2 would come after CMAKE_CXX_FLAGS and win, so
# the configuration's flags are replaced rather than added to. Fork-based cases skip themselves.
TSAN_FLAGS := -fsanitize=thread
TSAN_OPT := -O1 -g -DNDEBUG
TSAN_TESTS := base/base_test tembrik/tembrik_test tolva-core/tolva_core_test \
  tolva-desktop/tolva_desktop_test

check: setup
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r clang-format --dry-run --Werror
	npm --prefix frontend run --silent format:check
	npm --prefix frontend run --silent check
	@test -f $(TSAN_BUILD)/build.ninja || \
	  cmake -G Ninja -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" \
	    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$(TSAN_OPT)" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TSAN_OPT)" \
	    -DCMAKE_EXE_LINKER_FLAGS=$(TSAN_FLAGS) -DCMAKE_SHARED_LINKER_FLAGS=$(TSAN_FLAGS) \
	    -DCMAKE_MODULE_LINKER_FLAGS=$(TSAN_FLAGS)
	cmake --build $(TSAN_BUILD) --target $(notdir $(TSAN_TESTS)) tolva-desktop
	@# Any report fails the run (ThreadSanitizer's exit status). Two binaries at a time side by side;
	@# each prints its failures and the run fails if any did.
	export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"; \
	  printf '%s\n' $(TSAN_TESTS) | \
	    xargs -P 2 -I{} sh -c '$(TSAN_BUILD)/{} --gtest_brief=1 || { echo "{} failed" >&2; exit 1; }'
