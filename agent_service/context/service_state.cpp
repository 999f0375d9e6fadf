/*
 * Implements the events as a flag guarded by a mutex with a condition variable. The status record
 * is overwritten whole on each report, and the service type and specific exit code are pinned. It
 * is then handed to the registered reporter under the same lock, so reports reach it in the order
 * they were recorded.
 */
#include "agent_service/context/service_state.h"

#include <utility>

namespace brenmarlow::agent_service {

void ServiceEvent::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    // Notifying after the lock is released lets woken waiters take the mutex at once.
    changed_.notify_all();
}

bool ServiceEvent::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

bool ServiceEvent::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The deadline is fixed once, so spurious wakeups never stretch the total wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (!changed_.wait_until(lock, deadline, [this] { return set_; })) {
        return false;
    }
    // Clearing under the lock means one set satisfies exactly one auto-reset waiter.
    if (reset_ == Reset::automatic) {
        set_ = false;
    }
    return true;
}

void ServiceState::register_reporter(StatusReporter reporter) {
    std::lock_guard lock(status_mutex_);
    reporter_ = std::move(reporter);
}

void ServiceState::report(const ServiceStatus& status) {
    std::lock_guard lock(status_mutex_);
    status_ = status;
    status_.service_type = service_own_process_type;
    status_.service_specific_exit_code = 0;
    if (reporter_) {
        reporter_(status_);
    }
}

ServiceStatus ServiceState::status() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

}  // namespace brenmarlow::agent_service
