#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "client/host/host_session_control.h"
#include "client/host/host_video_pipeline.h"
#include "client/host/video_publisher.h"
#include "protocol/media.h"

namespace brenmarlow::client {
namespace {

TEST(SessionStop, ConcurrentStopsKeepExactlyOneReason) {
    for (int round = 0; round < 10; ++round) {
        std::ostringstream out;
        std::ostringstream err;
        HostLog log(out, err);
        SessionStopState state;
        std::atomic<int> winners{0};
        std::latch start(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                if (request_session_stop(state, log, "reason " + std::to_string(i))) ++winners;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_FALSE(state.running.load());
        EXPECT_TRUE(state.reconnect.load());
        const auto reason = read_session_stop_reason(state);
        EXPECT_EQ(reason.rfind("reason ", 0), 0U);
        EXPECT_EQ(err.str(), "[BrenmarlowClient] " + reason + "\n");
    }
}

TEST(SessionThreadGroup, RunsCallbacksOnceJoinsInOrderAndRefusesToJoinItself) {
    std::atomic<bool> running{true};
    std::atomic<int> callback_runs{0};
    std::exception_ptr self_join_error;
    std::atomic<bool> self_join_tried{false};
    SessionThreadGroup group({[&] { running.store(false); }, [&] { ++callback_runs; }});
    group.add_thread(std::thread([&] { interruptible_sleep_us(running, 10000000); }));
    group.add_thread(std::thread([&] {
        while (running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            group.stop_and_join();
        } catch (...) {
            self_join_error = std::current_exception();
        }
        self_join_tried.store(true);
    }));
    std::thread stopper([&] { group.run_stop_callbacks(); });
    stopper.join();
    while (!self_join_tried.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto started = std::chrono::steady_clock::now();
    group.stop_and_join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(callback_runs.load(), 1);
    ASSERT_TRUE(self_join_error);
    try {
        std::rethrow_exception(self_join_error);
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::resource_deadlock_would_occur);
    }
}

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
                if (entry->capture_time_ms <= last_time) in_order = false;
                last_time = entry->capture_time_ms;
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
                publisher.offer(protocol::encode_video_frame(frame), frame.codec, frame.keyframe);
            }
        });
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2 * round));
            publisher.stop();
        });
        encoder.join();
        stopper.join();
        publisher.join();
        EXPECT_EQ(publisher.queued_frames(), 0U);
        EXPECT_FALSE(publisher.offer(protocol::Bytes{1}, protocol::VideoCodec::jpeg, true));
    }
}

}  // namespace
}  // namespace brenmarlow::client
