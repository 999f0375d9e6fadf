# Set-up and build entry points. `make run` and `make test` each install what they need first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
BUILD_TYPE ?= RelWithDebInfo

.PHONY: all deps build run test sanitize tsan check format clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBRENMARLOW_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

run: build
	bash scripts/run-relay.sh build/programs/BrenmarlowServer

# The whole suite, built unoptimised with the address and undefined-behaviour sanitizers: one
# build serves both, which keeps a full run short on a small machine.
test: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENMARLOW_WERROR=ON \
	  -DBRENMARLOW_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

sanitize: test

# Thread sanitizer over every suite labelled "concurrency".
tsan: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENMARLOW_WERROR=ON \
	  -DBRENMARLOW_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L concurrency

# Relay fan-out figures (1, 10 and 100 viewers and one that stops reading) against a plain
# store-and-forward relay; a minute or so. BENCH_ARGS passes options, e.g. --seconds 5.
.PHONY: bench
bench: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBRENMARLOW_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target relay_fanout_bench
	build/bench/relay_fanout_bench $(BENCH_ARGS)

check: test tsan

# Every fuzz target under libFuzzer, ASan and UBSan (clang, build-fuzz/) for FUZZ_SECONDS each;
# fails when any of them finds a crash, a hang or a broken invariant.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DBRENMARLOW_WERROR=ON -DBRENMARLOW_FUZZ=ON $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS) --target brenmarlow_fuzz
	bash fuzz/run_fuzzers.sh build-fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-test build-asan build-tsan build-fuzz

# Decoder figures: 1080p H.264 through the decoder facade against libavcodec and libswscale
# called directly (CPU per frame, frames of delay), then 100 decoders of 320x180 at 10 fps (CPU,
# threads); half a minute. BENCH_ARGS passes options, e.g. --frames 600 --seconds 10.
.PHONY: bench-decoder
bench-decoder: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBRENMARLOW_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target decoder_bench
	build/bench/decoder_bench $(BENCH_ARGS)

# Host capture and JPEG encoding at 1920x1080 on an Xvfb of its own, beside a bare
# xcb_get_image and tjCompress2 of the same frame. BENCH_ARGS passes options, e.g. --passes 80.
.PHONY: bench-capture
bench-capture: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBRENMARLOW_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target capture_encode_bench
	build/bench/capture_encode_bench $(BENCH_ARGS)

# Screen-wall figures: 16 and 100 tiles of 320x180 and 100 tiles of a 1920x1080 desktop, each
# watching a scripted host through the relay with encryption on; about four minutes.
# BENCH_ARGS passes options, e.g. --seconds 20 --warmup 5, or --tiles 100 --desktop.
.PHONY: bench-wall
bench-wall: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBRENMARLOW_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS) --target wall_bench
	build/bench/wall_bench $(BENCH_ARGS)
