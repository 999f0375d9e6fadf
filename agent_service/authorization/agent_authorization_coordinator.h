#pragma once
// The agent service's authority over pairing and host leases. Its worker pairs the device with an
// account (showing the code through the display callable), stores the binding, then keeps a host
// lease and renews it before it runs out; agent processes ask it, through their authorization
// channels, for that lease and for HostProof and AgentChallenge signatures, which it makes with
// the device key only for statements that match the lease and binding it holds.
//
// Threading: the worker thread "agent-authz" runs run_worker(); start() and stop() come from the
// service's main thread (stop() never from the worker); current_host_lease(), sign_host_proof(),
// authorize_control(), redisplay_pairing_code() and status() are safe from any thread. mutex_
// guards every member below it. It is held over each lease query and each whole signature, so no
// signature is ever made against a lease being replaced, and never over an account-service call,
// a binding file operation or the display callable. Lock order: mutex_, then the clock's own
// lock (a fake clock's), then the identity's key (which takes none); the device API client's
// locks are only taken with mutex_ released. wake_ is notified by stop() (and by a test clock
// moving time); finished_ by the worker as it ends.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent_service/authorization/coordinator_clock.h"
#include "agent_service/binding/agent_binding_store.h"
#include "agent_service/device_api/agent_device_api_client.h"
#include "agent_common/identity/persistent_device_identity.h"
#include "protocol/authorization/agent_authorization_ipc.h"
#include "protocol/authorization/lease_checks.h"
#include "protocol/authorization/lease_messages.h"

namespace brenmarlow::agent_service {

using AgentAuthorizationKeys = authorization::AuthorizationKeySet;

struct AgentAuthorizationCoordinatorOptions {
    std::string device_name;        // 1..128 bytes of UTF-8
    std::string relay_instance_id;  // the central relay's instance id
    AgentAuthorizationKeys authorization_keys;
    std::int64_t status_poll_interval_ms = 3000;
    std::int64_t lease_renewal_margin_ms = 120000;
    std::int64_t initial_retry_delay_ms = 1000;
    std::int64_t max_retry_delay_ms = 60000;
};

enum class AgentAuthorizationState : std::uint32_t {
    stopped = 0,
    starting = 1,
    unpaired = 2,
    pairing_pending = 3,
    paired = 4,
    leased = 5,
    retrying = 6,
    upgrade_required = 7,
    binding_store_failed = 8,
};

struct AgentAuthorizationStatus {
    AgentAuthorizationState state = AgentAuthorizationState::stopped;
    std::string error_code;  // empty, 1..64 of A-Z 0-9 "_", or "UNCLASSIFIED_ERROR"
    std::uint32_t failure_count = 0;

    bool operator==(const AgentAuthorizationStatus&) const = default;
};

// Shows a pairing code to the console user: (code, fingerprint, expires_at in Unix seconds).
using PairingDisplay =
    std::function<void(const std::string& code, const std::string& fingerprint, std::int64_t)>;

// The stored form of an account-service error code.
std::string stored_error_code(std::string_view code);
// The wait after the n-th failure in a row (n >= 1): the initial delay doubled n - 1 times,
// never above the maximum.
std::int64_t retry_delay_ms(std::uint32_t failures, std::int64_t initial_ms, std::int64_t max_ms);

class AgentAuthorizationCoordinator {
  public:
    // std::invalid_argument "Agent authorization coordinator options are invalid." for a missing
    // api, identity, display or clock, or options out of range. The identity must outlive this
    // object. Starts stopped.
    AgentAuthorizationCoordinator(
        std::shared_ptr<account::IAgentDeviceApi> api,
        const identity::PersistentDeviceIdentity* identity, binding::AgentBindingRoot binding_root,
        PairingDisplay pairing_display, AgentAuthorizationCoordinatorOptions options,
        std::shared_ptr<CoordinatorClock> clock = steady_coordinator_clock());
    ~AgentAuthorizationCoordinator();
    AgentAuthorizationCoordinator(const AgentAuthorizationCoordinator&) = delete;
    AgentAuthorizationCoordinator& operator=(const AgentAuthorizationCoordinator&) = delete;

    // Reads the binding (std::runtime_error "Persisted Agent binding does not match the persisted
    // P-256 device identity." when it names another device; the store's errors pass on) and
    // starts the worker.
    // std::logic_error "Agent authorization coordinator is already running." when running.
    void start();
    // Cancels an account call in flight, stops and joins the worker; the binding stays in
    // memory. Safe to call twice; a call from the worker is std::logic_error.
    void stop();

    // The held lease when it has at least `minimum_remaining_ms` left, with the device key.
    std::optional<agent_authorization_ipc::HostAuthorization> current_host_lease(
        std::int64_t minimum_remaining_ms) const;
    authorization::P256Signature sign_host_proof(const authorization::HostProof& proof) const;
    authorization::P256Signature authorize_control(
        const lease_protocol::AgentChallengeRequest& request,
        const authorization::AgentChallenge& challenge) const;
    // Shows the pending pairing code again; nothing without one. Never throws.
    void redisplay_pairing_code();
    AgentAuthorizationStatus status() const;

  private:
    enum class Step { go_on, stop };

    void run_worker();
    Step work_once(std::uint32_t& failures);
    Step pair_or_poll(std::string pending_handle, std::uint32_t& failures);
    Step keep_lease(const binding::AgentBinding& binding, std::uint32_t& failures);
    Step remove_revoked_binding(std::uint32_t& failures);
    Step handle_failure(std::uint32_t& failures);
    Step back_off(AgentAuthorizationState state, const std::string& code, std::uint32_t& failures);
    // True when the time ran out, false when stop was requested.
    bool wait_unless_stopping(std::int64_t milliseconds);
    void clear_pairing_display();  // mutex_ held
    void drop_lease();             // mutex_ held
    void set_status(AgentAuthorizationState state, std::string_view error_code,
                    std::uint32_t failure_count);           // mutex_ held
    bool lease_usable(std::chrono::nanoseconds now) const;  // mutex_ held
    const authorization::HostLease& require_lease(std::string_view refusal) const;

    const std::shared_ptr<account::IAgentDeviceApi> api_;
    const identity::PersistentDeviceIdentity* const identity_;
    const binding::AgentBindingRoot binding_root_;
    const PairingDisplay pairing_display_;
    const AgentAuthorizationCoordinatorOptions options_;
    const std::shared_ptr<CoordinatorClock> clock_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::thread worker_;
    bool running_ = false;
    bool stopping_ = false;
    bool worker_finished_ = true;
    bool removal_pending_ = false;  // a revoked binding's file still waits to be removed
    std::string removal_code_;      // the code that revoked it
    AgentAuthorizationStatus status_;
    std::optional<binding::AgentBinding> binding_;
    std::optional<authorization::HostLease> host_lease_;
    std::string pending_handle_;
    std::string pairing_code_;
    std::string fingerprint_;
    std::int64_t pairing_expires_at_ = 0;
    std::chrono::nanoseconds lease_deadline_{0};  // 0: no usable lease
    std::int64_t trusted_server_time_ = 0;
    std::chrono::nanoseconds trusted_time_stamp_{0};
};

}  // namespace brenmarlow::agent_service
