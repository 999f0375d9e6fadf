/*
 * Tests host-lease authentication on the relay. A ScriptedAgentHost presents a signed host lease,
 * receives a challenge, proves possession and gets LeaseAccepted. After that its registration must
 * match the lease's role and device. The tests cover per-agent generation numbers and a
 * host-cursor that reuses its host's lease. They also cover lease lifetime and key-id rules, proof
 * signatures, registration mismatches and a proof that never arrives. A refusal is seen as the
 * error "host_lease_invalid" together with a relay log reason.
 */
#include <gtest/gtest.h>

#include <functional>

#include "tests/server/lease_test_support.h"

namespace brenmarlow::server {
namespace {

using testing::AgentIdentity;
using testing::eventually;
using testing::LeaseAuthority;
using testing::RunningRelay;
using testing::ScriptedAgentHost;
using testing::TestP256Key;

class HostLeaseRelay : public ::testing::Test {
  protected:
    LeaseAuthority authority;
    // Declared after authority, which must be constructed before the relay options are read from
    // it.
    RunningRelay relay{testing::lease_relay_options(authority)};
};

// The first agent gets generation 1 and a second agent gets 2. A cursor that uses the first
// agent's identity and lease stays on generation 1 but receives its own relay connection id.
TEST_F(HostLeaseRelay, HostsDrawGenerationsAndACursorSharesItsHosts) {
    AgentIdentity first;
    ScriptedAgentHost host(relay.port(), first, testing::signed_host_lease(authority, first));
    std::optional<lease_protocol::LeaseAccepted> accepted = host.authenticate();
    ASSERT_TRUE(accepted) << testing::error_text(host.last_frame) << relay.log_text();
    EXPECT_EQ(accepted->role, "host");
    EXPECT_EQ(accepted->host_lease_id, host.lease().lease_id);
    EXPECT_EQ(accepted->relay_connection_id, host.challenge.relay_connection_id);
    // A host acceptance carries no control lease id and an empty capability mask.
    EXPECT_EQ(accepted->control_lease_id, "");
    EXPECT_EQ(accepted->capability_mask, 0U);
    EXPECT_EQ(accepted->expires_at, host.lease().expires_at);
    EXPECT_EQ(accepted->agent_connection_generation, 1U);
    host.peer.register_as("host", first.device_id);
    ASSERT_TRUE(eventually(
        [&] { return relay.log_contains("registered role=host device=" + first.device_id); }));

    AgentIdentity second;
    ScriptedAgentHost other(relay.port(), second, testing::signed_host_lease(authority, second));
    accepted = other.authenticate();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->agent_connection_generation, 2U);

    // The cursor passes host.lease() itself rather than a newly signed lease; the next test shows
    // that a fresh lease is refused.
    ScriptedAgentHost cursor(relay.port(), first, host.lease(), "host-cursor");
    accepted = cursor.authenticate();
    ASSERT_TRUE(accepted) << relay.log_text();
    EXPECT_EQ(accepted->role, "host");
    EXPECT_EQ(accepted->agent_connection_generation, 1U);
    EXPECT_NE(accepted->relay_connection_id, host.challenge.relay_connection_id);
    cursor.peer.register_as("host-cursor", first.device_id);
    EXPECT_TRUE(eventually([&] {
        return relay.log_contains("registered role=host-cursor device=" + first.device_id);
    }));
}

// Each case edits a host lease before signing and may sign the proof with a stranger's key. An
// empty log_reason means the case must authenticate.
struct HostCase {
    const char* name;
    // Runs before authority.sign, so the signature covers the edited fields.
    std::function<void(authorization::HostLease&)> edit;  // before signing
    bool proof_by_other_key;
    const char* log_reason;  // empty: accepted
};

// Lifetimes of 900 s pass and 901 s fail, so 900 s is the longest accepted span. A lease issued
// 120 s ahead still passes, while an expired one fails. The relay trusts kid-next but not
// kid-retired.
TEST_F(HostLeaseRelay, LeaseLifetimeKeysAndProofSignature) {
    using L = authorization::HostLease;
    const std::uint64_t now = testing::unix_now_seconds();
    const std::vector<HostCase> cases = {
        {"lifetime 900 s",
         [&](L& l) {
             l.issued_at = now;
             l.expires_at = now + 900;
         },
         false, ""},
        {"lifetime 901 s",
         [&](L& l) {
             l.issued_at = now;
             l.expires_at = now + 901;
         },
         false, "Authorization lease is expired or has an invalid lifetime."},
        // The relay's clock can only be later than the test's, so this stays within 120 s.
        {"issued 120 s ahead",
         [&](L& l) {
             l.issued_at = now + 120;
             l.expires_at = now + 600;
         },
         false, ""},
        {"expired",
         [&](L& l) {
             l.issued_at = now - 700;
             l.expires_at = now - 100;
         },
         false, "Authorization lease is expired or has an invalid lifetime."},
        {"unknown key id", [](L& l) { l.kid = "kid-retired"; }, false,
         "Authorization lease key id is not trusted."},
        {"next key id", [](L& l) { l.kid = "kid-next"; }, false, ""},
        {"proof signed by another key", [](L&) {}, true,
         "Host proof does not match this relay connection."},
    };
    const TestP256Key stranger;
    for (const HostCase& c : cases) {
        // A fresh identity per case keeps one case's lease or connection from affecting the next.
        AgentIdentity agent;
        L lease = testing::make_host_lease(authority, agent, now);
        c.edit(lease);
        // Signs after the edit, so any refusal comes from the edited fields and not from a broken
        // signature.
        authority.sign(lease);
        ScriptedAgentHost host(relay.port(), agent, lease);
        std::optional<lease_protocol::LeaseAccepted> accepted =
            host.authenticate(c.proof_by_other_key ? &stranger : nullptr);
        if (std::string(c.log_reason).empty()) {
            EXPECT_TRUE(accepted) << c.name << ": " << relay.log_text();
            continue;
        }
        EXPECT_FALSE(accepted) << c.name;
        EXPECT_EQ(testing::error_text(host.last_frame), "host_lease_invalid") << c.name;
        EXPECT_TRUE(
            relay.log_contains(std::string("host lease authorization rejected: ") + c.log_reason))
            << c.name;
    }
}

// A cursor is refused when its host is not connected. It is also refused when the host is
// connected but the cursor brings a separately signed lease for the same device.
TEST_F(HostLeaseRelay, CursorNeedsItsHostConnectedWithTheSameLease) {
    AgentIdentity agent;
    ScriptedAgentHost lonely(relay.port(), agent, testing::signed_host_lease(authority, agent),
                             "host-cursor");
    EXPECT_FALSE(lonely.authenticate());
    EXPECT_EQ(testing::error_text(lonely.last_frame), "host_lease_invalid");
    EXPECT_TRUE(relay.log_contains(
        "host lease authorization rejected: Host cursor has no matching authenticated host."));

    auto host = testing::connect_registered_agent(relay, authority, agent);
    ASSERT_TRUE(host);
    // Same device, but a lease of its own rather than the host's.
    ScriptedAgentHost stranger(relay.port(), agent, testing::signed_host_lease(authority, agent),
                               "host-cursor");
    EXPECT_FALSE(stranger.authenticate());
    EXPECT_EQ(testing::error_text(stranger.last_frame), "host_lease_invalid");
}

// Each case authenticates a fresh host and then sends one wrong first frame. A heartbeat in place
// of registration yields a different error from a mismatched registration. A peer that registers
// without any lease handshake gets "lease_required".
TEST_F(HostLeaseRelay, RegistrationMustFollowAndMatchTheLease) {
    AgentIdentity agent;
    struct Case {
        const char* name;
        std::function<void(testing::LeasePeer&)> register_frame;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"other device",
         [](testing::LeasePeer& p) { p.register_as("host", protocol::random_uuid_v4()); },
         "lease_registration_mismatch"},
        {"other role",
         [&](testing::LeasePeer& p) { p.register_as("host-cursor", agent.device_id); },
         "lease_registration_mismatch"},
        {"target on a host",
         [&](testing::LeasePeer& p) {
             p.register_as("host", agent.device_id, protocol::random_uuid_v4());
         },
         "lease_registration_mismatch"},
        {"token proof beside the lease",
         [&](testing::LeasePeer& p) {
             protocol::RegistrationInputs inputs;
             inputs.role = "host";
             inputs.device = agent.device_id;
             inputs.token = "qx-pebble";
             p.send(protocol::MessageType::registration,
                    protocol::as_bytes(protocol::encode_registration(inputs)));
         },
         "lease_registration_mismatch"},
        {"heartbeat instead of a registration",
         [](testing::LeasePeer& p) { p.send(protocol::MessageType::heartbeat, {}); },
         "authorization_register_required"},
    };
    for (const Case& c : cases) {
        ScriptedAgentHost host(relay.port(), agent, testing::signed_host_lease(authority, agent));
        ASSERT_TRUE(host.authenticate()) << c.name;
        c.register_frame(host.peer);
        EXPECT_EQ(host.peer.receive_error(), c.reason) << c.name;
    }

    testing::LeasePeer plain(relay.port());
    plain.register_as("host", agent.device_id);
    EXPECT_EQ(plain.receive_error(), "lease_required");
}

// With a 200 ms first-frame timeout, the peer sends a valid hello and receives the challenge but
// never sends a proof. Only the log prefix is checked, not the specific reason.
TEST(HostLeaseTimeout, ProofThatNeverComesEndsTheHandshake) {
    LeaseAuthority authority;
    ServerOptions options = testing::lease_relay_options(authority);
    options.first_frame_timeout_ms = 200;
    RunningRelay relay(std::move(options));
    AgentIdentity agent;
    testing::LeasePeer peer(relay.port());
    lease_protocol::HostHello hello;
    hello.role = "host";
    hello.lease = testing::signed_host_lease(authority, agent);
    hello.device_public_key = agent.device_key.public_key();
    hello.agent_nonce = random_nonce32();
    peer.send(protocol::MessageType::host_hello, lease_protocol::encode_host_hello(hello));
    ASSERT_TRUE(peer.receive_type(protocol::MessageType::host_challenge));
    EXPECT_EQ(peer.receive_error(), "host_lease_invalid");
    EXPECT_TRUE(relay.log_contains("host lease authorization rejected: "));
}

}  // namespace
}  // namespace brenmarlow::server
