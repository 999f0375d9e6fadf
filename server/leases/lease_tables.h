#pragma once
// Lease mode's relay-wide tables: the control-lease handshakes that wait for a host's agent,
// keyed by relay connection id, and the control leases already used.
//
// Threading: `pending_leases_mutex` (rank `table`) guards both tables, taken alone and never
// while a frame is written. Each handshake record has its own mutex and condition variable,
// taken with no relay lock held.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "protocol/authorization/lease_messages.h"
#include "server/connection/ranked_mutex.h"
#include "server/core/client_session.h"

namespace brenmarlow::server {

class RelayFailures;

// One control-lease handshake waiting for the host's agent.
struct PendingLeaseAuthorization {
    std::mutex mutex;
    std::condition_variable changed;
    std::weak_ptr<ClientSession> agent_session;
    std::weak_ptr<ClientSession> control_session;
    lease_protocol::AgentChallengeRequest request;
    lease_protocol::AgentChallengeEnvelope answer;
    bool challenge_received = false;
    bool agent_accepted = false;
    bool aborted = false;
};

struct LeaseTables {
    RankedMutex pending_leases_mutex{LockRank::table};
    std::unordered_map<std::string, std::shared_ptr<PendingLeaseAuthorization>>
        pending_lease_authorizations;
    std::unordered_map<std::string, std::uint64_t> consumed_control_leases;
};

// The caller holds `lock` on record.mutex. True when agent_accepted or aborted is set by the
// deadline (now + timeout_ms; at once for 0 or less); the caller tells them apart by aborted.
bool wait_pending_lease_authorization(std::condition_variable& changed,
                                      std::unique_lock<std::mutex>& lock, std::int64_t timeout_ms,
                                      PendingLeaseAuthorization& record);
// The same wait for challenge_received or aborted.
bool wait_pending_lease_challenge(std::condition_variable& changed,
                                  std::unique_lock<std::mutex>& lock, std::int64_t timeout_ms,
                                  PendingLeaseAuthorization& record);

// Enters the record under the relay connection id, replacing an older one.
void insert_pending_lease_authorization(LeaseTables& lease_tables,
                                        const std::string& relay_connection_id,
                                        const std::shared_ptr<PendingLeaseAuthorization>& record);
std::shared_ptr<PendingLeaseAuthorization> find_pending_lease_authorization(
    LeaseTables& lease_tables, const std::string& relay_connection_id);
// Erases the entry only while it still holds this very record.
void erase_pending_lease_authorization(LeaseTables& lease_tables,
                                       const std::string& relay_connection_id,
                                       const PendingLeaseAuthorization& record);
// Sets `aborted` on every record whose agent or control session is the given one.
void abort_pending_lease_authorizations(LeaseTables& lease_tables, const ClientSession& session);
// Sets a flag under the record's mutex and wakes its waiters.
void mark_pending_lease_aborted(PendingLeaseAuthorization& record);

// Scope guard of a control-lease handshake: on every way out it erases the table entry when
// *inserted is set and the entry is still this record. A failure of that stops the relay under
// "pending_lease_authorization_cleanup". Belongs to one thread.
class PendingLeaseAuthorizationCleanup {
  public:
    PendingLeaseAuthorizationCleanup(LeaseTables& lease_tables, RelayFailures& failures,
                                     const bool* inserted, std::string relay_connection_id,
                                     std::shared_ptr<PendingLeaseAuthorization> record)
        : lease_tables_(lease_tables),
          failures_(failures),
          inserted_(inserted),
          relay_connection_id_(std::move(relay_connection_id)),
          record_(std::move(record)) {}
    ~PendingLeaseAuthorizationCleanup();
    PendingLeaseAuthorizationCleanup(const PendingLeaseAuthorizationCleanup&) = delete;
    PendingLeaseAuthorizationCleanup& operator=(const PendingLeaseAuthorizationCleanup&) = delete;

    void disarm() noexcept { armed_ = false; }

  private:
    LeaseTables& lease_tables_;
    RelayFailures& failures_;
    const bool* inserted_;
    std::string relay_connection_id_;
    std::shared_ptr<PendingLeaseAuthorization> record_;
    bool armed_ = true;
};

}  // namespace brenmarlow::server
