# Front door. `make run` runs the main job, `make test` builds and passes every test.
.PHONY: run test asan tsan bench deps windows-test clean

JOBS ?= 2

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

clean:
	rm -rf build
