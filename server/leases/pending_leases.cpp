/*
 * Implements the waits and table operations that a control-lease handshake uses. A waiter holds a
 * record's mutex and sleeps on its condition variable until a flag it cares about, or `aborted`,
 * is set, or a steady-clock deadline passes. Each table function takes `pending_leases_mutex` for
 * a single lookup or change. Aborting finds matching records under the table lock and flags them
 * only after that lock is released. The cleanup guard's destructor erases its own entry and routes
 * any failure of that erase to the relay's failure handling.
 */
#include <chrono>
#include <limits>
#include <vector>

#include "server/core/relay_failures.h"
#include "server/leases/lease_tables.h"

namespace brenmarlow::server {
namespace {

using Clock = std::chrono::steady_clock;

// Turns a relative time-out into an absolute steady-clock time point, working in signed
// nanoseconds since the clock's epoch. For example, 5000 ms gives now_ns + 5,000,000,000.
Clock::time_point deadline_after(std::int64_t timeout_ms) {
    const Clock::time_point now = Clock::now();
    // A zero or negative time-out yields a deadline that has already arrived, so the wait makes
    // only one check of the flags.
    if (timeout_ms <= 0) {
        return now;
    }
    const std::int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    constexpr std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t ns_per_ms = 1000000;
    // Saturate rather than wrap: a huge time-out means "wait as long as the clock goes".
    const std::int64_t deadline_ns =
        timeout_ms > (max_ns - now_ns) / ns_per_ms ? max_ns : now_ns + timeout_ms * ns_per_ms;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(deadline_ns)));
}

// Returns true when `done` holds, either before the deadline or on the final check once it has
// passed. `lock` must already hold the record's mutex, and it is held again whenever `done` is
// evaluated.
template <typename Done>
bool wait_until_done(std::condition_variable& changed, std::unique_lock<std::mutex>& lock,
                     std::int64_t timeout_ms, Done done) {
    const Clock::time_point deadline = deadline_after(timeout_ms);
    for (;;) {
        // The flag is checked before the deadline, so a flag that was set earlier still counts as
        // success even with a zero time-out.
        if (done()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            // One more check after the deadline catches a flag that was set just as the last wait
            // ended.
            return done();
        }
        // A spurious or early wake-up simply loops back to the checks.
        changed.wait_until(lock, deadline);
    }
}

// The sessions locked here are kept by the caller until the table lock is released, so that
// no session is destroyed under it.
bool names_session(const std::weak_ptr<ClientSession>& reference, const ClientSession& session,
                   std::vector<SessionPtr>& alive) {
    // An expired reference is not a match, so a record whose sessions are all gone is left alone
    // here.
    SessionPtr locked = reference.lock();
    if (!locked) {
        return false;
    }
    const bool same = locked.get() == &session;
    // Every live session is kept, not only a matching one. That way no session's last owner is
    // dropped while the table lock is held.
    alive.push_back(std::move(locked));
    return same;
}

}  // namespace

bool wait_pending_lease_authorization(std::condition_variable& changed,
                                      std::unique_lock<std::mutex>& lock, std::int64_t timeout_ms,
                                      PendingLeaseAuthorization& record) {
    // Succeeds on acceptance or on abort. The caller reads `aborted` to tell the two apart.
    return wait_until_done(changed, lock, timeout_ms,
                           [&] { return record.agent_accepted || record.aborted; });
}

bool wait_pending_lease_challenge(std::condition_variable& changed,
                                  std::unique_lock<std::mutex>& lock, std::int64_t timeout_ms,
                                  PendingLeaseAuthorization& record) {
    return wait_until_done(changed, lock, timeout_ms,
                           [&] { return record.challenge_received || record.aborted; });
}

void insert_pending_lease_authorization(LeaseTables& lease_tables,
                                        const std::string& relay_connection_id,
                                        const std::shared_ptr<PendingLeaseAuthorization>& record) {
    std::lock_guard lock(lease_tables.pending_leases_mutex);
    // A second insert under the same id replaces the older record, which is then no longer
    // reachable by a lookup.
    lease_tables.pending_lease_authorizations.insert_or_assign(relay_connection_id, record);
}

std::shared_ptr<PendingLeaseAuthorization> find_pending_lease_authorization(
    LeaseTables& lease_tables, const std::string& relay_connection_id) {
    std::lock_guard lock(lease_tables.pending_leases_mutex);
    auto at = lease_tables.pending_lease_authorizations.find(relay_connection_id);
    // A missing id yields nullptr and leaves the table unchanged.
    return at == lease_tables.pending_lease_authorizations.end() ? nullptr : at->second;
}

void erase_pending_lease_authorization(LeaseTables& lease_tables,
                                       const std::string& relay_connection_id,
                                       const PendingLeaseAuthorization& record) {
    std::lock_guard lock(lease_tables.pending_leases_mutex);
    auto at = lease_tables.pending_lease_authorizations.find(relay_connection_id);
    // A newer handshake under the same id keeps its entry.
    if (at != lease_tables.pending_lease_authorizations.end() && at->second.get() == &record) {
        lease_tables.pending_lease_authorizations.erase(at);
    }
}

void mark_pending_lease_aborted(PendingLeaseAuthorization& record) {
    {
        std::lock_guard lock(record.mutex);
        record.aborted = true;
    }
    // Waiters are notified after the mutex is released, so they do not wake only to block on it
    // again.
    record.changed.notify_all();
}

void abort_pending_lease_authorizations(LeaseTables& lease_tables, const ClientSession& session) {
    std::vector<std::shared_ptr<PendingLeaseAuthorization>> affected;
    // Declared outside the locked scope, so the sessions collected here are released only when the
    // function returns, after the table lock.
    std::vector<SessionPtr> alive;
    {
        std::lock_guard lock(lease_tables.pending_leases_mutex);
        for (const auto& [id, record] : lease_tables.pending_lease_authorizations) {
            // The check short-circuits. When the agent session matches, the control reference is
            // not locked.
            if (names_session(record->agent_session, session, alive) ||
                names_session(record->control_session, session, alive)) {
                affected.push_back(record);
            }
        }
    }
    // Record mutexes are taken only after the table lock is released.
    for (const auto& record : affected) {
        mark_pending_lease_aborted(*record);
    }
}

PendingLeaseAuthorizationCleanup::~PendingLeaseAuthorizationCleanup() {
    // Nothing is erased when the guard is disarmed, when no flag pointer was given, when the flag
    // is still false, or when there is no record.
    if (!armed_ || !inserted_ || !*inserted_ || !record_) {
        return;
    }
    // A destructor must not throw, so any failure of the erase is passed on as a background
    // failure with no session attached.
    try {
        erase_pending_lease_authorization(lease_tables_, relay_connection_id_, *record_);
    } catch (...) {
        failures_.stop_after_background_failure("pending_lease_authorization_cleanup", nullptr,
                                                std::current_exception());
    }
}

}  // namespace brenmarlow::server
