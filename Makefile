# The two commands are `make run` and `make test`; both install what is missing first.
# `make check` (run by CI after the tests) holds every change to the habits: formatting, a build
# without warnings, and the desktop and core tests once more under ThreadSanitizer.
SHELL := /bin/bash
BUILD := build
BENCH_BUILD := build-bench
WERROR_BUILD := build-werror
TSAN_BUILD := build-tsan
APP := $(BUILD)/tolva-desktop/tolva-desktop

.PHONY: build setup configure test run bench format check

# setup has no stamp file: it checks what is installed every time and is quick when all is there.
setup:
	@bash scripts/setup

# Configured once; afterwards ninja re-runs cmake by itself when a CMakeLists.txt changes.
configure: setup
	@test -f $(BUILD)/build.ninja || cmake -G Ninja -S . -B $(BUILD)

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

# Each build has its own folder, so the usual build keeps its flags and its objects.
check: setup
	git ls-files -z '*.cpp' '*.hpp' | xargs -0 -r clang-format --dry-run --Werror
	@test -f $(WERROR_BUILD)/build.ninja || \
	  cmake -G Ninja -S . -B $(WERROR_BUILD) -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
	cmake --build $(WERROR_BUILD)
	@test -f $(TSAN_BUILD)/build.ninja || \
	  cmake -G Ninja -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_FLAGS="-fsanitize=thread -O1" -DCMAKE_CXX_FLAGS="-fsanitize=thread -O1" \
	    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread \
	    -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN_BUILD) --target tolva_core_test tolva_desktop_test tolva-desktop
	@# Any report fails the run (ThreadSanitizer's exit status); the two binaries run side by side.
	export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"; \
	  $(TSAN_BUILD)/tolva-core/tolva_core_test --gtest_brief=1 & core=$$!; \
	  $(TSAN_BUILD)/tolva-desktop/tolva_desktop_test --gtest_brief=1; desktop=$$?; \
	  wait $$core; core=$$?; \
	  test $$core -eq 0 && test $$desktop -eq 0
