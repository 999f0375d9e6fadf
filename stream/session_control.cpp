/*
 * Implements a session's shutdown pieces: a one-shot stop flag whose first caller records the
 * reason, a sleep that wakes in 100 ms slices to notice the flag, thread naming, and a thread
 * group. The group's stop callbacks always run before any join. Both group steps copy or move
 * their state out under the mutex and act outside it.
 */
#include "stream/session_control.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>

namespace brenmarlow::client {

bool request_session_stop(SessionStopState& state, StreamLog& log, const std::string& reason) {
    // exchange makes the check and the clear one atomic step, so of two racing callers only one
    // wins.
    if (!state.running.exchange(false)) return false;
    {
        std::lock_guard lock(state.mutex);
        state.reason = reason;
    }
    state.reconnect.store(true);
    log.error(reason);
    return true;
}

std::string read_session_stop_reason(SessionStopState& state) {
    std::lock_guard lock(state.mutex);
    return state.reason;
}

void interruptible_sleep_us(const std::atomic<bool>& running, std::int64_t duration_us) {
    constexpr std::int64_t slice_us = 100000;
    // A negative duration becomes 0, so the loop returns at its first check. For example, 250000
    // us sleeps 100000, then 100000, then about 50000.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(std::max<std::int64_t>(duration_us, 0));
    while (running.load()) {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return;
        std::this_thread::sleep_for(std::chrono::microseconds(std::min(left, slice_us)));
    }
}

void name_current_thread(const char* name) {
    // Holds 15 characters plus the terminator, the Linux limit for thread names; a longer name is
    // cut rather than rejected.
    char truncated[16] = {};
    for (std::size_t i = 0; i < 15 && name[i] != '\0'; ++i) truncated[i] = name[i];
    pthread_setname_np(pthread_self(), truncated);
}

SessionThreadGroup::SessionThreadGroup(std::vector<std::function<void()>> stop_callbacks)
    : stop_callbacks_(std::move(stop_callbacks)) {}

SessionThreadGroup::~SessionThreadGroup() {
    try {
        stop_and_join();
    } catch (...) {
        // Only reachable from one of the group's own threads, which never destroys the group.
    }
}

// A joinable std::thread that is dropped would terminate the program. So if storing it throws, the
// group stops everything, joins this thread itself and rethrows.
void SessionThreadGroup::add_thread(std::thread thread) {
    try {
        std::lock_guard lock(mutex_);
        threads_.push_back(std::move(thread));
    } catch (...) {
        run_stop_callbacks();
        if (thread.joinable()) thread.join();
        stop_and_join();
        throw;
    }
}

void SessionThreadGroup::run_stop_callbacks() {
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (callbacks_run_) return;
        callbacks_run_ = true;
        // The callbacks are copied and run outside the lock, so a callback may call back into the
        // group without deadlocking on mutex_.
        callbacks = stop_callbacks_;
    }
    for (auto& callback : callbacks) callback();
}

void SessionThreadGroup::stop_and_join() {
    run_stop_callbacks();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        if (joined_) return;
        for (const auto& thread : threads_) {
            // Joining itself would deadlock, so the call throws before anything is moved out. The
            // group stays unjoined, and a later call from another thread can still join it.
            if (thread.get_id() == std::this_thread::get_id()) {
                throw std::system_error(
                    std::make_error_code(std::errc::resource_deadlock_would_occur));
            }
        }
        // The joins happen outside the lock, and joined_ makes a second call return at once.
        threads = std::move(threads_);
        threads_.clear();
        joined_ = true;
    }
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace brenmarlow::client
