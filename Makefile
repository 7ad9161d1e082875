# Thin wrapper around the CMake presets.
#   make deps   check the Debian packages the build and the tests need
#               (deps/debian-packages.txt); as root install the missing ones,
#               otherwise print the one command that does and stop
#   make demo   build the programs and run the bundled examples
#   make test   build and run every test, release build and sanitizer build
#   make pictures   the README's pictures (docs/*.png) drawn anew from the demo, then checked
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps build demo pictures test test-release test-sanitize bench clean

# Builds the tree of preset $(1) quietly: one line per program linked (the
# test programs in one count), the whole output of the build, every compiler
# message included, only when it fails.
quiet_build = log="$$(mktemp)"; \
	if MAKEFLAGS=--no-print-directory cmake --build --preset $(1) -j $(JOBS) >"$$log" 2>&1; then \
	    awk -v tree=build/$(1) '/Linking CXX (executable|shared module) / { p++; if ($$NF ~ /_test$$/) t++; \
	            else printf "%s: built %s%s\n", tree, /module/ ? "the Python module " : "", $$NF } \
	        END { if (t) printf "%s: built %d test program%s\n", tree, t, t == 1 ? "" : "s"; if (!p) printf "%s: up to date\n", tree }' "$$log"; \
	    rm -f "$$log"; \
	else cat "$$log"; rm -f "$$log"; exit 1; fi

all: build

# deps/check's default groups are what the release tree needs (it builds the
# tests and the Python module too), so the demo and the tests check the same.
deps:
	@./deps/check

build: deps
	@cmake --preset release >/dev/null
	@$(call quiet_build,release)

demo: build
	@./examples/demo.sh build/release

# The pictures keep the sizes the check expects whatever PLOT_SIZE says.
ifneq ($(filter pictures,$(MAKECMDGOALS)),)
unexport PLOT_SIZE
endif
pictures: demo
	cp demo-out/zelm-co/zelm.png docs/zelm.png
	cp demo-out/rumo/temp.bnr.png docs/rumo.png
	cp demo-out/kapo/kapo.png docs/kapo.png
	cp demo-out/zelmfit/fit.png docs/fit.png
	tests/pictures_check.sh docs

test: test-release test-sanitize

test-release: deps
	cmake --preset release >/dev/null
	@$(call quiet_build,release)
	ctest --preset release -j $(JOBS)

test-sanitize: deps
	cmake --preset sanitize >/dev/null
	@$(call quiet_build,sanitize)
	ctest --preset sanitize -j $(JOBS)

bench:
	@./deps/check build bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)

clean:
	rm -rf build demo-out
