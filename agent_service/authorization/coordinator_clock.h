#pragma once
// The coordinator's sense of time: a monotonic clock and an interruptible wait on it, injected so
// that tests move time instead of sleeping through renewals and back-offs.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace brenmarlow::agent_service {

class CoordinatorClock {
  public:
    virtual ~CoordinatorClock() = default;

    // Steady time since an arbitrary origin; never goes back.
    virtual std::chrono::nanoseconds now() const = 0;

    // Blocks with `lock` released until `wake` is notified or `deadline` (on this clock) may have
    // passed; it may also return early for no reason, so callers re-check their condition.
    // `lock` is held on entry and on return.
    virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                            std::chrono::nanoseconds deadline) = 0;
};

// std::chrono::steady_clock, waiting in pieces of at most one day, each rounded up to whole
// milliseconds so that a wait never ends before its deadline.
std::shared_ptr<CoordinatorClock> steady_coordinator_clock();

}  // namespace brenmarlow::agent_service
