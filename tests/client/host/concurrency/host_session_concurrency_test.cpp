/*
 * Stress tests that drive LatestFrameSlot and RelayVideoPublisher from several threads at once,
 * then check that both shut down cleanly afterwards. In the slot test, a capture thread publishes
 * frames and idle markers while a session thread takes entries and a third thread stops the slot.
 * In the publisher test, an encoder thread offers 400 frames while a stop arrives after a delay
 * that grows each round, and the send callback fails every fourth call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/host/host_video_pipeline.h"
#include "client/host/video_publisher.h"
#include "protocol/media.h"

namespace brenmarlow::client {
namespace {

// A 4 by 4 BGRA picture at 4 bytes a pixel gives a stride of 16 and 64 bytes. Every byte is set to
// number, so frames can be told apart.
BgraFrame numbered_frame(std::uint8_t number) {
    BgraFrame frame;
    frame.bounds = {0, 0, 4, 4, true};
    frame.stride = 16;
    frame.pixels.assign(64, number);
    return frame;
}

TEST(LatestFrameSlot, CaptureAndSessionThreadsWithAStopFromAThird) {
    LatestFrameSlot slot;
    std::atomic<bool> capture_done{false};
    std::uint64_t taken = 0;
    std::uint64_t last_time = 0;
    bool in_order = true;
    std::thread capture([&] {
        for (std::uint64_t i = 1;; ++i) {
            // Every third tick (i = 3, 6, 9 ...) publishes an idle marker instead of a frame. The
            // loop ends only when the slot refuses a publish.
            const bool accepted =
                i % 3 == 0
                    ? slot.publish_idle(i)
                    : slot.publish_bgra(numbered_frame(static_cast<std::uint8_t>(i)), i, false);
            if (!accepted) break;
        }
        capture_done.store(true);
    });
    std::thread session([&] {
        while (!slot.stopped()) {
            if (auto entry = slot.take(std::chrono::milliseconds(5))) {
                ++taken;
                // The capture time is the loop counter i, so each entry taken must be strictly
                // newer than the last one taken.
                if (entry->capture_time_ms <= last_time) in_order = false;
                last_time = entry->capture_time_ms;
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The stop comes from its own thread. Both loops must notice it for the joins below to return.
    std::thread([&] { slot.stop(); }).join();
    capture.join();
    session.join();
    EXPECT_TRUE(capture_done.load());
    EXPECT_GT(taken, 0U);
    EXPECT_TRUE(in_order);  // only ever the newest entry, never an older one after a newer
}

TEST(RelayVideoPublisher, OffersSendsKeyFrameRequestsAndStopRace) {
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> sent{0};
        std::atomic<int> keyframe_requests{0};
        RelayVideoPublisherCallbacks callbacks;
        callbacks.send = [&](const protocol::Bytes&, std::int64_t) {
            // The counter is incremented before the test, so sends 4, 8, 12 ... return false.
            return (++sent % 4) != 0;  // every fourth send fails: a gap
        };
        callbacks.request_keyframe = [&] { ++keyframe_requests; };
        RelayVideoPublisher publisher(std::move(callbacks), RelayVideoPublisherLimits{});
        std::thread encoder([&] {
            for (std::uint64_t i = 0; i < 400; ++i) {
                protocol::VideoFrame frame;
                frame.has_metadata = true;
                frame.sequence = i;
                frame.codec = i % 50 == 0 ? protocol::VideoCodec::jpeg : protocol::VideoCodec::h264;
                frame.keyframe = i % 10 == 0;
                frame.picture.assign(32, 1);
                publisher.offer(frame.view());
            }
        });
        std::thread stopper([&] {
            // Round 0 stops at once and round 4 after 8 ms, so the stop lands at different points
            // among the offers.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
            publisher.stop();
        });
        encoder.join();
        stopper.join();
        publisher.join();
        // After the stop and the join nothing may stay queued, and any later offer is refused.
        EXPECT_EQ(publisher.queued_frames(), 0U);
        EXPECT_FALSE(publisher.offer(protocol::VideoFrameView{}));
    }
}

}  // namespace
}  // namespace brenmarlow::client
