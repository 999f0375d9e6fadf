#include "client/entry/unavailable_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "stream/client_runtime.h"

namespace brenmarlow::client {
namespace {

struct Reports {
    std::mutex mutex;
    std::vector<std::string> errors;
    std::vector<CoreStateEvent> states;
};

std::shared_ptr<UnavailableCore> make_core(Reports& reports) {
    return std::make_shared<UnavailableCore>(
        "stream-a", "stream-b",
        [&reports](const std::string& text) {
            std::lock_guard lock(reports.mutex);
            reports.errors.push_back(text);
        },
        [&reports](const CoreStateEvent& event) {
            std::lock_guard lock(reports.mutex);
            reports.states.push_back(event);
        });
}

TEST(UnavailableCore, ReportsOnceThenStopsQuiescently) {
    Reports reports;
    auto core = make_core(reports);
    core->ReportUnavailable(true);
    core->ReportUnavailable(true);
    core->ReportUnavailable(false);
    // Stop discards what is still queued; ask again until the one report has run.
    for (int i = 0; i < 2000; ++i) {
        std::lock_guard lock(reports.mutex);
        if (!reports.errors.empty()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    core->Stop();
    core->Stop();
    EXPECT_TRUE(core->JoinReporter(3500));
    core->ReportUnavailable(true);  // after Stop: nothing
    ASSERT_EQ(
        reports.errors,
        (std::vector<std::string>{"WebRTC transport is not compiled into this Brenmarlow build."}));
    ASSERT_EQ(reports.states.size(), 1u);
    EXPECT_EQ(reports.states[0].state, "webrtc-fallback");
    EXPECT_EQ(reports.states[0].first_text, "stream-a");
    EXPECT_EQ(reports.states[0].second_text, "stream-b");
    EXPECT_TRUE(reports.states[0].detail.empty());
    EXPECT_TRUE(reports.states[0].items.empty());
}

TEST(UnavailableCore, ThrowingListenersAndAReporterThatDoesNotEnd) {
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> state_calls{0};
    auto core = std::make_shared<UnavailableCore>(
        "a", "b",
        [&](const std::string&) {
            entered.set_value();
            released.wait();
            throw std::runtime_error("listener failed");
        },
        [&](const CoreStateEvent&) {
            ++state_calls;
            throw std::runtime_error("listener failed");
        });
    core->ReportUnavailable(true);
    entered.get_future().wait();
    core->Stop();
    // The reporter is inside a callback: a negative limit does not wait, and it is left to finish.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(core->JoinReporter(-5));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    core.reset();  // the detached reporter keeps what it uses alive
    release.set_value();
    for (int i = 0; i < 2000 && state_calls.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(state_calls.load(), 1);  // the error listener's throw did not end the report
}

TEST(UnavailableCore, EmptyHolderIsQuiescent) {
    UnavailableCoreHolder holder;
    holder.stop();
    EXPECT_TRUE(holder.join());
    Reports reports;
    UnavailableCoreHolder held(make_core(reports));
    held.stop();
    EXPECT_TRUE(held.join());
    held.release();
    EXPECT_TRUE(held.empty());
}

TEST(ClientStop, FirstStopRunsCallbacksOnceAndWakesSleepers) {
    ClientStop stop;
    std::atomic<int> calls{0};
    auto subscription = stop.on_stop([&] { ++calls; });
    {
        auto ended = stop.on_stop([&] { calls += 100; });
    }
    std::future<bool> sleeper =
        std::async(std::launch::async, [&] { return stop.sleep_for_ms(60000); });
    std::thread first([&] { stop.request_stop(); });
    std::thread second([&] { stop.request_stop(); });
    first.join();
    second.join();
    ASSERT_EQ(sleeper.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(sleeper.get());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_TRUE(stop.stop_requested());
    // After the stop, a new subscriber is told at once.
    auto late = stop.on_stop([&] { calls += 10; });
    EXPECT_EQ(calls.load(), 11);
    EXPECT_FALSE(ClientStop().sleep_for_ms(1));
}

}  // namespace
}  // namespace brenmarlow::client
