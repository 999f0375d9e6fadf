// stop() against the real device API client and the account double on 127.0.0.1: it must not
// wait out a back-off or a request the service holds. The times are printed as benchmark figures.

#include <gtest/gtest.h>

#include <cstdio>

#include "agent_service/authorization/agent_authorization_coordinator.h"
#include "tests/agent_service/device_api/device_world.h"

namespace brenmarlow::account::testing {
namespace {

using agent_service::AgentAuthorizationCoordinator;
using agent_service::AgentAuthorizationState;
using namespace std::chrono_literals;

// Measures how quickly stop() returns while the coordinator's worker is blocked, using the real
// device API client against the local account service double. start() builds a coordinator whose
// initial and maximum retry delays are equal and starts it; pairing_starts() counts pairing-start
// requests the double received, and eventually() polls a condition in real time for up to 30 s.
// Each test gets the worker into a blocked spot, times stop(), and checks the state or request
// count afterwards.
class CoordinatorStop : public DeviceWorld {
  protected:
    AgentAuthorizationCoordinator& start(std::int64_t retry_delay_ms) {
        agent_service::AgentAuthorizationCoordinatorOptions options;
        options.device_name = "Front desk";
        options.relay_instance_id = config_.central_relay_instance_id;
        options.initial_retry_delay_ms = retry_delay_ms;
        // Equal initial and maximum delays make every back-off exactly retry_delay_ms long.
        options.max_retry_delay_ms = retry_delay_ms;
        coordinator_ = std::make_unique<AgentAuthorizationCoordinator>(
            std::shared_ptr<IAgentDeviceApi>(make_client()), &identity(),
            binding::binding_root(root_.program_data()),
            [](const std::string&, const std::string&, std::int64_t) {}, options);
        coordinator_->start();
        return *coordinator_;
    }

    std::size_t pairing_starts() const {
        std::size_t count = 0;
        for (const auto& request : service_.requests()) {
            if (request.path == pairing_start_path) ++count;
        }
        return count;
    }

    template <typename Condition>
    static bool eventually(Condition condition) {
        const auto give_up = std::chrono::steady_clock::now() + 30s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Stops and returns how long it took, printed under `label`.
    std::chrono::milliseconds timed_stop(const char* label) {
        const auto began = std::chrono::steady_clock::now();
        coordinator_->stop();
        // Measured in microseconds for the printed figure, then truncated to milliseconds for the
        // assertion.
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - began);
        std::printf("stop latency %s: %.1f ms\n", label,
                    static_cast<double>(took.count()) / 1000.0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(took);
    }

    std::unique_ptr<AgentAuthorizationCoordinator> coordinator_;
};

TEST_F(CoordinatorStop, DuringAHeldRequestDoesNotWaitForTheAnswer) {
    // The hold fault keeps the pairing-start request open without an answer until release().
    service_.add_fault(
        std::string(pairing_start_path),
        test_support::ServiceFault{test_support::ServiceFault::Kind::hold, 0, 0, {}});
    start(1000);
    // Waits until the request has reached the double, so stop() runs while the call is in flight.
    ASSERT_TRUE(eventually([&] { return pairing_starts() == 1; }));
    // The double never answers on its own; only the cancel ends the call.
    EXPECT_LT(timed_stop("during a held request"), 10s);
    EXPECT_EQ(coordinator_->status().state, AgentAuthorizationState::stopped);
    // Released after the checks so the double's held request can end before teardown.
    service_.release();
}

TEST_F(CoordinatorStop, DuringASixtySecondBackOffDoesNotWaitItOut) {
    // The rate-limit fault makes the first pairing start fail; the test then waits for the
    // retrying state before stopping.
    console_.fail(std::string(pairing_start_path),
                  test_support::ConsoleErrorFault{"RATE_LIMITED", "Slow down.", 429, {}, {}, true});
    start(60000);
    ASSERT_TRUE(eventually(
        [&] { return coordinator_->status().state == AgentAuthorizationState::retrying; }));
    EXPECT_LT(timed_stop("during a 60 s back-off"), 10s);
    // Only one request reached the double: stop() ended the 60 s back-off before any retry was
    // sent.
    EXPECT_EQ(pairing_starts(), 1U);

    // A restart works on a fresh transport.
    console_.fail(std::string(pairing_start_path),
                  test_support::ConsoleErrorFault{"RATE_LIMITED", "Slow down.", 429, {}, {}, true});
    // Starting again after stop() must send a new pairing-start request, counted as the second.
    coordinator_->start();
    ASSERT_TRUE(eventually([&] { return pairing_starts() == 2; }));
}

}  // namespace
}  // namespace brenmarlow::account::testing
