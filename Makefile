# Front door. `make run` runs the main job, `make test` builds and passes every test.
.PHONY: run test asan tsan bench bench-process fuzz deps windows-test clean

JOBS ?= 2
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60
# Extra Google Benchmark flags for `make bench`.
BENCH_ARGS ?=

deps:
	@scripts/install-deps

run: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)
	build/release/tests/result_variants

test: deps
	cmake --preset dev >/dev/null
	cmake --build --preset dev -j $(JOBS)
	ctest --test-dir build/dev --output-on-failure -j $(JOBS)

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

# Cross-builds for Windows with MinGW-w64 and runs every test under Wine.
windows-test:
	@scripts/install-deps windows
	scripts/build-windows-deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)
	scripts/wine-test build/windows

# Every benchmark beside its bare-SQLite floor, then the table of ratios (see bench/README.md).
bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	build/bench/bench/nuv_bench $(BENCH_ARGS)

# Whole processes: `nuv send` beside a C program doing the same work, timed with hyperfine.
bench-process: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	bench/whole-process build/bench

# Each libFuzzer target for FUZZ_SECONDS from its seed corpus in fuzz/corpus.
fuzz:
	@scripts/install-deps fuzz
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS) $(JOBS)

clean:
	rm -rf build
