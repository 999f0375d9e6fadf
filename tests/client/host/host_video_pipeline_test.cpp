/*
 * Tests the host video pipeline and its helpers. LatestFrameSlot hands the newest capture, or an
 * idle tick, to each `run_pass`. H264KeyframeRequestLatch carries key frame requests across passes
 * that cannot serve them. The pipeline turns slot entries into published payloads, skips unchanged
 * frames, falls back from HEVC to H.264 to JPEG, and matches late encoder output to its captured
 * frame through the pending queue. The fixture connects a real RelayVideoPublisher to a send
 * callback that stores payloads in a mutex-guarded vector. Tests wait for those payloads with
 * `eventually` before reading them.
 */
#include "client/host/host_video_pipeline.h"

#include <gtest/gtest.h>

#include <sstream>

#include "media/decoder_facade.h"
#include "protocol/control.h"
#include "protocol/media.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::client {
namespace {

using protocol::VideoCodec;
using server::testing::eventually;

// Builds a square BGRA frame with every byte set to `value`, at 4 bytes per pixel. The default
// size 16 gives a stride of 64 and 16 * 64 = 1024 bytes.
BgraFrame solid_frame(std::uint8_t value, std::int32_t size = 16) {
    BgraFrame frame;
    frame.bounds = {0, 0, size, size, true};
    frame.stride = static_cast<std::uint32_t>(size) * 4;
    frame.pixels.assign(frame.stride * static_cast<std::size_t>(size), value);
    return frame;
}

// The slot holds at most one entry. A newer frame replaces an older one, but an idle tick never
// replaces a waiting frame, so the frame keeps its own time and refresh flag.
TEST(LatestFrameSlot, HoldsOnlyTheNewestFrameAndIdleNeverDisplacesOne) {
    LatestFrameSlot slot;
    // An empty slot makes `take` wait out the timeout and return nothing.
    EXPECT_FALSE(slot.take(std::chrono::milliseconds(1)));
    ASSERT_TRUE(slot.publish_bgra(solid_frame(1), 100, false));
    ASSERT_TRUE(slot.publish_bgra(solid_frame(2), 200, true));
    // Frame 2 is still waiting, so this idle tick at 300 is absorbed and the take below still sees
    // time 200.
    ASSERT_TRUE(slot.publish_idle(300));
    auto entry = slot.take();
    ASSERT_TRUE(entry && entry->frame);
    EXPECT_EQ(entry->frame->pixels[0], 2);
    EXPECT_EQ(entry->capture_time_ms, 200U);
    EXPECT_TRUE(entry->refresh);
    // With the slot emptied by the take above, an idle tick becomes its own entry with no frame
    // and its own time.
    ASSERT_TRUE(slot.publish_idle(400));
    entry = slot.take();
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->frame);
    EXPECT_EQ(entry->capture_time_ms, 400U);
    slot.stop();
    EXPECT_FALSE(slot.publish_bgra(solid_frame(3), 500, false));
    EXPECT_FALSE(slot.publish_idle(500));
    EXPECT_FALSE(slot.take(std::chrono::milliseconds(1000)));  // returns at once once stopped
}

// Each case takes one request, which clears the pending state, and then hands the taken ticket
// back through `restore` with an encode status. Going by the case names, status 1 means no output
// yet, 0 means output and 5 means a failed encode. Only the statuses where the encoder could not
// serve the request bring it back.
TEST(KeyframeLatch, RestoreOnlyWhatTheEncoderCouldNotServe) {
    struct Case {
        const char* name;
        std::int32_t status;
        bool keyframe;
        bool newer_request;
        bool later_clearing;
        bool pending_after;
    };
    const std::vector<Case> cases = {
        {"no output yet", 1, false, false, false, true},
        {"output without key frame", 0, false, false, false, true},
        {"key frame produced", 0, true, false, false, false},
        {"failed encode", 5, false, false, false, false},
        {"newer request kept once", 1, false, true, false, true},
        {"later clearing wins", 1, false, false, true, false},
    };
    for (const auto& c : cases) {
        H264KeyframeRequestLatch latch;
        latch.request();
        const auto taken = latch.take();
        ASSERT_TRUE(taken.taken) << c.name;
        EXPECT_FALSE(latch.is_pending()) << c.name;
        if (c.newer_request) latch.request();
        // An `advance` after the take clears the request, and `restore` must not bring back the
        // older one over it.
        if (c.later_clearing) latch.advance();
        const auto before = latch.value();
        latch.restore(taken, c.status, c.keyframe);
        EXPECT_EQ(latch.is_pending(), c.pending_after) << c.name;
        if (c.newer_request) {
            EXPECT_EQ(latch.value(), before) << c.name;
        }
    }
    // With nothing requested, `take` reports nothing taken. A request followed by `advance` leaves
    // nothing pending, and the value above its lowest bit reads 1.
    H264KeyframeRequestLatch idle;
    EXPECT_FALSE(idle.take().taken);
    idle.request();
    idle.advance();
    EXPECT_FALSE(idle.is_pending());
    EXPECT_EQ(idle.value() >> 1, 1U);
}

// The selected-codec and explicit key frame reasons count for both H.264 and HEVC. The policy
// reason counts only when its flag is true. No reason counts for JPEG.
TEST(KeyframeLatch, RequestReasons) {
    EXPECT_TRUE(is_keyframe_request_reason("video_codec_selected", false, VideoCodec::h264));
    EXPECT_TRUE(is_keyframe_request_reason("video_keyframe_request", false, VideoCodec::hevc));
    EXPECT_TRUE(is_keyframe_request_reason("video_policy", true, VideoCodec::h264));
    EXPECT_FALSE(is_keyframe_request_reason("video_policy", false, VideoCodec::h264));
    EXPECT_FALSE(is_keyframe_request_reason("video_codec_selected", true, VideoCodec::jpeg));
}

// A pipeline whose payloads land in a vector through a real publisher.
class PipelineFixture : public ::testing::Test {
  protected:
    // `out_` and `err_` are declared before `log_`, so they exist when `log_` is built from them.
    // `build` runs in the body, after every member, including the latch that wakes the slot, is
    // constructed.
    PipelineFixture() : log_(out_, err_) { build(); }
    // factory empty: the system's encoders.
    void build(HostVideoEncoderFactory factory = {}) {
        // When a test calls `build` again with its own factory, the previous publisher is stopped
        // before it is replaced.
        if (publisher_) publisher_->stop();
        RelayVideoPublisherCallbacks callbacks;
        // The publisher may call this from its own thread. The vector is therefore written under
        // `mutex_`, and `payload_count` and `payload` read it under the same lock. Returning true
        // reports the payload as sent.
        callbacks.send = [this](const protocol::Bytes& payload, std::int64_t) {
            std::lock_guard lock(mutex_);
            payloads_.push_back(payload);
            return true;
        };
        publisher_ = std::make_unique<RelayVideoPublisher>(std::move(callbacks),
                                                           RelayVideoPublisherLimits{});
        // The stream id "host-1" and the fixed cursor placement {true, 3, 4, 32, 32} are what the
        // tests later find in every payload. Stream control messages, such as codec-unavailable
        // notices, land in `stream_controls_`.
        pipeline_ = std::make_unique<HostVideoPipeline>(HostVideoPipelineContext{
            stop_, log_, stream_, latch_, slot_, publisher_.get(), "host-1",
            [](const CaptureBounds&) {
                return CursorPlacement{true, 3, 4, 32, 32};
            },
            [this](const std::string& payload) { stream_controls_.push_back(payload); }, nullptr,
            1000, std::move(factory)});
    }
    // The publisher is stopped in the destructor body, before any member is destroyed, so its send
    // callback cannot run against a vector or mutex that is being torn down.
    ~PipelineFixture() override { publisher_->stop(); }
    std::size_t payload_count() {
        std::lock_guard lock(mutex_);
        return payloads_.size();
    }
    protocol::VideoFrame payload(std::size_t index) {
        std::lock_guard lock(mutex_);
        return protocol::parse_video_frame(payloads_.at(index));
    }

    std::ostringstream out_;
    std::ostringstream err_;
    StreamLog log_;
    SessionStopState stop_;
    HostStreamState stream_;
    LatestFrameSlot slot_;
    H264KeyframeRequestLatch latch_{wake_on_request(slot_)};
    std::mutex mutex_;
    std::vector<protocol::Bytes> payloads_;
    std::vector<std::string> stream_controls_;
    std::unique_ptr<RelayVideoPublisher> publisher_;
    std::unique_ptr<HostVideoPipeline> pipeline_;
};

// Timeline for JPEG: frame 7 at 10000 is sent. The same pixels at 11000 and the idle tick at 11500
// are both counted as static skips. The idle tick at 12000, 2000 ms after the last sent frame, is
// sent as a refresh. The changed frame at 12100 is sent as well.
TEST_F(PipelineFixture, UnchangedFramesAreSkippedUntilTheRefreshIsDue) {
    stream_.selected_codec = VideoCodec::jpeg;
    // The publisher keeps only the newest JPEG picture, so each one is awaited before the next.
    slot_.publish_bgra(solid_frame(7), 10000, false);
    pipeline_->run_pass();
    ASSERT_TRUE(eventually([&] { return payload_count() == 1; }));
    slot_.publish_bgra(solid_frame(7), 11000, false);
    pipeline_->run_pass();
    slot_.publish_idle(11500);
    pipeline_->run_pass();
    EXPECT_EQ(pipeline_->counters().frames_offered, 1U);
    EXPECT_EQ(pipeline_->counters().static_skipped, 2U);
    slot_.publish_idle(12000);  // 2 s after the last frame sent: the refresh
    pipeline_->run_pass();
    ASSERT_TRUE(eventually([&] { return payload_count() == 2; }));
    slot_.publish_bgra(solid_frame(9), 12100, false);
    pipeline_->run_pass();
    // The refresh counts as offered, so 1 + 1 + 1 = 3, while the two skips stay outside this
    // count.
    EXPECT_EQ(pipeline_->counters().frames_offered, 3U);
    ASSERT_TRUE(eventually([&] { return payload_count() == 3; }));
    const auto first = payload(0);
    EXPECT_EQ(first.sequence, 1U);
    EXPECT_EQ(first.capture_timestamp_ms, 10000U);
    EXPECT_EQ(first.codec, VideoCodec::jpeg);
    // A JPEG payload is marked as a key frame, and sequence numbering starts at 1.
    EXPECT_TRUE(first.keyframe);
    EXPECT_EQ(first.stream_id, "host-1");
    EXPECT_EQ(first.cursor, (protocol::CursorState{true, 3, 4, 32, 32}));
    EXPECT_EQ(payload(1).capture_timestamp_ms, 12000U);
    EXPECT_EQ(payload(2).sequence, 3U);
}

TEST_F(PipelineFixture, EncoderCodecsFallBackStepByStepWhileEveryFrameGoesOutAsJpeg) {
    build([](VideoCodec, const H264EncoderOptions&, std::string*) {
        return std::unique_ptr<MediaFoundationH264Encoder>();
    });
    stream_.selected_codec = VideoCodec::hevc;
    latch_.request();
    for (std::uint8_t pass = 0; pass < 3; ++pass) {
        slot_.publish_bgra(solid_frame(pass), 1000U + pass, false);
        pipeline_->run_pass();
        if (pass == 0) {
            EXPECT_EQ(stream_.selected(), VideoCodec::h264);
        }
    }
    EXPECT_EQ(stream_.selected(), VideoCodec::jpeg);
    EXPECT_FALSE(latch_.is_pending());
    ASSERT_EQ(stream_controls_.size(), 2U);
    const auto hevc = protocol::decode_stream_control(stream_controls_[0]);
    EXPECT_EQ(hevc.action, "video_codec_unavailable");
    EXPECT_EQ(hevc.host, "host-1");
    EXPECT_EQ(hevc.codec, VideoCodec::hevc);
    EXPECT_EQ(protocol::decode_stream_control(stream_controls_[1]).codec, VideoCodec::h264);
    EXPECT_EQ(pipeline_->counters().frames_offered, 3U);
    const auto errors = err_.str();
    EXPECT_NE(
        errors.find("hevc encode failed; falling back to h264 reason=hevc encoder unavailable"),
        std::string::npos);
    EXPECT_NE(
        errors.find("h264 encode failed; falling back to jpeg reason=h264 encoder unavailable"),
        std::string::npos);
    // A viewer selecting H.264 again gets it tried once more, but reported only once per session.
    stream_.selected_codec = VideoCodec::h264;
    stream_.h264_fallback_reported = false;
    slot_.publish_bgra(solid_frame(50), 2000, false);
    pipeline_->run_pass();
    EXPECT_EQ(stream_controls_.size(), 2U);
    EXPECT_EQ(stream_.selected(), VideoCodec::jpeg);
}

TEST_F(PipelineFixture, StatisticsLineOnEveryThreeHundredthPayload) {
    stream_.selected_codec = VideoCodec::jpeg;
    for (std::uint64_t i = 1; i <= 300; ++i) {
        // Alternating pixel values 0 and 1 make every frame differ from the one before, so none of
        // the 300 is skipped as static and each produces a payload.
        slot_.publish_bgra(solid_frame(static_cast<std::uint8_t>(i % 2)), 1000 + i, false);
        pipeline_->run_pass();
        if (i == 299) {
            EXPECT_EQ(out_.str().find("frames_sent="), std::string::npos);
        }
    }
    EXPECT_NE(out_.str().find("[BrenmarlowClient] frames_sent=300 codec=jpeg capture_fps=10 size="),
              std::string::npos);
    EXPECT_NE(out_.str().find("resolution=16x16 changed=true"), std::string::npos);
}

// Builds a width × height frame in which each run of 16 pixels (64 bytes) shares one byte value,
// (run index × 40 + salt × 7) truncated to 8 bits. With salt 1, bytes 0 to 63 are 7 and bytes 64
// to 127 are 47, so different salts give different frames. The square frame from `solid_frame` is
// cut down to `height` rows: 64 × 48 gives stride 256 and 12288 bytes.
BgraFrame pattern_frame(std::uint8_t salt, std::int32_t width = 64, std::int32_t height = 48) {
    BgraFrame frame = solid_frame(0, width);
    frame.bounds.height = height;
    frame.pixels.resize(frame.stride * static_cast<std::size_t>(height));
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) {
        frame.pixels[i] = static_cast<std::uint8_t>((i / 4 / 16) * 40 + salt * 7);
    }
    return frame;
}

// Four H.264 frames at 30 fps are captured at 5000, 5033, 5066 and 5099 ms, with a request made
// before the third. One encoder serves all four. A real decoder at 64 × 48 must decode every
// payload in order, which checks that the published stream is decodable from its first key frame.
TEST_F(PipelineFixture, H264PassesCarryTheirFramesMetadataAndServeKeyFrameRequests) {
    stream_.selected_codec = VideoCodec::h264;
    stream_.capture_fps = 30;
    for (std::uint8_t pass = 0; pass < 4; ++pass) {
        if (pass == 2) latch_.request();
        slot_.publish_bgra(pattern_frame(pass), 5000U + pass * 33, false);
        pipeline_->run_pass();
        // A key frame supersedes whatever the publisher still queues, so each is awaited.
        ASSERT_TRUE(eventually([&] { return payload_count() == pass + 1U; }));
    }
    EXPECT_TRUE(pipeline_->has_encoder());
    EXPECT_FALSE(latch_.is_pending());
    EXPECT_EQ(pipeline_->counters().encoders_created, 1U);
    EXPECT_NE(out_.str().find("video encoder active codec=h264 resolution=64x48 fps=30 "
                              "bitrate_kbps=5000 backend=software conversion=video-processor"),
              std::string::npos)
        << out_.str();
    std::string error;
    auto decoder = MediaFoundationH264Decoder::Create(VideoCodec::h264, 64, 48, &error);
    ASSERT_NE(decoder, nullptr) << error;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto video = payload(i);
        EXPECT_EQ(video.codec, VideoCodec::h264);
        EXPECT_EQ(video.sequence, i + 1);
        EXPECT_EQ(video.capture_timestamp_ms, 5000U + i * 33);
        EXPECT_EQ(video.width, 64U);
        EXPECT_EQ(video.height, 48U);
        EXPECT_EQ(video.cursor, (protocol::CursorState{true, 3, 4, 32, 32}));
        // The first frame because the schedule has none yet, the third because it was asked.
        EXPECT_EQ(video.keyframe, i == 0 || i == 2) << i;
        const auto decoded = decoder->Decode(video.picture, video.keyframe,
                                             video.capture_timestamp_ms, true, &error);
        ASSERT_EQ(decoded.status, H264DecodeStatus::decoded) << i << ": " << error;
    }
    // 5066 is the capture time of pass 2, the requested key frame, and no later key frame moved
    // it.
    EXPECT_EQ(pipeline_->keyframe_schedule().last_keyframe_ms, 5066U);
    // A new size rebuilds the encoder, which starts with a key frame.
    slot_.publish_bgra(pattern_frame(9, 32, 32), 6000, false);
    pipeline_->run_pass();
    ASSERT_TRUE(eventually([&] { return payload_count() == 5; }));
    EXPECT_TRUE(payload(4).keyframe);
    EXPECT_EQ(payload(4).width, 32U);
    EXPECT_EQ(pipeline_->counters().encoders_created, 2U);
}

// After the first frame is sent, a pass with an empty slot publishes nothing. A key frame request
// alone then makes the next pass publish a key frame, even though no new capture was handed over.
TEST_F(PipelineFixture, AKeyFrameRequestOnAStillScreenIsServedWithoutACapture) {
    stream_.selected_codec = VideoCodec::h264;
    slot_.publish_bgra(pattern_frame(1), 5000, false);
    pipeline_->run_pass();
    ASSERT_TRUE(eventually([&] { return payload_count() == 1; }));
    pipeline_->run_pass();  // nothing handed over: nothing sent
    EXPECT_EQ(payload_count(), 1U);

    latch_.request();  // the capture thread hands nothing over while the screen is still
    pipeline_->run_pass();
    ASSERT_TRUE(eventually([&] { return payload_count() == 2; }));
    EXPECT_TRUE(payload(1).keyframe);
    EXPECT_FALSE(latch_.is_pending());
}

// An encoder that takes every frame and hands the access units out only when polled.
struct DelayedOutputScript {
    // Frames the fake encoder has accepted but not yet returned, held oldest first. `polls` counts
    // `PollOutput` calls.
    std::deque<std::pair<std::uint64_t, bool>> inside;  // timestamp, key frame asked
    int polls = 0;
};

class DelayedOutputBackend final : public VideoEncoderBackend {
  public:
    explicit DelayedOutputBackend(DelayedOutputScript& script) : script_(script) {}
    // Accepts every frame, queues its timestamp and key frame flag, and reports need_more_input.
    // It also marks the key frame request as applied whenever one was passed in.
    H264EncodeResult Encode(const Nv12SampleMaker&, std::uint64_t timestamp_ms, bool keyframe,
                            std::string*) override {
        script_.inside.emplace_back(timestamp_ms, keyframe);
        auto result = make_encode_status(H264EncodeStatus::need_more_input, true);
        result.keyframe_request_applied = keyframe;
        return result;
    }
    // Each poll returns the oldest queued frame as encoded output, with its own timestamp and key
    // frame flag. When the queue is empty it reports need_more_input.
    H264EncodeResult PollOutput(std::string*) override {
        ++script_.polls;
        if (script_.inside.empty()) return make_encode_status(H264EncodeStatus::need_more_input);
        auto result = make_encode_status(H264EncodeStatus::encoded);
        result.frame = {VideoCodec::h264,
                        1,
                        script_.inside.front().second,
                        script_.inside.front().first,
                        {0, 0, 0, 1, 0x65, 0x88}};
        script_.inside.pop_front();
        return result;
    }
    bool hardware() const override { return true; }

  private:
    DelayedOutputScript& script_;
};

// The factory opens the pipeline's encoder over a single hardware candidate that wraps
// DelayedOutputBackend, so output lags input. The pipeline must keep each frame's metadata in its
// pending queue until the matching output arrives by timestamp.
TEST_F(PipelineFixture, NoOutputYetKeepsTheRequestAndTheDrainPublishesLater) {
    DelayedOutputScript script;
    build([&script](VideoCodec codec, const H264EncoderOptions& options, std::string* error) {
        EncoderBackendOrder order;
        EncoderBackendCandidate candidate;
        candidate.name = "delayed";
        candidate.attempt = H264EncoderBackendAttempt::hardware;
        candidate.open = [&script](const H264EncoderOptions&, std::string*) {
            return std::unique_ptr<VideoEncoderBackend>(new DelayedOutputBackend(script));
        };
        order.candidates.push_back(candidate);
        return MediaFoundationH264Encoder::Create(codec, options, order, error);
    });
    stream_.selected_codec = VideoCodec::h264;
    slot_.publish_bgra(pattern_frame(1), 7000, false);
    pipeline_->run_pass();
    EXPECT_EQ(pipeline_->pending_encoder_frames(), 1U);
    latch_.request();
    slot_.publish_bgra(pattern_frame(2), 7100, false);
    pipeline_->run_pass();
    EXPECT_TRUE(latch_.is_pending());  // status 1: the request waits for a pass with output
    ASSERT_EQ(script.inside.size(), 2U);
    EXPECT_TRUE(script.inside[1].second);
    // Both frames are still inside the encoder, so nothing has reached the publisher and the
    // offered count stays 0.
    EXPECT_EQ(pipeline_->counters().frames_offered, 0U);

    pipeline_->run_pass();  // the slot stays empty: the drain collects the oldest output
    ASSERT_TRUE(eventually([&] { return payload_count() == 1; }));
    auto first = payload(0);
    EXPECT_EQ(first.codec, VideoCodec::h264);
    EXPECT_EQ(first.capture_timestamp_ms, 7000U);
    EXPECT_TRUE(first.keyframe);
    EXPECT_EQ(first.cursor, (protocol::CursorState{true, 3, 4, 32, 32}));
    // The 7000 ms frame was matched and removed from the pending queue; only the 7100 ms frame is
    // left.
    EXPECT_EQ(pipeline_->pending_encoder_frames(), 1U);
    pipeline_->run_pass();
    ASSERT_TRUE(eventually([&] { return payload_count() == 2; }));
    EXPECT_EQ(payload(1).capture_timestamp_ms, 7100U);
    EXPECT_EQ(payload(1).sequence, 2U);
    EXPECT_EQ(pipeline_->pending_encoder_frames(), 0U);
    // Delayed output is not a failure, so no codec-unavailable control is sent.
    EXPECT_TRUE(stream_controls_.empty());
}

// Pass 0 finds no HEVC encoder. It sends that frame as JPEG and selects H.264. Pass 1 then starts
// a new H.264 encoder with a key frame, and pass 2 sends a delta frame. Only the HEVC step sends a
// stream control.
TEST_F(PipelineFixture, AFailedEncodeSendsThatFrameAsJpegAndFallsBack) {
    stream_.selected_codec = VideoCodec::hevc;
    for (std::uint8_t pass = 0; pass < 3; ++pass) {
        slot_.publish_bgra(pattern_frame(pass), 8000U + pass * 100, false);
        pipeline_->run_pass();  // no HEVC encoder here: JPEG now, H.264 next
        EXPECT_EQ(stream_.selected(), VideoCodec::h264);
        ASSERT_TRUE(eventually([&] { return payload_count() == pass + 1U; }));
    }
    EXPECT_EQ(payload(0).codec, VideoCodec::jpeg);
    EXPECT_EQ(payload(1).codec, VideoCodec::h264);
    EXPECT_TRUE(payload(1).keyframe);
    EXPECT_FALSE(payload(2).keyframe);
    ASSERT_EQ(stream_controls_.size(), 1U);
    EXPECT_EQ(protocol::decode_stream_control(stream_controls_[0]).codec, VideoCodec::hevc);
    const auto errors = err_.str();
    const auto line = errors.find("hevc encode failed; falling back to h264 reason=");
    ASSERT_NE(line, std::string::npos);
    // The fallback line carries an extra detail section after the reason, found by searching from
    // the start of that line.
    EXPECT_NE(errors.find("; NVIDIA fallback: ", line), std::string::npos);
}

// After 18 pushes with trimming after each, 16 entries are left, since times 10 and 20 were
// dropped. A take by exact time also discards every older entry. A take with no match, or with
// time 0, returns the oldest entry. An empty queue returns the supplied fallback, or else an entry
// with no frame.
TEST(PendingEncoderFrames, TakeAndTrim) {
    std::deque<PendingEncoderFrame> pending;
    for (std::uint64_t time = 1; time <= 18; ++time) {
        pending.push_back({time * 10, {}, {}, std::make_unique<BgraFrame>()});
        trim_pending_encoder_frames(pending);
    }
    ASSERT_EQ(pending.size(), 16U);
    EXPECT_EQ(pending.front().capture_time_ms, 30U);
    EXPECT_EQ(take_pending_encoder_frame(pending, 60).capture_time_ms, 60U);
    EXPECT_EQ(pending.front().capture_time_ms, 70U);  // the older ones went with it
    EXPECT_EQ(take_pending_encoder_frame(pending, 65).capture_time_ms, 70U);  // no match: oldest
    EXPECT_EQ(take_pending_encoder_frame(pending, 0).capture_time_ms, 80U);
    pending.clear();
    PendingEncoderFrame fallback;
    fallback.capture_time_ms = 99;
    EXPECT_EQ(take_pending_encoder_frame(pending, 5, std::move(fallback)).capture_time_ms, 99U);
    EXPECT_FALSE(take_pending_encoder_frame(pending, 5).frame);
}

}  // namespace
}  // namespace brenmarlow::client
