/*
 * Implements the gate as a word-sized mutex on std::atomic wait and notify, plus a count of
 * blocking senders that try_lock reads before and after taking the mutex. Blocking paths raise the
 * count before contending and lower it only once they hold the mutex, so non-blocking attempts
 * back off for their whole wait. The guard's registered paths take the mutex through
 * try_take_mutex directly, since their own count would make try_lock refuse them.
 */
#include "protocol/net/send_gate.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "protocol/support.h"

namespace brenmarlow::protocol {

void RelaySendGate::lock() {
    waiting_senders_.fetch_add(1, std::memory_order_seq_cst);
    while (!try_take_mutex()) {
        // wait(1) sleeps while the word is still 1 and may wake spuriously; each wake retries the
        // exchange.
        mutex_.wait(1, std::memory_order_relaxed);
    }
    atomic_decrement(waiting_senders_);
}

bool RelaySendGate::try_take_mutex() { return mutex_.exchange(1, std::memory_order_acquire) == 0; }

void RelaySendGate::unlock() {
    // The release store publishes the sender's writes; notify_one wakes one thread parked in lock,
    // while lock_until pollers find the free mutex on their next try.
    mutex_.store(0, std::memory_order_release);
    mutex_.notify_one();
}

bool RelaySendGate::try_lock() {
    if (waiting_senders_.load(std::memory_order_seq_cst) != 0) {
        // A blocking sender already counted makes a non-blocking attempt give up before touching
        // the mutex.
        return false;
    }
    if (!try_take_mutex()) {
        return false;
    }
    // A blocking sender that announced itself after the first check must not wait behind
    // more than the frame it is already waiting for.
    if (waiting_senders_.load(std::memory_order_seq_cst) != 0) {
        unlock();
        return false;
    }
    return true;
}

RelaySendGateGuard::RelaySendGateGuard(RelaySendGateGuard&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)),
      locked_(std::exchange(other.locked_, false)),
      registered_(std::exchange(other.registered_, false)) {}

RelaySendGateGuard& RelaySendGateGuard::operator=(RelaySendGateGuard&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
        locked_ = std::exchange(other.locked_, false);
        registered_ = std::exchange(other.registered_, false);
    }
    return *this;
}

RelaySendGateGuard RelaySendGateGuard::lock(RelaySendGate& gate) {
    gate.lock();
    RelaySendGateGuard guard;
    guard.gate_ = &gate;
    guard.locked_ = true;
    return guard;
}

RelaySendGateGuard RelaySendGateGuard::try_lock(RelaySendGate& gate) {
    RelaySendGateGuard guard;
    if (gate.try_lock()) {
        guard.gate_ = &gate;
        guard.locked_ = true;
    }
    return guard;
}

RelaySendGateGuard RelaySendGateGuard::lock_until(RelaySendGate& gate, Clock::time_point deadline,
                                                  std::chrono::milliseconds poll_interval) {
    RelaySendGateGuard guard;
    guard.register_waiter(gate);
    while (!guard.try_take_registered()) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) {
            guard.release();
            break;
        }
        // The sleep never passes the deadline: with a 1 ms interval and 2.5 ms left it sleeps 1, 1
        // and 0.5 ms, then gives up if the last try fails.
        std::this_thread::sleep_for(std::min<Clock::duration>(poll_interval, deadline - now));
    }
    return guard;
}

void RelaySendGateGuard::register_waiter(RelaySendGate& gate) {
    release();
    gate.waiting_senders_.fetch_add(1, std::memory_order_seq_cst);
    gate_ = &gate;
    registered_ = true;
}

bool RelaySendGateGuard::try_take_registered() {
    if (locked_) {
        return true;
    }
    if (!registered_ || !gate_->try_take_mutex()) {
        return false;
    }
    // The count drops only after the mutex is taken, so try_lock keeps yielding for the whole
    // registered wait.
    atomic_decrement(gate_->waiting_senders_);
    registered_ = false;
    locked_ = true;
    return true;
}

void RelaySendGateGuard::release() {
    if (gate_ == nullptr) {
        return;
    }
    // Exactly one state is undone: a held mutex is unlocked, otherwise a registration is withdrawn
    // from the count.
    if (locked_) {
        gate_->unlock();
    } else if (registered_) {
        atomic_decrement(gate_->waiting_senders_);
    }
    gate_ = nullptr;
    locked_ = false;
    registered_ = false;
}

}  // namespace brenmarlow::protocol
