# The two set-up commands: `make run` and `make test`. Both install what is
# missing first (Debian bookworm, as root): `make run` only what building the
# daemon needs, and builds only the daemon; `make test` everything. CI
# (.ci/run) adds the two sanitizer builds and the fuzz targets.
FUZZ_SECONDS ?= 20
# CI sets WERROR=ON: warnings in the project's own code fail the build.
WERROR ?= OFF

.PHONY: deps deps-build build run test test-asan test-tsan test-system fuzz bench package clean

deps:
	@bash scripts/install-deps

deps-build:
	@bash scripts/install-deps --build

# The tests and benchmarks are switched on explicitly: `make run` switches
# them off in the same build tree.
build: deps
	@cmake --preset default -DVANTREL_TESTS=ON -DVANTREL_BENCH=ON -DVANTREL_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset default

run: deps-build
	@cmake --preset default -DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF >/dev/null
	@cmake --build --preset default --target vantrel
	./build/vantrel

test: build
	ctest --preset default

test-asan: deps
	@cmake --preset asan -DVANTREL_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

test-tsan: deps
	@cmake --preset tsan -DVANTREL_WERROR=$(WERROR) >/dev/null
	@cmake --build --preset tsan
	ctest --preset tsan

# The package under a real systemd, booted in a container (root; skips,
# saying why, when the Debian mirror cannot be reached).
test-system: package
	@bash tests/system/run.sh build

# Builds the fuzz targets alone (not the daemon) and runs them two at a time.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@bash scripts/run-fuzz build-fuzz/fuzz $(FUZZ_SECONDS)

bench: build
	@bash scripts/run-bench

package: build
	@cd build && cpack -G DEB

clean:
	rm -rf build build-asan build-tsan build-fuzz
