/*
 * Implements the debug-build lock order check behind RankedMutex. Each thread keeps a list of the
 * ranks it holds: lock compares the rank about to be taken with the highest one held and reports a
 * lower one, and unlock removes the rank again. A violation goes to the handler installed through
 * set_lock_rank_violation_handler, or else to a line on standard error and an abort. With NDEBUG
 * defined the checks compile away, leaving a plain std::mutex.
 */
#include "server/connection/ranked_mutex.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace brenmarlow::server {
namespace {

#ifndef NDEBUG
constexpr bool check_ranks = true;
#else
constexpr bool check_ranks = false;
#endif

std::mutex handler_mutex;
LockRankViolationHandler violation_handler;

// Ranks this thread holds, in the order taken.
thread_local std::vector<LockRank> held_ranks;

// The handler is copied under handler_mutex and called after that lock is let go, so a handler may
// replace the handler itself without deadlocking; if it returns, the lock being taken goes ahead.
void report_violation(LockRank taking, LockRank held) {
    LockRankViolationHandler handler;
    {
        std::lock_guard lock(handler_mutex);
        handler = violation_handler;
    }
    if (handler) {
        handler(taking, held);
        return;
    }
    std::fprintf(stderr, "lock order violated: taking %s while holding %s\n",
                 std::string(lock_rank_name(taking)).c_str(),
                 std::string(lock_rank_name(held)).c_str());
    std::abort();
}

// Unused when release builds skip the rank checks.
[[maybe_unused]] void check_before_taking(LockRank rank) {
    if (held_ranks.empty()) return;
    // Only the highest held rank counts, and an equal rank passes, which leaves two locks of one
    // rank to lock_two or to device-id order.
    LockRank highest = *std::max_element(held_ranks.begin(), held_ranks.end());
    if (static_cast<int>(rank) < static_cast<int>(highest)) {
        report_violation(rank, highest);
    }
}

[[maybe_unused]] void note_released(LockRank rank) {
    // Searches from the back and erases the latest entry of this rank, so unlocking in any order
    // keeps the list right; an unlock of a rank not listed changes nothing.
    auto at = std::find(held_ranks.rbegin(), held_ranks.rend(), rank);
    if (at != held_ranks.rend()) held_ranks.erase(std::next(at).base());
}

}  // namespace

std::string_view lock_rank_name(LockRank rank) {
    switch (rank) {
        case LockRank::route:
            return "route_mutex";
        case LockRank::stream_control:
            return "stream_control_mutex";
        case LockRank::fanout:
            return "fanout_mutex";
        case LockRank::stream_signal:
            return "stream_signal_mutex";
        case LockRank::video_handoff:
            return "video_handoff_mutex";
        case LockRank::device_video:
            return "device_video_mutex";
        case LockRank::sessions:
            return "sessions_mutex";
        case LockRank::video_cache:
            return "video_cache_mutex";
        case LockRank::video:
            return "video_mutex";
        case LockRank::activity:
            return "activity_mutex";
        case LockRank::table:
            return "table mutex";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to LockRank.
    return "unknown";
}

LockRankViolationHandler set_lock_rank_violation_handler(LockRankViolationHandler handler) {
    std::lock_guard lock(handler_mutex);
    // The caller gets the previous handler back, so it can restore that one later.
    return std::exchange(violation_handler, std::move(handler));
}

void RankedMutex::lock() {
    if constexpr (check_ranks) check_before_taking(rank_);
    mutex_.lock();
    if constexpr (check_ranks) held_ranks.push_back(rank_);
}

bool RankedMutex::try_lock() {
    // A try never waits, so it cannot close a cycle; only what it adds is tracked.
    if (!mutex_.try_lock()) return false;
    if constexpr (check_ranks) held_ranks.push_back(rank_);
    return true;
}

void RankedMutex::unlock() {
    if constexpr (check_ranks) note_released(rank_);
    mutex_.unlock();
}

}  // namespace brenmarlow::server
