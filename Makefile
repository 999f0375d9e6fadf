# Set-up and build entry points. `make run` and `make test` each install what they need first.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
BUILD_TYPE ?= RelWithDebInfo
# clang compiles this tree about twice as fast as gcc, which keeps a full CI run short on two
# cores; line tables (-g1) are all the sanitizers' reports need.
TOOLCHAIN ?= CC=clang CXX=clang++
SANITIZER_DEBUG_FLAGS ?= -DCMAKE_CXX_FLAGS_DEBUG=-g1
# Kill points (the installer's crash harness) only ever go into the sanitizer test trees.
CONFIGURE_BUILD = $(TOOLCHAIN) cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
  -DBRENMARLOW_WERROR=ON -DBRENMARLOW_TEST_HOOKS=OFF $(CMAKE_FLAGS)

.PHONY: all deps build run run-account test sanitize tsan check format clean

all: build

deps:
	bash scripts/install-deps.sh

build: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS)
	bash scripts/check-no-kill-points.sh build

# Only the relay and the client its printed commands use: no tests, fuzzers or benchmarks.
run: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target BrenmarlowServer BrenmarlowClient
	bash scripts/run-relay.sh build/programs/BrenmarlowServer

# The whole system on one machine: the local stand-in account service and a relay that requires
# its leases (built in build/), and the seven programs built in build-account/ with that service's
# release settings compiled in, so that the console's agent setups reach it.
run-account: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target brenmarlow-local-account BrenmarlowServer
	bash scripts/run-account.sh init
	$(TOOLCHAIN) cmake -S . -B build-account -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DBRENMARLOW_WERROR=ON -DBRENMARLOW_TEST_HOOKS=OFF -DBUILD_TESTING=OFF \
	  -DBRENMARLOW_RELEASE_SETTINGS="$$(bash scripts/run-account.sh settings-file)" $(CMAKE_FLAGS)
	cmake --build build-account -j $(JOBS) --target brenmarlow_build_flavor_manifest
	bash scripts/run-account.sh start

# The whole suite, built unoptimised with the address and undefined-behaviour sanitizers: one
# build serves both, which keeps a full run short on a small machine.
test: deps
	$(TOOLCHAIN) cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENMARLOW_WERROR=ON \
	  -DBRENMARLOW_SANITIZE=address,undefined -DBRENMARLOW_TEST_HOOKS=ON $(SANITIZER_DEBUG_FLAGS) \
	  $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

sanitize: test

# Thread sanitizer over every suite labelled "concurrency".
tsan: deps
	$(TOOLCHAIN) cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBRENMARLOW_WERROR=ON \
	  -DBRENMARLOW_SANITIZE=thread -DBRENMARLOW_TEST_HOOKS=ON $(SANITIZER_DEBUG_FLAGS) $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) --target concurrency_tests
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L concurrency

# Relay fan-out figures (1, 10 and 100 viewers and one that stops reading) against a plain
# store-and-forward relay; a minute or so. BENCH_ARGS passes options, e.g. --seconds 5.
.PHONY: bench
bench: deps
	$(CONFIGURE_BUILD)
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
	rm -rf build build-account build-test build-asan build-tsan build-fuzz

# Decoder figures: 1080p H.264 through the decoder facade against libavcodec and libswscale
# called directly (CPU per frame, frames of delay), then 100 decoders of 320x180 at 10 fps (CPU,
# threads); half a minute. BENCH_ARGS passes options, e.g. --frames 600 --seconds 10.
.PHONY: bench-decoder
bench-decoder: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target decoder_bench
	build/bench/decoder_bench $(BENCH_ARGS)

# Host capture and JPEG encoding at 1920x1080 on an Xvfb of its own, beside a bare
# xcb_get_image and tjCompress2 of the same frame. BENCH_ARGS passes options, e.g. --passes 80.
# Then the two capture backends side by side and a still screen under the capture thread
# (about two minutes); CAPTURE_BACKEND_ARGS, e.g. --grabs 300 --still-seconds 60.
.PHONY: bench-capture
bench-capture: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target capture_encode_bench capture_backend_bench
	build/bench/capture_encode_bench $(BENCH_ARGS)
	build/bench/capture_backend_bench $(CAPTURE_BACKEND_ARGS)

# The viewer end to end on two private Xvfb displays (relay, host, viewer), saving the viewer
# window as viewer-demo.ppm once its colour blocks match the host's.
.PHONY: demo-viewer
demo-viewer: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target client_viewer_e2e_tests BrenmarlowClient
	BRENMARLOW_VIEWER_SCREENSHOT=$(CURDIR)/viewer-demo.ppm build/tests/client/viewer/e2e/client_viewer_e2e_tests
	@echo "screenshot: $(CURDIR)/viewer-demo.ppm"

# Viewer figures: 1080p JPEG at 60 fps into a 1280x720 window through a scripted relay (paint time
# and receive-to-present latency, p50 and p99). BENCH_ARGS passes options, e.g. --seconds 10.
.PHONY: bench-viewer
bench-viewer: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target viewer_paint_bench
	build/bench/viewer_paint_bench $(BENCH_ARGS)

# Encoder figures at 1920x1080 30 fps: the encoder facade against libx264 called directly on the
# same NV12 (CPU per P and IDR frame), both BGRA-to-NV12 paths, and the capture-to-encoded latency
# of the host pass; half a minute. BENCH_ARGS passes options, e.g. --frames 600.
.PHONY: bench-encoder
bench-encoder: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target encoder_bench
	build/bench/encoder_bench $(BENCH_ARGS)

# Screen-wall figures: 16 and 100 tiles of 320x180 and 100 tiles of a 1920x1080 desktop, each
# watching a scripted host through the relay with encryption on; about four minutes.
# BENCH_ARGS passes options, e.g. --seconds 20 --warmup 5, or --tiles 100 --desktop.
.PHONY: bench-wall
bench-wall: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target wall_bench
	build/bench/wall_bench $(BENCH_ARGS)

# Glass-to-glass figures beside the peers (x0tigervnc, ffmpeg/x264) on two private Xvfb screens
# through the peerbench harness: fps, latency p50/p95, MB/s and CPU for the static, typing, scroll
# and video workloads, then the per-stage medians of Brenmarlow's video run. Installs the peers
# (this target only); about seven minutes a round. BENCH_ARGS passes options, e.g. --rounds 2,
# --seconds 10, --contenders brenmarlow, --workloads video. PEERBENCH names the harness folder.
PEERBENCH ?= $(firstword $(wildcard $(CURDIR)/../shared/tools/peerbench $(CURDIR)/../../shared/tools/peerbench) /work/shared/tools/peerbench)
.PHONY: bench-e2e
bench-e2e: deps
	bash scripts/install-deps.sh x11vnc tigervnc-viewer tigervnc-scraping-server ffmpeg
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target BrenmarlowServer BrenmarlowClient
	PEERBENCH=$(PEERBENCH) bash bench/e2e/run.sh --build build $(BENCH_ARGS)

# Wall painting figures: the 1920x1080 canvas with 100 live tiles in the 20x5 layout, whole and
# one tile at a time (p50, p99). BENCH_ARGS passes options, e.g. --rounds 500.
.PHONY: bench-wall-paint
bench-wall-paint: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target wall_paint_bench
	build/bench/wall_paint_bench $(BENCH_ARGS)

# One wall tile's decode of a 1920x1080 desktop stream, full against thumbnail decoding: CPU per
# picture and the thumbnail's worst luma PSNR; under a minute. BENCH_ARGS, e.g. --rounds 20.
.PHONY: bench-tile-decode
bench-tile-decode: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target tile_decode_bench
	build/bench/tile_decode_bench $(BENCH_ARGS)

# Screen-wall figures with the real launcher window on a private 1920x1080 Xvfb: 100 tiles in the
# 20x5 layout through the window's own LAN relay child, 320x180 moving and 1920x1080 desktop-like
# (encoded as a host does, then near-lossless: "heavy") at 10 fps; CPU and peak memory of the
# whole process, UI busy share, paints per second and publish-to-paint latency. Runs in a network namespace of its own (the LAN relay listens on every
# interface) whose only LAN address is on a veth pair inside it, for the window's LAN address
# choice; about three minutes. BENCH_ARGS passes options, e.g. --seconds 30 --run heavy.
.PHONY: bench-wall-window
bench-wall-window: deps
	$(CONFIGURE_BUILD)
	cmake --build build -j $(JOBS) --target wall_window_bench BrenmarlowServer
	unshare --net -- bash -c 'ip link set lo up && \
	  ip link add wallbench0 type veth peer name wallbench1 && \
	  ip addr add 10.213.0.1/24 dev wallbench0 && ip link set wallbench1 up && \
	  ip link set wallbench0 up && build/bench/wall_window_bench $(BENCH_ARGS)'
