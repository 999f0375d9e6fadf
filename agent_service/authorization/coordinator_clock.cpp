/*
 * Provides the production CoordinatorClock on std::chrono::steady_clock; its wait_until sleeps on
 * the caller's condition variable for at most one bounded piece, and callers loop until their own
 * deadline or condition holds.
 */
#include "agent_service/authorization/coordinator_clock.h"

#include <algorithm>

namespace brenmarlow::agent_service {
namespace {

// One day, so a far deadline is waited out in several pieces.
constexpr std::chrono::milliseconds longest_piece{86400000};

class SteadyCoordinatorClock final : public CoordinatorClock {
  public:
    std::chrono::nanoseconds now() const override {
        return std::chrono::steady_clock::now().time_since_epoch();
    }

    void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    std::chrono::nanoseconds deadline) override {
        const std::chrono::nanoseconds remaining = deadline - now();
        // A deadline already reached returns at once, without waiting on `wake`.
        if (remaining <= std::chrono::nanoseconds::zero()) {
            return;
        }
        const auto piece = std::min<std::chrono::milliseconds>(
            std::chrono::ceil<std::chrono::milliseconds>(remaining), longest_piece);
        wake.wait_for(lock, piece);
    }
};

}  // namespace

std::shared_ptr<CoordinatorClock> steady_coordinator_clock() {
    return std::make_shared<SteadyCoordinatorClock>();
}

}  // namespace brenmarlow::agent_service
