/*
 * Exercises the host side of Relay authorization, a session that draws its HostLease and
 * signatures from an agent over an IPC channel, against a fake agent and a test-controlled clock.
 * Each session is driven through the host handshake: hello, then one HostChallenge answered with a
 * signed HostProof, then a LeaseAccepted that must echo the signed transcript. Only after that may
 * it answer control-console AgentChallengeRequests and check the matching ControlProofs. Every
 * case checks either the handshake order or the exact text of the error each wrong input raises.
 */
#include "client/host/host_relay_authorization.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_agent_channel.h"
#include "tests/support/lease_test_support.h"

namespace brenmarlow::client {
namespace {

using test_support::AgentIdentity;
using test_support::FakeAgentChannel;
using test_support::LeaseAuthority;
using test_support::TestP256Key;
using SignatureAnswer = FakeAgentChannel::SignatureAnswer;

// Runs the call and returns the message of an exception of type Error. Any other std::exception
// comes back prefixed with "wrong exception type: ", so a wrong type fails the string comparison
// instead of escaping. Returns "no exception" when the call completes. Exceptions not derived from
// std::exception still propagate.
template <typename Error, typename Call>
std::string error_of(Call&& call) {
    try {
        call();
    } catch (const Error& error) {
        return error.what();
    } catch (const std::exception& error) {
        return std::string("wrong exception type: ") + error.what();
    }
    return "no exception";
}

// Like error_of, but accepts any std::exception type; used where the expected exception type
// differs from case to case.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no exception";
}

// One agent device with its channel (the test process stands for the parent that owns the
// far end) and a clock the test moves.
class HostAuthorizationTest : public ::testing::Test {
  protected:
    // The agent channel's codec checks leases against the real clock, so the test's clock
    // starts there.
    const std::uint64_t start = test_support::unix_now_seconds();

    // Members are initialized in declaration order, so authority_ and agent_ exist before lease_
    // is made from them. lease_ exists before the channel receives a signed copy, and the channel
    // exists before client_ takes its near end. The lease is issued 60 s before start, so it is
    // already current when the first session is built.
    HostAuthorizationTest()
        : lease_(test_support::make_host_lease(authority_, agent_, start - 60)),
          channel_(agent_, sign_lease(lease_)),
          client_(channel_.take_near_end(), ::getpid()) {}

    // Takes the lease by value and signs that copy, so lease_ itself is left as constructed.
    authorization::HostLease sign_lease(authorization::HostLease lease) {
        authority_.sign(lease);
        return lease;
    }

    // Each construction fetches the HostLease from the agent channel and checks it against the
    // clock, so building a session is itself an IPC round trip.
    std::unique_ptr<HostRelayAuthorizationSession> make_session(std::string role = "host") {
        return std::make_unique<HostRelayAuthorizationSession>(client_, agent_.device_id,
                                                               std::move(role), clock());
    }
    // The lambda reads now_ at each call rather than capturing its value, so moving now_ later
    // changes what existing sessions see.
    HostAuthorizationClock clock() {
        return [this] { return now_; };
    }

    // Echoes the session's own agent nonce and the lease id, which is what a valid challenge must
    // do. Generation 7 matches the generation used by challenge_request.
    lease_protocol::HostChallenge challenge_for(const HostRelayAuthorizationSession& session) {
        lease_protocol::HostChallenge challenge;
        challenge.relay_connection_id = protocol::random_uuid_v4();
        challenge.host_lease_id = lease_.lease_id;
        challenge.agent_connection_generation = 7;
        challenge.relay_nonce = test_support::random_nonce32();
        challenge.agent_nonce = session.host_hello().agent_nonce;
        return challenge;
    }

    // Role is always "host", even for a host-cursor session, and the expiry is copied from the
    // HostLease. Each field mirrors the challenge, so any single change breaks the transcript
    // match.
    lease_protocol::LeaseAccepted acceptance_for(const lease_protocol::HostChallenge& challenge) {
        lease_protocol::LeaseAccepted accepted;
        accepted.role = "host";
        accepted.relay_connection_id = challenge.relay_connection_id;
        accepted.host_lease_id = lease_.lease_id;
        accepted.agent_connection_generation = challenge.agent_connection_generation;
        accepted.expires_at = lease_.expires_at;
        return accepted;
    }

    // Drives a session from fresh through challenged to accepted, the precondition for answering
    // agent challenges.
    std::unique_ptr<HostRelayAuthorizationSession> authenticated(std::string role = "host") {
        auto session = make_session(std::move(role));
        const auto challenge = challenge_for(*session);
        session->answer_host_challenge(challenge);
        session->accept_lease(acceptance_for(challenge));
        return session;
    }

    // Capability mask 31 is passed to the lease builder. The times are rebased on the test clock
    // and the lease is signed only after they are overwritten. With lifetime 600 and now_ = start,
    // it is issued at start-10 and expires at start+590.
    authorization::ControlLease control_lease(std::uint64_t lifetime = 600) {
        authorization::ControlLease lease =
            test_support::make_control_lease(authority_, agent_, ephemeral_, 31, lifetime);
        lease.issued_at = now_ - 10;
        lease.expires_at = lease.issued_at + lifetime;
        authority_.sign(lease);
        return lease;
    }

    // Generation 7 is the same one the host challenge used; a different value is rejected as
    // stale. The relay connection id and both nonces are fresh on each call, so repeated requests
    // never collide unless a test makes them.
    lease_protocol::AgentChallengeRequest challenge_request(authorization::ControlLease lease) {
        lease_protocol::AgentChallengeRequest request;
        request.viewer_id = "console-1";
        request.relay_connection_id = protocol::random_uuid_v4();
        request.agent_connection_generation = 7;
        request.control_nonce = test_support::random_nonce32();
        request.challenge = test_support::random_nonce32();
        request.control_lease = std::move(lease);
        return request;
    }

    // The console's proof over an envelope, as a control console builds it.
    authorization::ControlProof proof_for(const lease_protocol::AgentChallengeRequest& request,
                                          const lease_protocol::AgentChallengeEnvelope& envelope,
                                          const TestP256Key* signer = nullptr) {
        // Defaults to ephemeral_, the key the control lease was built for; passing another signer
        // yields a proof over the same transcript but with the wrong key.
        return test_support::make_control_proof(request.control_lease, request.control_nonce,
                                                envelope.agent_challenge,
                                                signer ? *signer : ephemeral_);
    }

    // Signs every HostLease and ControlLease the tests use.
    LeaseAuthority authority_;
    // Supplies the device id, device key and binding id that the session and proofs are checked
    // against.
    AgentIdentity agent_;
    // Console key that control leases are built for and that signs ControlProofs by default.
    TestP256Key ephemeral_;
    // Test clock seen by sessions through clock(); tests move it to cross lease expiry and restore
    // it to start.
    std::uint64_t now_ = start;
    authorization::HostLease lease_;
    // Fake agent whose signature answers and lease availability can be switched per test, and
    // which records each operation it serves.
    FakeAgentChannel channel_;
    agent_authorization_ipc::Client client_;
};

// Uses a fixed now because check_lease_lifetime takes the time as an argument. The table pins the
// rule: at most 900 s of lifetime, at most 120 s issued ahead, and expiry strictly after now. Zero
// issue times, empty lifetimes and reversed lifetimes are refused. For example, issued now-100
// with expiry now+800 spans exactly 900 s and passes, while now+801 is 901 s and fails.
TEST(HostLeaseLifetime, BoundsOfTheRule) {
    const std::uint64_t now = 1'800'000'000;
    struct Case {
        std::uint64_t issued, expires;
        bool valid;
    };
    const Case cases[] = {
        {now - 100, now - 100 + 900, true},   // exactly 900 s
        {now - 100, now - 100 + 901, false},  // 901 s
        {now + 120, now + 500, true},         // begins 120 s ahead
        {now + 121, now + 500, false},        // 121 s ahead
        {now - 600, now, false},              // now equals expiry
        {now - 600, now + 1, true},
        {0, now + 10, false},       // never issued
        {now + 5, now + 5, false},  // empty lifetime
        {now + 6, now + 5, false},  // ends before it begins
    };
    for (const Case& c : cases) {
        const std::string error = error_of<std::invalid_argument>(
            [&] { check_lease_lifetime("ControlLease", c.issued, c.expires, now); });
        EXPECT_EQ(error,
                  c.valid ? "no exception" : "ControlLease is expired or has an invalid lifetime.")
            << c.issued << ".." << c.expires;
    }
}

// Two draws being unequal and non-zero is only a sanity check of freshness, not a statistical
// test.
TEST(HostLeaseNonce, NeverAllZeroAndFresh) {
    const auto first = random_nonce32();
    const auto second = random_nonce32();
    EXPECT_NE(first, authorization::Bytes32{});
    EXPECT_NE(first, second);
}

TEST_F(HostAuthorizationTest, HandshakeThroughTheAgentChannel) {
    auto session = make_session();
    const lease_protocol::HostHello hello = session->host_hello();
    EXPECT_EQ(hello.role, "host");
    EXPECT_EQ(hello.lease.lease_id, lease_.lease_id);
    EXPECT_EQ(hello.device_public_key, agent_.device_key.public_key());
    EXPECT_NE(hello.agent_nonce, authorization::Bytes32{});
    // Builds a second session only to compare nonces; that construction is the second
    // host_authorization call recorded below.
    EXPECT_NE(hello.agent_nonce, make_session()->host_hello().agent_nonce);

    const auto challenge = challenge_for(*session);
    const authorization::HostProof proof = session->answer_host_challenge(challenge);
    EXPECT_EQ(proof.role, "host");
    EXPECT_EQ(proof.relay_connection_id, challenge.relay_connection_id);
    EXPECT_EQ(proof.relay_nonce, challenge.relay_nonce);
    EXPECT_EQ(proof.binding_id, agent_.binding_id);
    EXPECT_TRUE(authorization::verify_p256_signature(
        agent_.device_key.public_key(), authorization::host_proof_digest(proof), proof.signature));
    EXPECT_EQ(session->state(), HostRelayAuthorizationSession::State::challenged);
    session->accept_lease(acceptance_for(challenge));
    EXPECT_EQ(session->state(), HostRelayAuthorizationSession::State::accepted);
    EXPECT_NO_THROW(session->require_host_authenticated());

    using Op = agent_authorization_ipc::Operation;
    // Two lease fetches from the two constructions and one signature for the single HostProof;
    // accepting the lease causes no IPC.
    EXPECT_EQ(
        channel_.operations(),
        (std::vector<Op>{Op::host_authorization, Op::host_authorization, Op::sign_host_proof}));
}

// Each refusal happens in the constructor, before any challenge can be answered.
TEST_F(HostAuthorizationTest, ConstructionRefusesWhatTheAgentHandsOver) {
    EXPECT_EQ(error_of<std::invalid_argument>([&] { make_session("viewer"); }),
              "Host Relay authorization role is invalid.");
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  HostRelayAuthorizationSession(HostAuthorizationCallbacks{}, agent_.device_id,
                                                "host", clock());
              }),
              "Host Relay authorization callbacks are not fully configured.");
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  HostRelayAuthorizationSession(client_, "another-device", "host", clock());
              }),
              "Agent HostLease device does not match the Host runtime configuration.");

    // Expiry equal to now counts as expired, matching the lifetime rule above.
    now_ = lease_.expires_at;
    EXPECT_EQ(error_of<std::invalid_argument>([&] { make_session(); }),
              "Agent HostLease is expired or has an invalid lifetime.");
    // A zero clock reading is reported as a runtime_error about the clock rather than as an
    // invalid lease.
    now_ = 0;
    EXPECT_EQ(error_of<std::runtime_error>([&] { make_session(); }),
              "Host authorization clock is invalid.");
    now_ = start;

    // Lease unavailability from the agent surfaces as its own exception type rather than an error
    // string.
    channel_.set_lease_unavailable(true);
    EXPECT_THROW(make_session(), agent_authorization_ipc::HostLeaseUnavailable);

    // The channel's codec already refuses this pair, so it is handed over directly.
    HostAuthorizationCallbacks foreign_key = agent_channel_callbacks(client_);
    foreign_key.fetch_host_authorization = [&] {
        return agent_authorization_ipc::HostAuthorization{sign_lease(lease_),
                                                          TestP256Key().public_key()};
    };
    EXPECT_EQ(error_of<std::invalid_argument>([&] {
                  HostRelayAuthorizationSession(foreign_key, agent_.device_id, "host", clock());
              }),
              "Agent HostLease does not match the protected device public key.");
}

// A wrong agent nonce and a wrong lease id produce the same message.
TEST_F(HostAuthorizationTest, ChallengeMustEchoThisConnectionAndComeOnce) {
    auto session = make_session();
    auto challenge = challenge_for(*session);
    auto foreign = challenge;
    foreign.agent_nonce = test_support::random_nonce32();
    EXPECT_EQ(error_of<std::invalid_argument>([&] { session->answer_host_challenge(foreign); }),
              "HostChallenge does not match this HostLease connection nonce.");
    foreign = challenge;
    foreign.host_lease_id = protocol::random_uuid_v4();
    EXPECT_EQ(error_of<std::invalid_argument>([&] { session->answer_host_challenge(foreign); }),
              "HostChallenge does not match this HostLease connection nonce.");
    // Accepting before any challenge is an ordering error and leaves the session fresh.
    EXPECT_EQ(error_of<std::logic_error>([&] { session->accept_lease(acceptance_for(challenge)); }),
              "Host LeaseAccepted is repeated or out of order.");
    EXPECT_EQ(session->state(), HostRelayAuthorizationSession::State::fresh);

    session->answer_host_challenge(challenge);
    // Only one HostChallenge is answered per session; a second, even identical, one is refused.
    EXPECT_EQ(error_of<std::logic_error>([&] { session->answer_host_challenge(challenge); }),
              "HostChallenge is repeated or out of order.");
}

TEST_F(HostAuthorizationTest, AcceptanceMustMatchTheSignedTranscript) {
    using Change = void (*)(lease_protocol::LeaseAccepted&);
    // Each entry alters one field of an otherwise valid acceptance.
    const std::pair<const char*, Change> changes[] = {
        {"role agent", [](lease_protocol::LeaseAccepted& a) { a.role = "agent"; }},
        {"capability mask", [](lease_protocol::LeaseAccepted& a) { a.capability_mask = 1; }},
        {"connection", [](lease_protocol::LeaseAccepted& a) { a.relay_connection_id += "x"; }},
        {"control lease", [](lease_protocol::LeaseAccepted& a) { a.control_lease_id = "c"; }},
        {"generation", [](lease_protocol::LeaseAccepted& a) { ++a.agent_connection_generation; }},
        {"expiry", [](lease_protocol::LeaseAccepted& a) { --a.expires_at; }},
        {"lease", [](lease_protocol::LeaseAccepted& a) { a.host_lease_id += "x"; }},
    };
    auto session = make_session();
    const auto challenge = challenge_for(*session);
    session->answer_host_challenge(challenge);
    // Each change gets a fresh copy, and the same session is reused. This shows that a rejected
    // acceptance leaves it in the challenged state rather than spending the challenge.
    for (const auto& [name, change] : changes) {
        auto accepted = acceptance_for(challenge);
        change(accepted);
        EXPECT_EQ(error_of<std::invalid_argument>([&] { session->accept_lease(accepted); }),
                  "Host LeaseAccepted does not match the signed HostChallenge transcript.")
            << name;
    }
    // A cursor connection is accepted with the role "host" too.
    auto cursor = make_session("host-cursor");
    const auto cursor_challenge = challenge_for(*cursor);
    EXPECT_EQ(cursor->answer_host_challenge(cursor_challenge).role, "host-cursor");
    EXPECT_NO_THROW(cursor->accept_lease(acceptance_for(cursor_challenge)));
    // A host-cursor session completes the handshake but is refused both authentication checks and
    // agent challenges.
    EXPECT_EQ(error_of<std::logic_error>([&] { cursor->require_host_authenticated(); }),
              "A host-cursor connection cannot authorize Control sessions.");
    EXPECT_EQ(error_of<std::logic_error>(
                  [&] { cursor->answer_agent_challenge(challenge_request(control_lease())); }),
              "A host-cursor connection cannot authorize Control sessions.");
    // A session that never completed the handshake fails the same check with a different message.
    EXPECT_EQ(error_of<std::logic_error>([&] { make_session()->require_host_authenticated(); }),
              "The Host Relay session is not authenticated.");
}

TEST_F(HostAuthorizationTest, SignatureAnswersOfTheAgentAreChecked) {
    // The malformed answers are a signature one byte short, one byte long, a non-canonical high-S
    // value, and a valid signature from another key.
    const std::pair<SignatureAnswer, std::string> cases[] = {
        {SignatureAnswer::short_63, "Agent authorization signature response is invalid."},
        {SignatureAnswer::long_65, "Agent authorization signature response is invalid."},
        {SignatureAnswer::high_s, "Agent authorization signature response is not canonical."},
        {SignatureAnswer::other_key,
         "Agent authorization IPC returned an invalid HostProof signature."},
    };
    // A new session per case, and the answer is reset to the device key afterward so later
    // constructions and signatures behave normally. A failed signature leaves the session fresh.
    for (const auto& [answer, text] : cases) {
        auto session = make_session();
        channel_.set_signature_answer(answer);
        EXPECT_EQ(message_of([&] { session->answer_host_challenge(challenge_for(*session)); }),
                  text);
        EXPECT_EQ(session->state(), HostRelayAuthorizationSession::State::fresh);
        channel_.set_signature_answer(SignatureAnswer::device_key);
    }

    auto session = authenticated();
    channel_.set_signature_answer(SignatureAnswer::other_key);
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { session->answer_agent_challenge(challenge_request(control_lease())); }),
              "Agent authorization IPC returned an invalid AgentChallenge signature.");
    channel_.set_signature_answer(SignatureAnswer::high_s);
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { session->answer_agent_challenge(challenge_request(control_lease())); }),
              "Agent authorization signature response is not canonical.");
    // Neither rejected agent signature left a pending challenge behind.
    EXPECT_EQ(session->pending_challenge_count(), 0U);
}

// The envelope carries the HostLease and an AgentChallenge signed by the device key. The
// acceptance copies the lease's connection, generation, mask 31 and expiry.
TEST_F(HostAuthorizationTest, ControlAuthorizationRoundTrip) {
    auto session = authenticated();
    const auto request = challenge_request(control_lease());
    const auto envelope = session->answer_agent_challenge(request);
    const authorization::AgentChallenge& c = envelope.agent_challenge;
    EXPECT_EQ(envelope.host_lease.lease_id, lease_.lease_id);
    EXPECT_EQ(c.control_lease_id, request.control_lease.lease_id);
    EXPECT_EQ(c.capability_mask, 31U);
    EXPECT_EQ(c.challenge, request.challenge);
    EXPECT_EQ(c.control_nonce, request.control_nonce);
    EXPECT_NE(c.agent_nonce, authorization::Bytes32{});
    EXPECT_TRUE(authorization::verify_p256_signature(
        agent_.device_key.public_key(), authorization::agent_challenge_digest(c), c.signature));

    const auto accepted = session->verify_control_proof(proof_for(request, envelope));
    EXPECT_EQ(accepted.role, "agent");
    EXPECT_EQ(accepted.relay_connection_id, request.relay_connection_id);
    EXPECT_EQ(accepted.control_lease_id, request.control_lease.lease_id);
    EXPECT_EQ(accepted.agent_connection_generation, 7U);
    EXPECT_EQ(accepted.capability_mask, 31U);
    EXPECT_EQ(accepted.expires_at, request.control_lease.expires_at);

    // Replayed proof: the challenge was used up.
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { session->verify_control_proof(proof_for(request, envelope)); }),
              "ControlProof is stale or was not requested.");
    // The same control lease on a new relay connection, even after its proof was accepted.
    auto again = request;
    // The rejection is keyed on the control lease, not the connection: one lease gets one
    // challenge per session.
    again.relay_connection_id = protocol::random_uuid_v4();
    EXPECT_EQ(error_of<std::invalid_argument>([&] { session->answer_agent_challenge(again); }),
              "ControlLease was already challenged by this Agent session.");
}

// Each refused request is checked on the same session; the final count shows that only the one
// accepted request became pending.
TEST_F(HostAuthorizationTest, ChallengeRequestsThatMustBeRefused) {
    auto session = authenticated();
    auto stale = challenge_request(control_lease());
    // The host challenge and valid requests use generation 7, so 6 is stale.
    stale.agent_connection_generation = 6;
    EXPECT_EQ(error_of<std::invalid_argument>([&] { session->answer_agent_challenge(stale); }),
              "AgentChallengeRequest targets a stale Agent connection generation.");

    auto foreign_binding = control_lease();
    foreign_binding.binding_id = protocol::random_uuid_v4();
    // Re-signed after the binding change, so the signature is valid and only the binding is wrong.
    authority_.sign(foreign_binding);
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { session->answer_agent_challenge(challenge_request(foreign_binding)); }),
              "ControlLease does not target this authenticated Agent binding and Relay.");

    // Lifetime 60 issued at now_-10 expires at start+50; setting now_ to exactly that instant
    // makes it expired.
    auto expired = control_lease(60);
    now_ = expired.expires_at;
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { session->answer_agent_challenge(challenge_request(expired)); }),
              "ControlLease is expired or has an invalid lifetime.");
    now_ = start;

    const auto first = challenge_request(control_lease());
    session->answer_agent_challenge(first);
    auto same_connection = challenge_request(control_lease());
    // A second lease on a connection that already has a pending challenge is refused, even though
    // the lease differs.
    same_connection.relay_connection_id = first.relay_connection_id;
    EXPECT_EQ(
        error_of<std::invalid_argument>([&] { session->answer_agent_challenge(same_connection); }),
        "Relay connection already has a pending Agent challenge.");
    EXPECT_EQ(session->pending_challenge_count(), 1U);
}

TEST_F(HostAuthorizationTest, ProofsThatDoNotMatchTheTranscript) {
    auto session = authenticated();
    const auto request = challenge_request(control_lease());
    const auto envelope = session->answer_agent_challenge(request);
    const TestP256Key stranger;
    using Change = void (*)(authorization::ControlProof&);
    // Each entry flips one byte or field of a valid proof.
    const std::pair<const char*, Change> changes[] = {
        {"agent nonce", [](authorization::ControlProof& p) { p.agent_nonce[0] ^= 1; }},
        {"challenge", [](authorization::ControlProof& p) { p.challenge[0] ^= 1; }},
        {"control nonce", [](authorization::ControlProof& p) { p.control_nonce[0] ^= 1; }},
        {"challenge digest",
         [](authorization::ControlProof& p) { p.agent_challenge_sha256[0] ^= 1; }},
        {"mask", [](authorization::ControlProof& p) { p.capability_mask = 1; }},
        {"generation", [](authorization::ControlProof& p) { ++p.agent_connection_generation; }},
    };
    const std::string mismatch =
        "ControlProof does not match the Agent challenge and ControlLease transcript.";
    for (const auto& [name, change] : changes) {
        auto proof = proof_for(request, envelope);
        change(proof);
        // Re-signed by the lease's own key, so only the transcript is wrong.
        proof.signature = ephemeral_.sign(authorization::control_proof_digest(proof));
        EXPECT_EQ(error_of<std::invalid_argument>([&] { session->verify_control_proof(proof); }),
                  mismatch)
            << name;
    }
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { session->verify_control_proof(proof_for(request, envelope, &stranger)); }),
              mismatch);
    // A proof for a connection with no pending challenge is reported as stale, not as a transcript
    // mismatch.
    auto unrequested = proof_for(request, envelope);
    unrequested.relay_connection_id = protocol::random_uuid_v4();
    EXPECT_EQ(error_of<std::invalid_argument>([&] { session->verify_control_proof(unrequested); }),
              "ControlProof is stale or was not requested.");
    // The failures left the challenge pending: the right proof still passes.
    EXPECT_EQ(session->verify_control_proof(proof_for(request, envelope)).role, "agent");
}

// Each lease of lifetime 120 is issued at start-10 and expires at start+110.
TEST_F(HostAuthorizationTest, AtMost256PendingUntilTheyExpire) {
    auto session = authenticated();
    for (std::size_t i = 0; i < max_pending_agent_challenges; ++i) {
        session->answer_agent_challenge(challenge_request(control_lease(120)));
    }
    EXPECT_EQ(session->pending_challenge_count(), 256U);
    // The 257th request fails with a runtime_error while all 256 are still live.
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { session->answer_agent_challenge(challenge_request(control_lease())); }),
              "Too many ControlLease authorizations are pending for this Agent.");

    // Once those leases expire they are pruned and room is made.
    now_ += 111;
    // At start+111 all 256 leases are past expiry; a count of 1 afterward shows they were dropped
    // when the new request arrived.
    session->answer_agent_challenge(challenge_request(control_lease()));
    EXPECT_EQ(session->pending_challenge_count(), 1U);
}

}  // namespace
}  // namespace brenmarlow::client
