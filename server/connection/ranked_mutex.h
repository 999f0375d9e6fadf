#pragma once
// The relay's mutexes, each with its rank in the lock order of docs/architecture.md. A thread
// takes mutexes in ascending rank; two of one rank only by the two-lock rule or in ascending
// device-id order. Debug builds check every acquisition against the ranks the thread already
// holds and report an out-of-order one (by default: a line on standard error, then abort), so
// a change that could deadlock fails its tests instead of hanging one day in production.
//
// Threading: a RankedMutex is a std::mutex; the ranks held are tracked per thread.

#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

namespace brenmarlow::server {

// Outermost first. Gaps leave room; equal values nest only as said above.
enum class LockRank : int {
    // A codec notice or stream policy holds it while its send takes the route lock.
    stream_control = 5,  // DeviceRouteState::stream_control_mutex
    route = 10,          // DeviceRouteState::route_mutex
    fanout = 30,         // DeviceRouteState::fanout_mutex
    stream_signal = 40,  // DeviceRouteState::stream_signal_mutex
    video_handoff = 50,  // ClientSession::video_handoff_mutex
    device_video = 60,   // DeviceRouteState::device_video_mutex
    sessions = 70,       // SessionTables::sessions_mutex
    video_cache = 80,    // VideoTables::video_cache_mutex
    video = 90,          // ClientSession::video_mutex
    activity = 100,      // RelayConnection::activity_mutex
    // Tables that are taken with nothing else taken under them.
    table = 200,  // input grants, file routes, frame statistics, pending leases, writers
};

std::string_view lock_rank_name(LockRank rank);

// Called with the rank being taken and the highest rank already held by this thread.
using LockRankViolationHandler = std::function<void(LockRank taking, LockRank held)>;
// Replaces the handler (an empty one restores the default); returns the previous one.
LockRankViolationHandler set_lock_rank_violation_handler(LockRankViolationHandler handler);

class RankedMutex {
  public:
    explicit RankedMutex(LockRank rank) noexcept : rank_(rank) {}
    RankedMutex(const RankedMutex&) = delete;
    RankedMutex& operator=(const RankedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    LockRank rank() const noexcept { return rank_; }

  private:
    std::mutex mutex_;
    const LockRank rank_;
};

// Takes two mutexes that have no fixed order between them without deadlocking: lock one, try
// the other, and on failure back off, yield and start from the other side. The same mutex
// twice is locked once.
template <typename Mutex>
void lock_two(Mutex& first, Mutex& second) {
    if (&first == &second) {
        first.lock();
        return;
    }
    for (;;) {
        {
            std::unique_lock held(first);
            if (second.try_lock()) {
                held.release();
                return;
            }
        }
        std::this_thread::yield();
        {
            std::unique_lock held(second);
            if (first.try_lock()) {
                held.release();
                return;
            }
        }
        std::this_thread::yield();
    }
}

template <typename Mutex>
void unlock_two(Mutex& first, Mutex& second) noexcept {
    first.unlock();
    if (&first != &second) {
        second.unlock();
    }
}

// Scoped form of lock_two. Belongs to one thread.
template <typename Mutex>
class TwoLockGuard {
  public:
    TwoLockGuard(Mutex& first, Mutex& second) : first_(first), second_(second) {
        lock_two(first_, second_);
    }
    ~TwoLockGuard() { unlock_two(first_, second_); }
    TwoLockGuard(const TwoLockGuard&) = delete;
    TwoLockGuard& operator=(const TwoLockGuard&) = delete;

  private:
    Mutex& first_;
    Mutex& second_;
};

}  // namespace brenmarlow::server
