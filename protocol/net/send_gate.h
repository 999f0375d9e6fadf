#pragma once
// The send gate of one relay connection: a mutex held while one frame is written, plus a
// count of senders waiting for it in blocking mode. Non-blocking attempts (video) give way
// to any waiting blocking sender, so control frames always get the connection next.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brenmarlow::protocol {

// Threading: every member is safe from any thread; the gate is shared by all senders of a
// connection. The mutex is not recursive: a thread holding the gate must not take it again.
// It is held by a send, not by a thread: a frame whose write continues later may be finished,
// and the gate let go, on another thread (a relay writer runs on its pool thread or on a
// thread that helps it), which a std::mutex does not allow.
class RelaySendGate {
  public:
    RelaySendGate() = default;
    RelaySendGate(const RelaySendGate&) = delete;
    RelaySendGate& operator=(const RelaySendGate&) = delete;

    // Blocks until the mutex is held; counted as a waiting sender meanwhile.
    void lock();
    // Takes the mutex only when it is free and no blocking sender waits.
    bool try_lock();
    void unlock();

    std::int64_t waiting_senders() const {
        return waiting_senders_.load(std::memory_order_seq_cst);
    }

  private:
    friend class RelaySendGateGuard;

    // The mutex: exchanged to 1 by its holder, waited on while 1.
    bool try_take_mutex();
    std::atomic<std::uint32_t> mutex_{0};
    std::atomic<std::int64_t> waiting_senders_{0};
};

// Scoped hold of a gate for one send attempt. It either holds the mutex (locked), is
// counted among the waiting senders without holding it (registered), or holds nothing.
// A guard may be moved to, and released on, another thread.
class RelaySendGateGuard {
  public:
    using Clock = std::chrono::steady_clock;

    RelaySendGateGuard() = default;
    RelaySendGateGuard(RelaySendGateGuard&& other) noexcept;
    RelaySendGateGuard& operator=(RelaySendGateGuard&& other) noexcept;
    RelaySendGateGuard(const RelaySendGateGuard&) = delete;
    RelaySendGateGuard& operator=(const RelaySendGateGuard&) = delete;
    ~RelaySendGateGuard() { release(); }

    // Blocking acquisition (RelaySendGate::lock).
    static RelaySendGateGuard lock(RelaySendGate& gate);
    // Non-blocking acquisition (RelaySendGate::try_lock); holds nothing when it failed.
    static RelaySendGateGuard try_lock(RelaySendGate& gate);
    // Registered timed acquisition: announces a blocking wait, then polls the mutex every
    // poll_interval until it is taken or the deadline passes (then the guard holds nothing
    // and the announcement is withdrawn).
    static RelaySendGateGuard lock_until(
        RelaySendGate& gate, Clock::time_point deadline,
        std::chrono::milliseconds poll_interval = std::chrono::milliseconds(1));

    // The parts of a registered acquisition for callers that build their own wait: announce
    // (releasing whatever the guard held), then take the mutex directly, bypassing the
    // priority check that would yield to this guard's own announcement.
    void register_waiter(RelaySendGate& gate);
    bool try_take_registered();

    bool locked() const { return locked_; }
    bool registered() const { return registered_; }

    // Ends whatever the guard holds; harmless when it holds nothing.
    void release();

  private:
    RelaySendGate* gate_ = nullptr;
    bool locked_ = false;
    bool registered_ = false;
};

}  // namespace brenmarlow::protocol
