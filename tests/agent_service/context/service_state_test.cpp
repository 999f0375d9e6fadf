/*
 * Checks the service status holder and its events. `report` stores a status with the own-process
 * service type forced on it, and it forwards the status only once a reporter is registered. A
 * manual-reset ServiceEvent stays set through waits, while an automatic one is cleared by the
 * first successful wait.
 */
#include "agent_service/context/service_state.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace brenmarlow::agent_service {
namespace {

using namespace std::chrono_literals;

TEST(ServiceState, ReportsReachTheManagerOnlyOnceRegisteredAndWhole) {
    ServiceState state;
    ServiceStatus pending;
    pending.state = ServiceRunState::start_pending;
    pending.service_type = 0;  // a caller's slip must not reach the manager
    pending.service_specific_exit_code = 7;
    state.report(pending);
    EXPECT_EQ(state.status().state, ServiceRunState::start_pending);
    EXPECT_EQ(state.status().service_type, service_own_process_type);
    // The exit code 7 given with the pending state is stored as 0.
    EXPECT_EQ(state.status().service_specific_exit_code, 0U);

    std::vector<ServiceStatus> sent;
    // Registering does not replay the stored pending status; only reports made afterwards reach
    // the reporter, hence exactly one entry.
    state.register_reporter([&](const ServiceStatus& status) { sent.push_back(status); });
    ServiceStatus running;
    running.state = ServiceRunState::running;
    running.controls_accepted = 5;
    state.report(running);
    ASSERT_EQ(sent.size(), 1U);
    // The reporter receives the same normalised status that `status()` returns, not the caller's
    // raw value.
    EXPECT_EQ(sent.front(), state.status());
    EXPECT_EQ(sent.front().controls_accepted, 5U);
}

TEST(ServiceEvent, ManualStaysSetAutomaticIsTakenByOneWait) {
    ServiceEvent stop(ServiceEvent::Reset::manual);
    ServiceEvent wake(ServiceEvent::Reset::automatic);
    stop.set();
    wake.set();
    EXPECT_TRUE(stop.wait_for(0ms));
    EXPECT_TRUE(stop.wait_for(0ms));
    EXPECT_TRUE(wake.wait_for(0ms));
    // The first zero-length wait consumed the automatic event's signal.
    EXPECT_FALSE(wake.wait_for(0ms));
}

TEST(ServiceEvent, AWaitEndsWhenAnotherThreadSetsAndNeverBeforeItsTimeOut) {
    ServiceEvent wake(ServiceEvent::Reset::automatic);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wake.wait_for(20ms));
    // A timed-out wait returns false only after at least its full timeout has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

    std::thread setter([&] { wake.set(); });
    EXPECT_TRUE(wake.wait_for(std::chrono::minutes(1)));
    setter.join();
}

}  // namespace
}  // namespace brenmarlow::agent_service
