/*
 * Builds the fixture every coordinator test shares: a throwaway machine root holding a real
 * persistent device identity and binding store, a fake clock, a scripted device API that stamps
 * calls with that clock, and a lease authority whose current and next public keys go into the
 * coordinator's options. Helpers write the paired binding and start a coordinator, build signed
 * host leases, control exchanges and host proofs that fit this identity, and queue scripted
 * answers. Wait helpers poll in real time, up to 20 s, for a state, shown codes or the worker's
 * next sleep. The destructor stops any coordinator before the members are destroyed.
 */
#pragma once
// A coordinator in a throwaway machine root: a real device identity and binding store, the
// scripted device API, the fake clock, a test lease authority whose keys the coordinator trusts,
// and answers built for this identity.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_service/authorization/agent_authorization_coordinator.h"
#include "account/http/api_response.h"
#include "tests/agent_service/authorization/coordinator_fakes.h"
#include "tests/support/lease_test_support.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_service::testing {

// Fixed server time in Unix seconds, used as the issue time of leases and as the server time
// returned with them.
inline constexpr std::int64_t server_start = 1767225600;  // 2026-01-01

// One code passed to the coordinator's show-code callback, with its fingerprint and expiry; the
// defaulted == lets tests compare whole lists.
struct ShownCode {
    std::string code;
    std::string fingerprint;
    std::int64_t expires_at = 0;
    bool operator==(const ShownCode&) const = default;
};

using test_support::error_of;

class CoordinatorWorld : public ::testing::Test {
  protected:
    // root_ is declared before identity_, so the throwaway root exists when the identity is loaded
    // or created in it.
    CoordinatorWorld()
        : identity_(identity::PersistentDeviceIdentity::load_or_create(
              identity::agent_identity_options(root_.program_data()))) {
        // The paired binding uses this identity's device id with fresh account and binding ids;
        // agent_ copies them so leases built for it name the same binding.
        paired_ = {protocol::random_uuid_v4(), identity_.device_id(), protocol::random_uuid_v4()};
        agent_.account_id = paired_.account_id;
        agent_.device_id = paired_.device_id;
        agent_.binding_id = paired_.binding_id;
    }
    ~CoordinatorWorld() override {
        if (coordinator_) coordinator_->stop();
    }

    AgentAuthorizationCoordinatorOptions options() const {
        AgentAuthorizationCoordinatorOptions options;
        options.device_name = "Front desk";
        options.relay_instance_id = authority_.relay_instance_id;
        // Trusting both authority keys lets tests sign with either kid.
        options.authorization_keys.current = {authority_.current_kid,
                                              authority_.current.public_key()};
        options.authorization_keys.next = {authority_.next_kid, authority_.next.public_key()};
        return options;
    }

    AgentAuthorizationCoordinator& make_coordinator(
        std::optional<AgentAuthorizationCoordinatorOptions> custom = std::nullopt) {
        coordinator_ = std::make_unique<AgentAuthorizationCoordinator>(
            api_, &identity_, binding_root(),
            [this](const std::string& code, const std::string& fingerprint, std::int64_t expires) {
                std::lock_guard lock(shown_mutex_);
                shown_.push_back({code, fingerprint, expires});
            },
            custom.value_or(options()), clock_);
        return *coordinator_;
    }
    // Started with the paired binding on disk.
    AgentAuthorizationCoordinator& start_paired() {
        // Written before start() so the coordinator finds the binding on disk when it starts.
        binding::write_binding_file(binding_root(), paired_);
        make_coordinator().start();
        return *coordinator_;
    }

    binding::AgentBindingRoot binding_root() const {
        return binding::binding_root(root_.program_data());
    }
    std::filesystem::path binding_file() const {
        // The binding file's path inside the root, for tests that look at the file directly.
        return root_.program_data() / "Authorization" / "binding.v1";
    }

    std::vector<ShownCode> shown() const {
        std::lock_guard lock(shown_mutex_);
        return shown_;
    }

    // A lease for the paired binding and this identity's key, signed by the authority.
    authorization::HostLease host_lease(std::int64_t lifetime_s,
                                        std::int64_t server_time = server_start) const {
        // make_host_lease fills the lease for agent_'s ids; its key digest is then replaced with
        // this identity's and the lease re-signed, because agent_'s own key is not the device's.
        authorization::HostLease lease = test_support::make_host_lease(
            authority_, agent_, static_cast<std::uint64_t>(server_time),
            static_cast<std::uint64_t>(lifetime_s));
        lease.device_pubkey_sha256 =
            lease_protocol::device_public_key_sha256(identity_.public_key());
        authority_.sign(lease);
        return lease;
    }
    // A console's control lease issued at `issued_at` (Unix seconds, 300 s long), and a relay's
    // request and a host's challenge that fit it and the held lease.
    struct ControlExchange {
        lease_protocol::AgentChallengeRequest request;
        authorization::AgentChallenge challenge;
    };
    ControlExchange control_exchange(const authorization::HostLease& held,
                                     std::uint64_t issued_at) const {
        ControlExchange made;
        lease_protocol::AgentChallengeRequest& request = made.request;
        request.control_lease = test_support::make_control_lease(authority_, agent_, ephemeral_);
        authorization::ControlLease& lease = request.control_lease;
        lease.issued_at = issued_at;
        // A 300 s lifetime from issued_at; callers pass the trusted time so the lease is valid at
        // it.
        lease.expires_at = issued_at + 300;
        authority_.sign(lease);
        request.viewer_id = "console-1";
        request.relay_connection_id = protocol::random_uuid_v4();
        request.agent_connection_generation = 3;
        request.control_nonce = test_support::random_nonce32();
        request.challenge = test_support::random_nonce32();

        authorization::AgentChallenge& challenge = made.challenge;
        // Every challenge field is copied from the control lease, the held HostLease or the
        // request, so all of the coordinator's comparisons match until a test changes one.
        challenge.control_lease_id = lease.lease_id;
        challenge.host_lease_id = held.lease_id;
        challenge.device_id = identity_.device_id();
        challenge.binding_id = held.binding_id;
        challenge.relay_instance_id = held.relay_instance_id;
        challenge.relay_connection_id = request.relay_connection_id;
        challenge.agent_connection_generation = request.agent_connection_generation;
        challenge.capability_mask = lease.capability_mask;
        challenge.control_nonce = request.control_nonce;
        // The agent nonce is the only challenge value that has no counterpart in the request.
        challenge.agent_nonce = test_support::random_nonce32();
        challenge.challenge = request.challenge;
        return made;
    }
    // A HostProof for `lease` as a host would send it.
    static authorization::HostProof proof_for(const authorization::HostLease& lease) {
        authorization::HostProof proof;
        proof.role = "host";
        proof.device_id = lease.device_id;
        proof.binding_id = lease.binding_id;
        proof.host_lease_id = lease.lease_id;
        proof.relay_instance_id = lease.relay_instance_id;
        proof.relay_connection_id = protocol::random_uuid_v4();
        // Generation is always 1, while the relay connection id and both nonces are fresh on each
        // call.
        proof.agent_connection_generation = 1;
        proof.relay_nonce = test_support::random_nonce32();
        proof.agent_nonce = test_support::random_nonce32();
        return proof;
    }
    void answer_lease(std::int64_t lifetime_s, std::int64_t server_time = server_start) {
        const authorization::HostLease lease = host_lease(lifetime_s, server_time);
        // Captures by value because the answer runs later, when the worker makes its host_lease
        // call.
        api_->answer_lease([lease, server_time] {
            return account::HostLeaseResult{lease, server_time};
        });
    }
    void answer_start(const std::string& code) {
        api_->answer_start([code] {
            account::PairingStartResult started;
            started.pairing_id = protocol::random_uuid_v4();
            started.pairing_code = code;
            // Handle and fingerprint are derived from the code, so a test can tell which answer
            // was used: code "A" gives "handle-A".
            started.pending_handle = "handle-" + code;
            started.fingerprint = "fingerprint-" + code;
            started.expires_at = server_start + 300;
            return started;
        });
    }
    void answer_approved(std::string device_id = {}) {
        // Defaults to the paired device id; passing another id lets a test approve a different
        // device.
        if (device_id.empty()) device_id = paired_.device_id;
        api_->answer_status([this, device_id] {
            account::PairingStatusResult status;
            status.state = account::PairingState::approved;
            status.approved = account::ApprovedPairing{
                1,  paired_.binding_id, paired_.account_id, device_id, "Front desk",
                "", server_start};
            return status;
        });
    }
    template <typename Answer>
    static std::function<Answer()> failing_with(std::string code) {
        return [code]() -> Answer {
            // Each call of the returned function throws an ApiException with status 400 and the
            // given code.
            throw account::ApiException(400, code, "Refused by the test.", 0, server_start);
        };
    }

    // Waits for the next sleep after `after` and returns how long it is, from the clock's now.
    nanoseconds next_sleep(nanoseconds after) {
        const auto deadline = clock_->next_deadline(after);
        // Returns -1 ns when no later sleep appears within 20 s of real time.
        return deadline ? *deadline - clock_->now() : nanoseconds(-1);
    }
    // Waits until `count` codes were shown, in real time (up to 20 s): the worker shows a code
    // after it reports the state that comes with it.
    bool shown_at_least(std::size_t count) const {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (shown().size() >= count) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // Waits until the worker reports `state`, in real time (up to 20 s).
    bool reaches(AgentAuthorizationState state) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (coordinator_->status().state == state) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    test_support::ThrowawayRoot root_;
    identity::PersistentDeviceIdentity identity_;
    binding::AgentBinding paired_;
    test_support::AgentIdentity agent_;  // the paired ids; its own key is not the device's
    test_support::LeaseAuthority authority_;
    test_support::TestP256Key ephemeral_;  // the console's key
    // clock_ is declared before api_, which keeps a reference to it, so the clock is built first.
    std::shared_ptr<FakeCoordinatorClock> clock_ = std::make_shared<FakeCoordinatorClock>();
    std::shared_ptr<ScriptedDeviceApi> api_ = std::make_shared<ScriptedDeviceApi>(*clock_);
    mutable std::mutex shown_mutex_;
    std::vector<ShownCode> shown_;
    // Declared last, so among members it is destroyed first, after the destructor has already
    // stopped it.
    std::unique_ptr<AgentAuthorizationCoordinator> coordinator_;
};

}  // namespace brenmarlow::agent_service::testing
