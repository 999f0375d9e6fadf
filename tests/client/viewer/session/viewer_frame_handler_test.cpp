/*
 * Tests handle_viewer_frame by calling it directly on the test thread with encoded protocol
 * frames, so no network loop runs. The fixture builds a ViewerSessionShared around a
 * RecordingSessionWindow and one end of a loopback pair, with the log written to the out and err
 * streams. Each test calls handle_viewer_frame on shared->frame, then reads what the window
 * recorded: submissions, statuses, stats and cursors. It also reads the diagnostics written to
 * err. H.264 pictures come from a real libx264 encoder, so they are actually decoded. Before the
 * first H.264 frame, the tests tell shared->keyframe_request which codec is in use.
 */
#include "client/viewer/viewer_frame_handler.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "client/viewer/viewer_frame_telemetry.h"
#include "client/viewer/viewer_session.h"
#include "client/viewer/viewer_session_workers.h"
#include "protocol/control.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/recording_viewer_window.h"
#include "tests/support/video_test_stream.h"

namespace brenmarlow::client {
namespace {

using protocol::MessageType;

// A window for the session core that records like the shared fake and runs no loop.
class RecordingSessionWindow final : public ViewerSessionWindow {
  public:
    // Every override forwards to `record`, so the tests read results only from there. The
    // message-loop methods do nothing because handle_viewer_frame runs on the test thread.
    bool submit_jpeg_frame(std::span<const std::uint8_t> j,
                           const std::optional<protocol::CursorState>& c) override {
        return record.submit_jpeg_frame(j, c);
    }
    bool submit_bgra_frame(std::uint32_t w, std::uint32_t h, std::uint32_t s,
                           std::span<const std::uint8_t> p,
                           const std::optional<protocol::CursorState>& c) override {
        return record.submit_bgra_frame(w, h, s, p, c);
    }
    void set_status(std::string text) override { record.set_status(std::move(text)); }
    void stop_message_loop() override { record.stop_message_loop(); }
    void set_remote_cursor(const RemoteCursorState& c) override { record.set_remote_cursor(c); }
    void update_stats(const ViewerStatsSnapshot& s) override { record.update_stats(s); }
    void set_input_handler(ViewerInputHandler h) override {
        record.set_input_handler(std::move(h));
    }
    // These return a constant true, so the handler always sees an open window whose input is
    // released.
    bool is_open() const override { return true; }
    bool input_released() const override { return true; }
    void begin_message_loop() override {}
    int run_message_loop() override { return 0; }
    void end_message_loop() override {}
    void close() override {}

    test_support::RecordingViewerWindow record;
};

class ViewerFrameHandlerTest : public ::testing::Test {
  protected:
    // Members are initialised in declaration order before this body runs, so pair, window and both
    // streams already exist here. The window placed in resources is the same object the tests
    // inspect, and the log writes into out and err.
    ViewerFrameHandlerTest() {
        options.device_id = "viewer-1";
        options.target = "host-1";
        ViewerSessionResources resources;
        resources.window = window;
        resources.log = std::make_shared<StreamLog>(out, err);
        shared = make_viewer_session_shared(options, {"127.0.0.1", 1}, {}, std::move(pair.client),
                                            resources);
    }
    // Aborts the input sender that make_viewer_session_shared created, before the fixture's
    // members are destroyed.
    ~ViewerFrameHandlerTest() override { shared->input_sender->abort(); }

    // Wraps the frame as a video_frame message from the relay. Every test passes the same trailing
    // arguments: nullptr, 0, true and {}.
    void handle(const protocol::VideoFrame& video) {
        const protocol::Frame frame{static_cast<std::uint16_t>(MessageType::video_frame),
                                    protocol::encode_video_frame(video)};
        handle_viewer_frame(shared->frame, frame, nullptr, 0, true, VideoFrameSource::relay, {});
    }
    // The size is 64 by 64 to match the encoder. The timestamp follows the sequence, so sequence 5
    // gives 1005. The key-frame flag comes from the encoded unit, so it always agrees with the
    // bytes.
    protocol::VideoFrame h264(std::uint64_t sequence, const test_support::EncodedAccessUnit& unit) {
        protocol::VideoFrame video;
        video.has_metadata = true;
        video.sequence = sequence;
        video.capture_timestamp_ms = 1000 + sequence;
        video.width = 64;
        video.height = 64;
        video.codec = protocol::VideoCodec::h264;
        video.keyframe = unit.keyframe;
        video.picture = unit.bytes;
        return video;
    }

    test_support::ConnectedPair pair = test_support::connect_pair();
    ClientOptions options;
    std::shared_ptr<RecordingSessionWindow> window = std::make_shared<RecordingSessionWindow>();
    std::ostringstream out;
    std::ostringstream err;
    std::shared_ptr<ViewerSessionShared> shared;
};

TEST_F(ViewerFrameHandlerTest, ContinuityKeyFramesAndDecoding) {
    // Six frames of a moving square. Key frames are forced at i == 0 and i == 4, so units[0] and
    // units[4] are key frames and the rest are delta frames.
    test_support::TestVideoEncoder encoder("libx264", 64, 64);
    std::vector<test_support::EncodedAccessUnit> units;
    for (int i = 0; i < 6; ++i) {
        units.push_back(
            encoder.encode(test_support::make_moving_square_bgra(64, 64, i), i == 0 || i == 4));
    }
    // A delta frame while a key frame is awaited: not decoded, a request is raised.
    shared->keyframe_request->note_video_codec(protocol::VideoCodec::h264);
    // units[1] is a delta frame and no key frame has been seen, so this is the awaited-key-frame
    // case.
    handle(h264(1, units[1]));
    EXPECT_TRUE(window->record.submissions().empty());
    EXPECT_EQ(window->record.statuses().back(), "正在等待 H.264 关键帧 / Waiting for keyframe...");
    EXPECT_EQ(shared->keyframe_request->state.load(), keyframe_state_pending);

    // Key frame 5 then 6: both shown; 8 is a gap and waits for the next key frame.
    handle(h264(5, units[0]));
    // units[1] follows units[0] in the encoder's output and sequence 6 follows 5, so the decoder
    // can use it.
    handle(h264(6, units[1]));
    ASSERT_EQ(window->record.submissions().size(), 2U);
    EXPECT_EQ(window->record.submissions()[0].width, 64U);
    handle(h264(8, units[2]));
    EXPECT_EQ(window->record.submissions().size(), 2U);
    // Sequence 7 is missing, so the reset is logged with gap=true.
    EXPECT_NE(err.str().find("video continuity reset codec=h264 transport=relay sequence=8 "
                             "keyframe=false gap=true"),
              std::string::npos);
    // A repeated sequence on a delta frame is a break; on a key frame it is accepted.
    handle(h264(8, units[4]));
    // units[4] is a key frame, so sequence 8 arriving again is accepted and makes the third
    // submission.
    EXPECT_EQ(window->record.submissions().size(), 3U);
    // units[5] is a delta frame with the same sequence 8, so it is a break without a skip
    // (gap=false) and is not shown.
    handle(h264(8, units[5]));
    EXPECT_NE(err.str().find("gap=false"), std::string::npos);
    EXPECT_EQ(window->record.submissions().size(), 3U);
    // The presented counter agrees with the window: it shows three pictures, not the six frames
    // that were handled.
    EXPECT_EQ(shared->frame.frames_presented->load(), 3U);
}

// The first picture of a session replaces "Waiting for host video..." at once, not at the next
// one-second refresh; later pictures leave the refresh to it.
TEST_F(ViewerFrameHandlerTest, TheFirstPictureEndsTheWaitingBanner) {
    test_support::TestVideoEncoder encoder("libx264", 64, 64);
    shared->keyframe_request->note_video_codec(protocol::VideoCodec::h264);
    // Sequence 1 is encoded as a forced key frame and sequence 2 as a delta frame, so both
    // pictures decode.
    for (std::uint64_t sequence = 1; sequence <= 2; ++sequence) {
        handle(h264(sequence, encoder.encode(test_support::make_moving_square_bgra(64, 64, 0),
                                             sequence == 1)));
    }
    ASSERT_EQ(window->record.submissions().size(), 2U);
    // Two pictures were shown but only one stats update was pushed. The first picture pushes one
    // at once; the second leaves it to the regular refresh.
    const std::vector<ViewerStatsSnapshot> stats = window->record.stats();
    ASSERT_EQ(stats.size(), 1U);
    EXPECT_TRUE(stats.front().has_frames);
    EXPECT_EQ(stats.front().frames, 1U);
    // The line formatted from that single snapshot no longer reads as the waiting banner.
    EXPECT_NE(format_viewer_stats_line(stats.front()),
              "等待共享端画面 / Waiting for host video...");
}

TEST_F(ViewerFrameHandlerTest, FrameWithoutDimensionsAndMalformedPayloads) {
    protocol::VideoFrame bare;
    bare.codec = protocol::VideoCodec::h264;
    bare.has_metadata = true;  // but width and height 0
    bare.picture = {0, 0, 0, 1};
    // The frame carries metadata but a zero size, so the handler stops before decoding and reports
    // the metadata wait.
    handle(bare);
    EXPECT_EQ(window->record.statuses().back(),
              "正在等待 H.264 视频元数据 / Waiting for stream metadata...");
    // A payload of three bytes is not an encoded video frame, so decoding fails and a different
    // status is shown.
    handle_viewer_frame(
        shared->frame,
        protocol::Frame{static_cast<std::uint16_t>(MessageType::video_frame), {1, 2, 3}}, nullptr,
        0, true, VideoFrameSource::relay, {});
    EXPECT_EQ(window->record.statuses().back(),
              "正在等待有效的共享端画面帧 / Waiting for a valid host video frame...");
    // Neither frame reaches the window.
    EXPECT_TRUE(window->record.submissions().empty());
}

TEST_F(ViewerFrameHandlerTest, CursorUpdatesKeepTheNewest) {
    // Sends a cursor_update for host-1 with the given sequence and x, on the same relay path as
    // video.
    const auto cursor = [&](std::uint64_t sequence, std::int32_t x) {
        const protocol::Frame frame{
            static_cast<std::uint16_t>(MessageType::cursor_update),
            protocol::encode_cursor_update("host-1", sequence, 7, {true, x, 2, 16, 16})};
        handle_viewer_frame(shared->frame, frame, nullptr, 0, true, VideoFrameSource::relay, {});
    };
    cursor(5, 10);
    cursor(4, 20);  // older: ignored
    cursor(6, 30);
    const auto cursors = window->record.cursors();
    // Only sequences 5 and 6 are recorded. Sequence 4 arrives after 5 and is lower, so it is
    // dropped.
    ASSERT_EQ(cursors.size(), 2U);
    EXPECT_EQ(cursors[1].x, 30);
    EXPECT_EQ(cursors[1].sequence, 6U);
}

}  // namespace
}  // namespace brenmarlow::client
