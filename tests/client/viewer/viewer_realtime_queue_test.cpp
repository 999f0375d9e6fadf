// The realtime video queue on an injected clock, and the fenced window submission.

#include "client/viewer/viewer_realtime_queue.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "client/viewer/viewer_keyframe_request.h"
#include "tests/support/recording_viewer_window.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;
using protocol::VideoCodec;
using protocol::VideoFrame;

// Builds a video frame with metadata, the given codec, key-frame flag and sequence, and a picture
// of the given size in bytes.
VideoFrame video(VideoCodec codec, bool keyframe, std::size_t bytes = 100,
                 std::uint64_t sequence = 0) {
    VideoFrame frame;
    frame.has_metadata = true;
    frame.codec = codec;
    frame.keyframe = keyframe;
    frame.sequence = sequence;
    frame.picture.assign(bytes, 0x42);
    return frame;
}

struct QueueRig {
    std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
    // A 500 ms maximum age on a clock the test moves by hand, starting at 1000 s.
    ViewerRealtimeVideoQueue queue{500, [this] { return now; }};
};

TEST(RealtimeQueue, ThirtyThreeFramesOverflowOnceAndAskOnce) {
    QueueRig rig;
    // The key frame syncs the queue; the 31 deltas then make 32 queued frames spanning 310 ms,
    // which is under the age limit.
    ASSERT_TRUE(rig.queue.push(video(VideoCodec::h264, true)).accepted);
    for (int delta = 0; delta < 31; ++delta) {
        rig.now += 10ms;
        ASSERT_TRUE(rig.queue.push(video(VideoCodec::h264, false)).accepted) << delta;
    }
    // The 33rd frame overflows the frame limit, so the backlog is thrown away and one key-frame
    // request is raised.
    const RealtimeVideoPushResult overflow = rig.queue.push(video(VideoCodec::h264, false));
    EXPECT_FALSE(overflow.accepted);
    EXPECT_TRUE(overflow.backlog_discarded);
    EXPECT_TRUE(overflow.keyframe_request_needed);
    for (int later = 0; later < 3; ++later) {
        // Until a key frame arrives the queue is unsynced, so deltas are refused without asking
        // again.
        const RealtimeVideoPushResult refused = rig.queue.push(video(VideoCodec::h264, false));
        EXPECT_FALSE(refused.accepted);
        EXPECT_FALSE(refused.keyframe_request_needed) << "one loss, one request";
    }
    // The new key frame is accepted and the batch carries it alone, with every lost frame counted
    // in dropped.
    ASSERT_TRUE(rig.queue.push(video(VideoCodec::h264, true)).accepted);
    const std::optional<RealtimeVideoBatch> batch = rig.queue.pop();
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->frames.size(), 1U);
    EXPECT_EQ(batch->dropped, 36U) << "32 queued + the 33rd + 3 refused";
}

TEST(RealtimeQueue, OverflowByBytes) {
    QueueRig rig;
    // 31.5 MiB already queued plus a 1 MiB delta would pass the 32 MiB byte limit.
    rig.queue.push(video(VideoCodec::h264, true, 31 * 1024 * 1024 + 512 * 1024));
    const RealtimeVideoPushResult overflow =
        rig.queue.push(video(VideoCodec::h264, false, 1024 * 1024));
    EXPECT_FALSE(overflow.accepted);
    EXPECT_TRUE(overflow.backlog_discarded);
    EXPECT_TRUE(overflow.keyframe_request_needed);
}

TEST(RealtimeQueue, KeyFramesReplaceTheBacklog) {
    QueueRig rig;
    rig.queue.push(video(VideoCodec::h264, true));
    // Popping returns the queue generation that the batch belongs to.
    std::uint64_t generation = rig.queue.pop()->queue_generation;

    // With nothing queued the generation stays.
    RealtimeVideoPushResult result = rig.queue.push(video(VideoCodec::h264, true));
    EXPECT_TRUE(result.accepted);
    EXPECT_FALSE(result.backlog_discarded);
    EXPECT_TRUE(rig.queue.is_current(generation));

    // With frames queued they are dropped and the generation advances.
    rig.queue.push(video(VideoCodec::h264, false));
    // A key frame behind a queued delta drops both that delta and the earlier key frame and
    // advances the generation.
    result = rig.queue.push(video(VideoCodec::hevc, true));
    EXPECT_TRUE(result.accepted);
    EXPECT_FALSE(result.backlog_discarded) << "a fresh backlog was replaced, not lost";
    EXPECT_FALSE(rig.queue.is_current(generation));
    std::optional<RealtimeVideoBatch> batch = rig.queue.pop();
    EXPECT_EQ(batch->frames.size(), 1U);
    // The two frames replaced by the HEVC key frame are counted as dropped.
    EXPECT_EQ(batch->dropped, 2U);
    generation = batch->queue_generation;

    // A key frame over 32 MiB is refused and asks for another.
    result = rig.queue.push(video(VideoCodec::h264, true, ViewerRealtimeVideoQueue::max_bytes + 1));
    EXPECT_FALSE(result.accepted);
    // The oversized key frame is refused, which leaves nothing to decode from, so it counts as a
    // discarded backlog and the generation moves on.
    EXPECT_TRUE(result.backlog_discarded);
    EXPECT_TRUE(result.keyframe_request_needed);
    EXPECT_FALSE(rig.queue.is_current(generation));
    EXPECT_FALSE(rig.queue.push(video(VideoCodec::h264, false)).accepted) << "unsynced";
}

TEST(RealtimeQueue, JpegClearsTheBacklogAndUnsyncsVideo) {
    QueueRig rig;
    rig.queue.push(video(VideoCodec::h264, true));
    rig.queue.push(video(VideoCodec::h264, false));
    const std::uint64_t before = rig.queue.pop()->queue_generation;
    rig.queue.push(video(VideoCodec::h264, false));
    // A JPEG frame is accepted on its own, clears the queued delta and advances the generation.
    EXPECT_TRUE(rig.queue.push(video(VideoCodec::jpeg, true)).accepted);
    EXPECT_FALSE(rig.queue.is_current(before));
    // H.264 deltas after the JPEG frame are refused until a new key frame arrives.
    EXPECT_FALSE(rig.queue.push(video(VideoCodec::h264, false)).accepted);
    const std::optional<RealtimeVideoBatch> batch = rig.queue.pop();
    ASSERT_EQ(batch->frames.size(), 1U);
    EXPECT_EQ(batch->frames[0].codec, VideoCodec::jpeg);
    // dropped counts the delta cleared by the JPEG frame and the delta refused after it.
    EXPECT_EQ(batch->dropped, 2U);
    EXPECT_FALSE(rig.queue.push(video(static_cast<VideoCodec>(3), true)).accepted) << "AV1";
}

TEST(RealtimeQueue, StaleBacklogIsThrownAwayAtPop) {
    QueueRig rig;
    rig.queue.push(video(VideoCodec::h264, true));
    rig.queue.push(video(VideoCodec::h264, false));
    // An age of 499 ms is under the 500 ms limit.
    rig.now += 499ms;
    EXPECT_EQ(rig.queue.pop()->frames.size(), 2U) << "499 ms is fresh";

    rig.queue.push(video(VideoCodec::h264, false));
    // An age of exactly 500 ms makes the backlog stale at pop.
    rig.now += 500ms;
    // A stale pop returns an empty batch marked as a stale reset that needs a key frame, and
    // counts the delta it threw away.
    const std::optional<RealtimeVideoBatch> stale = rig.queue.pop();
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->frames.empty());
    EXPECT_TRUE(stale->stale_reset);
    EXPECT_TRUE(stale->keyframe_request_needed);
    EXPECT_EQ(stale->dropped, 1U);

    // A clock that went backwards never makes a backlog stale.
    rig.queue.push(video(VideoCodec::h264, true));
    // A clock moved 10 s back gives no positive age, so the key frame is still delivered.
    rig.now -= 10s;
    EXPECT_EQ(rig.queue.pop()->frames.size(), 1U);
}

TEST(RealtimeQueue, StopIsFinal) {
    QueueRig rig;
    rig.queue.push(video(VideoCodec::h264, true));
    const std::uint64_t generation = 1;
    std::thread popper([&] {
        // The first pop may take the queued key frame or, if stop came first, return nothing; the
        // second pop must return empty without blocking.
        rig.queue.pop();
        EXPECT_FALSE(rig.queue.pop()) << "stopped: nothing, at once";
    });
    rig.queue.stop();
    popper.join();
    // After stop no push is accepted and generation 1 is no longer current.
    EXPECT_FALSE(rig.queue.push(video(VideoCodec::h264, true)).accepted);
    EXPECT_FALSE(rig.queue.is_current(generation));
    // A zero maximum age is refused.
    EXPECT_THROW(ViewerRealtimeVideoQueue(0), std::invalid_argument);
}

TEST(RealtimeQueue, GenerationsNeverReachZero) {
    // Generations wrap from the largest value to 1, so 0 never becomes a live generation.
    EXPECT_EQ(next_generation(std::numeric_limits<std::uint64_t>::max()), 1U);
    EXPECT_EQ(next_generation(1), 2U);
}

TEST(RealtimeQueue, CommitEndsTheRequestOnlyForTheCurrentBacklog) {
    QueueRig rig;
    std::atomic<std::uint8_t> state{keyframe_state_sent};
    rig.queue.push(video(VideoCodec::h264, true));
    RealtimeVideoBatch batch = *rig.queue.pop();

    rig.queue.push(video(VideoCodec::h264, false));
    // A key frame behind a queued delta replaces the backlog, which makes the first batch's
    // generation old.
    rig.queue.push(video(VideoCodec::h264, true));  // replaces a backlog: the batch is old now
    // An old generation commits nothing and leaves the sent request as it is.
    CommitSubmissionResult old =
        rig.queue.commit_submission(batch.queue_generation, batch.token, state);
    EXPECT_FALSE(old.committed);
    EXPECT_EQ(state, keyframe_state_sent);

    batch = *rig.queue.pop();
    // The current key-frame batch commits and satisfies the request, moving sent to idle.
    const CommitSubmissionResult current =
        rig.queue.commit_submission(batch.queue_generation, batch.token, state);
    EXPECT_TRUE(current.committed);
    EXPECT_TRUE(current.keyframe_satisfied);
    EXPECT_EQ(state, keyframe_state_idle);
    // Generation 0 never commits.
    EXPECT_FALSE(rig.queue.commit_submission(0, batch.token, state).committed);
}

TEST(FencedSubmission, OldTokensAndRoutesKeepTheWindowsPicture) {
    QueueRig rig;
    test_support::RecordingViewerWindow window;
    std::atomic<ViewerVideoRoute> route{ViewerVideoRoute::relay};
    // The fence belongs to the queue, so a queue reset also invalidates the tokens handed out with
    // its batches.
    ViewerFrameSubmissionFence& fence = *rig.queue.fence();
    rig.queue.push(video(VideoCodec::jpeg, true, 10));
    RealtimeVideoBatch batch = *rig.queue.pop();
    VideoFrame& jpeg = batch.frames[0];
    // The cursor set on the JPEG frame is passed on with it to the window.
    jpeg.cursor = protocol::CursorState{true, 3, 4, 16, 16};

    bool answer = false;
    window.set_answer(true);
    // The window's answer is copied into answer.
    EXPECT_TRUE(submit_fenced_jpeg_frame(fence, batch.token, route, jpeg, &window, &answer));
    EXPECT_TRUE(answer);
    const std::vector<std::uint8_t> pixels(8 * 2 * 4, 7);
    // An 8 x 2 picture with a stride of 32 bytes, four bytes per pixel.
    const FencedBgraPicture picture{8, 2, 32, pixels, true};
    EXPECT_TRUE(submit_fenced_bgra_frame_without_cursor(fence, batch.token, route, picture, &window,
                                                        &answer));
    answer = true;
    // With no window the call still passes the fence and returns true, but nothing is recorded.
    EXPECT_TRUE(submit_fenced_bgra_frame(fence, batch.token, route, picture, jpeg.cursor, nullptr,
                                         &answer));
    EXPECT_FALSE(answer) << "without a window the answer is false";

    route = ViewerVideoRoute::webrtc;
    // The webrtc route refuses these submissions.
    EXPECT_FALSE(submit_fenced_bgra_frame(fence, batch.token, route, picture, jpeg.cursor, &window,
                                          &answer));
    route = ViewerVideoRoute::relay;
    rig.queue.push(video(VideoCodec::jpeg, true, 10));  // a reset: the batch's token is old
    EXPECT_FALSE(submit_fenced_bgra_frame(fence, batch.token, route, picture, jpeg.cursor, &window,
                                          &answer));

    const auto submissions = window.submissions();
    // Only the JPEG submission and the first BGRA submission reached the window.
    ASSERT_EQ(submissions.size(), 2U);
    EXPECT_TRUE(submissions[0].jpeg);
    EXPECT_EQ(submissions[0].cursor, jpeg.cursor);
    EXPECT_FALSE(submissions[1].jpeg);
    EXPECT_EQ(submissions[1].stride, 32U);
    EXPECT_FALSE(submissions[1].cursor.has_value());

    // A new batch gives a token that is current for the queue, and its guard adds a second check
    // on top.
    ViewerFrameSubmissionToken guarded = rig.queue.pop()->token;
    // A guarded token passes only while the shared value equals guard_value: 5 passes and 6 is
    // refused.
    guarded.guard = std::make_shared<std::uint64_t>(5);
    guarded.guard_value = 5;
    EXPECT_TRUE(submit_fenced_jpeg_frame(fence, guarded, route, jpeg, &window, nullptr));
    *guarded.guard = 6;
    EXPECT_FALSE(submit_fenced_jpeg_frame(fence, guarded, route, jpeg, &window, nullptr));
}

TEST(VideoRoute, WhatEachRouteAdmits) {
    struct Case {
        ViewerVideoRoute route;
        VideoFrameSource source;
        bool keyframe;
        bool admitted;
    };
    // relay_and_webrtc admits relay frames, and WebRTC frames only when they are key frames; each
    // single route admits only its own source; an unknown route admits nothing.
    const Case cases[] = {
        {ViewerVideoRoute::relay_and_webrtc, VideoFrameSource::relay, false, true},
        {ViewerVideoRoute::relay_and_webrtc, VideoFrameSource::webrtc, false, false},
        {ViewerVideoRoute::relay_and_webrtc, VideoFrameSource::webrtc, true, true},
        {ViewerVideoRoute::webrtc, VideoFrameSource::relay, true, false},
        {ViewerVideoRoute::webrtc, VideoFrameSource::webrtc, false, true},
        {ViewerVideoRoute::relay, VideoFrameSource::relay, false, true},
        {ViewerVideoRoute::relay, VideoFrameSource::webrtc, true, false},
        {static_cast<ViewerVideoRoute>(7), VideoFrameSource::relay, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(video_route_admits(c.route, c.source, c.keyframe), c.admitted)
            << static_cast<int>(c.route) << "/" << static_cast<int>(c.source) << "/" << c.keyframe;
    }
}

TEST(ClassifyReceivedFrame, KindsByTypeAndCodec) {
    protocol::Frame heartbeat{static_cast<std::uint16_t>(protocol::MessageType::heartbeat), {}};
    EXPECT_EQ(classify_received_frame(heartbeat).kind, ReceivedFrameKind::not_video);
    // The video_frame type with a payload that does not decode is video_unparsed.
    protocol::Frame garbage{static_cast<std::uint16_t>(protocol::MessageType::video_frame), {1, 2}};
    EXPECT_EQ(classify_received_frame(garbage).kind, ReceivedFrameKind::video_unparsed);
    for (const auto& [codec, kind] :
         {std::pair{VideoCodec::h264, ReceivedFrameKind::video_realtime},
          std::pair{VideoCodec::av1, ReceivedFrameKind::video_other_codec}}) {
        // H.264 frames go to the realtime path and AV1 to the other-codec kind, and both carry the
        // parsed frame.
        protocol::Frame frame{static_cast<std::uint16_t>(protocol::MessageType::video_frame),
                              protocol::encode_video_frame(video(codec, true, 20, 5))};
        const ClassifiedFrame classified = classify_received_frame(frame);
        EXPECT_EQ(classified.kind, kind);
        ASSERT_TRUE(classified.frame);
        EXPECT_EQ(classified.frame->sequence, 5U);
    }
}

}  // namespace
}  // namespace brenmarlow::client
