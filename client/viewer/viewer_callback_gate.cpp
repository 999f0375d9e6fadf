/*
 * Counts the callbacks inside the viewer session's gate, both in total and per entering thread, so
 * that shutdown can close the gate and wait for the count to drain. enter hands out a Lease that
 * records the calling thread, and the lease calls leave once, when it is released, overwritten or
 * destroyed. close stops new entries, and wait_until_quiescent sleeps on the condition variable
 * that the last leave after closing, or close itself, broadcasts.
 */
#include "client/viewer/viewer_callback_gate.h"

#include <chrono>

namespace brenmarlow::client {

ViewerSessionCallbackGate::Lease::Lease(Lease&& other) noexcept
    : gate_(other.gate_), id_(other.id_) {
    // Nulling the source keeps the moved-from lease from leaving a second time when it is
    // destroyed.
    other.gate_ = nullptr;
}

ViewerSessionCallbackGate::Lease& ViewerSessionCallbackGate::Lease::operator=(
    Lease&& other) noexcept {
    if (this != &other) {
        // The entry this lease already held is given back first; otherwise its count would never
        // drop.
        release();
        gate_ = other.gate_;
        id_ = other.id_;
        other.gate_ = nullptr;
    }
    return *this;
}

void ViewerSessionCallbackGate::Lease::release() {
    if (gate_ != nullptr) {
        ViewerSessionCallbackGate* gate = gate_;
        // Cleared before leave is called, so a later release or the destructor does nothing.
        gate_ = nullptr;
        gate->leave(id_);
    }
}

ViewerSessionCallbackGate::Lease ViewerSessionCallbackGate::enter() {
    std::lock_guard lock(mutex_);
    // The empty lease carries no gate, so its release changes no count.
    if (closed_) {
        return Lease();
    }
    const std::thread::id id = std::this_thread::get_id();
    ++active_;
    ++entries_by_thread_[id];
    return Lease(this, id);
}

void ViewerSessionCallbackGate::leave(std::thread::id id) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (active_ > 0) {
            --active_;
        }
        const auto entry = entries_by_thread_.find(id);
        if (entry != entries_by_thread_.end()) {
            // A count of 1 removes the thread's key, so the contains() check in
            // wait_until_quiescent matches only threads still inside.
            if (entry->second < 2) {
                entries_by_thread_.erase(entry);
            } else {
                --entry->second;
            }
        }
        // Waiters are woken only once the gate is closed and the last entry has left; the notify
        // runs after the lock is dropped.
        wake = active_ == 0 && closed_;
    }
    if (wake) {
        quiescent_.notify_all();
    }
}

void ViewerSessionCallbackGate::close() {
    std::uint64_t active = 0;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        active = active_;
    }
    // With nothing inside at close, waiters are woken here; otherwise the last leave does it.
    if (active == 0) {
        quiescent_.notify_all();
    }
}

bool ViewerSessionCallbackGate::wait_until_quiescent(std::int64_t timeout_ms) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock lock(mutex_);
    // A thread inside the gate would be waiting on its own entry, so it is refused at once.
    if (entries_by_thread_.contains(std::this_thread::get_id())) {
        return false;
    }
    const Clock::time_point now = Clock::now();
    Clock::time_point deadline = now;
    // A timeout of 0 or less leaves the deadline at now, so the loop only reports whether active_
    // is already zero; a timeout past what the clock can hold is clamped to time_point::max
    // instead of overflowing now + ms.
    if (timeout_ms > 0) {
        const auto room =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
        deadline = std::chrono::milliseconds(timeout_ms) >= room
                       ? Clock::time_point::max()
                       : now + std::chrono::milliseconds(timeout_ms);
    }
    while (active_ != 0) {
        if (Clock::now() >= deadline) {
            return active_ == 0;
        }
        // wait_until may return spuriously or at the deadline; the loop checks active_ and the
        // deadline again.
        quiescent_.wait_until(lock, deadline);
    }
    return true;
}

}  // namespace brenmarlow::client
