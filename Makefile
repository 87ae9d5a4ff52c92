# The two set-up commands: `make run` and `make test`. Both install what is
# missing first (Debian bookworm, as root).
FUZZ_SECONDS ?= 20

.PHONY: deps build run test test-asan fuzz bench package clean

deps:
	@bash scripts/install-deps

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default

run: build
	./build/vantrel

test: build
	ctest --preset default
	@$(MAKE) --no-print-directory fuzz

test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	ctest --preset asan

fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@bash scripts/run-fuzz build-fuzz/fuzz $(FUZZ_SECONDS)

bench: build
	@bash scripts/run-bench

package: build
	@cd build && cpack -G DEB

clean:
	rm -rf build build-asan build-fuzz
