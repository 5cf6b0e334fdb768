# The two commands are `make run` and `make test`; both install what is missing first.
SHELL := /bin/bash
BUILD := build
BENCH_BUILD := build-bench
APP := $(BUILD)/tolva-desktop/tolva-desktop

.PHONY: build setup configure test run bench format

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
