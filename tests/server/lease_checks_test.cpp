/*
 * Checks the relay's lease and proof verification against leases, challenges and proofs built and
 * signed in the test, using a LeaseAuthority with two keys and an AgentIdentity with a device key.
 * Most checks refuse by throwing, so refusal_of turns each call into its exception text, and cases
 * compare that text exactly, with empty text meaning accepted. Table cases either edit a lease
 * before signing, so only the rule under test can fail, or after signing, so the edit breaks the
 * signature. The transcript checks return a bool instead; AgentTranscript sets up a session,
 * request and challenge that agree field by field, and each case alters one of those fields.
 */
#include "server/leases/lease_checks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <set>

#include "protocol/json/strict_json.h"
#include "tests/server/lease_test_support.h"

namespace brenmarlow::server {
namespace {

using testing::AgentIdentity;
using testing::LeaseAuthority;
using testing::TestP256Key;

// A fixed clock in Unix seconds, passed explicitly to the checks, so the lifetime boundaries below
// are exact to the second.
constexpr std::uint64_t now = 1700000000;

// The text of the exception a call throws, or empty when it returns.
std::string refusal_of(const std::function<void()>& call) {
    // Only std::exception and its subclasses are caught; anything else escapes and fails the test.
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return {};
}

// gtest builds a new fixture for each test, so no key or lease edited in one test reaches another.
class LeaseChecks : public ::testing::Test {
  protected:
    LeaseAuthority authority;
    AgentIdentity agent;
};

TEST_F(LeaseChecks, TrustedKeyIsChosenByKeyIdAndTheKeySetMustBeWellFormed) {
    // Lookup picks the current or the next entry by kid and returns that entry's public key; an
    // unknown or empty kid is refused.
    const AuthorizationKeySet keys = authority.key_set();
    EXPECT_EQ(trusted_authorization_key("kid-current", keys), authority.current.public_key());
    EXPECT_EQ(trusted_authorization_key("kid-next", keys), authority.next.public_key());
    EXPECT_EQ(refusal_of([&] { trusted_authorization_key("kid-other", keys); }),
              "Authorization lease key id is not trusted.");
    EXPECT_EQ(refusal_of([&] { trusted_authorization_key("", keys); }),
              "Authorization lease key id is not trusted.");

    // Each edit breaks the key set in one way: an empty kid, the same kid twice, a current key
    // whose first byte is the compressed 0x02 instead of the uncompressed 0x04 form, or a next key
    // filled with zeros.
    const std::vector<std::function<void(AuthorizationKeySet&)>> broken = {
        [](AuthorizationKeySet& k) { k.current.kid.clear(); },
        [](AuthorizationKeySet& k) { k.next.kid.clear(); },
        [](AuthorizationKeySet& k) { k.next.kid = k.current.kid; },
        [](AuthorizationKeySet& k) { k.current.public_key[0] = 0x02; },
        [](AuthorizationKeySet& k) { k.next.public_key.fill(0); },
    };
    for (std::size_t i = 0; i < broken.size(); ++i) {
        AuthorizationKeySet copy = keys;
        broken[i](copy);
        // The whole set is validated before lookup, so asking for kid-current fails even when only
        // the next entry is broken.
        EXPECT_EQ(refusal_of([&] { trusted_authorization_key("kid-current", copy); }),
                  "Relay authorization public-key configuration is invalid.")
            << "case " << i;
    }
}

// Edits in before_signing are covered by the signature, so only the rule under test can refuse;
// edits in after_signing land on an already signed lease and must surface as a signature or
// encoding refusal.
struct HostLeaseCase {
    const char* name;
    std::function<void(authorization::HostLease&)> before_signing;
    std::function<void(authorization::HostLease&)> after_signing;
    const char* refusal;  // empty: accepted
};

TEST_F(LeaseChecks, HostLeaseBindingLifetimeKeyAndSignature) {
    using L = authorization::HostLease;
    auto none = [](L&) {};
    const std::vector<HostLeaseCase> cases = {
        {"valid", none, none, ""},
        {"lifetime 900 s", [](L& l) { l.expires_at = l.issued_at + 900; }, none, ""},
        {"lifetime 901 s", [](L& l) { l.expires_at = l.issued_at + 901; }, none,
         "Authorization lease is expired or has an invalid lifetime."},
        {"issued 120 s ahead",
         [](L& l) {
             // 120 s ahead of now is the most skew allowed for issued_at; the 280 s lifetime stays
             // within 900.
             l.issued_at = now + 120;
             l.expires_at = now + 400;
         },
         none, ""},
        {"issued 121 s ahead",
         [](L& l) {
             // One second more skew than the row above allows.
             l.issued_at = now + 121;
             l.expires_at = now + 400;
         },
         none, "Authorization lease is expired or has an invalid lifetime."},
        {"expires now",
         [](L& l) {
             // expires_at equal to now already counts as expired.
             l.issued_at = now - 600;
             l.expires_at = now;
         },
         none, "Authorization lease is expired or has an invalid lifetime."},
        {"expires next second",
         [](L& l) {
             // One second left is enough.
             l.issued_at = now - 600;
             l.expires_at = now + 1;
         },
         none, ""},
        {"issued at 0",
         [](L& l) {
             // A 600 s lifetime is within bounds, but such a lease expired long before now.
             l.issued_at = 0;
             l.expires_at = 600;
         },
         none, "Authorization lease is expired or has an invalid lifetime."},
        {"next key id", [](L& l) { l.kid = "kid-next"; }, none, ""},
        {"unknown key id", [](L& l) { l.kid = "kid-retired"; }, none,
         "Authorization lease key id is not trusted."},
        {"other relay", [](L& l) { l.relay_instance_id = protocol::random_uuid_v4(); }, none,
         "Host lease binding is invalid."},
        {"newer agent protocol", [](L& l) { l.min_agent_protocol = 2; }, none,
         "Host lease binding is invalid."},
        {"other device key", [](L& l) { l.device_pubkey_sha256[0] ^= 1; }, none,
         "Host lease binding is invalid."},
        {"expiry changed after signing", none, [](L& l) { l.expires_at -= 1; },
         "Host lease signature is invalid."},
        {"signed with the next key under the current id", none,
         [this](L& l) {
             // Signs with the next key while the lease still names kid-current, so the key chosen
             // by kid does not verify it; the signing input is rebuilt from the lease, so the key
             // is the only difference.
             l.signature = authority.next.sign(
                 authorization::signing_input_digest(authorization::host_lease_signing_input(l)));
         },
         "Host lease signature is invalid."},
        {"lease that does not encode", none, [](L& l) { l.lease_id = "not-a-uuid"; },
         "Authorization UUID is not canonical UUIDv4."},
    };
    const AuthorizationKeySet keys = authority.key_set();
    for (const HostLeaseCase& c : cases) {
        // Every case starts from a valid lease made at now; the UUID edit sits in after_signing
        // because a lease that does not encode cannot be signed, and the check then reports the
        // encoding error instead of a signature error.
        authorization::HostLease lease = testing::make_host_lease(authority, agent, now);
        c.before_signing(lease);
        authority.sign(lease);
        c.after_signing(lease);
        EXPECT_EQ(refusal_of([&] {
                      // Checked against the agent's real device key, the authority's keys and
                      // relay instance id, at the fixed now.
                      check_host_lease_binding(lease, agent.device_key.public_key(), keys,
                                               authority.relay_instance_id, now);
                  }),
                  c.refusal)
            << c.name;
    }
}

TEST_F(LeaseChecks, HostLeaseRefusesAnotherPresentedKeyAndABadExpectedInstance) {
    const AuthorizationKeySet keys = authority.key_set();
    authorization::HostLease lease = testing::make_host_lease(authority, agent, now);
    authority.sign(lease);
    // A valid signed lease presented with a different device key fails the binding, because it no
    // longer matches the lease's device_pubkey_sha256.
    EXPECT_EQ(refusal_of([&] {
                  check_host_lease_binding(lease, TestP256Key().public_key(), keys,
                                           authority.relay_instance_id, now);
              }),
              "Host lease binding is invalid.");
    // A key whose first byte is changed to the compressed 0x02 form is refused with its own format
    // message, not as a binding mismatch.
    P256PublicKey compressed = agent.device_key.public_key();
    compressed[0] = 0x02;
    EXPECT_EQ(refusal_of([&] {
                  check_host_lease_binding(lease, compressed, keys, authority.relay_instance_id,
                                           now);
              }),
              "Device public key is not uncompressed P-256.");
    // An upper-cased copy of a valid instance id; the id the caller expects must itself be
    // canonical, so this is refused with a message about the expected value.
    const std::string upper = [&] {
        std::string text = authority.relay_instance_id;
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }();
    EXPECT_EQ(refusal_of([&] {
                  check_host_lease_binding(lease, agent.device_key.public_key(), keys, upper, now);
              }),
              "expected relay_instance_id is not a canonical UUIDv4.");
}

TEST_F(LeaseChecks, ControlLeaseFieldsBindingLifetimeKeyAndSignature) {
    using L = authorization::ControlLease;
    const TestP256Key ephemeral;
    struct Case {
        const char* name;
        std::function<void(L&)> edit;
        bool resign;
        const char* refusal;
    };
    // Control leases share the host lease's 900 s lifetime and 120 s skew limits. capability_mask
    // must have bit 0 set, so 2 is refused. Another relay, or a minimum control or agent protocol
    // of 2, gives the binding refusal.
    const std::vector<Case> cases = {
        {"valid", [](L&) {}, true, ""},
        {"next key id", [](L& l) { l.kid = "kid-next"; }, true, ""},
        {"unknown key id", [](L& l) { l.kid = "kid-x"; }, true,
         "Authorization lease key id is not trusted."},
        {"capability mask without bit 0", [](L& l) { l.capability_mask = 2; }, true,
         "Control lease fields are invalid."},
        {"other relay", [](L& l) { l.relay_instance_id = protocol::random_uuid_v4(); }, true,
         "Control lease binding or protocol is invalid."},
        {"newer control protocol", [](L& l) { l.min_control_protocol = 2; }, true,
         "Control lease binding or protocol is invalid."},
        {"newer agent protocol", [](L& l) { l.min_agent_protocol = 2; }, true,
         "Control lease binding or protocol is invalid."},
        {"lifetime 900 s",
         [](L& l) {
             // Exactly 900 s is still accepted.
             l.issued_at = now;
             l.expires_at = now + 900;
         },
         true, ""},
        {"lifetime 901 s",
         [](L& l) {
             // 901 s is one second too long.
             l.issued_at = now;
             l.expires_at = now + 901;
         },
         true, "Authorization lease is expired or has an invalid lifetime."},
        {"issued 121 s ahead",
         [](L& l) {
             // One second beyond the allowed skew.
             l.issued_at = now + 121;
             l.expires_at = now + 300;
         },
         true, "Authorization lease is expired or has an invalid lifetime."},
        {"expired",
         [](L& l) {
             // Expiring at now is already expired.
             l.issued_at = now - 300;
             l.expires_at = now;
         },
         true, "Authorization lease is expired or has an invalid lifetime."},
        {"mask widened after signing", [](L& l) { l.capability_mask = 3; }, false,
         "Control lease signature is invalid."},
    };
    const AuthorizationKeySet keys = authority.key_set();
    for (const Case& c : cases) {
        // Each case starts from a lease valid at now, issued 10 s before and expiring 300 s after,
        // and signed, so a case with resign false keeps the old signature over the unedited
        // fields.
        L lease = testing::make_control_lease(authority, agent, ephemeral, 1);
        lease.issued_at = now - 10;
        lease.expires_at = now + 300;
        authority.sign(lease);
        c.edit(lease);
        if (c.resign) {
            try {
                authority.sign(lease);
            } catch (const std::invalid_argument&) {
                // A lease that does not encode cannot be signed; it is refused unsigned.
            }
        }
        EXPECT_EQ(refusal_of(
                      [&] { verify_control_lease(lease, keys, authority.relay_instance_id, now); }),
                  c.refusal)
            << c.name;
    }
}

// An agent connection that completed its host-lease handshake, with a pending request.
class AgentTranscript : public LeaseChecks {
  protected:
    // The session mirrors a host connection whose lease was accepted: role host, the lease's ids,
    // generation 7 and the agent's device key. The checks used with this fixture take no time
    // argument, so the host lease is stamped with the real clock rather than the fixed now.
    AgentTranscript() : session(net::TcpSocket{}) {
        host_lease = testing::make_host_lease(authority, agent, testing::unix_now_seconds());
        authority.sign(host_lease);
        session.lease_accepted = true;
        session.lease_role = "host";
        session.device_id = host_lease.device_id;
        session.lease_account_id = host_lease.account_id;
        session.lease_binding_id = host_lease.binding_id;
        session.host_lease_id = host_lease.lease_id;
        session.agent_connection_generation = 7;
        session.lease_expires_at = host_lease.expires_at;
        session.accepted_host_lease = host_lease;
        session.device_public_key = agent.device_key.public_key();

        // The pending request names generation 7, like the session, and carries a control lease
        // built with 31, the capability mask signed_envelope puts into the challenge.
        request.viewer_id = "console-1";
        request.relay_connection_id = protocol::random_uuid_v4();
        request.agent_connection_generation = 7;
        request.control_nonce = random_nonce32();
        request.challenge = random_nonce32();
        request.control_lease = testing::make_control_lease(authority, agent, ephemeral, 31);
    }

    // Builds the answer an honest agent would send: challenge fields copied from the host lease,
    // the request and the relay instance, a fresh agent nonce, and signer's signature over the
    // challenge digest. Passing a key other than the device key yields a wrongly signed answer.
    lease_protocol::AgentChallengeEnvelope signed_envelope(const TestP256Key& signer) const {
        lease_protocol::AgentChallengeEnvelope envelope;
        envelope.host_lease = host_lease;
        envelope.device_public_key = agent.device_key.public_key();
        authorization::AgentChallenge& c = envelope.agent_challenge;
        c.control_lease_id = request.control_lease.lease_id;
        c.host_lease_id = host_lease.lease_id;
        c.device_id = host_lease.device_id;
        c.binding_id = host_lease.binding_id;
        c.relay_instance_id = authority.relay_instance_id;
        c.relay_connection_id = request.relay_connection_id;
        c.agent_connection_generation = 7;
        c.capability_mask = 31;
        c.control_nonce = request.control_nonce;
        c.agent_nonce = random_nonce32();
        c.challenge = request.challenge;
        c.signature = signer.sign(authorization::agent_challenge_digest(c));
        return envelope;
    }

    // Builds the console's proof over the answered challenge c. Ids and nonces repeat the
    // challenge and the request, the mask comes from the control lease, and agent_challenge_sha256
    // ties the proof to c, signature included. signer must be the control lease's ephemeral key
    // for the proof to be valid.
    authorization::ControlProof signed_proof(const authorization::AgentChallenge& c,
                                             const TestP256Key& signer) const {
        authorization::ControlProof proof;
        proof.control_lease_id = request.control_lease.lease_id;
        proof.host_lease_id = c.host_lease_id;
        proof.device_id = c.device_id;
        proof.binding_id = c.binding_id;
        proof.relay_instance_id = c.relay_instance_id;
        proof.relay_connection_id = c.relay_connection_id;
        proof.agent_connection_generation = c.agent_connection_generation;
        proof.capability_mask = request.control_lease.capability_mask;
        proof.control_nonce = request.control_nonce;
        proof.agent_nonce = c.agent_nonce;
        proof.challenge = c.challenge;
        proof.agent_challenge_sha256 = authorization::signed_agent_challenge_sha256(c);
        proof.signature = signer.sign(authorization::control_proof_digest(proof));
        return proof;
    }

    // The key the request's control lease was built for; proofs are valid only under its
    // signature.
    TestP256Key ephemeral;
    authorization::HostLease host_lease;
    ClientSession session;
    lease_protocol::AgentChallengeRequest request;
};

TEST_F(AgentTranscript, AgentChallengeMustAnswerThisRequestWithTheProvenDeviceKey) {
    using E = lease_protocol::AgentChallengeEnvelope;
    const std::string& instance = authority.relay_instance_id;
    // The untouched envelope, signed by the device key the session already proved, must pass.
    EXPECT_TRUE(check_agent_challenge_envelope(session, request, signed_envelope(agent.device_key),
                                               instance));

    // Each alteration breaks one tie: the host lease must be the session's accepted one, the
    // device key the proven one, and the challenge fields must match the request and session. The
    // agent nonce has nothing to match, so changing it after signing is caught only through the
    // signature.
    const std::vector<std::pair<const char*, std::function<void(E&)>>> altered = {
        {"other host lease", [](E& e) { e.host_lease.lease_id = protocol::random_uuid_v4(); }},
        {"other account", [](E& e) { e.host_lease.account_id = protocol::random_uuid_v4(); }},
        {"other relay", [](E& e) { e.host_lease.relay_instance_id = protocol::random_uuid_v4(); }},
        {"other device key", [](E& e) { e.device_public_key = TestP256Key().public_key(); }},
        {"other control lease",
         [](E& e) { e.agent_challenge.control_lease_id = protocol::random_uuid_v4(); }},
        {"other connection",
         [](E& e) { e.agent_challenge.relay_connection_id = protocol::random_uuid_v4(); }},
        {"other generation", [](E& e) { e.agent_challenge.agent_connection_generation = 8; }},
        {"narrower mask", [](E& e) { e.agent_challenge.capability_mask = 3; }},
        {"other control nonce", [](E& e) { e.agent_challenge.control_nonce[31] ^= 1; }},
        {"other challenge", [](E& e) { e.agent_challenge.challenge[0] ^= 1; }},
        {"other agent nonce after signing", [](E& e) { e.agent_challenge.agent_nonce[5] ^= 1; }},
    };
    for (const auto& [name, alter] : altered) {
        E envelope = signed_envelope(agent.device_key);
        alter(envelope);
        EXPECT_FALSE(check_agent_challenge_envelope(session, request, envelope, instance)) << name;
    }
    EXPECT_FALSE(
        check_agent_challenge_envelope(session, request, signed_envelope(TestP256Key()), instance))
        << "signed by another key";
    EXPECT_FALSE(check_agent_challenge_envelope(session, request, signed_envelope(agent.device_key),
                                                protocol::random_uuid_v4()))
        << "answer for another relay";

    // With no accepted host lease on the session, even a correct answer is refused.
    session.accepted_host_lease.reset();
    EXPECT_FALSE(check_agent_challenge_envelope(session, request, signed_envelope(agent.device_key),
                                                instance))
        << "agent connection without a host lease";
}

TEST_F(AgentTranscript, ControlProofMustRepeatTheExchangeAndCarryTheEphemeralSignature) {
    using P = authorization::ControlProof;
    const std::string& instance = authority.relay_instance_id;
    const lease_protocol::AgentChallengeEnvelope envelope = signed_envelope(agent.device_key);
    const authorization::AgentChallenge& answered = envelope.agent_challenge;
    // A valid proof needs both the right signer and the exact answered challenge.
    EXPECT_TRUE(control_proof_matches_transcript(signed_proof(answered, ephemeral), session,
                                                 request, answered, instance));

    EXPECT_FALSE(control_proof_matches_transcript(signed_proof(answered, TestP256Key()), session,
                                                  request, answered, instance))
        << "signed by a key other than the lease's ephemeral key";

    // A proof over a different signed challenge (same fields, another signature) is not this one.
    const lease_protocol::AgentChallengeEnvelope other = signed_envelope(agent.device_key);
    // Re-signing the same fields gives a different signature, which ASSERT_NE confirms, so the
    // hash of the signed challenge changes and the proof no longer refers to the answered one.
    authorization::AgentChallenge resigned = answered;
    resigned.signature = agent.device_key.sign(authorization::agent_challenge_digest(resigned));
    ASSERT_NE(resigned.signature, answered.signature);
    EXPECT_FALSE(control_proof_matches_transcript(signed_proof(resigned, ephemeral), session,
                                                  request, answered, instance));
    // A freshly signed envelope has a new agent nonce and signature, so a proof over it does not
    // match either.
    EXPECT_FALSE(control_proof_matches_transcript(signed_proof(other.agent_challenge, ephemeral),
                                                  session, request, answered, instance));

    const std::vector<std::pair<const char*, std::function<void(P&)>>> altered = {
        {"requested mask instead of the lease's", [](P& p) { p.capability_mask = 1; }},
        {"other control lease", [](P& p) { p.control_lease_id = protocol::random_uuid_v4(); }},
        {"other generation", [](P& p) { p.agent_connection_generation = 9; }},
        {"other control nonce", [](P& p) { p.control_nonce[0] ^= 1; }},
        {"other challenge", [](P& p) { p.challenge[0] ^= 1; }},
    };
    // Each altered proof is re-signed with the ephemeral key, so only the field mismatch can cause
    // the refusal.
    for (const auto& [name, alter] : altered) {
        P proof = signed_proof(answered, ephemeral);
        alter(proof);
        proof.signature = ephemeral.sign(authorization::control_proof_digest(proof));
        EXPECT_FALSE(control_proof_matches_transcript(proof, session, request, answered, instance))
            << name;
    }
}

TEST_F(LeaseChecks, HostProofMustRepeatHelloChallengeAndRelay) {
    using P = authorization::HostProof;
    lease_protocol::HostHello hello;
    hello.role = "host";
    hello.lease = testing::make_host_lease(authority, agent, now);
    hello.device_public_key = agent.device_key.public_key();
    hello.agent_nonce = random_nonce32();
    lease_protocol::HostChallenge challenge;
    challenge.relay_connection_id = protocol::random_uuid_v4();
    challenge.host_lease_id = hello.lease.lease_id;
    challenge.agent_connection_generation = 3;
    challenge.relay_nonce = random_nonce32();
    challenge.agent_nonce = hello.agent_nonce;

    // The proof is built field by field from the hello and the challenge and is not yet signed
    // when the first check passes, so that check turns on the fields alone.
    P proof;
    proof.role = "host";
    proof.device_id = hello.lease.device_id;
    proof.binding_id = hello.lease.binding_id;
    proof.host_lease_id = hello.lease.lease_id;
    proof.relay_instance_id = authority.relay_instance_id;
    proof.relay_connection_id = challenge.relay_connection_id;
    proof.agent_connection_generation = 3;
    proof.relay_nonce = challenge.relay_nonce;
    proof.agent_nonce = hello.agent_nonce;
    EXPECT_TRUE(
        host_proof_matches_transcript(proof, hello, challenge, authority.relay_instance_id));

    // The role must be exactly host, and each id, generation and nonce must repeat the hello, the
    // challenge or the expected relay.
    const std::vector<std::pair<const char*, std::function<void(P&)>>> altered = {
        {"cursor role", [](P& p) { p.role = "host-cursor"; }},
        {"other device", [](P& p) { p.device_id = protocol::random_uuid_v4(); }},
        {"other binding", [](P& p) { p.binding_id = protocol::random_uuid_v4(); }},
        {"other lease", [](P& p) { p.host_lease_id = protocol::random_uuid_v4(); }},
        {"other relay", [](P& p) { p.relay_instance_id = protocol::random_uuid_v4(); }},
        {"earlier connection", [](P& p) { p.relay_connection_id = protocol::random_uuid_v4(); }},
        {"other generation", [](P& p) { p.agent_connection_generation = 2; }},
        {"earlier relay nonce", [](P& p) { p.relay_nonce[31] ^= 1; }},
        {"other agent nonce", [](P& p) { p.agent_nonce[0] ^= 1; }},
    };
    for (const auto& [name, alter] : altered) {
        P copy = proof;
        alter(copy);
        EXPECT_FALSE(
            host_proof_matches_transcript(copy, hello, challenge, authority.relay_instance_id))
            << name;
    }

    // A signed proof is encoded with an all-zero relay_nonce, and the decoder must refuse it by
    // content with its own message.
    proof.signature = agent.device_key.sign(authorization::host_proof_digest(proof));
    proof.relay_nonce.fill(0);
    const protocol::Bytes zero_nonce =
        lease_protocol::encode_payload(lease_protocol::host_proof_members(proof));
    EXPECT_EQ(refusal_of([&] { decode_host_proof(zero_nonce); }),
              "host proof relay_nonce must not be all zero.");
}

TEST(LeaseRandom, UuidsAreCanonicalVersion4AndNoncesAreFresh) {
    std::set<std::string> uuids;
    std::set<authorization::Bytes32> nonces;
    // Across 64 draws all UUIDs and all nonces must be distinct. In the 36-character form
    // xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx, index 14 holds the version digit 4 and index 19 the
    // variant digit, one of 8, 9, a or b.
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = protocol::random_uuid_v4();
        ASSERT_EQ(uuid.size(), 36U);
        EXPECT_TRUE(strict_json::is_canonical_uuid_v4(uuid)) << uuid;
        EXPECT_EQ(uuid[14], '4');
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        uuids.insert(uuid);
        nonces.insert(random_nonce32());
    }
    EXPECT_EQ(uuids.size(), 64U);
    EXPECT_EQ(nonces.size(), 64U);
}

}  // namespace
}  // namespace brenmarlow::server
