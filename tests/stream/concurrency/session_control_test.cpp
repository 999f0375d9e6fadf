/*
 * Runs the session shutdown helpers under real thread contention. The first test releases eight
 * threads at once into request_session_stop on one shared SessionStopState. Exactly one call must
 * win, and that winner's reason must be the only line logged. The second test drives a
 * SessionThreadGroup: its stop callbacks run once from another thread, and a worker that tries to
 * join its own group gets a deadlock error. The final join returns quickly because the first
 * callback clears the flag both workers wait on.
 */
#include "stream/session_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace brenmarlow::client {
namespace {

TEST(SessionStop, ConcurrentStopsKeepExactlyOneReason) {
    // Ten rounds, each with fresh state, give the race more chances to produce a second winner.
    for (int round = 0; round < 10; ++round) {
        std::ostringstream out;
        std::ostringstream err;
        StreamLog log(out, err);
        SessionStopState state;
        std::atomic<int> winners{0};
        // The latch holds all eight threads until the last arrives, so the stop requests start as
        // close together as possible.
        std::latch start(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&, i] {
                start.arrive_and_wait();
                // Each thread passes a distinct reason, so the stored reason shows which call won.
                if (request_session_stop(state, log, "reason " + std::to_string(i))) ++winners;
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(winners.load(), 1);
        EXPECT_FALSE(state.running.load());
        EXPECT_TRUE(state.reconnect.load());
        const auto reason = read_session_stop_reason(state);
        // rfind at position 0 matches only at the start, so this checks the shared prefix without
        // knowing the winner.
        EXPECT_EQ(reason.rfind("reason ", 0), 0U);
        // The whole error stream is one line, so losing calls must log nothing.
        EXPECT_EQ(err.str(), "[BrenmarlowClient] " + reason + "\n");
    }
}

TEST(SessionThreadGroup, RunsCallbacksOnceJoinsInOrderAndRefusesToJoinItself) {
    std::atomic<bool> running{true};
    std::atomic<int> callback_runs{0};
    std::exception_ptr self_join_error;
    std::atomic<bool> self_join_tried{false};
    SessionThreadGroup group({[&] { running.store(false); }, [&] { ++callback_runs; }});
    // Without the interruption this sleep would last ten seconds, far past the two-second bound
    // below.
    group.add_thread(std::thread([&] { interruptible_sleep_us(running, 10000000); }));
    group.add_thread(std::thread([&] {
        while (running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            // This runs on a thread the group owns, so joining would wait on itself; the group
            // must throw instead.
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
    // A second stop_and_join must not run the callbacks again, as callback_runs staying at one
    // shows.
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

}  // namespace
}  // namespace brenmarlow::client
