/*
 * Tests the console side of the Control relay handshake over a loopback socket pair, with
 * `play_relay` acting as the relay and agent on the server end. The relay reads the console's
 * lease hello, answers with a host lease signed by the double's current authorization key and a
 * challenge signed by a fresh device key, reads the console's proof, and returns a lease
 * acceptance. A `Script` can replace either reply frame or edit the envelope or acceptance.
 * Envelope edits are made before signing, so the console must catch a forgery by checking
 * bindings, not signatures. A separate test checks `check_lease_lifetime` bounds near the top of
 * the 64-bit range.
 */
#include "account/control_relay_authorization.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "account/protected_session_file.h"
#include "protocol/crypto/crypto.h"
#include "protocol/crypto/p256_key.h"
#include "tests/account/console_fixture.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account::testing {
namespace {

using authorization::Bytes32;
using protocol::MessageType;

// How the scripted relay and agent stray from a sound exchange.
struct Script {
    // Runs on the envelope before either signature is made.
    std::function<void(lease_protocol::AgentChallengeEnvelope&)> edit_envelope;
    std::function<void(lease_protocol::LeaseAccepted&)> edit_acceptance;
    // When set, this frame is sent in place of the challenge, and the relay stops without reading
    // a proof.
    std::optional<protocol::Frame> instead_of_challenge;
    std::optional<protocol::Frame> instead_of_acceptance;
};

// The relay and the agent behind it, on the far end of the console's connection. Returns the
// proof it received (empty when the exchange ended before it).
std::optional<authorization::ControlProof> play_relay(net::TcpSocket& socket, const Script& script,
                                                      std::int64_t server_time) {
    // Each receive has a timeout and a size limit, so a stalled or oversized frame ends the relay
    // with an exception rather than a hang.
    const protocol::Frame hello_frame = net::receive_frame_until(socket, 5000, 16384);
    if (hello_frame.message_type() != MessageType::control_lease) {
        return std::nullopt;
    }
    const auto hello = lease_protocol::decode_control_lease_hello(hello_frame.payload);
    if (script.instead_of_challenge) {
        net::send_frame(socket, script.instead_of_challenge->type,
                        script.instead_of_challenge->payload, 5000);
        return std::nullopt;
    }
    const protocol::P256SigningKey device_key = protocol::P256SigningKey::generate();
    lease_protocol::AgentChallengeEnvelope envelope;
    envelope.device_public_key = device_key.public_point();
    authorization::HostLease& host = envelope.host_lease;
    // The host lease copies the account, device, binding and relay ids from the console's control
    // lease, so an honest exchange matches on every field.
    host.kid = test_support::service_keys().current_authorization.key_id;
    host.lease_id = protocol::random_uuid_v4();
    host.account_id = hello.lease.account_id;
    host.device_id = hello.lease.device_id;
    host.binding_id = hello.lease.binding_id;
    host.relay_instance_id = hello.lease.relay_instance_id;
    host.device_pubkey_sha256 =
        lease_protocol::device_public_key_sha256(envelope.device_public_key);
    host.issued_at = static_cast<std::uint64_t>(server_time);
    // The host lease is issued at the service clock and expires 600 seconds later.
    host.expires_at = host.issued_at + 600;
    authorization::AgentChallenge& challenge = envelope.agent_challenge;
    challenge.control_lease_id = hello.lease.lease_id;
    challenge.host_lease_id = host.lease_id;
    challenge.device_id = host.device_id;
    challenge.binding_id = host.binding_id;
    challenge.relay_instance_id = host.relay_instance_id;
    challenge.relay_connection_id = protocol::random_uuid_v4();
    challenge.agent_connection_generation = 3;
    challenge.capability_mask = hello.lease.capability_mask;
    // The console's nonce is echoed, tying this challenge to this hello.
    challenge.control_nonce = hello.control_nonce;
    challenge.agent_nonce.fill(0x11);
    challenge.challenge.fill(0x22);
    if (script.edit_envelope) {
        script.edit_envelope(envelope);
    }
    // The host lease is signed after the edits with the double's real key, so an edited field
    // still carries a valid signature.
    host.signature =
        signing_key_of(test_support::service_keys().current_authorization_private.get())
            .sign_digest_low_s(
                authorization::signing_input_digest(authorization::host_lease_signing_input(host)));
    challenge.signature =
        device_key.sign_digest_low_s(authorization::agent_challenge_digest(challenge));
    net::send_frame(socket, MessageType::agent_challenge,
                    lease_protocol::encode_agent_challenge(envelope), 5000);

    const protocol::Frame proof_frame = net::receive_frame_until(socket, 5000, 16384);
    if (proof_frame.message_type() != MessageType::control_proof) {
        return std::nullopt;
    }
    authorization::ControlProof proof = lease_protocol::read_control_proof(proof_frame.payload);
    // Returns the proof even when the acceptance is replaced, so a test can see how far the
    // exchange got.
    if (script.instead_of_acceptance) {
        net::send_frame(socket, script.instead_of_acceptance->type,
                        script.instead_of_acceptance->payload, 5000);
        return proof;
    }
    lease_protocol::LeaseAccepted accepted;
    accepted.role = "viewer";
    accepted.relay_connection_id = challenge.relay_connection_id;
    accepted.host_lease_id = host.lease_id;
    accepted.control_lease_id = hello.lease.lease_id;
    accepted.agent_connection_generation = challenge.agent_connection_generation;
    // Takes the mask from the hello's required mask, not from the lease mask.
    accepted.capability_mask = hello.required_capability_mask;
    // Any change to this expiry (see the edits below) breaks the match with the proven transcript.
    accepted.expires_at = hello.lease.expires_at;
    if (script.edit_acceptance) {
        script.edit_acceptance(accepted);
    }
    net::send_frame(socket, MessageType::lease_accepted,
                    lease_protocol::encode_lease_accepted(accepted), 5000);
    return proof;
}

class ControlRelayAuthorization : public ConsoleWorld {
  protected:
    ControlRelayAuthorization() {
        auto client = make_client();
        session_ = std::make_unique<AccountSession>(
            client, folder_.path() / "data" / std::string(protected_session_file_name),
            AccountSessionOptions{[this] { return local_now_.load(); }, test_key(folder_)});
        // The session is signed in as an account with the test device already paired, so the
        // console can obtain a control lease for it.
        session_->adopt_credentials(register_with_device(*client, "operator"));
    }

    // The console's error text, or "" when it was accepted; the relay's view of the proof.
    std::string run(const Script& script, std::string_view viewer_id = "viewer-control-001",
                    std::uint64_t mask = 31) {
        test_support::ConnectedPair pair = test_support::connect_pair();
        // The relay runs on its own thread; any exception it throws turns into an empty proof, so
        // `run` reports only the console's error.
        auto relay = std::async(std::launch::async, [&] {
            try {
                return play_relay(pair.server, script, service_now_.load());
            } catch (const std::exception&) {
                return std::optional<authorization::ControlProof>();
            }
        });
        std::string error;
        try {
            authorize_control_relay_connection(pair.client, *session_, config_, "viewer", viewer_id,
                                               test_device, mask);
        } catch (const std::exception& failure) {
            error = failure.what();
        }
        // Closing the client end first ends any receive the relay is still waiting on, so
        // `relay.get()` does not wait for a timeout.
        pair.client.close();
        proof_ = relay.get();
        return error;
    }

    std::unique_ptr<AccountSession> session_;
    std::optional<authorization::ControlProof> proof_;
};

TEST_F(ControlRelayAuthorization, ASoundExchangeEndsWithALowSProofOfTheWholeTranscript) {
    EXPECT_EQ(run({}), "");
    ASSERT_TRUE(proof_);
    EXPECT_TRUE(authorization::is_canonical_signature(proof_->signature));
    // A viewer id with a `~`-separated suffix of 32 hexadecimal characters is accepted too.
    EXPECT_EQ(run({}, "viewer-control-001~0123456789abcdef0123456789abcdef"), "");
}

TEST_F(ControlRelayAuthorization, RefusalsAndForgeriesEndTheExchange) {
    const auto error_frame = [](std::string text) {
        return protocol::Frame{static_cast<std::uint16_t>(MessageType::error),
                               protocol::Bytes(text.begin(), text.end())};
    };
    const auto frame_of = [](MessageType type) {
        return protocol::Frame{static_cast<std::uint16_t>(type), protocol::Bytes{'{', '}'}};
    };
    const std::string mismatch =
        "Agent challenge does not match the signed Control and Host leases.";
    // Each case pairs a deviation with the exact error text it must produce.
    const std::vector<std::pair<Script, std::string>> cases = {
        {{.instead_of_challenge = error_frame("auth_failed")},
         "Relay rejected the Control authorization: auth_failed"},
        {{.instead_of_challenge = error_frame("")}, "Relay rejected the Control authorization."},
        {{.instead_of_challenge = error_frame("line\r\nforged")},
         "Relay rejected the Control authorization: line\\x0d\\x0aforged"},
        {{.instead_of_challenge = frame_of(MessageType::lease_accepted)},
         "Relay returned an out-of-order Control authorization frame."},
        {{.instead_of_acceptance = frame_of(MessageType::agent_challenge)},
         "Relay did not accept the Control lease."},
        {{.edit_envelope = [](auto& e) { e.agent_challenge.control_nonce[0] ^= 1; }}, mismatch},
        {{.edit_envelope = [](auto& e) { e.host_lease.device_pubkey_sha256[0] ^= 1; }},
         "Host lease binding is invalid."},
        {{.edit_envelope = [](auto& e) { e.host_lease.kid = "unknown-kid"; }},
         "Authorization lease key id is not trusted."},
        {{.edit_acceptance = [](auto& a) { a.expires_at += 1; }},
         "Relay lease acceptance does not match the proven transcript."},
        {{.edit_acceptance = [](auto& a) { a.expires_at -= 1; }},
         "Relay lease acceptance does not match the proven transcript."},
    };
    for (const auto& [script, expected] : cases) {
        EXPECT_EQ(run(script), expected);
    }
    const std::string long_reason(1000, 'r');
    // A 1000-character reason is cut to 256 characters in the message.
    EXPECT_EQ(run({.instead_of_challenge = error_frame(long_reason)}),
              "Relay rejected the Control authorization: " + std::string(256, 'r'));
}

TEST_F(ControlRelayAuthorization, BadInputsAreRefusedBeforeAnyRequest) {
    const std::string invalid = "Control Relay authorization inputs are invalid.";
    // Refused inputs are a 129-character viewer id, one containing a slash, and masks outside 1 to
    // 31.
    EXPECT_EQ(run({}, std::string(129, 'v')), invalid);
    EXPECT_EQ(run({}, "viewer/1"), invalid);
    EXPECT_EQ(run({}, "viewer-control-001", 0), invalid);
    EXPECT_EQ(run({}, "viewer-control-001", 32), invalid);
    // None of these inputs reaches the control-lease endpoint.
    EXPECT_EQ(console_.calls("/api/v1/devices/control-lease"), 0U);
}

TEST(LeaseLifetime, BoundsAtTheTrustedClockWithoutOverflow) {
    constexpr std::uint64_t now = 1'000'000;
    const auto accepted = [](std::uint64_t issued, std::uint64_t expires, std::uint64_t clock) {
        try {
            authorization::check_lease_lifetime(issued, expires, clock);
            return true;
        } catch (const std::invalid_argument&) {
            return false;
        }
    };
    // An issue time up to 120 seconds after the clock is accepted; 121 seconds is refused.
    EXPECT_TRUE(accepted(now + 120, now + 900, now));
    EXPECT_FALSE(accepted(now + 121, now + 900, now));
    EXPECT_TRUE(accepted(now, now + 900, now));
    // A lease that ends 901 seconds after the clock is refused, while 900 is accepted.
    EXPECT_FALSE(accepted(now, now + 901, now));
    EXPECT_FALSE(accepted(now - 900, now, now));  // expired at the clock
    // A short lease that is still live at the clock is also refused.
    EXPECT_FALSE(accepted(0, 10, 5));
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The issue time is 100 seconds and the expiry 199 seconds past a clock near the maximum; both
    // are within the bounds and nothing wraps.
    EXPECT_TRUE(accepted(max - 100, max - 1, max - 200));
    EXPECT_FALSE(accepted(max - 1, max, 5));  // issued far ahead; now + 120 would not wrap it in
}

}  // namespace
}  // namespace brenmarlow::account::testing
