/*
 * Drives the H.264 facade over a libav libx264 backend whose send and receive calls pass through a
 * RefusalScript, so EAGAIN refusals and receive failures can be injected at chosen sends.
 * scripted_encoder wires the script into the backend's call table and builds the facade with that
 * one candidate. The tests then check that a single refusal is absorbed within the same encode
 * call, and that repeated refusals or a failed collection end the call as a failure with the frame
 * never sent.
 */
#include "client/encode/libav_encoder_backend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "client/encode/video_encoder.h"
#include "tests/support/video_test_stream.h"

namespace brenmarlow::client {
namespace {

// libx264 behind scripted refusals: send call n (1-based) answers EAGAIN `refusals[n]` times
// before it reaches the encoder; a receive after a refusal may be made to fail.
struct RefusalScript {
    // Keyed by the number a send would get if it reached the encoder, so refused attempts do not
    // advance the key; unscripted keys read as zero refusals.
    std::map<int, int> refusals;
    bool fail_receive_after_refusal = false;
    // Counts only sends that reached avcodec_send_frame; refusals leave it unchanged.
    int sends = 0;
    // Set by the latest send attempt and read by the next receive to decide whether it fails.
    bool refused_last = false;
};

std::unique_ptr<MediaFoundationH264Encoder> scripted_encoder(RefusalScript& script,
                                                             std::string* error) {
    LibavEncoderSettings settings = DefaultLibavEncoderSettings("libx264");
    // Both lambdas hold the script by reference, so the script must outlive the encoder returned
    // here.
    settings.calls.send_frame = [&script](AVCodecContext* context, const AVFrame* frame) {
        // operator[] inserts a zero entry for unscripted numbers. Example with {3, 1}: the first
        // attempt at the third real send finds 1, lowers it to 0 and refuses; the retry finds 0
        // and passes.
        auto& remaining = script.refusals[script.sends + 1];
        if (remaining > 0) {
            --remaining;
            script.refused_last = true;
            return AVERROR(EAGAIN);
        }
        ++script.sends;
        script.refused_last = false;
        return avcodec_send_frame(context, frame);
    };
    settings.calls.receive_packet = [&script](AVCodecContext* context, AVPacket* packet) {
        // Fails only a receive that directly follows a refusal; once a send gets through,
        // refused_last is cleared.
        if (script.refused_last && script.fail_receive_after_refusal) return AVERROR(EIO);
        return avcodec_receive_packet(context, packet);
    };
    EncoderBackendOrder order;
    EncoderBackendCandidate candidate;
    candidate.name = "libx264";
    // settings is copied into the opener, but its call lambdas still point at the caller's script.
    candidate.open = [settings](const H264EncoderOptions& options, std::string* open_error) {
        return OpenLibavEncoderBackend(settings, options, open_error);
    };
    order.candidates.push_back(candidate);
    // The first two options, 64 x 32, match the frames picture() builds.
    return MediaFoundationH264Encoder::Create(protocol::VideoCodec::h264, {64, 32, 30, 500, 1000},
                                              order, error);
}

BgraFrame picture(std::uint32_t index) {
    BgraFrame frame;
    frame.bounds = {0, 0, 64, 32, true};
    // 256 bytes is 64 pixels of 4 BGRA bytes, so rows carry no padding.
    frame.stride = 256;
    frame.pixels = test_support::make_moving_square_bgra(64, 32, index);
    return frame;
}

TEST(LibavEncoderBackend, ARefusedFrameIsOfferedOnceMoreAfterOneCollection) {
    RefusalScript script;
    // The third frame's send is refused once; all five calls must still return an encoded frame,
    // with input accepted and its own timestamp.
    script.refusals = {{3, 1}};
    std::string error;
    auto encoder = scripted_encoder(script, &error);
    ASSERT_NE(encoder, nullptr) << error;
    for (std::uint32_t i = 0; i < 5; ++i) {
        const auto result = encoder->EncodeBgraFrame(picture(i), 100 + i, false, &error);
        ASSERT_EQ(result.status, H264EncodeStatus::encoded) << i << ": " << error;
        EXPECT_TRUE(result.input_accepted);
        EXPECT_EQ(result.frame.timestamp_ms, 100U + i);
    }
}

TEST(LibavEncoderBackend, RefusalFailuresAreReportedAndLeaveTheFrameWithTheCaller) {
    struct Case {
        const char* name;
        int refusals;
        bool fail_receive;
        std::string error_start;
    };
    const Case cases[] = {
        {"refused twice", 2, false, "H.264 ProcessInput failed with AVERROR -11 "},
        // The failed collection is the answer; it is not dropped for a second attempt.
        {"collection fails while refused", 1, true, "H.264 ProcessOutput failed with AVERROR -5 "},
    };
    for (const auto& c : cases) {
        RefusalScript script;
        // The second frame's send is refused c.refusals times; the first frame goes through
        // unscripted.
        script.refusals = {{2, c.refusals}};
        script.fail_receive_after_refusal = c.fail_receive;
        std::string error;
        auto encoder = scripted_encoder(script, &error);
        ASSERT_NE(encoder, nullptr) << error;
        ASSERT_EQ(encoder->EncodeBgraFrame(picture(0), 1, true, &error).status,
                  H264EncodeStatus::encoded);
        const auto result = encoder->EncodeBgraFrame(picture(1), 2, true, &error);
        // The numbers in the expected texts are the fake's AVERROR(EAGAIN) and AVERROR(EIO) as
        // returned above.
        EXPECT_EQ(result.status, H264EncodeStatus::failed) << c.name;
        EXPECT_FALSE(result.input_accepted) << c.name;
        // The keyframe request counts as applied even though the frame never reached the encoder.
        EXPECT_TRUE(result.keyframe_request_applied) << c.name;
        // rfind from position 0 tests for a prefix, since the error text continues past
        // error_start.
        EXPECT_EQ(error.rfind(c.error_start, 0), 0U) << c.name << ": " << error;
        // Still 1: the second frame was never sent, so it stays with the caller.
        EXPECT_EQ(script.sends, 1) << c.name;
    }
}

}  // namespace
}  // namespace brenmarlow::client
