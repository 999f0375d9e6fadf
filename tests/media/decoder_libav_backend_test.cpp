// The backend's latency rules on scripted decoders and an injected clock: pending budget,
// timestamp matching, the hardware-to-software switch, output conversion and its texts.

#include "media/decoder_libav_backend.h"

#include <gtest/gtest.h>

#include <deque>
#include <limits>
#include <memory>

extern "C" {
#include <libavutil/error.h>
}

namespace brenmarlow::client {
namespace {

using protocol::VideoCodec;
using namespace std::chrono_literals;

struct FakeOutput {
    int result = 0;
    DecoderPicture::Format format = DecoderPicture::Format::nv12;
    std::uint32_t width = 4;
    std::uint32_t height = 2;
    std::optional<std::int64_t> pts;
    // One scripted answer to receive_picture: a nonzero result is returned as the error and no
    // picture is filled; empty planes are filled with 128 at width*height*3/2 bytes (12 for the
    // default 4x2).
    std::vector<std::uint8_t> planes;  // NV12: luma rows then chroma rows, pitch = width
};

// State shared by reference between a test and its FakeTransform, so a test can queue results and
// pictures after the backend exists; send_results are taken front-first, and 0 is used once they
// run out.
struct FakeScript {
    bool hardware = false;
    std::deque<int> send_results;
    std::deque<FakeOutput> outputs;
    // Only packets whose send returned 0 are recorded, so a rejected attempt followed by a
    // successful retry adds one entry, not two.
    std::vector<std::int64_t> sent_pts;
    int flushes = 0;
};

// Holds a reference to its script, so the script must outlive the transform; Rig owns both
// scripts, and each test declares the rig before the backend.
class FakeTransform final : public DecoderTransform {
  public:
    explicit FakeTransform(FakeScript& script) : script_(script) {}
    bool hardware() const override { return script_.hardware; }
    int send_packet(std::span<const std::uint8_t>, std::int64_t pts, bool) override {
        int result = 0;
        if (!script_.send_results.empty()) {
            result = script_.send_results.front();
            script_.send_results.pop_front();
        }
        if (result == 0) {
            script_.sent_pts.push_back(pts);
        }
        return result;
    }
    // Pops one scripted output per call. An empty queue answers EAGAIN, which is how these tests
    // say that no picture is ready yet.
    int receive_picture(DecoderPicture& picture) override {
        if (script_.outputs.empty()) {
            return AVERROR(EAGAIN);
        }
        // Kept in a member because the picture's plane pointers point into current_.planes, which
        // stays valid until the next receive_picture call.
        current_ = std::move(script_.outputs.front());
        script_.outputs.pop_front();
        if (current_.result != 0) {
            return current_.result;
        }
        picture = DecoderPicture{};
        picture.format = current_.format;
        picture.width = current_.width;
        picture.height = current_.height;
        picture.pts = current_.pts;
        if (current_.planes.empty()) {
            current_.planes.assign(
                static_cast<std::size_t>(current_.width) * current_.height * 3 / 2, 128);
        }
        picture.planes[0] = current_.planes.data();
        // The chroma plane starts right after width*height luma bytes; for 4x2 that is byte 8 of
        // 12.
        picture.planes[1] =
            current_.planes.data() + static_cast<std::size_t>(current_.width) * current_.height;
        // Both pitches are the width because NV12 interleaves U,V pairs across the full row.
        picture.pitches[0] = picture.pitches[1] = static_cast<int>(current_.width);
        return 0;
    }
    void flush() override { ++script_.flushes; }

  private:
    FakeScript& script_;
    FakeOutput current_;
};

// Marks the fake as hardware, which the backend checks; one test clears the flag to see the
// hardware attempt rejected.
FakeScript hardware_script() {
    FakeScript script;
    script.hardware = true;
    return script;
}

// One scripted transform per attempt kind; a null script means that kind is unavailable.
struct Rig {
    // Each attempt kind gets its own script, so tests can tell which decoder saw a packet or a
    // flush.
    FakeScript hardware = hardware_script();
    FakeScript software;
    bool hardware_available = true;
    bool software_available = true;
    int software_opens = 0;
    // The backend reads time only through the clock lambda, so tests move it by changing now.
    std::chrono::steady_clock::time_point now{std::chrono::seconds(100)};

    // The factory captures this, so the rig must outlive the backend. synchronous_hardware gets
    // the hardware script; every other attempt counts as a software open. When a kind is
    // unavailable, its text goes into *error, and the initialization messages quote it.
    std::unique_ptr<MediaFoundationH264DecoderBackend> make(VideoCodec codec = VideoCodec::h264,
                                                            std::uint32_t width = 4,
                                                            std::uint32_t height = 2) {
        return std::make_unique<MediaFoundationH264DecoderBackend>(
            codec, width, height,
            [this](H264DecoderBackendAttempt attempt, VideoCodec, std::uint32_t, std::uint32_t,
                   std::string* error) -> std::unique_ptr<DecoderTransform> {
                if (attempt == H264DecoderBackendAttempt::synchronous_hardware) {
                    if (!hardware_available) {
                        *error = "no VAAPI device";
                        return nullptr;
                    }
                    return std::make_unique<FakeTransform>(hardware);
                }
                ++software_opens;
                if (!software_available) {
                    *error = "no software decoder";
                    return nullptr;
                }
                return std::make_unique<FakeTransform>(software);
            },
            [this] { return now; });
    }
};

// The fake ignores packet bytes, so only the key flag, timestamp and wants-pixels arguments
// matter.
const std::vector<std::uint8_t> unit = {0, 0, 0, 1, 0x65};

// The pts is made with the same DecoderSampleTime the backend applies, so the picture matches the
// input with that timestamp: 20 ms gives 200000.
FakeOutput picture_at(std::uint64_t timestamp_ms) {
    FakeOutput output;
    output.pts = DecoderSampleTime(timestamp_ms);
    return output;
}

// Milliseconds scale by 10000 and saturate. 922337203685477 * 10000 still fits in int64, but
// 922337203685478 * 10000 exceeds 9223372036854775807, so it clamps to the maximum.
TEST(DecoderBackend, SampleTimeSaturates) {
    const std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    const std::vector<std::pair<std::uint64_t, std::int64_t>> cases = {
        {0, 0},
        {5, 50000},
        {922337203685477ULL, 9223372036854770000LL},
        {922337203685478ULL, largest},
        {std::numeric_limits<std::uint64_t>::max(), largest},
    };
    for (const auto& [timestamp, expected] : cases) {
        EXPECT_EQ(DecoderSampleTime(timestamp), expected) << timestamp;
    }
}

TEST(DecoderBackend, InitializationTextsNameEveryAttempt) {
    Rig rig;
    rig.hardware_available = false;
    rig.software_available = false;
    std::string error;
    // With both kinds unavailable, the message lists each attempt with the text its factory call
    // wrote.
    EXPECT_FALSE(rig.make()->Initialize(&error));
    EXPECT_EQ(error,
              "H.264 decoder initialization failed (synchronous hardware: no VAAPI device; "
              "software: no software decoder)");
    // HEVC reports software as "unavailable" without calling the factory; software_opens stays at
    // the 1 from the H.264 attempt above.
    EXPECT_FALSE(rig.make(VideoCodec::hevc)->Initialize(&error));
    EXPECT_EQ(error,
              "H.265/HEVC decoder initialization failed (synchronous hardware: no VAAPI "
              "device; software: unavailable)");
    EXPECT_EQ(rig.software_opens, 1);  // HEVC never tries software

    rig.hardware_available = true;
    rig.hardware.hardware = false;  // a "hardware" decoder that is not hardware does not qualify
    EXPECT_FALSE(rig.make(VideoCodec::hevc)->Initialize(&error));
    EXPECT_EQ(error,
              "H.265/HEVC decoder initialization failed (synchronous hardware: H.265/HEVC "
              "decoder MFT configuration failed; software: unavailable)");

    // An empty factory is refused at construction.
    EXPECT_THROW(MediaFoundationH264DecoderBackend(VideoCodec::h264, 4, 2, {}, DecoderClock()),
                 std::invalid_argument);
}

TEST(DecoderBackend, PendingBudgetOfThreeInputsOr250Milliseconds) {
    struct Case {
        const char* name;
        int deltas_before;              // deltas accepted before the one that trips the budget
        std::chrono::milliseconds gap;  // clock advance before the last delta
    };
    // First case: a key frame and two deltas leave three inputs pending, and the fourth input
    // trips the budget with the clock unmoved (-1 ms then +1 ms). Second case: the key frame is
    // pending, a delta at 249 ms is still accepted, and the delta at 250 ms trips.
    for (const Case& c : {Case{"three pending", 2, 0ms}, Case{"250 ms old", 0, 250ms}}) {
        Rig rig;
        rig.hardware_available = false;
        auto backend = rig.make();
        ASSERT_TRUE(backend->Initialize(nullptr));
        std::string error;
        EXPECT_EQ(backend->Decode(unit, true, 1, true, &error).status,
                  H264DecodeStatus::need_more_input);
        EXPECT_EQ(error, "H.264 decoder needs more input");
        for (int delta = 0; delta < c.deltas_before; ++delta) {
            EXPECT_EQ(backend->Decode(unit, false, 2 + delta, true, &error).status,
                      H264DecodeStatus::need_more_input);
        }
        rig.now += c.gap - 1ms;
        if (c.gap > 0ms) {
            EXPECT_EQ(backend->Decode(unit, false, 10, true, &error).status,
                      H264DecodeStatus::need_more_input)
                << c.name << ": 249 ms is within the budget";
        }
        rig.now += 1ms;
        // The flush count is taken just before the tripping call so the check below sees exactly
        // one flush caused by the trip.
        const int flushes = rig.software.flushes;
        const H264DecodeResult tripped = backend->Decode(unit, false, 20, true, &error);
        EXPECT_EQ(tripped.status, H264DecodeStatus::need_keyframe) << c.name;
        EXPECT_EQ(error, "H.264 decoder pending dependency exceeded the 3-frame/250ms budget");
        // The tripping input is refused rather than decoded, and the queue is emptied, so the
        // caller must resend from a key frame.
        EXPECT_FALSE(tripped.input_consumed);
        EXPECT_EQ(rig.software.flushes, flushes + 1);
        EXPECT_EQ(backend->pending_inputs(), 0U);
        // After a trip, deltas keep getting need_keyframe with a different text until a key frame
        // arrives.
        EXPECT_EQ(backend->Decode(unit, false, 21, true, &error).status,
                  H264DecodeStatus::need_keyframe);
        EXPECT_EQ(error, "H.264 decoder needs a keyframe");

        // A key frame always starts over.
        rig.software.outputs.push_back(picture_at(30));
        EXPECT_EQ(backend->Decode(unit, true, 30, true, &error).status, H264DecodeStatus::decoded);
    }
}

TEST(DecoderBackend, PicturesFindTheirInputsByTimestamp) {
    Rig rig;
    rig.hardware_available = false;
    auto backend = rig.make();
    ASSERT_TRUE(backend->Initialize(nullptr));
    std::string error;
    // Input 10 stays pending with no picture; input 20 asks for no pixels.
    backend->Decode(unit, true, 10, true, &error);
    backend->Decode(unit, false, 20, false, &error);
    rig.software.outputs.push_back(picture_at(20));
    // Queue is 10, 20, 30 when the picture stamped 20 arrives, so 10 and 20 leave and 30 stays.
    H264DecodeResult result = backend->Decode(unit, false, 30, true, &error);
    ASSERT_EQ(result.status, H264DecodeStatus::decoded) << error;
    EXPECT_EQ(result.timestamp, 20U);
    EXPECT_TRUE(result.pixels.empty()) << "input 20 asked for no pixels";
    EXPECT_EQ(backend->pending_inputs(), 1U) << "10 and 20 both leave the queue";
    // 30 ms is sent as 300000, the same scaling that picture_at uses.
    EXPECT_EQ(rig.software.sent_pts.back(), 300000);

    // No time on the picture: the oldest input's timestamp.
    FakeOutput untimed;
    rig.software.outputs.push_back(untimed);
    // The queue is 30, 40, and the untimed picture takes the oldest, 30; its pixels are 4x2 BGRA,
    // 32 bytes.
    result = backend->Decode(unit, false, 40, true, &error);
    EXPECT_EQ(result.timestamp, 30U);
    EXPECT_EQ(result.pixels.size(), 4U * 2 * 4);
    // An unknown time: only the oldest leaves, the picture keeps its own time.
    rig.software.outputs.push_back(picture_at(777));
    // The queue is 40, 50, and 777 matches neither input, so only 40 is dropped and the result
    // keeps 777.
    result = backend->Decode(unit, false, 50, true, &error);
    EXPECT_EQ(result.timestamp, 777U);
    EXPECT_EQ(backend->pending_inputs(), 1U);
}

TEST(DecoderBackend, NotAcceptingDrainsOnceThenRetries) {
    Rig rig;
    rig.hardware_available = false;
    auto backend = rig.make();
    ASSERT_TRUE(backend->Initialize(nullptr));
    std::string error;
    backend->Decode(unit, true, 1, true, &error);
    // The delta's first send is refused with EAGAIN, so the backend drains one picture and then
    // retries, and the retry is accepted.
    rig.software.send_results = {AVERROR(EAGAIN), 0};
    rig.software.outputs.push_back(picture_at(1));
    const H264DecodeResult result = backend->Decode(unit, false, 2, true, &error);
    EXPECT_EQ(result.status, H264DecodeStatus::decoded);
    // The drained picture is input 1's, so input 1 leaves the queue and input 2 is the one still
    // pending.
    EXPECT_EQ(result.timestamp, 1U);
    EXPECT_TRUE(result.input_consumed);
    EXPECT_EQ(backend->pending_inputs(), 1U);
    // The key frame and the accepted retry; the refused attempt is not recorded.
    EXPECT_EQ(rig.software.sent_pts.size(), 2U);
}

TEST(DecoderBackend, HardwareFailureMovesH264ToSoftware) {
    // On a key frame the same call decodes it in software.
    {
        Rig rig;
        auto backend = rig.make();
        ASSERT_TRUE(backend->Initialize(nullptr));
        EXPECT_EQ(backend->BackendName(), "hardware");
        // EIO on the hardware send makes H.264 open software; since this input is a key frame,
        // software decodes it within the same call.
        rig.hardware.send_results = {AVERROR(EIO)};
        rig.software.outputs.push_back(picture_at(5));
        std::string error;
        const H264DecodeResult result = backend->Decode(unit, true, 5, true, &error);
        EXPECT_EQ(result.status, H264DecodeStatus::decoded) << error;
        EXPECT_EQ(result.timestamp, 5U);
        EXPECT_EQ(backend->BackendName(), "software");
        EXPECT_EQ(backend->attempt(), H264DecoderBackendAttempt::software);
    }
    // On a delta frame the caller is asked for a key frame.
    {
        Rig rig;
        auto backend = rig.make();
        ASSERT_TRUE(backend->Initialize(nullptr));
        std::string error;
        // The first key frame decodes on hardware, so the failure below happens mid-stream, on a
        // delta.
        rig.hardware.outputs.push_back(picture_at(1));
        backend->Decode(unit, true, 1, true, &error);
        rig.hardware.send_results = {AVERROR(EIO)};
        const H264DecodeResult result = backend->Decode(unit, false, 2, true, &error);
        EXPECT_EQ(result.status, H264DecodeStatus::need_keyframe);
        EXPECT_EQ(error,
                  "H.264 decoder ProcessInput failed with AVERROR -5 (Input/output error); "
                  "switched to synchronous software decoder and needs a keyframe");
        EXPECT_EQ(backend->BackendName(), "software");
    }
    // Without software the failure stands with both texts.
    {
        Rig rig;
        // With software unavailable, the hardware error text and the fallback error text are
        // joined.
        rig.software_available = false;
        auto backend = rig.make();
        ASSERT_TRUE(backend->Initialize(nullptr));
        rig.hardware.send_results = {AVERROR(EIO)};
        std::string error;
        EXPECT_EQ(backend->Decode(unit, true, 1, true, &error).status, H264DecodeStatus::failed);
        EXPECT_EQ(error,
                  "H.264 decoder ProcessInput failed with AVERROR -5 (Input/output error); "
                  "synchronous software fallback failed: no software decoder");
    }
    // HEVC never switches.
    {
        Rig rig;
        auto backend = rig.make(VideoCodec::hevc);
        ASSERT_TRUE(backend->Initialize(nullptr));
        rig.hardware.send_results = {AVERROR(EIO)};
        std::string error;
        EXPECT_EQ(backend->Decode(unit, true, 1, true, &error).status, H264DecodeStatus::failed);
        EXPECT_EQ(error, "H.264 decoder ProcessInput failed with AVERROR -5 (Input/output error)");
        // HEVC reports the failure without ever opening software, and later deltas need a key
        // frame.
        EXPECT_EQ(rig.software_opens, 0);
        EXPECT_EQ(backend->Decode(unit, false, 2, true, &error).status,
                  H264DecodeStatus::need_keyframe);
    }
}

TEST(DecoderBackend, OutputIsCroppedToTheStreamAndOnlyKnownFormatsConvert) {
    Rig rig;
    rig.hardware_available = false;
    // The stream is 2x2 while the decoder hands back 4x4, so the output must be cropped.
    auto backend = rig.make(VideoCodec::h264, 2, 2);
    ASSERT_TRUE(backend->Initialize(nullptr));
    FakeOutput larger = picture_at(1);
    larger.width = 4;
    larger.height = 4;
    // Luma 4x4 then chroma 4x2; the top-left 2x2 is luma 235 with neutral chroma: white.
    larger.planes.assign(24, 128);
    for (int i = 0; i < 16; ++i) {
        larger.planes[static_cast<std::size_t>(i)] = 235;
    }
    rig.software.outputs.push_back(larger);
    std::string error;
    H264DecodeResult result = backend->Decode(unit, true, 1, true, &error);
    ASSERT_EQ(result.status, H264DecodeStatus::decoded) << error;
    EXPECT_EQ(result.width, 2U);
    EXPECT_EQ(result.height, 2U);
    // The cropped 2x2 white picture is 16 BGRA bytes, all 255 including alpha.
    EXPECT_EQ(result.pixels, PixelBuffer(16, 255));

    FakeOutput odd = picture_at(2);
    odd.format = DecoderPicture::Format::other;
    rig.software.outputs.push_back(odd);
    result = backend->Decode(unit, true, 2, true, &error);
    EXPECT_EQ(result.status, H264DecodeStatus::failed);
    EXPECT_EQ(error, "H.264 decoder output subtype is unsupported");

    FakeOutput broken;
    // The receive call itself fails, so the check is on the message prefix only; rfind at 0 tests
    // for that prefix.
    broken.result = AVERROR_INVALIDDATA;
    rig.software.outputs.push_back(broken);
    result = backend->Decode(unit, true, 3, true, &error);
    EXPECT_EQ(result.status, H264DecodeStatus::failed);
    EXPECT_EQ(error.rfind("H.264 decoder ProcessOutput failed with AVERROR ", 0), 0U) << error;
}

}  // namespace
}  // namespace brenmarlow::client
