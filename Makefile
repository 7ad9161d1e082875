# Thin wrapper around the CMake presets.
#   make demo   build the programs and run the bundled examples
#   make test   build and run every test, release build and sanitizer build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build demo test test-release test-sanitize bench clean

all: build

build:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

demo: build
	./examples/demo.sh build/release

test: test-release test-sanitize

test-release:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

test-sanitize:
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

bench:
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)

clean:
	rm -rf build demo-out
