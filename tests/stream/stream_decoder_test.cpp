/*
 * Tests StreamDecoder, which admits frames by sequence continuity and key frames and owns one
 * decoder matched to the current codec and size. It also keeps a bounded list of per-frame
 * records, used to pair each decoded picture with the frame it came from. The tests call admit,
 * prepare, remember and take_decoded directly, using a small Info record and a factory that logs
 * every decoder it is asked to make.
 */
#include "stream/stream_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenmarlow::client {
namespace {

// Per-frame record kept by the stream; take_decoded matches on capture_timestamp_ms.
struct Info {
    std::uint64_t sequence = 0;
    std::uint64_t capture_timestamp_ms = 0;
};

// A decoder whose backend is never asked: prepare only needs one to exist.
std::unique_ptr<MediaFoundationH264Decoder> null_backed_decoder() {
    return std::make_unique<MediaFoundationH264Decoder>(nullptr);
}

// Each step admits one frame and checks all three flags. The list covers a stream with no first
// key frame, a gap, a repeat, a restart from an older key frame, and sequence 0.
TEST(StreamDecoder, ContinuityAndKeyFrameGate) {
    struct Step {
        std::uint64_t sequence;
        bool keyframe;
        bool gap;
        bool broken;
        bool decodable;
    };
    const std::vector<Step> steps = {
        {5, false, false, false, false},  // a stream starts with a key frame
        {6, true, false, false, true},    {7, false, false, false, true},
        {9, false, true, false, false},    // 8 was lost
        {10, false, false, false, false},  // still waiting
        {10, true, false, false, true},    // a repeated key frame is no break
        {10, false, false, true, false},   // a repeat that is no key frame
        {3, true, false, false, true},     // an older key frame starts again
        {0, false, false, false, true},    // sequence 0 carries no continuity
        {0, false, false, false, true},   {4, false, false, false, true},
    };
    StreamDecoder<Info> stream;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const StreamAdmission admission = stream.admit(step.sequence, step.keyframe);
        EXPECT_EQ(admission.gap, step.gap) << "step " << i;
        EXPECT_EQ(admission.broken, step.broken) << "step " << i;
        EXPECT_EQ(admission.decodable, step.decodable) << "step " << i;
    }
    EXPECT_EQ(stream.last_sequence(), 4U);
}

TEST(StreamDecoder, DecoderFollowsCodecAndSizeAndABreakDestroysIt) {
    StreamDecoder<Info> stream;
    std::vector<std::string> made;
    bool refuse = false;
    const VideoDecoderFactory factory =
        [&](protocol::VideoCodec codec, std::uint32_t width, std::uint32_t height,
            std::string* error) -> std::unique_ptr<MediaFoundationH264Decoder> {
        made.push_back(std::string(protocol::video_codec_name(codec)) + " " +
                       std::to_string(width) + "x" + std::to_string(height));
        if (refuse) {
            *error = "no decoder here";
            return nullptr;
        }
        return null_backed_decoder();
    };
    std::string error;
    stream.admit(1, true);
    EXPECT_EQ(stream.prepare(protocol::VideoCodec::h264, 64, 48, factory, error),
              DecoderPreparation::created);
    stream.remember({1, 100});
    // Same codec and size reuses the decoder without calling the factory, which is why made has
    // four entries for five prepare calls.
    EXPECT_EQ(stream.prepare(protocol::VideoCodec::h264, 64, 48, factory, error),
              DecoderPreparation::reused);
    EXPECT_EQ(stream.pending().size(), 1U);
    EXPECT_EQ(stream.prepare(protocol::VideoCodec::h264, 128, 96, factory, error),
              DecoderPreparation::created);
    EXPECT_TRUE(stream.pending().empty()) << "a new decoder owes no pictures";
    EXPECT_EQ(stream.width(), 128U);

    refuse = true;
    // A refusal leaves no decoder and zero width, and copies the factory's text into error.
    EXPECT_EQ(stream.prepare(protocol::VideoCodec::hevc, 128, 96, factory, error),
              DecoderPreparation::unavailable);
    EXPECT_EQ(error, "no decoder here");
    EXPECT_EQ(stream.decoder(), nullptr);
    EXPECT_EQ(stream.width(), 0U);
    refuse = false;
    EXPECT_EQ(stream.prepare(protocol::VideoCodec::hevc, 128, 96, factory, error),
              DecoderPreparation::created)
        << "a failed attempt is tried again with the next frame";

    // The jump from 1 to 3 destroys the decoder and sets the stream waiting for a key frame.
    stream.admit(3, false);  // 2 was lost
    EXPECT_EQ(stream.decoder(), nullptr);
    EXPECT_TRUE(stream.awaiting_keyframe());
    EXPECT_EQ(made, (std::vector<std::string>{"h264 64x48", "h264 128x96", "hevc 128x96",
                                              "hevc 128x96"}));
}

TEST(StreamDecoder, PendingRecordsAreBoundedAndFoundByCaptureTime) {
    StreamDecoder<Info> stream;
    // Seventeen records go into a list kept at 16, so the oldest, sequence 1, is pushed out.
    for (std::uint64_t frame = 1; frame <= 17; ++frame) {
        stream.remember({frame, 100 + frame});
    }
    ASSERT_EQ(stream.pending().size(), 16U);
    EXPECT_EQ(stream.pending().front().sequence, 2U) << "the oldest of 17 is dropped";

    const Info current{99, 999};
    // Capture times are 100 plus the sequence, so 104 finds sequence 4; it is removed along with
    // the older 2 and 3, leaving 16 - 3 = 13.
    EXPECT_EQ(stream.take_decoded(104, current).sequence, 4U);
    EXPECT_EQ(stream.pending().size(), 13U) << "the third record and the two before it go";
    // 5 matches no capture time, so the oldest pending record, sequence 5, is returned; 0 does the
    // same and yields 6.
    EXPECT_EQ(stream.take_decoded(5, current).sequence, 5U) << "no match: the oldest";
    EXPECT_EQ(stream.take_decoded(0, current).sequence, 6U);
    // reset_decoder empties the pending list, so the fallback becomes the current Info passed in.
    stream.reset_decoder();
    EXPECT_EQ(stream.take_decoded(104, current).sequence, 99U)
        << "nothing pending: the frame just decoded";
}

}  // namespace
}  // namespace brenmarlow::client
