/*
 * Tests the relay's control-lease handshake for a console. The console sends a hello carrying a
 * lease signed by the test authority, and the relay forwards a challenge request to the registered
 * agent host. The agent's answer comes back to the console as an envelope, and the console signs a
 * proof with its ephemeral key. The relay forwards that proof to the host, and the host's
 * acceptance reaches the console as LeaseAccepted. Each refusal is checked twice: the console must
 * receive the error "control_lease_invalid", and the relay log must name the reason.
 */
#include <gtest/gtest.h>

#include "protocol/media.h"
#include "tests/server/lease_test_support.h"

namespace brenmarlow::server {
namespace {

using namespace std::chrono_literals;
using testing::AgentIdentity;
using testing::eventually;
using testing::LeaseAuthority;
using testing::RunningRelay;
using testing::ScriptedAgentHost;
using testing::ScriptedConsole;
using testing::TestP256Key;

// Each test gets its own authority, agent identity, ephemeral console key and relay. Some tests
// start an extra relay with a different first-frame timeout.
class ControlLeaseRelay : public ::testing::Test {
  protected:
    // The relay is built in the initializer list from authority, which works only because
    // authority is declared before relay and so is constructed first.
    explicit ControlLeaseRelay(std::uint32_t first_frame_timeout_ms = 5000)
        : relay(options_with(authority, first_frame_timeout_ms)) {}

    // Static so it can run in the initializer list and also build the slow and quick relays that
    // some tests start themselves.
    static ServerOptions options_with(const LeaseAuthority& authority, std::uint32_t timeout_ms) {
        ServerOptions options = testing::lease_relay_options(authority);
        options.first_frame_timeout_ms = timeout_ms;
        return options;
    }

    // Prefers a frame the console has already captured in last_frame and reads a new one only
    // otherwise, so a refusal consumed earlier is not waited for again. It returns true only when
    // the wire error and the logged reason agree.
    bool refused_with(ScriptedConsole& console, const std::string& log_reason) {
        std::optional<protocol::Frame> frame =
            console.last_frame ? console.last_frame : console.peer.receive();
        const std::string reason = testing::error_text(frame);
        return reason == "control_lease_invalid" &&
               relay.log_contains("control lease authorization rejected: " + log_reason);
    }

    LeaseAuthority authority;
    AgentIdentity agent;
    TestP256Key ephemeral;
    // Must stay declared after authority; reordering would build options from an unconstructed
    // authority.
    RunningRelay relay;
};

// The lease grants mask 31 (bits 0 through 4), but the console asks for 3 (bits 0 and 1). The
// acceptance must report 3, not 31, and a bit outside the request is denied even though the lease
// holds it.
TEST_F(ControlLeaseRelay, ConsoleCompletesTheExchangeAndGetsOnlyTheRequestedCapabilities) {
    auto host = testing::connect_registered_agent(relay, authority, agent, {"console-1"});
    ASSERT_TRUE(host) << relay.log_text();
    const authorization::ControlLease lease =
        testing::make_control_lease(authority, agent, ephemeral, 31);
    ScriptedConsole console(relay.port(), lease, ephemeral);

    console.send_hello(3);
    std::optional<lease_protocol::AgentChallengeRequest> request =
        host->receive_challenge_request();
    ASSERT_TRUE(request) << relay.log_text();
    EXPECT_EQ(request->viewer_id, "console-1");
    // Generation 1 because this agent is the first to connect to this relay.
    EXPECT_EQ(request->agent_connection_generation, 1U);
    EXPECT_EQ(request->control_lease.lease_id, lease.lease_id);
    host->send_answer(host->answer_for(*request));

    std::optional<lease_protocol::AgentChallengeEnvelope> envelope =
        console.receive_agent_challenge();
    ASSERT_TRUE(envelope) << relay.log_text();
    // The relay connection id in the console's envelope must equal the one the host saw, which
    // ties the agent's challenge to this console connection.
    EXPECT_EQ(envelope->agent_challenge.relay_connection_id, request->relay_connection_id);
    console.send_proof(*envelope);

    std::optional<protocol::Frame> forwarded =
        host->peer.receive_type(protocol::MessageType::control_proof);
    ASSERT_TRUE(forwarded);
    const authorization::ControlProof proof =
        lease_protocol::read_control_proof(forwarded->payload);
    // The relay passes the console's proof to the host, and its signature must verify under the
    // ephemeral public key bound into the lease.
    EXPECT_TRUE(authorization::verify_p256_signature(
        ephemeral.public_key(), authorization::control_proof_digest(proof), proof.signature));
    host->send_acceptance(ScriptedAgentHost::acceptance_for(*request, *host));

    std::optional<lease_protocol::LeaseAccepted> accepted = console.receive_acceptance();
    ASSERT_TRUE(accepted) << relay.log_text();
    EXPECT_EQ(accepted->role, "viewer");
    EXPECT_EQ(accepted->capability_mask, 3U);
    EXPECT_EQ(accepted->control_lease_id, lease.lease_id);
    EXPECT_EQ(accepted->host_lease_id, host->lease().lease_id);
    EXPECT_EQ(accepted->agent_connection_generation, 1U);
    EXPECT_EQ(accepted->relay_connection_id, request->relay_connection_id);
    // The accepted expiry is the lease's own expires_at.
    EXPECT_EQ(accepted->expires_at, lease.expires_at);

    // Registration after acceptance must repeat the lease's viewer id and target device; the last
    // test covers mismatches.
    console.peer.register_as("viewer", "console-1", agent.device_id);
    ASSERT_TRUE(eventually([&] {
        return relay.log_contains("registered role=viewer device=console-1 target=" +
                                  agent.device_id);
    })) << relay.log_text();

    // Bit 1 (input) was asked for and reaches the host.
    console.peer.send(protocol::MessageType::input, protocol::as_bytes("key=a down"));
    std::optional<protocol::Frame> input = host->peer.receive_type(protocol::MessageType::input);
    ASSERT_TRUE(input) << relay.log_text();
    const protocol::RelayedInput relayed = protocol::decode_relayed_input(input->payload);
    EXPECT_EQ(relayed.viewer, "console-1");
    EXPECT_EQ(protocol::as_text(relayed.event), "key=a down");

    // Bit 3 (clipboard) is in the lease but was not asked for.
    console.peer.send(protocol::MessageType::clipboard, protocol::as_bytes("text"));
    EXPECT_EQ(console.peer.receive_error(), "lease_capability_denied");
}

// The first hello arrives before any agent is online, and that refusal must not consume the lease,
// because the same lease then completes an exchange. After that, a third console with a different
// id is refused as consumed.
TEST_F(ControlLeaseRelay, LeaseIsConsumedOnceTheAgentWasAskedAndNotBefore) {
    const authorization::ControlLease lease =
        testing::make_control_lease(authority, agent, ephemeral, 31);

    ScriptedConsole early(relay.port(), lease, ephemeral);
    early.send_hello(1);
    EXPECT_TRUE(refused_with(early, "The leased Agent is not authenticated online."));

    auto host = testing::connect_registered_agent(relay, authority, agent);
    ASSERT_TRUE(host);
    ScriptedConsole first(relay.port(), lease, ephemeral);
    ASSERT_TRUE(testing::complete_control_exchange(*host, first, 1)) << relay.log_text();

    // A different console id does not make a used lease usable again.
    ScriptedConsole again(relay.port(), lease, ephemeral, "console-2");
    again.send_hello(1);
    EXPECT_TRUE(refused_with(again, "Control lease was already consumed."));
}

TEST_F(ControlLeaseRelay, ConsoleIsRefusedAtOnceWhenTheAgentLeavesMidHandshake) {
    // The waits would last 30 s; only the agent's removal can end them early.
    RunningRelay slow(options_with(authority, 30000));
    auto host = testing::connect_registered_agent(slow, authority, agent);
    ASSERT_TRUE(host);
    ScriptedConsole console(slow.port(), testing::make_control_lease(authority, agent, ephemeral),
                            ephemeral);
    console.send_hello(1);
    ASSERT_TRUE(host->receive_challenge_request());
    const auto left_at = std::chrono::steady_clock::now();
    host->peer.close();
    // Allows up to 10 s, and the next line requires the refusal well inside that. A 30 s timeout
    // could not produce it, so only the agent's close can.
    std::optional<protocol::Frame> frame = console.peer.receive(10000);
    EXPECT_LT(std::chrono::steady_clock::now() - left_at, 10s);
    EXPECT_EQ(testing::error_text(frame), "control_lease_invalid");
    EXPECT_TRUE(slow.log_contains(
        "control lease authorization rejected: Agent challenge timed out or failed."));
}

TEST_F(ControlLeaseRelay, AgentThatNeverAnswersTimesOut) {
    // A 300 ms first-frame timeout. The host reads the challenge request but never answers, so the
    // relay's wait expires.
    RunningRelay quick(options_with(authority, 300));
    auto host = testing::connect_registered_agent(quick, authority, agent);
    ASSERT_TRUE(host);
    ScriptedConsole console(quick.port(), testing::make_control_lease(authority, agent, ephemeral),
                            ephemeral);
    console.send_hello(1);
    ASSERT_TRUE(host->receive_challenge_request());
    EXPECT_EQ(console.peer.receive_error(), "control_lease_invalid");
    EXPECT_TRUE(quick.log_contains(
        "control lease authorization rejected: Agent challenge timed out or failed."));
}

// Four scenarios share one registered host. Each uses a fresh console and stops at a different
// point of the exchange.
TEST_F(ControlLeaseRelay, RefusesProofsCapabilitiesAndAgentAnswersOutOfOrder) {
    auto host = testing::connect_registered_agent(relay, authority, agent);
    ASSERT_TRUE(host);

    {
        SCOPED_TRACE("proof signed with a key other than the lease's");
        ScriptedConsole console(
            relay.port(), testing::make_control_lease(authority, agent, ephemeral), ephemeral);
        console.send_hello(1);
        auto request = host->receive_challenge_request();
        ASSERT_TRUE(request);
        host->send_answer(host->answer_for(*request));
        auto envelope = console.receive_agent_challenge();
        ASSERT_TRUE(envelope);
        const TestP256Key stranger;
        // The envelope is valid, but the proof is signed by a key that is not the lease's
        // ephemeral key.
        console.send_proof(*envelope, &stranger);
        EXPECT_TRUE(
            refused_with(console, "Control proof does not match the signed lease transcript."));
    }
    {
        SCOPED_TRACE("more capabilities than the lease grants");
        ScriptedConsole console(
            relay.port(), testing::make_control_lease(authority, agent, ephemeral, 1), ephemeral);
        // The lease grants only mask 1 and the hello asks for 3, so the relay refuses before
        // contacting the agent.
        console.send_hello(3);
        EXPECT_TRUE(refused_with(console, "Control lease target or capability is invalid."));
    }
    {
        SCOPED_TRACE("lease for another relay");
        LeaseAuthority elsewhere;
        // Copying the key id keeps it a trusted one, so the expected refusal is the binding reason
        // rather than an untrusted key.
        elsewhere.current_kid = authority.current_kid;
        ScriptedConsole console(
            relay.port(), testing::make_control_lease(elsewhere, agent, ephemeral), ephemeral);
        console.send_hello(1);
        EXPECT_TRUE(refused_with(console, "Control lease binding or protocol is invalid."));
    }
    {
        SCOPED_TRACE("agent acceptance before its challenge");
        ScriptedConsole console(
            relay.port(), testing::make_control_lease(authority, agent, ephemeral), ephemeral);
        console.send_hello(1);
        auto request = host->receive_challenge_request();
        ASSERT_TRUE(request);
        // The host skips its answer and sends acceptance directly. The relay logs an agent-frame
        // rejection and fails the console's authorization.
        host->send_acceptance(ScriptedAgentHost::acceptance_for(*request, *host));
        EXPECT_TRUE(refused_with(console, "Agent challenge timed out or failed."));
        EXPECT_TRUE(
            relay.log_contains("agent authorization frame rejected: Agent lease acceptance does "
                               "not match the proof."));
    }
}

TEST_F(ControlLeaseRelay, RepeatedAgentChallengeFailsTheAuthorization) {
    auto host = testing::connect_registered_agent(relay, authority, agent);
    ASSERT_TRUE(host);
    ScriptedConsole console(relay.port(), testing::make_control_lease(authority, agent, ephemeral),
                            ephemeral);
    console.send_hello(1);
    auto request = host->receive_challenge_request();
    ASSERT_TRUE(request);
    const lease_protocol::AgentChallengeEnvelope answer = host->answer_for(*request);
    host->send_answer(answer);
    // Sending the identical answer a second time is what triggers the repeated-or-out-of-order
    // rejection.
    host->send_answer(answer);
    ASSERT_TRUE(eventually([&] {
        return relay.log_contains(
            "agent authorization frame rejected: Agent challenge was repeated or out of order.");
    }));
    // Depending on timing the console saw the first answer or not; either way it is refused.
    auto envelope = console.receive_agent_challenge();
    // The first answer may have been forwarded before the failure. If so, a proof sent against it
    // is still refused; otherwise the refusal is already in last_frame.
    if (envelope) {
        console.send_proof(*envelope);
        EXPECT_EQ(console.peer.receive_error(), "control_lease_invalid");
    } else {
        EXPECT_EQ(testing::error_text(console.last_frame), "control_lease_invalid");
    }
}

TEST_F(ControlLeaseRelay, ConsoleRegistrationMustMatchItsLease) {
    auto host = testing::connect_registered_agent(relay, authority, agent);
    ASSERT_TRUE(host);
    struct Case {
        const char* name;
        std::string role;
        std::string device;
        std::string target;
    };
    // Each case differs from the lease in one field: the target device, the viewer id (the default
    // is console-1), or the role.
    const std::vector<Case> cases = {
        {"other target", "viewer", "console-1", protocol::random_uuid_v4()},
        {"other viewer id", "viewer", "console-9", agent.device_id},
        {"cursor role under a viewer lease", "viewer-cursor", "console-1", agent.device_id},
    };
    // Each case completes a fresh exchange with mask 1 and only then registers, so the mismatch
    // check is the only thing that can fail.
    for (const Case& c : cases) {
        ScriptedConsole console(
            relay.port(), testing::make_control_lease(authority, agent, ephemeral), ephemeral);
        ASSERT_TRUE(testing::complete_control_exchange(*host, console, 1)) << c.name;
        console.peer.register_as(c.role, c.device, c.target);
        EXPECT_EQ(console.peer.receive_error(), "lease_registration_mismatch") << c.name;
    }
}

}  // namespace
}  // namespace brenmarlow::server
