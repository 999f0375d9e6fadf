/*
 * Exercises the relay lease message codecs end to end, from fixed sample records through encoding,
 * decoding and encoding again. Every message kind must come back byte for byte, whatever the
 * member order. Refusal tests start from a valid payload and parse it into a strict_json Value
 * with the test's own limits. One Change then edits a member by path, and after re-serializing,
 * the test compares the reader's std::invalid_argument text with an exact sentence, so each case
 * isolates one rule. Writer tests break one field of a sample record and expect the encoder or
 * member builder to throw before any bytes exist.
 */
#include "protocol/authorization/lease_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::lease_protocol {
namespace {

using strict_json::Value;

// A canonical UUIDv4 whose hexadecimal digits are all `digit`.
std::string uuid(char digit) {
    // The template fixes the version nibble at 4 and the variant nibble at 8, so only the x
    // positions vary: uuid('1') gives 11111111-1111-4111-8111-111111111111. A non-hex digit such
    // as 'g' keeps the canonical shape but the readers refuse it, as the acceptance connection id
    // case shows.
    std::string text = "xxxxxxxx-xxxx-4xxx-8xxx-xxxxxxxxxxxx";
    for (char& c : text) {
        if (c == 'x') {
            c = digit;
        }
    }
    return text;
}

// Distinct fill bytes per field (0x11, 0x21, 0x31 and so on) mean that a field a reader moved into
// the wrong slot shows up in a comparison instead of matching by accident.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t byte) {
    std::array<std::uint8_t, N> out{};
    out.fill(byte);
    return out;
}

// 65 bytes led by 0x04 is the SEC1 uncompressed P-256 layout. Passing 0x02 or 0x03 keeps the
// uncompressed length but gives a compressed-style prefix, which the readers and
// device_public_key_sha256 refuse.
P256PublicKey device_key(std::uint8_t prefix = 0x04) {
    P256PublicKey key = filled<65>(0x5a);
    key[0] = prefix;
    return key;
}

// Ids use distinct digits so each field is recognizable. The pubkey digest is derived from
// device_key(), so it matches the device_public_key carried beside the lease in hellos and
// envelopes. The lifetime is 3600 seconds.
authorization::HostLease sample_host_lease() {
    authorization::HostLease lease;
    lease.kid = "relay-key-1";
    lease.lease_id = uuid('1');
    lease.account_id = uuid('2');
    lease.device_id = uuid('3');
    lease.binding_id = uuid('4');
    lease.device_pubkey_sha256 = device_public_key_sha256(device_key());
    lease.relay_instance_id = uuid('5');
    lease.issued_at = 1700000000;
    lease.expires_at = 1700003600;
    lease.min_agent_protocol = 2;
    lease.signature = filled<64>(0x11);
    return lease;
}

// Shares account, device, binding and relay instance ids (digits 2 to 5) with the host lease. Its
// lease id 6 is the one the agent challenge and viewer acceptance point back at, and its lifetime
// is 300 seconds, matching the acceptance expiry.
authorization::ControlLease sample_control_lease() {
    authorization::ControlLease lease;
    lease.kid = "relay-key-2";
    lease.lease_id = uuid('6');
    lease.account_id = uuid('2');
    lease.device_id = uuid('3');
    lease.binding_id = uuid('4');
    lease.active_session_id = uuid('7');
    lease.session_generation = 42;
    lease.control_ephemeral_public_key = device_key();
    // Changing only the last byte keeps the 0x04 prefix and length but makes the ephemeral key
    // differ from the device key, so a decoder that swapped the two fields would fail the
    // comparison.
    lease.control_ephemeral_public_key[64] = 0x01;
    // The lease grants 31 while the hello, challenge and acceptance samples ask for 3. Among the
    // refusal cases, 0, 2, 32 and 33 are rejected in various messages.
    lease.capability_mask = 31;
    lease.relay_instance_id = uuid('5');
    lease.issued_at = 1700000000;
    lease.expires_at = 1700000300;
    lease.min_control_protocol = 3;
    lease.min_agent_protocol = 2;
    lease.signature = filled<64>(0x12);
    return lease;
}

// Links control lease 6 to host lease 1 on relay connection 8 at generation 9.
// sample_control_proof copies these fields and hashes this same challenge for its
// agent_challenge_sha256.
authorization::AgentChallenge sample_agent_challenge() {
    authorization::AgentChallenge challenge;
    challenge.control_lease_id = uuid('6');
    challenge.host_lease_id = uuid('1');
    challenge.device_id = uuid('3');
    challenge.binding_id = uuid('4');
    challenge.relay_instance_id = uuid('5');
    challenge.relay_connection_id = uuid('8');
    challenge.agent_connection_generation = 9;
    challenge.capability_mask = 3;
    challenge.control_nonce = filled<32>(0x21);
    challenge.agent_nonce = filled<32>(0x22);
    challenge.challenge = filled<32>(0x23);
    challenge.signature = filled<64>(0x13);
    return challenge;
}

// The host hello reader accepts role "host-cursor"; the refusal tables show "viewer" and "agent"
// rejected. agent_nonce 0x31 is the same nonce echoed in sample_host_challenge and
// sample_host_proof.
HostHello sample_host_hello() {
    HostHello hello;
    hello.role = "host-cursor";
    hello.lease = sample_host_lease();
    hello.device_public_key = device_key();
    hello.agent_nonce = filled<32>(0x31);
    return hello;
}

// Echoes the hello's agent nonce (0x31) and adds relay nonce 0x32.
// WritesCompactMembersInProtocolOrder checks both in encoded form.
HostChallenge sample_host_challenge() {
    HostChallenge challenge;
    challenge.relay_connection_id = uuid('8');
    challenge.host_lease_id = uuid('1');
    challenge.agent_connection_generation = 9;
    challenge.relay_nonce = filled<32>(0x32);
    challenge.agent_nonce = filled<32>(0x31);
    return challenge;
}

// Host proof has no encode_/decode_ pair in these tests. It is written through host_proof_members
// plus encode_payload and read back with read_host_proof.
HostProof sample_host_proof() {
    HostProof proof;
    proof.role = "host";
    proof.device_id = uuid('3');
    proof.binding_id = uuid('4');
    proof.host_lease_id = uuid('1');
    proof.relay_instance_id = uuid('5');
    proof.relay_connection_id = uuid('8');
    proof.agent_connection_generation = 9;
    proof.relay_nonce = filled<32>(0x32);
    proof.agent_nonce = filled<32>(0x31);
    proof.signature = filled<64>(0x14);
    return proof;
}

ControlLeaseHello sample_control_lease_hello() {
    ControlLeaseHello hello;
    hello.role = "viewer-cursor";
    // Upper case, digits and the characters - . _ ~ all survive the round trip, which
    // DecodedFieldsMatchTheRecord checks literally.
    hello.viewer_id = "Viewer-01._~";
    hello.target_device_id = uuid('3');
    hello.required_capability_mask = 3;
    hello.control_nonce = filled<32>(0x41);
    hello.lease = sample_control_lease();
    return hello;
}

AgentChallengeRequest sample_agent_challenge_request() {
    AgentChallengeRequest request;
    request.viewer_id = "viewer";
    request.relay_connection_id = uuid('8');
    request.agent_connection_generation = 9;
    request.control_nonce = filled<32>(0x41);
    request.challenge = filled<32>(0x42);
    request.control_lease = sample_control_lease();
    return request;
}

// Written by encode_agent_challenge and read by parse_agent_challenge_envelope. It nests the host
// lease and the agent challenge as objects, which is why refusal paths start with "host_lease" or
// "agent_challenge".
AgentChallengeEnvelope sample_envelope() {
    AgentChallengeEnvelope envelope;
    envelope.host_lease = sample_host_lease();
    envelope.device_public_key = device_key();
    envelope.agent_challenge = sample_agent_challenge();
    return envelope;
}

// Every field is copied from the same challenge so proof and challenge agree, and the digest is
// computed over that challenge rather than filled. DecodedFieldsMatchTheRecord compares it after a
// round trip.
ControlProof sample_control_proof() {
    const authorization::AgentChallenge challenge = sample_agent_challenge();
    ControlProof proof;
    proof.control_lease_id = challenge.control_lease_id;
    proof.host_lease_id = challenge.host_lease_id;
    proof.device_id = challenge.device_id;
    proof.binding_id = challenge.binding_id;
    proof.relay_instance_id = challenge.relay_instance_id;
    proof.relay_connection_id = challenge.relay_connection_id;
    proof.agent_connection_generation = challenge.agent_connection_generation;
    proof.capability_mask = challenge.capability_mask;
    proof.control_nonce = challenge.control_nonce;
    proof.agent_nonce = challenge.agent_nonce;
    proof.challenge = challenge.challenge;
    proof.agent_challenge_sha256 = authorization::signed_agent_challenge_sha256(challenge);
    proof.signature = filled<64>(0x15);
    return proof;
}

LeaseAccepted sample_lease_accepted(const std::string& role) {
    LeaseAccepted accepted;
    accepted.role = role;
    accepted.relay_connection_id = uuid('8');
    accepted.host_lease_id = uuid('1');
    // For "host", the control lease id and capability mask stay at their defaults, which the
    // expected text shows as "" and 0. Any other role gets control lease 6 and mask 3. The host
    // reader refuses either field when set, and the viewer reader refuses them when absent.
    if (role != "host") {
        accepted.control_lease_id = uuid('6');
        accepted.capability_mask = 3;
    }
    accepted.agent_connection_generation = 9;
    accepted.expires_at = 1700000300;
    return accepted;
}

// One message kind: its valid payload and a reader that re-encodes what it decoded, so that
// comparing with the original payload checks every field of the round trip.
struct MessageKind {
    // Shown through SCOPED_TRACE so a failure names the message kind.
    std::string name;
    Bytes payload;
    // Runs reader then writer for the same kind. Any field the reader drops or alters makes the
    // output differ from payload.
    std::function<Bytes(const Bytes&)> reencode;
};

// Proofs are built as Members rather than encoded directly. This adapter gives their entries the
// same bytes-to-bytes shape as the other kinds.
Bytes encode_members(Members&& members) { return encode_payload(std::move(members)); }

std::vector<MessageKind> message_kinds() {
    // The three lease-accepted entries cover the host form without control fields and the agent
    // and viewer forms with them. All three go through decode_lease_accepted.
    return {
        {"host hello", encode_host_hello(sample_host_hello()),
         [](const Bytes& p) { return encode_host_hello(decode_host_hello(p)); }},
        {"host challenge", encode_host_challenge(sample_host_challenge()),
         [](const Bytes& p) { return encode_host_challenge(decode_host_challenge(p)); }},
        {"host proof", encode_members(host_proof_members(sample_host_proof())),
         [](const Bytes& p) { return encode_members(host_proof_members(read_host_proof(p))); }},
        {"control lease hello", encode_control_lease_hello(sample_control_lease_hello()),
         [](const Bytes& p) { return encode_control_lease_hello(decode_control_lease_hello(p)); }},
        {"agent challenge request",
         encode_agent_challenge_request(sample_agent_challenge_request()),
         [](const Bytes& p) {
             return encode_agent_challenge_request(decode_agent_challenge_request(p));
         }},
        {"agent challenge envelope", encode_agent_challenge(sample_envelope()),
         [](const Bytes& p) { return encode_agent_challenge(parse_agent_challenge_envelope(p)); }},
        {"control proof", encode_members(control_proof_members(sample_control_proof())),
         [](const Bytes& p) {
             return encode_members(control_proof_members(read_control_proof(p)));
         }},
        {"lease accepted host", encode_lease_accepted(sample_lease_accepted("host")),
         [](const Bytes& p) { return encode_lease_accepted(decode_lease_accepted(p)); }},
        {"lease accepted agent", encode_lease_accepted(sample_lease_accepted("agent")),
         [](const Bytes& p) { return encode_lease_accepted(decode_lease_accepted(p)); }},
        {"lease accepted viewer", encode_lease_accepted(sample_lease_accepted("viewer")),
         [](const Bytes& p) { return encode_lease_accepted(decode_lease_accepted(p)); }},
    };
}

// Limits for the test's own parsing, separate from those the readers apply. They turn a valid
// payload into an editable document before any change is made.
constexpr strict_json::ParseLimits wide{1 << 20, 16, 1 << 16, 64, 64};

Value parse_payload(const Bytes& payload) {
    // Exceptions from strict_json propagate out of the test, so only payloads that parse under
    // these limits can be edited.
    return strict_json::parse(protocol::as_text(payload), wide);
}

// Copies one byte per character with no encoding step. Used to hand serialized documents back to
// the readers.
Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(LeaseMessages, EveryMessageRoundTripsAndIgnoresMemberOrder) {
    for (const auto& kind : message_kinds()) {
        SCOPED_TRACE(kind.name);
        // Byte equality shows the writer output is deterministic and the reader recovered every
        // field.
        EXPECT_EQ(kind.reencode(kind.payload), kind.payload);

        // Readers require a member set, not an order.
        Value document = parse_payload(kind.payload);
        // Only the top-level members are reversed; nested objects such as lease keep their order.
        // The writer must still restore protocol order, so the expected result is the original
        // payload.
        std::reverse(document.as_object().begin(), document.as_object().end());
        EXPECT_EQ(kind.reencode(to_bytes(strict_json::serialize(document))), kind.payload);
    }
}

// A reader and writer sharing a symmetric mistake would still round-trip. This test compares
// decoded fields with literal values and sample fields instead.
TEST(LeaseMessages, DecodedFieldsMatchTheRecord) {
    const HostHello hello = decode_host_hello(encode_host_hello(sample_host_hello()));
    EXPECT_EQ(hello.role, "host-cursor");
    EXPECT_EQ(hello.lease.kid, "relay-key-1");
    EXPECT_EQ(hello.lease.expires_at, 1700003600U);
    EXPECT_EQ(hello.lease.min_agent_protocol, 2U);
    EXPECT_EQ(hello.lease.signature, filled<64>(0x11));
    EXPECT_EQ(hello.device_public_key, device_key());
    EXPECT_EQ(hello.agent_nonce, filled<32>(0x31));

    const ControlLeaseHello control =
        decode_control_lease_hello(encode_control_lease_hello(sample_control_lease_hello()));
    EXPECT_EQ(control.viewer_id, "Viewer-01._~");
    EXPECT_EQ(control.lease.session_generation, 42U);
    EXPECT_EQ(control.lease.capability_mask, 31U);
    EXPECT_EQ(control.lease.min_control_protocol, 3U);
    EXPECT_EQ(control.lease.control_ephemeral_public_key,
              sample_control_lease().control_ephemeral_public_key);

    const ControlProof proof =
        read_control_proof(encode_payload(control_proof_members(sample_control_proof())));
    // Ties the decoded field to a fresh signed_agent_challenge_sha256 over the sample challenge
    // rather than to a filler value.
    EXPECT_EQ(proof.agent_challenge_sha256,
              authorization::signed_agent_challenge_sha256(sample_agent_challenge()));
}

TEST(LeaseMessages, WritesCompactMembersInProtocolOrder) {
    // 32 bytes in unpadded base64url come to 43 characters. The expected strings use the same
    // encoder so they match the writer exactly.
    const std::string nonce_32 = protocol::encode_base64url(filled<32>(0x32));
    const std::string nonce_31 = protocol::encode_base64url(filled<32>(0x31));
    // Pins the member order, the leading "v":1, and the absence of whitespace between tokens.
    EXPECT_EQ(protocol::as_text(encode_host_challenge(sample_host_challenge())),
              "{\"v\":1,\"relay_connection_id\":\"" + uuid('8') + "\",\"host_lease_id\":\"" +
                  uuid('1') + "\",\"agent_connection_generation\":9,\"relay_nonce\":\"" + nonce_32 +
                  "\",\"agent_nonce\":\"" + nonce_31 + "\"}");
    // The host form still writes control_lease_id as "" and capability_mask as 0, so every lease
    // accepted payload carries the same member set.
    EXPECT_EQ(protocol::as_text(encode_lease_accepted(sample_lease_accepted("host"))),
              "{\"v\":1,\"role\":\"host\",\"relay_connection_id\":\"" + uuid('8') +
                  "\",\"host_lease_id\":\"" + uuid('1') +
                  "\",\"control_lease_id\":\"\",\"agent_connection_generation\":9,"
                  "\"capability_mask\":0,\"expires_at\":1700000300}");

    auto names_of = [](const Members& members) {
        std::vector<std::string> names;
        for (const auto& member : members) {
            names.push_back(member.first);
        }
        return names;
    };
    // Lease objects start with "protocol" rather than "v" and end with "signature". Only names are
    // checked here; the round-trip test covers the values.
    EXPECT_EQ(
        names_of(host_lease_members(sample_host_lease())),
        (std::vector<std::string>{"protocol", "kid", "lease_id", "account_id", "device_id",
                                  "binding_id", "device_pubkey_sha256", "relay_instance_id",
                                  "issued_at", "expires_at", "min_agent_protocol", "signature"}));
    EXPECT_EQ(names_of(control_lease_members(sample_control_lease())),
              (std::vector<std::string>{
                  "protocol", "kid", "lease_id", "account_id", "device_id", "binding_id",
                  "active_session_id", "session_generation", "control_ephemeral_public_key",
                  "capability_mask", "relay_instance_id", "issued_at", "expires_at",
                  "min_control_protocol", "min_agent_protocol", "signature"}));
}

// ---- Reader refusals: a valid payload with one change ----

using Path = std::vector<std::string>;

// Walks object members by name from root; an empty path returns root itself. When a name occurs
// twice, the last match wins. A missing name throws std::logic_error, which escapes refusal_of, so
// a mistyped test path fails the test instead of leaving the payload untouched.
Value& at(Value& root, const Path& path) {
    Value* node = &root;
    for (const auto& name : path) {
        Value* next = nullptr;
        for (auto& member : node->as_object()) {
            if (member.first == name) {
                next = &member.second;
            }
        }
        if (next == nullptr) {
            throw std::logic_error("test path names no member: " + name);
        }
        node = next;
    }
    return *node;
}

using Change = std::function<void(Value&)>;

Change set(Path path, Value value) {
    // Captures path and value by copy, so one Change can outlive its arguments and be applied to
    // fresh documents.
    return [path, value](Value& root) { at(root, path) = value; };
}

Change set_bytes(Path path, const Bytes& bytes) {
    // Writes raw bytes as the base64url text readers expect, so a case can change length or
    // content while the encoding itself stays well formed.
    return set(std::move(path), Value(protocol::encode_base64url(bytes)));
}

Change erase(Path path) {
    // Removes every member carrying the final name from its parent. The parent path must exist,
    // but a final name that is absent leaves the object as it was.
    return [path](Value& root) {
        const std::string name = path.back();
        Path parent(path.begin(), path.end() - 1);
        auto& members = at(root, parent).as_object();
        std::erase_if(members, [&](const auto& member) { return member.first == name; });
    };
}

Change add(Path object, std::string name, Value value) {
    // Appends at the end, which the readers ignore. A name already present becomes a duplicate
    // member.
    return [object, name, value](Value& root) {
        at(root, object).as_object().emplace_back(name, value);
    };
}

Change rename(Path path, std::string new_name) {
    // Renames every match in place, keeping value and position. Renaming "v" to "protocol" keeps
    // the member count but changes the set.
    return [path, new_name](Value& root) {
        const std::string name = path.back();
        Path parent(path.begin(), path.end() - 1);
        for (auto& member : at(root, parent).as_object()) {
            if (member.first == name) {
                member.first = new_name;
            }
        }
    };
}

// size must be at least 1, since byte 0 is overwritten. The tables use it for 65-byte keys whose
// prefix alone is wrong.
Bytes bytes_of(std::size_t size, std::uint8_t fill, std::uint8_t first) {
    Bytes out(size, fill);
    out[0] = first;
    return out;
}

// One value per reader entry point, except that both lease_accepted values use
// decode_lease_accepted and differ only in the valid payload they start from.
enum class Reader {
    host_hello,
    host_challenge,
    host_proof,
    control_lease_hello,
    agent_challenge_request,
    envelope,
    control_proof,
    lease_accepted_host,
    lease_accepted_viewer,
};

// Each result must be a payload the matching reader accepts, so that a refusal comes from the
// single change under test.
Bytes valid_payload(Reader reader) {
    switch (reader) {
        case Reader::host_hello:
            return encode_host_hello(sample_host_hello());
        case Reader::host_challenge:
            return encode_host_challenge(sample_host_challenge());
        case Reader::host_proof:
            return encode_payload(host_proof_members(sample_host_proof()));
        case Reader::control_lease_hello:
            return encode_control_lease_hello(sample_control_lease_hello());
        case Reader::agent_challenge_request:
            return encode_agent_challenge_request(sample_agent_challenge_request());
        case Reader::envelope:
            return encode_agent_challenge(sample_envelope());
        case Reader::control_proof:
            return encode_payload(control_proof_members(sample_control_proof()));
        case Reader::lease_accepted_host:
            return encode_lease_accepted(sample_lease_accepted("host"));
        case Reader::lease_accepted_viewer:
            return encode_lease_accepted(sample_lease_accepted("viewer"));
    }
    // Reached only for a value outside the named enumerators.
    return {};
}

// Discards the decoded record; the refusal cases care only about whether the reader throws and
// with what text.
void read(Reader reader, const Bytes& payload) {
    switch (reader) {
        case Reader::host_hello:
            decode_host_hello(payload);
            return;
        case Reader::host_challenge:
            decode_host_challenge(payload);
            return;
        case Reader::host_proof:
            read_host_proof(payload);
            return;
        case Reader::control_lease_hello:
            decode_control_lease_hello(payload);
            return;
        case Reader::agent_challenge_request:
            decode_agent_challenge_request(payload);
            return;
        case Reader::envelope:
            parse_agent_challenge_envelope(payload);
            return;
        case Reader::control_proof:
            read_control_proof(payload);
            return;
        case Reader::lease_accepted_host:
        case Reader::lease_accepted_viewer:
            decode_lease_accepted(payload);
            return;
    }
}

// Any exception other than std::invalid_argument escapes and fails the test. The "accepted" result
// lets boundary cases that must pass sit in the same table as refusals.
std::string refusal_of(Reader reader, const Bytes& payload) {
    try {
        read(reader, payload);
        return "accepted";
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
}

// refusal holds the exact what() text, or "accepted" for a case the reader must take.
struct ReaderCase {
    const char* what;
    Reader reader;
    Change change;
    std::string refusal;
};

TEST(LeaseMessages, ReadersRefuseWithFixedSentences) {
    // 32 zero bytes have the right length, so the rule that fires is the all-zero ban rather than
    // the canonical-length check.
    const Bytes zeros_32(32, 0);
    // The lease hello accepts 128 characters; one more, 129, is refused.
    const std::string viewer_128(128, 'v');
    // Groups run from member sets, version and integer forms, and string, object and base64url
    // forms to message rules and authorization statement rules. An empty array reaches the kid
    // type check, while a one-item array is stopped by the parser. A 31-byte nonce encodes to 42
    // characters and 43 '+' characters fall outside the base64url alphabet, so both fail the
    // canonical check.
    const std::vector<ReaderCase> cases = {
        // Member sets.
        {"protocol instead of v", Reader::host_hello, rename({"v"}, "protocol"),
         "host lease hello has unexpected members."},
        {"missing member", Reader::host_hello, erase({"agent_nonce"}),
         "host lease hello has unexpected members."},
        {"extra member", Reader::lease_accepted_host, add({}, "note", Value("x")),
         "lease accepted has unexpected members."},
        {"lease extra member", Reader::host_hello, add({"lease"}, "note", Value(1)),
         "host lease has unexpected members."},
        {"control lease missing member", Reader::control_lease_hello, erase({"lease", "signature"}),
         "control lease has unexpected members."},
        {"challenge extra member", Reader::envelope, add({"agent_challenge"}, "x", Value(1)),
         "agent challenge has unexpected members."},
        {"proof missing member", Reader::host_proof, erase({"role"}),
         "host proof has unexpected members."},
        {"empty array passes the parser", Reader::host_hello,
         set({"lease", "kid"}, Value(strict_json::Array{})), "kid must be a string."},
        {"non-empty array", Reader::host_challenge,
         set({"relay_nonce"}, Value(strict_json::Array{Value(1)})),
         "JSON array has too many items."},
        // Version and integer forms.
        {"v 2", Reader::host_challenge, set({"v"}, Value(2)),
         "Unsupported Brenmarlow relay lease protocol."},
        {"v past uint32", Reader::host_challenge, set({"v"}, Value(4294967296LL)),
         "v exceeds uint32."},
        {"v as string", Reader::host_challenge, set({"v"}, Value("1")), "v must be an integer."},
        {"lease accepted v 2", Reader::lease_accepted_host, set({"v"}, Value(2)),
         "Unsupported Brenmarlow relay lease protocol."},
        {"negative generation", Reader::host_challenge,
         set({"agent_connection_generation"}, Value(-1)),
         "agent_connection_generation must be non-negative."},
        {"boolean integer", Reader::lease_accepted_host, set({"expires_at"}, Value(true)),
         "expires_at must be an integer."},
        {"lease protocol past uint32", Reader::host_hello,
         set({"lease", "min_agent_protocol"}, Value(4294967296LL)),
         "min_agent_protocol exceeds uint32."},
        {"lease protocol 2", Reader::host_hello, set({"lease", "protocol"}, Value(2)),
         "Unsupported authorization protocol version."},
        // Text, object and base64url forms.
        {"role not a string", Reader::host_hello, set({"role"}, Value(nullptr)),
         "role must be a string."},
        {"lease not an object", Reader::host_hello, set({"lease"}, Value("lease")),
         "lease must be an object."},
        {"nonce of 31 bytes", Reader::host_challenge, set_bytes({"relay_nonce"}, Bytes(31, 7)),
         "host challenge relay_nonce is not canonical base64url."},
        {"nonce with padding", Reader::host_hello,
         set({"agent_nonce"}, Value(protocol::encode_base64url(Bytes(32, 7)) + "=")),
         "host lease hello agent_nonce is not canonical base64url."},
        {"nonce in standard base64", Reader::agent_challenge_request,
         set({"challenge"}, Value(std::string(43, '+'))),
         "agent challenge request challenge is not canonical base64url."},
        {"nonce not a string", Reader::host_challenge, set({"relay_nonce"}, Value(5)),
         "relay_nonce must be a string."},
        {"lease signature of 63 bytes", Reader::control_lease_hello,
         set_bytes({"lease", "signature"}, Bytes(63, 1)),
         "control lease signature is not canonical base64url."},
        {"device key of 64 bytes", Reader::envelope, set_bytes({"device_public_key"}, Bytes(64, 4)),
         "agent challenge envelope device_public_key is not canonical base64url."},
        // Message rules.
        {"host hello role", Reader::host_hello, set({"role"}, Value("viewer")),
         "Host hello role is invalid."},
        {"host hello device key", Reader::host_hello,
         set_bytes({"device_public_key"}, bytes_of(65, 0x5a, 0x02)),
         "Host hello device public key is not uncompressed P-256."},
        {"host hello zero nonce", Reader::host_hello, set_bytes({"agent_nonce"}, zeros_32),
         "host hello agent_nonce must not be all zero."},
        {"host challenge upper-case id", Reader::host_challenge,
         set({"host_lease_id"}, Value("11111111-1111-4111-8111-11111111111A")),
         "host challenge host_lease_id is not a canonical UUIDv4."},
        {"host challenge generation 0", Reader::host_challenge,
         set({"agent_connection_generation"}, Value(0)), "Host challenge generation is invalid."},
        {"host challenge zero nonce", Reader::host_challenge, set_bytes({"agent_nonce"}, zeros_32),
         "host challenge agent_nonce must not be all zero."},
        {"lease hello role", Reader::control_lease_hello, set({"role"}, Value("host")),
         "Lease hello role is invalid."},
        {"viewer id of 129 bytes", Reader::control_lease_hello,
         set({"viewer_id"}, Value(viewer_128 + "v")), "Lease hello viewer id is invalid."},
        {"viewer id of 128 bytes", Reader::control_lease_hello,
         set({"viewer_id"}, Value(viewer_128)), "accepted"},
        {"viewer id with a blank", Reader::control_lease_hello,
         set({"viewer_id"}, Value("viewer one")), "Lease hello viewer id is invalid."},
        {"viewer id non-ASCII", Reader::control_lease_hello,
         set({"viewer_id"}, Value("vi\xC3\xA9wer")), "Lease hello viewer id is invalid."},
        {"viewer id empty", Reader::control_lease_hello, set({"viewer_id"}, Value("")),
         "Lease hello viewer id is invalid."},
        {"lease hello target", Reader::control_lease_hello,
         set({"target_device_id"}, Value("device")),
         "lease hello target_device_id is not a canonical UUIDv4."},
        {"lease hello mask 2", Reader::control_lease_hello,
         set({"required_capability_mask"}, Value(2)), "Lease hello capability mask is invalid."},
        {"lease hello mask 33", Reader::control_lease_hello,
         set({"required_capability_mask"}, Value(33)), "Lease hello capability mask is invalid."},
        {"lease hello zero nonce", Reader::control_lease_hello,
         set_bytes({"control_nonce"}, zeros_32), "lease hello control_nonce must not be all zero."},
        {"request viewer id", Reader::agent_challenge_request, set({"viewer_id"}, Value("a/b")),
         "Agent challenge request viewer id is invalid."},
        {"request connection id", Reader::agent_challenge_request,
         set({"relay_connection_id"}, Value(uuid('8').substr(1))),
         "agent challenge request relay_connection_id is not a canonical UUIDv4."},
        {"request generation 0", Reader::agent_challenge_request,
         set({"agent_connection_generation"}, Value(0)),
         "Agent challenge request generation is invalid."},
        {"request zero challenge", Reader::agent_challenge_request,
         set_bytes({"challenge"}, zeros_32),
         "agent challenge request challenge must not be all zero."},
        {"envelope device key", Reader::envelope,
         set_bytes({"device_public_key"}, bytes_of(65, 0x5a, 0x03)),
         "Agent challenge device public key is not P-256."},
        {"challenge zero agent nonce", Reader::envelope,
         set_bytes({"agent_challenge", "agent_nonce"}, zeros_32),
         "agent challenge agent_nonce must not be all zero."},
        {"control proof zero digest", Reader::control_proof,
         set_bytes({"agent_challenge_sha256"}, zeros_32),
         "control proof agent_challenge_sha256 must not be all zero."},
        {"control proof zero challenge", Reader::control_proof, set_bytes({"challenge"}, zeros_32),
         "control proof challenge must not be all zero."},
        {"lease accepted role", Reader::lease_accepted_viewer, set({"role"}, Value("admin")),
         "Lease accepted role is invalid."},
        {"host acceptance with mask", Reader::lease_accepted_host,
         set({"capability_mask"}, Value(1)), "Host lease acceptance contains control fields."},
        {"host acceptance with control id", Reader::lease_accepted_host,
         set({"control_lease_id"}, Value(uuid('6'))),
         "Host lease acceptance contains control fields."},
        {"viewer acceptance without control id", Reader::lease_accepted_viewer,
         set({"control_lease_id"}, Value("")),
         "lease accepted control_lease_id is not a canonical UUIDv4."},
        {"viewer acceptance mask 0", Reader::lease_accepted_viewer,
         set({"capability_mask"}, Value(0)), "Lease accepted capability mask is invalid."},
        {"acceptance expiry 0", Reader::lease_accepted_viewer, set({"expires_at"}, Value(0)),
         "Lease accepted generation or expiration is invalid."},
        {"acceptance connection id", Reader::lease_accepted_host,
         set({"relay_connection_id"}, Value(uuid('g'))),
         "lease accepted relay_connection_id is not a canonical UUIDv4."},
        // Statement rules reached through the signing inputs.
        {"host lease kid empty", Reader::host_hello, set({"lease", "kid"}, Value("")),
         "Authorization string is invalid UTF-8 or empty."},
        {"host lease lifetime", Reader::envelope,
         set({"host_lease", "expires_at"}, Value(1700000000)),
         "Host lease lifetime or protocol is invalid."},
        {"control lease mask 0", Reader::control_lease_hello,
         set({"lease", "capability_mask"}, Value(0)), "Control lease fields are invalid."},
        {"control lease key prefix", Reader::agent_challenge_request,
         set_bytes({"control_lease", "control_ephemeral_public_key"}, bytes_of(65, 9, 0x02)),
         "Authorization public key must be uncompressed P-256 SEC1."},
        {"host proof role", Reader::host_proof, set({"role"}, Value("viewer")),
         "Host proof role is invalid."},
        {"host proof upper-case id", Reader::host_proof,
         set({"device_id"}, Value("33333333-3333-4333-8333-33333333333F")),
         "Authorization UUID is not canonical UUIDv4."},
        {"challenge mask 32", Reader::envelope,
         set({"agent_challenge", "capability_mask"}, Value(32)),
         "Agent challenge fields are invalid."},
        {"control proof generation 0", Reader::control_proof,
         set({"agent_connection_generation"}, Value(0)), "Control proof fields are invalid."},
    };
    // Each case reparses a fresh valid payload, so changes never accumulate from one case to the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Value document = parse_payload(valid_payload(c.reader));
        c.change(document);
        // The serialized document is always well-formed JSON, so a refusal comes from the reader's
        // limits or rules rather than from malformed text.
        EXPECT_EQ(refusal_of(c.reader, to_bytes(strict_json::serialize(document))), c.refusal);
    }
}

TEST(LeaseMessages, PayloadBoundsAndShape) {
    // Whitespace pads a valid message to the exact bound.
    std::string text(protocol::as_text(encode_lease_accepted(sample_lease_accepted("agent"))));
    // Spaces pad the agent form to exactly max_lease_payload_bytes. Acceptance there shows the
    // bound is inclusive and trailing whitespace is allowed; the next push_back makes it one byte
    // over.
    text.append(max_lease_payload_bytes - text.size(), ' ');
    EXPECT_EQ(refusal_of(Reader::lease_accepted_viewer, to_bytes(text)), "accepted");
    text.push_back(' ');
    EXPECT_EQ(refusal_of(Reader::lease_accepted_viewer, to_bytes(text)),
              "lease accepted payload size is invalid.");
    // An empty payload fails the size check, with the message named, before any JSON parsing.
    EXPECT_EQ(refusal_of(Reader::host_hello, Bytes{}), "host lease hello payload size is invalid.");
    // "[]" parses but is not an object, so the message's shape check refuses it.
    EXPECT_EQ(refusal_of(Reader::host_proof, to_bytes("[]")), "host proof must be an object.");
    // The parser refuses the trailing x before member rules could reject the incomplete object.
    EXPECT_EQ(refusal_of(Reader::control_lease_hello, to_bytes("{\"v\":1} x")),
              "JSON input has trailing data.");

    // A 25th member in any object is refused by the parser itself.
    Value document = parse_payload(valid_payload(Reader::control_lease_hello));
    // The sample control lease has 16 members, so nine more make 25, one past the per-object limit
    // the readers apply.
    for (int i = 0; i < 9; ++i) {
        at(document, {"lease"}).as_object().emplace_back("extra" + std::to_string(i), Value(i));
    }
    EXPECT_EQ(refusal_of(Reader::control_lease_hello, to_bytes(strict_json::serialize(document))),
              "JSON object has too many members.");

    // Deeper than depth 5 is refused before any member rule.
    EXPECT_EQ(refusal_of(Reader::host_hello, to_bytes(R"({"a":{"b":{"c":{"d":{"e":{"f":1}}}}}})")),
              "JSON nesting is too deep.");

    // {"p":""} is 8 bytes, so a string of payload_size - 8 characters yields exactly payload_size
    // bytes, given the compact writer output shown above.
    auto members_of_size = [](std::size_t payload_size) {
        Members members;
        members.emplace_back("p", Value(std::string(payload_size - 8, 'x')));  // {"p":"..."}
        return members;
    };
    // The writer enforces the same inclusive bound as the readers, with its own sentence: exactly
    // the maximum is written, one more throws.
    EXPECT_EQ(encode_payload(members_of_size(max_lease_payload_bytes)).size(),
              max_lease_payload_bytes);
    try {
        encode_payload(members_of_size(max_lease_payload_bytes + 1));
        ADD_FAILURE() << "oversized payload written";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Relay authorization payload is too large.");
    }
}

// ---- Writer refusals ----

struct WriterCase {
    const char* what;
    std::function<void()> write;
    std::string refusal;
};

TEST(LeaseMessages, WritersRefuseInvalidRecords) {
    // 2^63, one past the largest signed 64-bit value. The uint64 record fields can hold it, but
    // the writers refuse it.
    constexpr std::uint64_t past_json = std::uint64_t{1} << 63;
    // Each case copies a sample, breaks one field and calls a writer or member builder. Both
    // reject invalid records by throwing before producing output.
    const std::vector<WriterCase> cases = {
        {"hello protocol 2",
         [] {
             HostHello hello = sample_host_hello();
             // Valid payloads carry 1 here; 2 is refused, and the envelope case shows 0 refused as
             // well.
             hello.protocol = 2;
             encode_host_hello(hello);
         },
         "Unsupported Brenmarlow relay lease protocol."},
        {"hello role",
         [] {
             HostHello hello = sample_host_hello();
             hello.role = "agent";
             encode_host_hello(hello);
         },
         "Host hello role is invalid."},
        {"hello with an invalid lease",
         [] {
             HostHello hello = sample_host_hello();
             // The nested lease is validated while the hello is written, so the refusal comes from
             // the authorization layer's UUID rule.
             hello.lease.lease_id = "not-a-uuid";
             encode_host_hello(hello);
         },
         "Authorization UUID is not canonical UUIDv4."},
        {"lease issued_at past the JSON range",
         [] {
             HostHello hello = sample_host_hello();
             hello.lease.issued_at = past_json;
             // Keeps expires_at after issued_at, so the range check on issued_at is what the
             // refusal names.
             hello.lease.expires_at = past_json + 1;
             encode_host_hello(hello);
         },
         "host lease issued_at exceeds the JSON integer range."},
        {"control lease generation past the JSON range",
         [] {
             ControlLeaseHello hello = sample_control_lease_hello();
             hello.lease.session_generation = past_json;
             encode_control_lease_hello(hello);
         },
         "control lease session_generation exceeds the JSON integer range."},
        {"challenge generation past the JSON range",
         [] {
             HostChallenge challenge = sample_host_challenge();
             challenge.agent_connection_generation = past_json;
             encode_host_challenge(challenge);
         },
         "host challenge generation exceeds the JSON integer range."},
        {"host proof generation past the JSON range",
         [] {
             HostProof proof = sample_host_proof();
             proof.agent_connection_generation = std::numeric_limits<std::uint64_t>::max();
             // Building the members alone triggers the check, so proofs are validated before
             // encode_payload ever runs.
             host_proof_members(proof);
         },
         "host proof generation exceeds the JSON integer range."},
        {"acceptance expiry past the JSON range",
         [] {
             LeaseAccepted accepted = sample_lease_accepted("viewer");
             accepted.expires_at = past_json;
             encode_lease_accepted(accepted);
         },
         "lease accepted expiration exceeds the JSON integer range."},
        {"acceptance for host with control fields",
         [] {
             LeaseAccepted accepted = sample_lease_accepted("host");
             // A host acceptance carrying any control field is refused on writing, with the same
             // sentence the reader uses.
             accepted.capability_mask = 1;
             encode_lease_accepted(accepted);
         },
         "Host lease acceptance contains control fields."},
        {"lease hello viewer id",
         [] {
             ControlLeaseHello hello = sample_control_lease_hello();
             // 129 characters, one past the length the reader accepts, is refused by the writer
             // too.
             hello.viewer_id = std::string(129, 'a');
             encode_control_lease_hello(hello);
         },
         "Lease hello viewer id is invalid."},
        {"request zero nonce",
         [] {
             AgentChallengeRequest request = sample_agent_challenge_request();
             // Value-initialization sets all 32 bytes to zero.
             request.control_nonce = {};
             encode_agent_challenge_request(request);
         },
         "agent challenge request control_nonce must not be all zero."},
        {"envelope protocol 0",
         [] {
             AgentChallengeEnvelope envelope = sample_envelope();
             envelope.protocol = 0;
             encode_agent_challenge(envelope);
         },
         "Unsupported Brenmarlow relay lease protocol."},
        {"envelope with an invalid challenge",
         [] {
             AgentChallengeEnvelope envelope = sample_envelope();
             // The envelope writer validates the nested challenge and reports it with the
             // challenge's own sentence.
             envelope.agent_challenge.agent_connection_generation = 0;
             encode_agent_challenge(envelope);
         },
         "Agent challenge fields are invalid."},
        {"control proof mask",
         [] {
             ControlProof proof = sample_control_proof();
             proof.capability_mask = 2;
             control_proof_members(proof);
         },
         "Control proof fields are invalid."},
    };
    // Any writer that returns normally is reported as "written"; exceptions of other types escape
    // and fail the test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            c.write();
            ADD_FAILURE() << "written";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), c.refusal);
        }
    }
}

TEST(LeaseMessages, DevicePublicKeyDigest) {
    const P256PublicKey key = device_key();
    // The expected digest is plain SHA-256 over all 65 key bytes, prefix included.
    const Bytes expected = protocol::sha256(key);
    const Bytes32 digest = device_public_key_sha256(key);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), expected.begin(), expected.end()));
    try {
        // Same length but prefix 0x02, so the refusal comes from the uncompressed-form check
        // before any hashing.
        device_public_key_sha256(device_key(0x02));
        ADD_FAILURE() << "compressed key accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Device public key is not uncompressed P-256.");
    }
}

}  // namespace
}  // namespace brenmarlow::lease_protocol
