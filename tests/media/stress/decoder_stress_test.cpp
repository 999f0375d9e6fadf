// Many threads decode through one decoder while it shuts down, for the thread sanitizer: the
// backend is touched on its worker only, and every caller gets a result.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "media/decoder_facade.h"
#include "tests/support/video_test_stream.h"

namespace brenmarlow::client {
namespace {

// Each of five rounds builds a fresh decoder implementation, lets six threads decode the same
// 64x64 key frame through it at once, and shuts it down while those calls are still arriving.
TEST(DecoderStress, DecodeFromManyThreadsWhileTheDecoderDies) {
    test_support::TestVideoEncoder encoder("libx264", 64, 64);
    const test_support::EncodedAccessUnit key =
        encoder.encode(test_support::make_bars_bgra(64, 64), true);
    for (int round = 0; round < 5; ++round) {
        auto impl = std::make_unique<MediaFoundationH264Decoder::Impl>(protocol::VideoCodec::h264,
                                                                       H264DecoderBackendFactory());
        std::string error;
        ASSERT_TRUE(impl->Initialize(64, 64, &error)) << error;
        std::atomic<int> decoded{0};
        std::atomic<int> refused{0};
        std::atomic<int> wrong{0};
        std::vector<std::thread> callers;
        for (int caller = 0; caller < 6; ++caller) {
            callers.emplace_back([&] {
                for (int call = 0; call < 40; ++call) {
                    std::string text;
                    const H264DecodeResult result =
                        impl->Decode(key.bytes, true, 7, call % 2 == 0, &text);
                    if (result.status == H264DecodeStatus::decoded && result.width == 64) {
                        ++decoded;
                    } else if (result.status == H264DecodeStatus::failed &&
                               text ==
                                   "H.264 decoder worker failed: H.264 decoder worker is "
                                   "stopping") {
                        ++refused;
                    } else {
                        ++wrong;
                    }
                    (void)impl->BackendName();
                }
            });
        }
        // Shutdown waits for 20 successful decodes, so it starts while the callers are still
        // issuing their later calls.
        while (decoded.load() < 20) {
            std::this_thread::yield();
        }
        // From here on, a call may only be answered with the worker's stopping message and never
        // with any other failure.
        impl->Shutdown();
        for (std::thread& caller : callers) {
            caller.join();
        }
        impl.reset();
        EXPECT_EQ(wrong.load(), 0);
        // Six callers each make 40 calls, so all 240 results must be a decode or a refusal; a call
        // that never returned would block the joins above instead.
        EXPECT_EQ(decoded.load() + refused.load(), 240);
    }
}

}  // namespace
}  // namespace brenmarlow::client
