/*
 * Implements the relay fences of a connection. A relay counts itself into active_relays on both
 * ends under their activity_mutex, and it is refused while either end has a non-zero closing
 * count. A connection being changed is blocked first, then waits for active_relays to reach zero,
 * and is unblocked afterwards; ending a relay and unblocking wake those waiters.
 */
#include "server/connection/relay_connection.h"

#include <sys/socket.h>

#include <mutex>

namespace brenmarlow::server {

void shutdown_session_send(RelayConnection& connection) noexcept {
    // Only the send half is shut down; the descriptor stays open for its owner to release.
    int descriptor = connection.socket.native_handle();
    if (descriptor >= 0) {
        ::shutdown(descriptor, SHUT_WR);
    }
}

void shutdown_session_both(RelayConnection& connection) noexcept { connection.socket.close(); }

RelayFenceResult begin_session_relay(RelayConnection& source, RelayConnection& destination) {
    // A relay from a connection to itself takes its one mutex and counts once, so a single
    // end_session_relay balances it.
    if (&source == &destination) {
        std::lock_guard lock(source.activity_mutex);
        if (source.closing != 0) {
            return RelayFenceResult::source_blocked;
        }
        ++source.active_relays;
        return RelayFenceResult::admitted;
    }
    // Two fences are never taken in a fixed order: take one, try the other, yield on failure.
    TwoLockGuard fences(source.activity_mutex, destination.activity_mutex);
    // The source is checked first, so when both ends are blocked the result is source_blocked.
    if (source.closing != 0) {
        return RelayFenceResult::source_blocked;
    }
    if (destination.closing != 0) {
        return RelayFenceResult::destination_blocked;
    }
    ++source.active_relays;
    ++destination.active_relays;
    return RelayFenceResult::admitted;
}

void end_session_relay(RelayConnection& connection) {
    {
        std::lock_guard lock(connection.activity_mutex);
        // An unmatched end cannot drive the count below zero.
        if (connection.active_relays > 0) {
            --connection.active_relays;
        }
    }
    connection.activity_idle.notify_all();
}

void wait_session_relays_idle(RelayConnection& connection) {
    std::unique_lock lock(connection.activity_mutex);
    connection.activity_idle.wait(lock, [&] { return connection.active_relays == 0; });
}

void block_session_relays(RelayConnection& connection) {
    std::lock_guard lock(connection.activity_mutex);
    // A counter, not a flag: overlapping blockers each unblock once, and relays stay refused until
    // the last of them has.
    ++connection.closing;
}

void unblock_session_relays(RelayConnection& connection) {
    {
        std::lock_guard lock(connection.activity_mutex);
        if (connection.closing > 0) {
            --connection.closing;
        }
    }
    connection.activity_idle.notify_all();
}

}  // namespace brenmarlow::server
