// The callback gate, the decode context's pending records and the key-frame request state.

#include "client/viewer/viewer_callback_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "client/viewer/viewer_decode_context.h"
#include "client/viewer/viewer_keyframe_request.h"

namespace brenmarlow::client {
namespace {

TEST(CallbackGate, ClosedWithNothingInFlightIsQuiescentAtOnce) {
    ViewerSessionCallbackGate gate;
    // Entering and at once releasing leaves nothing in flight, so the later wait has no lease to
    // wait for.
    gate.enter().release();
    gate.close();
    // With no lease held, the wait returns true without using its 3500 ms.
    EXPECT_TRUE(gate.wait_until_quiescent(3500));
    EXPECT_FALSE(gate.enter()) << "a closed gate admits nobody";
}

TEST(CallbackGate, NestedEntriesLeaveItQuiescentAndTheLastLeaveWakesTheWaiter) {
    ViewerSessionCallbackGate gate;
    std::atomic<bool> inside{false};
    std::atomic<bool> may_leave{false};
    std::thread callback([&] {
        // Two leases taken on one thread count as two entries, and the gate stays busy until both
        // are released.
        ViewerSessionCallbackGate::Lease outer = gate.enter();
        ViewerSessionCallbackGate::Lease inner = gate.enter();
        // A wait from a thread that itself holds a lease returns false instead of waiting on its
        // own leases, even with a 60 s limit.
        EXPECT_FALSE(gate.wait_until_quiescent(60000)) << "refused inside a callback";
        inside = true;
        while (!may_leave) {
            std::this_thread::yield();
        }
        inner.release();
        EXPECT_FALSE(gate.wait_until_quiescent(60000)) << "still inside the outer entry";
    });
    while (!inside) {
        std::this_thread::yield();
    }
    // The main thread closes the gate only after the callback holds both leases, so the close
    // finds entries in flight.
    gate.close();
    EXPECT_FALSE(gate.wait_until_quiescent(0)) << "0 ms with a callback in flight";
    // This waiter blocks until the outer lease is released at the end of the callback, and that
    // last leave must wake it.
    std::thread waiter([&] { EXPECT_TRUE(gate.wait_until_quiescent(60000)); });
    may_leave = true;
    callback.join();
    waiter.join();
}

TEST(CallbackGate, MovedLeasesLeaveOnce) {
    ViewerSessionCallbackGate gate;
    ViewerSessionCallbackGate::Lease first = gate.enter();
    ViewerSessionCallbackGate::Lease second = std::move(first);
    // Moving a lease empties the source, so only the destination leaves the gate.
    EXPECT_FALSE(first);
    first.release();  // empty: nothing happens
    gate.close();
    EXPECT_FALSE(gate.wait_until_quiescent(0));
    // Overwriting the held lease with an empty one releases its entry, which is the only leave for
    // this gate.
    second = ViewerSessionCallbackGate::Lease();
    EXPECT_TRUE(gate.wait_until_quiescent(0));
}

PendingVideoFrame pending_at(std::uint64_t capture_ms) {
    PendingVideoFrame frame;
    frame.capture_timestamp_ms = capture_ms;
    return frame;
}

TEST(DecodeContext, ResetsKeepWhatTheyShould) {
    ViewerH264DecodeContext context;
    auto fill = [&] {
        // Each fill starts from a reset stream, so both halves of the test see the same state.
        context.stream.reset();
        context.stream.admit(9, true);
        context.generation = 4;
        context.decoded = 12;
        context.stream.remember(pending_at(1));
    };
    fill();
    // reset_decoder drops only the pending records; the last sequence, the key-frame wait and the
    // generation survive it.
    context.reset_decoder();
    EXPECT_TRUE(context.stream.pending().empty());
    EXPECT_EQ(context.stream.last_sequence(), 9U);
    EXPECT_FALSE(context.stream.awaiting_keyframe());
    EXPECT_EQ(context.generation, 4U);

    // With generation 4 set, abandoning it forgets the last sequence, waits for a key frame again
    // and zeroes the generation.
    context.abandon_generation();
    EXPECT_TRUE(context.stream.awaiting_keyframe());
    EXPECT_EQ(context.stream.last_sequence(), 0U);
    EXPECT_EQ(context.generation, 0U);
    context.stream.admit(3, true);
    context.abandon_generation();
    EXPECT_EQ(context.stream.last_sequence(), 3U) << "without a generation nothing is abandoned";

    fill();
    // A full reset clears the stream state and the generation but keeps the decoded count.
    context.reset();
    EXPECT_EQ(context.stream.last_sequence(), 0U);
    EXPECT_TRUE(context.stream.awaiting_keyframe());
    EXPECT_EQ(context.generation, 0U);
    EXPECT_EQ(context.decoded, 12U) << "never reset";
}

TEST(KeyframeRequest, OneLossMakesOneRequest) {
    ViewerKeyframeRequestState state;
    std::atomic<bool> running{true};
    std::atomic<ViewerVideoRoute> route{ViewerVideoRoute::relay};

    state.request_keyframe(running, route);
    EXPECT_EQ(state.state, keyframe_state_no_video) << "no video yet: nothing to ask";
    // Learning the first codec moves the state from no-video to idle, and only from then on do
    // requests count.
    state.note_video_codec(protocol::VideoCodec::hevc);
    EXPECT_EQ(state.state, keyframe_state_idle);
    EXPECT_EQ(state.current_video_codec, 2);
    state.request_keyframe(running, route);
    EXPECT_EQ(state.state, keyframe_state_pending);
    // Setting sent directly puts the request in flight, as the sending side would.
    state.state = keyframe_state_sent;
    for (int again = 0; again < 5; ++again) {
        state.request_keyframe(running, route);
        // Neither further requests nor a change of codec disturb a request that is in flight.
        state.note_video_codec(protocol::VideoCodec::h264);
    }
    EXPECT_EQ(state.state, keyframe_state_sent) << "in flight: never repeated";
    // Satisfying works only from sent; from idle it returns false and changes nothing.
    EXPECT_TRUE(satisfy_keyframe_request(state.state));
    EXPECT_EQ(state.state, keyframe_state_idle);
    EXPECT_FALSE(satisfy_keyframe_request(state.state));

    // A request is made only on the relay route while running, so the webrtc route and a stopped
    // session both leave the state idle.
    route = ViewerVideoRoute::webrtc;
    state.request_keyframe(running, route);
    EXPECT_EQ(state.state, keyframe_state_idle);
    route = ViewerVideoRoute::relay;
    running = false;
    state.request_keyframe(running, route);
    EXPECT_EQ(state.state, keyframe_state_idle);
}

TEST(KeyframeRequest, JpegWhilePendingWakesTheSenderWithNothingToSend) {
    ViewerKeyframeRequestState state;
    std::atomic<bool> running{true};
    std::atomic<ViewerVideoRoute> route{ViewerVideoRoute::relay};
    state.note_video_codec(protocol::VideoCodec::h264);
    state.request_keyframe(running, route);
    ASSERT_EQ(state.state, keyframe_state_pending);
    // The sender waits on the state's mutex and condition variable until the pending state ends.
    std::thread sender([&] {
        std::unique_lock lock(state.mutex);
        state.wakeup.wait(lock, [&] { return state.state != keyframe_state_pending; });
        EXPECT_EQ(state.state, keyframe_state_not_applicable);
    });
    // Switching to JPEG moves a pending request to not-applicable and notifies the waiter, so the
    // sender wakes with nothing to send.
    state.note_video_codec(protocol::VideoCodec::jpeg);
    sender.join();
    state.reset_keyframe_request();
    EXPECT_EQ(state.state, keyframe_state_not_applicable) << "reset touches only 2 and 3";
}

}  // namespace
}  // namespace brenmarlow::client
