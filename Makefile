# Thin wrapper around the CMake presets.
#   make deps   check the Debian packages the build and the tests need
#               (deps/debian-packages.txt); as root install the missing ones,
#               otherwise print the one command that does and stop
#   make demo   build the programs and run the bundled examples
#   make test   build and run every test, release build and sanitizer build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo test test-release test-sanitize bench clean

all: build

# deps/check's default groups are what the release tree needs (it builds the
# tests and the Python module too), so the demo and the tests check the same.
deps:
	@./deps/check

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

demo: build
	./examples/demo.sh build/release

test: test-release test-sanitize

test-release: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	ctest --preset release -j $(JOBS)

test-sanitize: deps
	cmake --preset sanitize >/dev/null
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

bench:
	@./deps/check build bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)

clean:
	rm -rf build demo-out
