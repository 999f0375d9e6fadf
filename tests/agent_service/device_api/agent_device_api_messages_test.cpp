/*
 * Checks the device API message layer without a network. It covers statement encodings, request
 * builders, and parsers for pairing-start, pairing-status and host-lease answers.
 * DeviceMessagesTest makes a fresh device identity in a throwaway root and a ReleaseConfig that
 * pins a relay id and two authorization keys, "auth-current" and "auth-next", each generated per
 * test. sound_lease yields a lease that matches that identity, binding and relay. lease_data signs
 * a lease and wraps it as the service's JSON, and read parses that JSON at the fixed server_time.
 * Each case compares the error text against the expected one, with "no error" meaning the parse or
 * build succeeded.
 */
#include "agent_service/device_api/agent_device_api_messages.h"

#include <gtest/gtest.h>

#include "protocol/crypto/encoding.h"
#include "protocol/crypto/p256_key.h"
#include "tests/agent_service/device_api/device_world.h"
#include "tests/support/throwaway_root.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account::testing {
namespace {

namespace json = strict_json;

const std::string request_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string binding = "16fd2706-8baf-433b-82eb-8c7fada847da";
const std::string relay = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::int64_t server_time = 1800000000;

// SHA-256 output is 32 bytes, so the copy fills out exactly.
authorization::Bytes32 digest_of(const protocol::Bytes& encoding) {
    const protocol::Bytes digest = protocol::sha256(encoding);
    authorization::Bytes32 out{};
    std::copy(digest.begin(), digest.end(), out.begin());
    return out;
}

class DeviceMessagesTest : public ::testing::Test {
  protected:
    // Pins only the public points of the two generated keys, so a lease verifies only if it names
    // a pinned kid and was signed by that kid's key.
    DeviceMessagesTest() {
        config.central_relay_instance_id = relay;
        const auto point = [](const protocol::P256SigningKey& key) {
            const protocol::P256Point p = key.public_point();
            return protocol::Bytes(p.begin(), p.end());
        };
        config.current_authorization_key = {"auth-current", point(current_key)};
        config.next_authorization_key = {"auth-next", point(next_key)};
    }

    // Every bound field matches the fixture: device, key digest, binding and relay. The lease is
    // issued at server_time with a 300 s lifetime, so read accepts it unchanged.
    authorization::HostLease sound_lease() {
        authorization::HostLease lease;
        lease.kid = "auth-current";
        lease.lease_id = "9a3f1c2e-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
        lease.account_id = "3b241101-e2bb-4255-8caf-4136c566a962";
        lease.device_id = identity.device_id();
        lease.binding_id = binding;
        const protocol::Bytes key_digest = protocol::sha256(identity.public_key());
        std::copy(key_digest.begin(), key_digest.end(), lease.device_pubkey_sha256.begin());
        lease.relay_instance_id = relay;
        lease.issued_at = server_time;
        lease.expires_at = server_time + 300;
        return lease;
    }

    // The lease as the service sends it, signed by `key` (its s in the upper half on request).
    json::Value lease_data(const authorization::HostLease& lease,
                           const protocol::P256SigningKey& key, bool high_s = false) {
        // The signature is 64 bytes with s in the last 32. Replacing s by the group order minus s
        // gives the other, upper-half form of the same signature.
        protocol::P256Signature signature =
            key.sign_digest_low_s(digest_of(authorization::host_lease_signing_input(lease)));
        if (high_s) {
            protocol::P256Scalar s{};
            std::copy(signature.begin() + 32, signature.end(), s.begin());
            const protocol::P256Scalar flipped = protocol::p256_order_minus(s);
            std::copy(flipped.begin(), flipped.end(), signature.begin() + 32);
        }
        json::Members members{
            {"protocol", static_cast<std::int64_t>(lease.protocol)},
            {"kid", lease.kid},
            {"lease_id", lease.lease_id},
            {"account_id", lease.account_id},
            {"device_id", lease.device_id},
            {"binding_id", lease.binding_id},
            {"device_pubkey_sha256", protocol::encode_base64url(lease.device_pubkey_sha256)},
            {"relay_instance_id", lease.relay_instance_id},
            {"issued_at", static_cast<std::int64_t>(lease.issued_at)},
            {"expires_at", static_cast<std::int64_t>(lease.expires_at)},
            {"min_agent_protocol", static_cast<std::int64_t>(lease.min_agent_protocol)},
            {"signature", protocol::encode_base64url(signature)}};
        // The signed lease sits under a single "lease" member, which is the shape read expects.
        return json::Members{{"lease", std::move(members)}};
    }

    // Checks against the fixture's identity key, device id, binding and the fixed server_time.
    HostLeaseResult read(const json::Value& data) {
        return parse_host_lease_response(data, config, identity.public_key(), identity.device_id(),
                                         binding, server_time);
    }

    // Members are initialized in declaration order, so root must come before identity, which
    // places its files under root.program_data().
    test_support::ThrowawayRoot root;
    const identity::PersistentDeviceIdentity identity =
        identity::PersistentDeviceIdentity::load_or_create(
            identity::agent_identity_options(root.program_data()));
    // Fresh keys per test mean no signature carries over between tests.
    protocol::P256SigningKey current_key = protocol::P256SigningKey::generate();
    protocol::P256SigningKey next_key = protocol::P256SigningKey::generate();
    ReleaseConfig config;
};

// The sizes and first two bytes are checked as fixed values. The builders then get the same
// request_id, timestamp and nonce as the statements, so their device_signature must verify over
// the digest of these exact bytes.
TEST_F(DeviceMessagesTest, StatementsHaveTheirFixedLayoutAndSignaturesVerify) {
    authorization::PairingStartStatement start;
    start.request_id = request_id;
    start.timestamp = server_time;
    start.device_id = identity.device_id();
    start.device_public_key = identity.public_key();
    start.device_name = "desk1";
    start.agent_build = "1.0.0";
    // The nonce is filled with 7 here and reused by the builder below, so the two encodings cover
    // the same statement.
    start.client_nonce.fill(7);
    const protocol::Bytes start_bytes = encode_pairing_start_statement(start);
    EXPECT_EQ(start_bytes.size(), 183U);
    EXPECT_EQ(start_bytes[0], 0x00);
    EXPECT_EQ(start_bytes[1], 0x1A);

    authorization::HostLeaseRequestStatement lease;
    lease.request_id = request_id;
    lease.timestamp = server_time;
    lease.device_id = identity.device_id();
    lease.binding_id = binding;
    lease.relay_instance_id = relay;
    lease.agent_build = "1.0.0";
    lease.client_nonce.fill(9);
    const protocol::Bytes lease_bytes = encode_host_lease_request_statement(lease);
    EXPECT_EQ(lease_bytes.size(), 147U);
    EXPECT_EQ(lease_bytes[0], 0x00);
    EXPECT_EQ(lease_bytes[1], 0x1E);

    const json::Members start_request = build_pairing_start_request(
        identity, "desk1", "1.0.0", request_id, server_time, start.client_nonce);
    const json::Members lease_request = build_host_lease_request(
        identity, binding, relay, "1.0.0", request_id, server_time, lease.client_nonce);
    struct Case {
        const json::Members& members;
        const protocol::Bytes& statement;
        std::vector<std::string> names;
    };
    const std::vector<Case> cases{
        {start_request,
         start_bytes,
         {"device_id", "device_name", "device_public_key", "client_nonce", "device_signature"}},
        {lease_request,
         lease_bytes,
         {"device_id", "binding_id", "relay_instance_id", "client_nonce", "device_signature"}},
    };
    // Member names must come in the listed order, and the signature must decode to exactly 64
    // bytes before it is verified.
    for (const Case& c : cases) {
        std::vector<std::string> names;
        for (const auto& member : c.members) names.push_back(member.first);
        EXPECT_EQ(names, c.names);
        const protocol::Bytes signature = protocol::decode_base64url_fixed(
            json::find_member(c.members, "device_signature")->as_string(), 64);
        EXPECT_TRUE(authorization::verify_p256_signature(identity.public_key(),
                                                         digest_of(c.statement), signature));
    }
}

// A name of 128 characters passes and 129 fails. Empty names and byte sequences that are not valid
// UTF-8 also fail. A build of 129 characters fails too. Ids must be lower-case UUIDv4, and a
// timestamp of 0 is refused.
TEST_F(DeviceMessagesTest, RequestBuildersRefuseBadFields) {
    const authorization::Bytes32 nonce{};
    struct Case {
        std::string name;
        std::string build;
        std::string id;
        std::int64_t timestamp;
        std::string error;
    };
    const std::vector<Case> cases{
        {std::string(128, 'n'), "1.0.0", request_id, 1, "no error"},
        {std::string(129, 'n'), "1.0.0", request_id, 1, "Agent device name is invalid."},
        {"", "1.0.0", request_id, 1, "Agent device name is invalid."},
        {"\xC0\xAF", "1.0.0", request_id, 1, "Agent device name is invalid."},
        {"desk", std::string(129, 'b'), request_id, 1, "Agent build is invalid."},
        {"desk", "1.0.0", "0F8FAD5B-D9CB-469F-A165-70867728950E", 1,
         "Pairing request_id is not a canonical UUIDv4."},
        {"desk", "1.0.0", request_id, 0, "Pairing timestamp must be positive."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(test_support::error_of<std::exception>([&] {
                      build_pairing_start_request(identity, c.name, c.build, c.id, c.timestamp,
                                                  nonce);
                  }),
                  c.error);
    }
    // The host-lease builder also requires the relay id to be a canonical UUIDv4.
    EXPECT_EQ(test_support::error_of<std::exception>([&] {
                  build_host_lease_request(identity, binding, "relay", "1.0.0", request_id, 1,
                                           nonce);
              }),
              "Host lease relay_instance_id is not a canonical UUIDv4.");
}

// Pending handles of 16 to 64 bytes are accepted. The expiry must fall after server_time and at
// most 300 s beyond it. Codes must use upper-case Base32 letters and digits, which excludes 0, 1,
// 8 and 9. Any member beyond the fixed set is refused.
TEST(PairingStartResponse, ReadsOnlyASoundAnswer) {
    const auto data = [](std::string code, std::size_t handle_bytes, std::int64_t expires_at,
                         bool extra = false) {
        json::Members m{{"pairing_id", "9a3f1c2e-5b6d-4e7f-8a9b-0c1d2e3f4a5b"},
                        {"device_id", request_id},
                        {"pairing_code", std::move(code)},
                        {"pending_handle",
                         protocol::encode_base64url(protocol::Bytes(handle_bytes, 0xAB))},
                        {"fingerprint", "abcdefghijklmn"},
                        {"expires_at", expires_at}};
        // Adds a member the start answer does not define.
        if (extra) m.emplace_back("slot_no", 1);
        return json::Value(std::move(m));
    };
    struct Case {
        json::Value data;
        std::string error;
    };
    const std::vector<Case> cases{
        {data("ABCD-2345", 32, server_time + 300), "no error"},
        {data("ABCD-2345", 16, server_time + 1), "no error"},
        {data("ABCD-2345", 64, server_time + 1), "no error"},
        {data("abcd-2345", 32, server_time + 1), "Pairing code is not canonical Base32 text."},
        {data("ABCD-0189", 32, server_time + 1), "Pairing code is not canonical Base32 text."},
        {data("ABCDE", 32, server_time + 1), "Pairing code is not canonical Base32 text."},
        {data(std::string(65, 'A'), 32, server_time + 1),
         "Pairing code is not canonical Base32 text."},
        {data("ABCD-2345", 15, server_time + 1), "Pairing pending handle has an invalid length."},
        {data("ABCD-2345", 65, server_time + 1), "Pairing pending handle has an invalid length."},
        {data("ABCD-2345", 32, server_time), "Pairing response lifetime is invalid."},
        {data("ABCD-2345", 32, server_time + 301), "Pairing response lifetime is invalid."},
        {data("ABCD-2345", 32, server_time + 1, true),
         "pairing start response has unexpected members."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json::serialize(c.data));
        EXPECT_EQ(test_support::error_of<std::exception>([&] { parse_pairing_start_response(c.data, server_time); }), c.error);
    }
}

// An approved answer may be stamped up to 60 s after server_time, and slot 0 is invalid. A pending
// answer needs an expiry after server_time and no approved members. Unknown states and a missing
// state are refused.
TEST(PairingStatusResponse, ReadsPendingAndApprovedAnswers) {
    const auto approved = [](std::int64_t slot, std::int64_t paired_at) {
        return json::Value(json::Members{{"state", "approved"},
                                         {"slot_no", slot},
                                         {"binding_id", binding},
                                         {"account_id", relay},
                                         {"device_id", request_id},
                                         {"device_name", "Front desk"},
                                         {"fingerprint", "abcdefghijklmn"},
                                         {"paired_at", paired_at}});
    };
    struct Case {
        json::Value data;
        std::string error;
    };
    const std::vector<Case> cases{
        {approved(1, server_time + 60), "no error"},
        {approved(1, server_time + 61), "Approved pairing time is in the future."},
        {approved(0, server_time), "Approved pairing slot is invalid."},
        {json::Members{{"state", "pending"}, {"expires_at", server_time + 300}}, "no error"},
        {json::Members{{"state", "pending"}, {"expires_at", server_time}},
         "Pending pairing lifetime is invalid."},
        {json::Members{{"state", "pending"}, {"expires_at", server_time + 1}, {"slot_no", 1}},
         "pairing status response has unexpected members."},
        {json::Members{{"state", "revoked"}}, "Pairing status state is unsupported."},
        {json::Members{{"expires_at", server_time + 1}},
         "pairing status response is missing member state."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(json::serialize(c.data));
        EXPECT_EQ(test_support::error_of<std::exception>([&] { parse_pairing_status_response(c.data, server_time); }), c.error);
    }
    // An approved result carries its details in approved and leaves expires_at at 0.
    const PairingStatusResult result =
        parse_pairing_status_response(approved(3, server_time), server_time);
    EXPECT_EQ(result.state, PairingState::approved);
    EXPECT_EQ(result.expires_at, 0);
    EXPECT_EQ(result.approved->slot_no, 3);
    EXPECT_EQ(result.approved->binding_id, binding);
}

// The lease must match the binding, device key digest and relay, and its lifetime can be at most
// 900 s. An issue time 60 s ahead is allowed, and min_agent_protocol 2 is refused. The kid picks
// the verifying key: "auth-next" signed by the current key fails, and an unpinned kid is refused
// before any signature check.
TEST_F(DeviceMessagesTest, HostLeasesAreBoundTimedAndSignedUnderAPinnedKey) {
    const std::string mismatch = "Host lease does not match the active Agent binding.";
    struct Case {
        std::string name;
        std::function<void(authorization::HostLease&)> change;
        bool next_key = false;
        bool high_s = false;
        std::string error = "no error";
    };
    const std::vector<Case> cases{
        {"sound", [](auto&) {}},
        {"lifetime 900", [](auto& l) { l.expires_at = l.issued_at + 900; }},
        {"lifetime 901", [](auto& l) { l.expires_at = l.issued_at + 901; }, false, false, mismatch},
        {"issued +60",
         [](auto& l) {
             l.issued_at = server_time + 60;
             l.expires_at = server_time + 360;
         }},
        {"issued +61",
         [](auto& l) {
             l.issued_at = server_time + 61;
             l.expires_at = server_time + 361;
         },
         false, false, mismatch},
        {"expires at server time",
         [](auto& l) {
             l.issued_at = server_time - 300;
             l.expires_at = server_time;
         },
         false, false, mismatch},
        {"min agent protocol 2", [](auto& l) { l.min_agent_protocol = 2; }, false, false,
         mismatch},
        {"other binding", [](auto& l) { l.binding_id = request_id; }, false, false, mismatch},
        {"other device key", [](auto& l) { l.device_pubkey_sha256[0] ^= 1; }, false, false,
         mismatch},
        {"other relay", [](auto& l) { l.relay_instance_id = binding; }, false, false, mismatch},
        {"next key id", [](auto& l) { l.kid = "auth-next"; }, true},
        {"next key id signed by the current key", [](auto& l) { l.kid = "auth-next"; }, false,
         false, "Host lease signature is invalid."},
        {"unknown key id", [](auto& l) { l.kid = "auth-old"; }, false, false,
         "Host lease used an unknown authorization key id."},
        {"high S", [](auto&) {}, false, true, "Host lease signature is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        authorization::HostLease lease = sound_lease();
        c.change(lease);
        // Signs with the next key only where the case asks for it, so a kid mismatch shows up as a
        // bad signature.
        const json::Value data = lease_data(lease, c.next_key ? next_key : current_key, c.high_s);
        EXPECT_EQ(test_support::error_of<std::exception>([&] { read(data); }), c.error);
    }
    // On success the result echoes the server_time given to read and keeps the lease fields.
    const HostLeaseResult result = read(lease_data(sound_lease(), current_key));
    EXPECT_EQ(result.server_time, server_time);
    EXPECT_EQ(result.lease.lease_id, sound_lease().lease_id);
}

// Strictness applies at both levels, with a separate message for the outer answer and for the
// lease object.
TEST_F(DeviceMessagesTest, ExtraMembersInOrBesideTheLeaseAreRefused) {
    json::Value beside = lease_data(sound_lease(), current_key);
    beside.as_object().emplace_back("note", "x");
    json::Value inside = lease_data(sound_lease(), current_key);
    // The lease is the answer's only member, so index 0 reaches it.
    inside.as_object()[0].second.as_object().emplace_back("note", "x");
    EXPECT_EQ(test_support::error_of<std::exception>([&] { read(beside); }), "host lease response has unexpected members.");
    EXPECT_EQ(test_support::error_of<std::exception>([&] { read(inside); }), "host lease has unexpected members.");
}

}  // namespace
}  // namespace brenmarlow::account::testing
