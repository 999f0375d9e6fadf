#pragma once
// Scope guards of the relay: a clean-up that must run on every way out, whose own failure
// stops the relay under a component label instead of escaping.

#include <exception>
#include <functional>
#include <utility>

#include "server/core/client_session.h"
#include "server/core/relay_failures.h"

namespace brenmarlow::server {

class RelayCleanupGuard {
  public:
    RelayCleanupGuard(RelayFailures& failures, const char* component, std::function<void()> action,
                      SessionPtr session = nullptr)
        : failures_(failures),
          component_(component),
          action_(std::move(action)),
          session_(std::move(session)) {}
    ~RelayCleanupGuard() { run(); }
    RelayCleanupGuard(const RelayCleanupGuard&) = delete;
    RelayCleanupGuard& operator=(const RelayCleanupGuard&) = delete;

    void disarm() noexcept { armed_ = false; }
    // Runs the action now (once); later calls and the destructor do nothing.
    void run() noexcept {
        if (!armed_) {
            return;
        }
        armed_ = false;
        try {
            action_();
        } catch (...) {
            failures_.stop_after_background_failure(component_, session_, std::current_exception());
        }
    }

  private:
    RelayFailures& failures_;
    const char* component_;
    std::function<void()> action_;
    SessionPtr session_;
    bool armed_ = true;
};

}  // namespace brenmarlow::server
