// What the coordinator signs with the device key: HostProofs and AgentChallenges that match the
// held lease, a control lease it verified against a trusted clock, and nothing else.

#include <gtest/gtest.h>

#include "agent_service/authorization/agent_authorization_coordinator.h"
#include "tests/agent_service/authorization/coordinator_world.h"

namespace brenmarlow::agent_service::testing {
namespace {

// Checks what the coordinator agrees to sign with the device key. The fixture's lease() starts a
// paired coordinator with a 600 s lease, moves the fake clock on, and keeps the lease the
// coordinator currently hands out; proof() and control() build a HostProof and a control exchange
// that fit that lease. Each test then spoils one field at a time and expects an exact refusal
// message. Accepted signatures are verified against the device identity's public key.
class CoordinatorSigning : public CoordinatorWorld {
  protected:
    // Leased at server_start; the clock then moves on 10.7 s, so the trusted time is
    // server_start + 10.
    void lease() {
        // A 600 s lifetime keeps the lease valid through the 10.7 s move and lets the later 600 s
        // advance push it past its end.
        answer_lease(600);
        start_paired();
        ASSERT_TRUE(reaches(AgentAuthorizationState::leased));
        clock_->advance(10700ms);
        // value() throws if nothing is returned, failing the test here rather than at a later use
        // of held_.
        held_ = coordinator_->current_host_lease(0).value().lease;
    }

    authorization::HostProof proof() const { return proof_for(held_); }

    // A control lease issued at the trusted time, and a request and challenge that fit it.
    ControlExchange control() const { return control_exchange(held_, trusted_time); }

    // Used as issued_at for control leases, so each boundary case below is measured in whole
    // seconds from it.
    static constexpr std::uint64_t trusted_time = server_start + 10;
    authorization::HostLease held_;
};

TEST_F(CoordinatorSigning, HostProofsAreSignedOnlyWhenTheyMatchTheHeldLease) {
    const std::string mismatch = "HostProof does not match the current HostLease.";
    // A coordinator that was never started holds no lease, so even an empty proof fails with
    // logic_error before any field is compared.
    EXPECT_EQ(error_of<std::logic_error>([&] { make_coordinator().sign_host_proof({}); }),
              "A valid HostLease is required to sign HostProof.");
    lease();
    // Both host roles are accepted for the held lease; each signature must verify over the proof's
    // digest and be in canonical form.
    for (const char* role : {"host", "host-cursor"}) {
        authorization::HostProof good = proof();
        good.role = role;
        const authorization::P256Signature signature = coordinator_->sign_host_proof(good);
        EXPECT_TRUE(authorization::verify_p256_signature(
            identity_.public_key(), authorization::host_proof_digest(good), signature));
        EXPECT_TRUE(authorization::is_canonical_signature(signature));
    }
    // Each spoiler changes one field the coordinator compares with the held lease; a role outside
    // the two accepted ones is treated as a mismatch too.
    const std::vector<std::function<void(authorization::HostProof&)>> spoilers = {
        [](auto& p) { p.role = "viewer"; },
        [](auto& p) { p.device_id = protocol::random_uuid_v4(); },
        [](auto& p) { p.binding_id = protocol::random_uuid_v4(); },
        [](auto& p) { p.host_lease_id = protocol::random_uuid_v4(); },
        [](auto& p) { p.relay_instance_id = protocol::random_uuid_v4(); },
    };
    for (std::size_t i = 0; i < spoilers.size(); ++i) {
        SCOPED_TRACE(i);
        authorization::HostProof spoiled = proof();
        spoilers[i](spoiled);
        // Every spoiled field yields invalid_argument with the same mismatch message, not a
        // different error per field.
        EXPECT_EQ(error_of<std::invalid_argument>([&] { coordinator_->sign_host_proof(spoiled); }),
                  mismatch);
    }
    // Past the deadline the lease is gone, whatever the worker is doing.
    clock_->advance(600s);
    // The proof also carries a refused role, yet the error is the logic_error for a missing lease:
    // the lease's validity is checked before the fields.
    authorization::HostProof late = proof();
    late.role = "viewer";
    EXPECT_EQ(error_of<std::logic_error>([&] { coordinator_->sign_host_proof(late); }),
              "A valid HostLease is required to sign HostProof.");
}

TEST_F(CoordinatorSigning, AgentChallengesAreSignedOnlyForAVerifiedMatchingControlLease) {
    // Without a held lease, control authorization fails with logic_error before the request or
    // challenge is examined.
    EXPECT_EQ(error_of<std::logic_error>([&] { make_coordinator().authorize_control({}, {}); }),
              "A valid HostLease is required to authorize Control.");
    lease();
    const std::string mismatch = "AgentChallenge does not match the verified ControlLease request.";
    const std::string expired = "Authorization lease is expired or has an invalid lifetime.";
    using Request = lease_protocol::AgentChallengeRequest;
    using Challenge = authorization::AgentChallenge;
    // The test compares error_of's result with refusal, so an accepted case is written as the
    // string "no error".
    struct Case {
        const char* name;
        std::function<void(Request&, Challenge&)> change;
        std::string refusal;  // "no error" when signed
    };
    // Re-signs the control lease after a field change, so only the check under test can fail and
    // not the lease signature.
    const auto resign = [this](Request& r) { authority_.sign(r.control_lease); };
    const std::vector<Case> cases = {
        {"as is", [](Request&, Challenge&) {}, "no error"},
        {"issued 120 s after the trusted time",
         [&](Request& r, Challenge&) {
             // 120 s ahead of the trusted time is accepted while 121 s is refused, so issued_at
             // may lie at most 120 s past the trusted time, inclusive.
             r.control_lease.issued_at = trusted_time + 120;
             resign(r);
         },
         "no error"},
        {"issued 121 s after the trusted time",
         [&](Request& r, Challenge&) {
             r.control_lease.issued_at = trusted_time + 121;
             resign(r);
         },
         expired},
        {"expired at the trusted time",
         [&](Request& r, Challenge&) {
             // A lease expiring exactly at the trusted time counts as expired; expires_at must be
             // strictly later.
             r.control_lease.issued_at = trusted_time - 300;
             r.control_lease.expires_at = trusted_time;
             resign(r);
         },
         expired},
        {"signed by the next key",
         [&](Request& r, Challenge&) {
             // The next key of the configured pair is trusted alongside the current one.
             r.control_lease.kid = authority_.next_kid;
             resign(r);
         },
         "no error"},
        {"an unknown key id",
         [&](Request& r, Challenge&) {
             r.control_lease.kid = "kid-other";
             resign(r);
         },
         "Authorization lease key id is not trusted."},
        {"a broken signature", [](Request& r, Challenge&) { r.control_lease.signature[5] ^= 1; },
         "Control lease signature is invalid."},
        {"lease for another account",
         [&](Request& r, Challenge&) {
             r.control_lease.account_id = protocol::random_uuid_v4();
             resign(r);
         },
         mismatch},
        {"lease for another device",
         [&](Request& r, Challenge& c) {
             // Changed in both request and challenge so the two agree with each other but not with
             // the held lease, showing the lease comparison itself refuses.
             r.control_lease.device_id = c.device_id = protocol::random_uuid_v4();
             resign(r);
         },
         mismatch},
        {"lease for another binding",
         [&](Request& r, Challenge& c) {
             r.control_lease.binding_id = c.binding_id = protocol::random_uuid_v4();
             resign(r);
         },
         mismatch},
        {"zero generation",
         [](Request& r, Challenge& c) {
             // Zero values are refused even when request and challenge agree on them.
             r.agent_connection_generation = c.agent_connection_generation = 0;
         },
         mismatch},
        {"zero control nonce",
         [](Request& r, Challenge& c) { r.control_nonce = c.control_nonce = {}; }, mismatch},
        {"zero challenge", [](Request& r, Challenge& c) { r.challenge = c.challenge = {}; },
         mismatch},
        {"zero agent nonce", [](Request&, Challenge& c) { c.agent_nonce = {}; }, mismatch},
        {"challenge device",
         [](Request&, Challenge& c) { c.device_id = protocol::random_uuid_v4(); }, mismatch},
        {"challenge binding",
         [](Request&, Challenge& c) { c.binding_id = protocol::random_uuid_v4(); }, mismatch},
        {"challenge host lease",
         [](Request&, Challenge& c) { c.host_lease_id = protocol::random_uuid_v4(); }, mismatch},
        {"challenge relay",
         [](Request&, Challenge& c) { c.relay_instance_id = protocol::random_uuid_v4(); },
         mismatch},
        {"challenge control lease",
         [](Request&, Challenge& c) { c.control_lease_id = protocol::random_uuid_v4(); }, mismatch},
        {"challenge connection",
         [](Request&, Challenge& c) { c.relay_connection_id = protocol::random_uuid_v4(); },
         mismatch},
        {"challenge generation", [](Request&, Challenge& c) { c.agent_connection_generation = 4; },
         mismatch},
        {"challenge capabilities", [](Request&, Challenge& c) { c.capability_mask = 15; },
         mismatch},
        {"challenge control nonce", [](Request&, Challenge& c) { c.control_nonce[0] ^= 1; },
         mismatch},
        {"challenge bytes", [](Request&, Challenge& c) { c.challenge[0] ^= 1; }, mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // control() draws new random ids and nonces for every case, so no case's change leaks into
        // the next.
        auto made = control();
        Request& request = made.request;
        Challenge& challenge = made.challenge;
        c.change(request, challenge);
        // Stays zero-filled when refused; it is only verified for accepted cases.
        authorization::P256Signature signature{};
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { signature = coordinator_->authorize_control(request, challenge); }),
                  c.refusal);
        if (c.refusal == "no error") {
            EXPECT_TRUE(authorization::verify_p256_signature(
                identity_.public_key(), authorization::agent_challenge_digest(challenge),
                signature));
        }
    }
}

TEST_F(CoordinatorSigning, ALeaseThatNoLongerFitsTheIdentityIsNotHandedOut) {
    // The lease names another device key; the worker's checks do not look at the digest.
    authorization::HostLease lease = host_lease(600);
    lease.device_pubkey_sha256[0] ^= 1;
    // Re-signing keeps the authority's signature valid over the altered digest, so only the digest
    // comparison with the identity differs.
    authority_.sign(lease);
    api_->answer_lease([lease] { return account::HostLeaseResult{lease, server_start}; });
    start_paired();
    ASSERT_TRUE(reaches(AgentAuthorizationState::leased));
    // The refusal comes only when the lease is handed out, as a logic_error, although the worker
    // already reported leased.
    EXPECT_EQ(error_of<std::logic_error>([&] { coordinator_->current_host_lease(0); }),
              "Current HostLease no longer matches the Agent identity.");
}

}  // namespace
}  // namespace brenmarlow::agent_service::testing
