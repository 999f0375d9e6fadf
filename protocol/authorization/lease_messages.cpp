/*
 * Converts relay lease messages between their typed structs and size-limited JSON payloads. Each
 * message has an encode function that validates the struct, writes its members in a fixed order
 * through MemberWriter and serializes them with encode_payload. Its decode counterpart parses with
 * decode_payload, demands exactly the expected member names through MemberReader, reads each typed
 * field and runs the same validation. Nested leases, challenges and proofs are handled by paired
 * member builders and readers. On each of these paths every refusal is a std::invalid_argument
 * whose text names the object and member at fault.
 */
#include "protocol/authorization/lease_messages.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <span>
#include <stdexcept>
#include <utility>

#include "protocol/crypto/encoding.h"

namespace brenmarlow::lease_protocol {

namespace {

using strict_json::Value;

// Parse limits handed to every strict_json::parse call below; the first field is the same payload
// cap that encode_payload and decode_payload enforce.
constexpr strict_json::ParseLimits lease_parse_limits{max_lease_payload_bytes, 5, 1024, 0, 24};

// Largest unsigned value that fits a signed 64-bit JSON integer, 9223372036854775807; anything
// above it cannot be written without changing sign.
constexpr std::uint64_t max_json_integer =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Single exit for every validation failure, so callers see one exception type whatever the cause.
[[noreturn]] void refuse(std::string text) { throw std::invalid_argument(std::move(text)); }

// Builds the "<label> <name>" prefix for refusal texts, e.g. "host challenge" and "relay_nonce"
// give "host challenge relay_nonce".
std::string join(std::string_view label, std::string_view name) {
    std::string text(label);
    text.push_back(' ');
    text.append(name);
    return text;
}

// Only the single value lease_message_protocol is accepted; there is no range of compatible
// versions.
void check_protocol(std::uint32_t protocol) {
    if (protocol != lease_message_protocol) {
        refuse("Unsupported Brenmarlow relay lease protocol.");
    }
}

// Refuses any text that strict_json does not accept as a canonical UUIDv4.
void check_uuid(std::string_view text, std::string_view label, std::string_view name) {
    if (!strict_json::is_canonical_uuid_v4(text)) {
        refuse(join(label, name) + " is not a canonical UUIDv4.");
    }
}

// Refuses a fixed-size byte array whose bytes are all zero, so a nonce or digest that was never
// filled in cannot pass.
template <std::size_t N>
void check_not_all_zero(const std::array<std::uint8_t, N>& bytes, std::string_view label,
                        std::string_view name) {
    if (std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; })) {
        refuse(join(label, name) + " must not be all zero.");
    }
}

// Appends members in writing order.
class MemberWriter {
  public:
    // Stores the value as a JSON string with no checks.
    void text(std::string_view name, std::string_view value) {
        members_.emplace_back(std::string(name), Value(value));
    }
    // Refuses values above max_json_integer before the cast, so 2^63 is rejected rather than
    // written as a negative number; range_label names the field in that refusal.
    void integer(std::string_view name, std::uint64_t value, std::string_view range_label) {
        if (value > max_json_integer) {
            refuse(std::string(range_label) + " exceeds the JSON integer range.");
        }
        members_.emplace_back(std::string(name), Value(static_cast<std::int64_t>(value)));
    }
    // Needs no range check, since every uint32 fits in a signed 64-bit integer.
    void u32(std::string_view name, std::uint32_t value) {
        members_.emplace_back(std::string(name), Value(static_cast<std::int64_t>(value)));
    }
    // Fixed-size byte fields travel as base64url text.
    void bytes(std::string_view name, ByteView value) {
        members_.emplace_back(std::string(name), Value(protocol::encode_base64url(value)));
    }
    // Nests an already-built member list, as the lease builders produce, as a JSON object.
    void object(std::string_view name, Members&& value) {
        members_.emplace_back(std::string(name), Value(std::move(value)));
    }
    // Moves the collected members out; the writer is meant to be used once per object.
    Members take() { return std::move(members_); }

  private:
    // Members in insertion order; the serialized output follows this order.
    Members members_;
};

// Reads the members of one object; the label names the object in refusal texts.
class MemberReader {
  public:
    // Keeps a reference to the members and a view of the label, so both must outlive the reader;
    // every decoder below keeps the parsed members as a local for this reason.
    MemberReader(const Members& members, std::string_view label)
        : members_(members), label_(label) {}

    // Refuses missing or extra members, so an unknown field fails the decode instead of being
    // ignored.
    void require_exactly(std::initializer_list<std::string_view> names) const {
        strict_json::require_exact_members(members_, names, label_);
    }

    std::string text(std::string_view name) const { return string_member(name); }

    // Accepts only JSON integers from 0 up to the signed 64-bit maximum, so the result always fits
    // back through MemberWriter::integer.
    std::uint64_t integer(std::string_view name) const {
        const Value& value = member(name);
        if (!value.is_integer()) {
            refuse(std::string(name) + " must be an integer.");
        }
        // Negative numbers are refused here rather than wrapping to huge unsigned values in the
        // cast below.
        if (value.as_integer() < 0) {
            refuse(std::string(name) + " must be non-negative.");
        }
        return static_cast<std::uint64_t>(value.as_integer());
    }

    // Goes through integer() first, so a string or negative value is refused with that method's
    // text before the uint32 bound is checked.
    std::uint32_t u32(std::string_view name) const {
        const std::uint64_t value = integer(name);
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            refuse(std::string(name) + " exceeds uint32.");
        }
        return static_cast<std::uint32_t>(value);
    }

    // "v": a u32 that must be the lease message protocol.
    std::uint32_t version() const {
        const std::uint32_t value = u32("v");
        check_protocol(value);
        return value;
    }

    // Reads a base64url string member that must decode to exactly N bytes, such as 32 for nonces
    // and digests, 64 for signatures and 65 for public keys.
    template <std::size_t N>
    std::array<std::uint8_t, N> bytes(std::string_view name) const {
        const std::string& encoded = string_member(name);
        Bytes decoded;
        try {
            // Any exception from the fixed-length decode, whatever its cause, is turned into one
            // refusal naming the object and member.
            decoded = protocol::decode_base64url_fixed(encoded, N);
        } catch (const std::exception&) {
            refuse(join(label_, name) + " is not canonical base64url.");
        }
        // The array is zero-initialised before the decoded bytes are copied over it.
        std::array<std::uint8_t, N> out{};
        std::copy(decoded.begin(), decoded.end(), out.begin());
        return out;
    }

    // Returns a reference into the members being read, so the nested object lives only as long as
    // the outer parse result.
    const Members& object(std::string_view name) const {
        const Value& value = member(name);
        if (!value.is_object()) {
            refuse(std::string(name) + " must be an object.");
        }
        return value.as_object();
    }

    // Exposes the label given at construction.
    std::string_view label() const { return label_; }

  private:
    // Lookup of a required member; strict_json refuses an absent name using this object's label.
    const Value& member(std::string_view name) const {
        return strict_json::require_member(members_, name, label_);
    }

    // Returns a reference into the parsed value, so text() copies it into a std::string.
    const std::string& string_member(std::string_view name) const {
        const Value& value = member(name);
        if (!value.is_string()) {
            refuse(std::string(name) + " must be a string.");
        }
        return value.as_string();
    }

    // Reference to the caller's members; the reader owns nothing.
    const Members& members_;
    // View of the caller's label, used in refusal texts.
    std::string_view label_;
};

// Object labels used in refusal texts and passed to decode_payload, one per message or nested
// object.
constexpr std::string_view host_hello_label = "host lease hello";
constexpr std::string_view host_challenge_label = "host challenge";
constexpr std::string_view host_proof_label = "host proof";
constexpr std::string_view control_lease_hello_label = "lease hello";
constexpr std::string_view agent_challenge_request_label = "agent challenge request";
constexpr std::string_view envelope_label = "agent challenge envelope";
constexpr std::string_view control_proof_label = "control proof";
constexpr std::string_view lease_accepted_label = "lease accepted";
constexpr std::string_view host_lease_label = "host lease";
constexpr std::string_view control_lease_label = "control lease";
constexpr std::string_view agent_challenge_label = "agent challenge";

// Only the reader insists on the device key's form; the writer sends what the agent handed over.
enum class DeviceKeyCheck { skip, require_uncompressed };

// Shared by encode_host_hello and decode_host_hello, so both sides refuse the same bad hellos;
// key_check decides whether the device key prefix is inspected.
void check_host_hello(const HostHello& hello, DeviceKeyCheck key_check) {
    check_protocol(hello.protocol);
    // Exactly two role strings are accepted; any other, including an empty one, is refused.
    if (hello.role != "host" && hello.role != "host-cursor") {
        refuse("Host hello role is invalid.");
    }
    // A first byte of 0x04 marks an uncompressed P-256 point, as the refusal text states.
    if (key_check == DeviceKeyCheck::require_uncompressed && hello.device_public_key[0] != 0x04) {
        refuse("Host hello device public key is not uncompressed P-256.");
    }
    check_not_all_zero(hello.agent_nonce, "host hello", "agent_nonce");
}

void check_host_challenge(const HostChallenge& challenge) {
    check_protocol(challenge.protocol);
    check_uuid(challenge.relay_connection_id, host_challenge_label, "relay_connection_id");
    check_uuid(challenge.host_lease_id, host_challenge_label, "host_lease_id");
    // Generation 0 is refused; any value from 1 up is accepted.
    if (challenge.agent_connection_generation == 0) {
        refuse("Host challenge generation is invalid.");
    }
    check_not_all_zero(challenge.relay_nonce, host_challenge_label, "relay_nonce");
    check_not_all_zero(challenge.agent_nonce, host_challenge_label, "agent_nonce");
}

void check_control_lease_hello(const ControlLeaseHello& hello) {
    check_protocol(hello.protocol);
    if (hello.role != "viewer" && hello.role != "viewer-cursor") {
        refuse("Lease hello role is invalid.");
    }
    // Uses the same character and length rule as is_valid_viewer_id below.
    if (!is_valid_viewer_id(hello.viewer_id)) {
        refuse("Lease hello viewer id is invalid.");
    }
    check_uuid(hello.target_device_id, control_lease_hello_label, "target_device_id");
    // The mask rule lives in authorization::is_valid_capability_mask; this only turns a false
    // result into a refusal.
    if (!authorization::is_valid_capability_mask(hello.required_capability_mask)) {
        refuse("Lease hello capability mask is invalid.");
    }
    check_not_all_zero(hello.control_nonce, control_lease_hello_label, "control_nonce");
}

// Shared by the encoder and decoder; it checks the request's own fields only, while the nested
// control lease is checked by control_lease_signing_input.
void check_agent_challenge_request(const AgentChallengeRequest& request) {
    check_protocol(request.protocol);
    if (!is_valid_viewer_id(request.viewer_id)) {
        refuse("Agent challenge request viewer id is invalid.");
    }
    check_uuid(request.relay_connection_id, agent_challenge_request_label, "relay_connection_id");
    if (request.agent_connection_generation == 0) {
        refuse("Agent challenge request generation is invalid.");
    }
    check_not_all_zero(request.control_nonce, agent_challenge_request_label, "control_nonce");
    check_not_all_zero(request.challenge, agent_challenge_request_label, "challenge");
}

}  // namespace

// Accepts 1 to 128 characters from ASCII letters, digits and "-._~"; for example "viewer-01"
// passes, while an empty id, a 129-character id or "a b" fails.
bool is_valid_viewer_id(std::string_view id) noexcept {
    if (id.empty() || id.size() > 128) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '_' || c == '~';
    });
}

// Hashes all 65 bytes of the key, prefix byte included, after refusing any key that does not start
// with 0x04.
Bytes32 device_public_key_sha256(const P256PublicKey& key) {
    if (key[0] != 0x04) {
        refuse("Device public key is not uncompressed P-256.");
    }
    const Bytes digest = protocol::sha256(key);
    // Guards the copy into the 32-byte array below against a digest of any other length; this one
    // refusal is a runtime_error rather than invalid_argument.
    if (digest.size() != 32) {
        throw std::runtime_error("SHA-256 returned an invalid length.");
    }
    Bytes32 out{};
    std::copy(digest.begin(), digest.end(), out.begin());
    return out;
}

// The size limit is checked on the serialized text, so an oversized message is refused before any
// bytes are returned.
Bytes encode_payload(Members&& members) {
    const std::string text = strict_json::serialize(Value(std::move(members)));
    if (text.size() > max_lease_payload_bytes) {
        refuse("Relay authorization payload is too large.");
    }
    return Bytes(text.begin(), text.end());
}

// Refuses an empty payload and any payload over max_lease_payload_bytes before parsing; the parse
// itself runs with lease_parse_limits.
Members decode_payload(ByteView payload, std::string_view label) {
    if (payload.empty() || payload.size() > max_lease_payload_bytes) {
        refuse(std::string(label) + " payload size is invalid.");
    }
    // The bytes are viewed as characters without copying; payload must stay alive through the
    // parse.
    Value document = strict_json::parse(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()),
        lease_parse_limits);
    // A valid JSON array or scalar at the top level is still refused; every lease message is an
    // object.
    if (!document.is_object()) {
        refuse(std::string(label) + " must be an object.");
    }
    // Moves the members out of the parsed document so they can be returned without copying.
    return std::move(document.as_object());
}

// ---- Leases ----

Members host_lease_members(const authorization::HostLease& lease) {
    // The returned signing input is not kept, so this call matters only for what it checks or
    // throws before any member is written.
    authorization::host_lease_signing_input(lease);
    MemberWriter out;
    out.u32("protocol", lease.protocol);
    out.text("kid", lease.kid);
    out.text("lease_id", lease.lease_id);
    out.text("account_id", lease.account_id);
    out.text("device_id", lease.device_id);
    out.text("binding_id", lease.binding_id);
    out.bytes("device_pubkey_sha256", lease.device_pubkey_sha256);
    out.text("relay_instance_id", lease.relay_instance_id);
    // issued_at and expires_at are unsigned in the struct, so values above 2^63-1 are refused here
    // instead of being written as negative JSON numbers.
    out.integer("issued_at", lease.issued_at, "host lease issued_at");
    out.integer("expires_at", lease.expires_at, "host lease expires_at");
    out.u32("min_agent_protocol", lease.min_agent_protocol);
    out.bytes("signature", lease.signature);
    return out.take();
}

// Reads the members written by host_lease_members; the member order in the input does not matter,
// only the exact set of names.
authorization::HostLease read_host_lease(const Members& members) {
    const MemberReader in(members, host_lease_label);
    in.require_exactly({"protocol", "kid", "lease_id", "account_id", "device_id", "binding_id",
                        "device_pubkey_sha256", "relay_instance_id", "issued_at", "expires_at",
                        "min_agent_protocol", "signature"});
    authorization::HostLease lease;
    lease.protocol = in.u32("protocol");
    lease.kid = in.text("kid");
    lease.lease_id = in.text("lease_id");
    lease.account_id = in.text("account_id");
    lease.device_id = in.text("device_id");
    lease.binding_id = in.text("binding_id");
    // The digest must decode to exactly 32 bytes and the signature below to exactly 64.
    lease.device_pubkey_sha256 = in.bytes<32>("device_pubkey_sha256");
    lease.relay_instance_id = in.text("relay_instance_id");
    lease.issued_at = in.integer("issued_at");
    lease.expires_at = in.integer("expires_at");
    lease.min_agent_protocol = in.u32("min_agent_protocol");
    lease.signature = in.bytes<64>("signature");
    // Run again once every field is filled in, so a lease rejected by the signing-input builder is
    // refused here too; the result is discarded.
    authorization::host_lease_signing_input(lease);
    return lease;
}

// Mirrors host_lease_members for control leases, adding the session, ephemeral key, capability and
// control protocol fields.
Members control_lease_members(const authorization::ControlLease& lease) {
    authorization::control_lease_signing_input(lease);
    MemberWriter out;
    out.u32("protocol", lease.protocol);
    out.text("kid", lease.kid);
    out.text("lease_id", lease.lease_id);
    out.text("account_id", lease.account_id);
    out.text("device_id", lease.device_id);
    out.text("binding_id", lease.binding_id);
    out.text("active_session_id", lease.active_session_id);
    // session_generation and capability_mask pass through the same signed 64-bit range check as
    // the timestamps.
    out.integer("session_generation", lease.session_generation, "control lease session_generation");
    out.bytes("control_ephemeral_public_key", lease.control_ephemeral_public_key);
    out.integer("capability_mask", lease.capability_mask, "control lease capability_mask");
    out.text("relay_instance_id", lease.relay_instance_id);
    out.integer("issued_at", lease.issued_at, "control lease issued_at");
    out.integer("expires_at", lease.expires_at, "control lease expires_at");
    out.u32("min_control_protocol", lease.min_control_protocol);
    out.u32("min_agent_protocol", lease.min_agent_protocol);
    out.bytes("signature", lease.signature);
    return out.take();
}

// Reads the members written by control_lease_members and refuses any other set of names.
authorization::ControlLease read_control_lease(const Members& members) {
    const MemberReader in(members, control_lease_label);
    in.require_exactly({"protocol", "kid", "lease_id", "account_id", "device_id", "binding_id",
                        "active_session_id", "session_generation", "control_ephemeral_public_key",
                        "capability_mask", "relay_instance_id", "issued_at", "expires_at",
                        "min_control_protocol", "min_agent_protocol", "signature"});
    authorization::ControlLease lease;
    lease.protocol = in.u32("protocol");
    lease.kid = in.text("kid");
    lease.lease_id = in.text("lease_id");
    lease.account_id = in.text("account_id");
    lease.device_id = in.text("device_id");
    lease.binding_id = in.text("binding_id");
    lease.active_session_id = in.text("active_session_id");
    lease.session_generation = in.integer("session_generation");
    // The ephemeral public key must decode to 65 bytes; its first byte is not inspected in this
    // function.
    lease.control_ephemeral_public_key = in.bytes<65>("control_ephemeral_public_key");
    lease.capability_mask = in.integer("capability_mask");
    lease.relay_instance_id = in.text("relay_instance_id");
    lease.issued_at = in.integer("issued_at");
    lease.expires_at = in.integer("expires_at");
    lease.min_control_protocol = in.u32("min_control_protocol");
    lease.min_agent_protocol = in.u32("min_agent_protocol");
    lease.signature = in.bytes<64>("signature");
    // Called only for its checks once the lease is complete; the result is discarded.
    authorization::control_lease_signing_input(lease);
    return lease;
}

// ---- Statements with their signatures ----

Members agent_challenge_members(const authorization::AgentChallenge& challenge) {
    // Checked through the signing-input builder before writing, as the lease builders do.
    authorization::agent_challenge_signing_input(challenge);
    MemberWriter out;
    out.u32("protocol", challenge.protocol);
    out.text("control_lease_id", challenge.control_lease_id);
    out.text("host_lease_id", challenge.host_lease_id);
    out.text("device_id", challenge.device_id);
    out.text("binding_id", challenge.binding_id);
    out.text("relay_instance_id", challenge.relay_instance_id);
    out.text("relay_connection_id", challenge.relay_connection_id);
    out.integer("agent_connection_generation", challenge.agent_connection_generation,
                "agent challenge generation");
    out.integer("capability_mask", challenge.capability_mask, "agent challenge capability_mask");
    out.bytes("control_nonce", challenge.control_nonce);
    out.bytes("agent_nonce", challenge.agent_nonce);
    out.bytes("challenge", challenge.challenge);
    out.bytes("signature", challenge.signature);
    return out.take();
}

// Besides the exact member set and byte lengths, refuses all-zero nonces and challenge, then runs
// the signing-input builder over the finished struct.
authorization::AgentChallenge read_agent_challenge(const Members& members) {
    const MemberReader in(members, agent_challenge_label);
    in.require_exactly({"protocol", "control_lease_id", "host_lease_id", "device_id", "binding_id",
                        "relay_instance_id", "relay_connection_id", "agent_connection_generation",
                        "capability_mask", "control_nonce", "agent_nonce", "challenge",
                        "signature"});
    authorization::AgentChallenge challenge;
    challenge.protocol = in.u32("protocol");
    challenge.control_lease_id = in.text("control_lease_id");
    challenge.host_lease_id = in.text("host_lease_id");
    challenge.device_id = in.text("device_id");
    challenge.binding_id = in.text("binding_id");
    challenge.relay_instance_id = in.text("relay_instance_id");
    challenge.relay_connection_id = in.text("relay_connection_id");
    challenge.agent_connection_generation = in.integer("agent_connection_generation");
    challenge.capability_mask = in.integer("capability_mask");
    challenge.control_nonce = in.bytes<32>("control_nonce");
    challenge.agent_nonce = in.bytes<32>("agent_nonce");
    challenge.challenge = in.bytes<32>("challenge");
    challenge.signature = in.bytes<64>("signature");
    // The zero checks come after every member is read, so a missing or malformed member is
    // reported before a zero nonce.
    check_not_all_zero(challenge.control_nonce, agent_challenge_label, "control_nonce");
    check_not_all_zero(challenge.agent_nonce, agent_challenge_label, "agent_nonce");
    check_not_all_zero(challenge.challenge, agent_challenge_label, "challenge");
    authorization::agent_challenge_signing_input(challenge);
    return challenge;
}

// Writes the host proof members after the signing-input builder has accepted the proof.
Members host_proof_members(const HostProof& proof) {
    authorization::host_proof_signing_input(proof);
    MemberWriter out;
    out.u32("protocol", proof.protocol);
    out.text("role", proof.role);
    out.text("device_id", proof.device_id);
    out.text("binding_id", proof.binding_id);
    out.text("host_lease_id", proof.host_lease_id);
    out.text("relay_instance_id", proof.relay_instance_id);
    out.text("relay_connection_id", proof.relay_connection_id);
    out.integer("agent_connection_generation", proof.agent_connection_generation,
                "host proof generation");
    out.bytes("relay_nonce", proof.relay_nonce);
    out.bytes("agent_nonce", proof.agent_nonce);
    out.bytes("signature", proof.signature);
    return out.take();
}

// Unlike read_agent_challenge and read_control_proof, this reader adds no all-zero checks of its
// own; the rest is left to host_proof_signing_input.
HostProof read_host_proof(const Members& members) {
    const MemberReader in(members, host_proof_label);
    in.require_exactly({"protocol", "role", "device_id", "binding_id", "host_lease_id",
                        "relay_instance_id", "relay_connection_id", "agent_connection_generation",
                        "relay_nonce", "agent_nonce", "signature"});
    HostProof proof;
    proof.protocol = in.u32("protocol");
    proof.role = in.text("role");
    proof.device_id = in.text("device_id");
    proof.binding_id = in.text("binding_id");
    proof.host_lease_id = in.text("host_lease_id");
    proof.relay_instance_id = in.text("relay_instance_id");
    proof.relay_connection_id = in.text("relay_connection_id");
    proof.agent_connection_generation = in.integer("agent_connection_generation");
    proof.relay_nonce = in.bytes<32>("relay_nonce");
    proof.agent_nonce = in.bytes<32>("agent_nonce");
    proof.signature = in.bytes<64>("signature");
    authorization::host_proof_signing_input(proof);
    return proof;
}

// Overload for a raw payload: parses it as a top-level host proof object and then reads it.
HostProof read_host_proof(ByteView payload) {
    return read_host_proof(decode_payload(payload, host_proof_label));
}

// Writes the control proof members, including the agent challenge digest, after the signing-input
// builder has accepted the proof.
Members control_proof_members(const ControlProof& proof) {
    authorization::control_proof_signing_input(proof);
    MemberWriter out;
    out.u32("protocol", proof.protocol);
    out.text("control_lease_id", proof.control_lease_id);
    out.text("host_lease_id", proof.host_lease_id);
    out.text("device_id", proof.device_id);
    out.text("binding_id", proof.binding_id);
    out.text("relay_instance_id", proof.relay_instance_id);
    out.text("relay_connection_id", proof.relay_connection_id);
    out.integer("agent_connection_generation", proof.agent_connection_generation,
                "control proof generation");
    out.integer("capability_mask", proof.capability_mask, "control proof capability_mask");
    out.bytes("control_nonce", proof.control_nonce);
    out.bytes("agent_nonce", proof.agent_nonce);
    out.bytes("challenge", proof.challenge);
    out.bytes("agent_challenge_sha256", proof.agent_challenge_sha256);
    out.bytes("signature", proof.signature);
    return out.take();
}

// Like read_agent_challenge it refuses all-zero nonces and challenge, and here also an all-zero
// agent_challenge_sha256.
ControlProof read_control_proof(const Members& members) {
    const MemberReader in(members, control_proof_label);
    in.require_exactly({"protocol", "control_lease_id", "host_lease_id", "device_id", "binding_id",
                        "relay_instance_id", "relay_connection_id", "agent_connection_generation",
                        "capability_mask", "control_nonce", "agent_nonce", "challenge",
                        "agent_challenge_sha256", "signature"});
    ControlProof proof;
    proof.protocol = in.u32("protocol");
    proof.control_lease_id = in.text("control_lease_id");
    proof.host_lease_id = in.text("host_lease_id");
    proof.device_id = in.text("device_id");
    proof.binding_id = in.text("binding_id");
    proof.relay_instance_id = in.text("relay_instance_id");
    proof.relay_connection_id = in.text("relay_connection_id");
    proof.agent_connection_generation = in.integer("agent_connection_generation");
    proof.capability_mask = in.integer("capability_mask");
    proof.control_nonce = in.bytes<32>("control_nonce");
    proof.agent_nonce = in.bytes<32>("agent_nonce");
    proof.challenge = in.bytes<32>("challenge");
    proof.agent_challenge_sha256 = in.bytes<32>("agent_challenge_sha256");
    proof.signature = in.bytes<64>("signature");
    check_not_all_zero(proof.control_nonce, control_proof_label, "control_nonce");
    check_not_all_zero(proof.agent_nonce, control_proof_label, "agent_nonce");
    check_not_all_zero(proof.challenge, control_proof_label, "challenge");
    check_not_all_zero(proof.agent_challenge_sha256, control_proof_label, "agent_challenge_sha256");
    authorization::control_proof_signing_input(proof);
    return proof;
}

// Overload for a raw payload, parsed as a top-level control proof object.
ControlProof read_control_proof(ByteView payload) {
    return read_control_proof(decode_payload(payload, control_proof_label));
}

// ---- Messages ----

Bytes encode_host_hello(const HostHello& hello) {
    // The device key prefix is not checked when encoding; the nested lease is checked inside
    // host_lease_members.
    check_host_hello(hello, DeviceKeyCheck::skip);
    MemberWriter out;
    out.u32("v", hello.protocol);
    out.text("role", hello.role);
    // The lease is built, and checked, before the outer members are serialized; a bad lease stops
    // the encode here.
    out.object("lease", host_lease_members(hello.lease));
    out.bytes("device_public_key", hello.device_public_key);
    out.bytes("agent_nonce", hello.agent_nonce);
    // The whole hello, nested lease included, must fit within max_lease_payload_bytes.
    return encode_payload(out.take());
}

// Parses, checks the exact top-level members, reads each field, then validates with the device key
// prefix required.
HostHello decode_host_hello(ByteView payload) {
    const Members members = decode_payload(payload, host_hello_label);
    const MemberReader in(members, host_hello_label);
    in.require_exactly({"v", "role", "lease", "device_public_key", "agent_nonce"});
    HostHello hello;
    // version() both reads "v" and refuses any value other than the lease message protocol.
    hello.protocol = in.version();
    hello.role = in.text("role");
    // The nested lease is read from a reference into members, which stays alive until this
    // function returns.
    hello.lease = read_host_lease(in.object("lease"));
    hello.device_public_key = in.bytes<65>("device_public_key");
    hello.agent_nonce = in.bytes<32>("agent_nonce");
    // The struct-level checks run last, so type and length errors are reported before role, prefix
    // or nonce errors.
    check_host_hello(hello, DeviceKeyCheck::require_uncompressed);
    return hello;
}

// Validates the challenge before writing, so an invalid UUID, generation 0 or an all-zero nonce is
// never encoded.
Bytes encode_host_challenge(const HostChallenge& challenge) {
    check_host_challenge(challenge);
    MemberWriter out;
    out.u32("v", challenge.protocol);
    out.text("relay_connection_id", challenge.relay_connection_id);
    out.text("host_lease_id", challenge.host_lease_id);
    out.integer("agent_connection_generation", challenge.agent_connection_generation,
                "host challenge generation");
    out.bytes("relay_nonce", challenge.relay_nonce);
    out.bytes("agent_nonce", challenge.agent_nonce);
    return encode_payload(out.take());
}

HostChallenge decode_host_challenge(ByteView payload) {
    const Members members = decode_payload(payload, host_challenge_label);
    const MemberReader in(members, host_challenge_label);
    in.require_exactly({"v", "relay_connection_id", "host_lease_id", "agent_connection_generation",
                        "relay_nonce", "agent_nonce"});
    HostChallenge challenge;
    challenge.protocol = in.version();
    challenge.relay_connection_id = in.text("relay_connection_id");
    challenge.host_lease_id = in.text("host_lease_id");
    // Generation 0 is accepted by integer() and refused by check_host_challenge below.
    challenge.agent_connection_generation = in.integer("agent_connection_generation");
    challenge.relay_nonce = in.bytes<32>("relay_nonce");
    challenge.agent_nonce = in.bytes<32>("agent_nonce");
    check_host_challenge(challenge);
    return challenge;
}

// Validates the hello's own fields, then builds and checks the nested control lease while writing.
Bytes encode_control_lease_hello(const ControlLeaseHello& hello) {
    check_control_lease_hello(hello);
    MemberWriter out;
    out.u32("v", hello.protocol);
    out.text("role", hello.role);
    out.text("viewer_id", hello.viewer_id);
    out.text("target_device_id", hello.target_device_id);
    out.integer("required_capability_mask", hello.required_capability_mask,
                "lease hello capability mask");
    out.bytes("control_nonce", hello.control_nonce);
    out.object("lease", control_lease_members(hello.lease));
    return encode_payload(out.take());
}

ControlLeaseHello decode_control_lease_hello(ByteView payload) {
    const Members members = decode_payload(payload, control_lease_hello_label);
    const MemberReader in(members, control_lease_hello_label);
    in.require_exactly({"v", "role", "viewer_id", "target_device_id", "required_capability_mask",
                        "control_nonce", "lease"});
    ControlLeaseHello hello;
    hello.protocol = in.version();
    hello.role = in.text("role");
    hello.viewer_id = in.text("viewer_id");
    hello.target_device_id = in.text("target_device_id");
    hello.required_capability_mask = in.integer("required_capability_mask");
    hello.control_nonce = in.bytes<32>("control_nonce");
    // The nested lease is read and checked before the hello-level checks that follow.
    hello.lease = read_control_lease(in.object("lease"));
    // Runs the same rules as encode_control_lease_hello, so an accepted decode would also encode.
    check_control_lease_hello(hello);
    return hello;
}

// Validates the request, then nests the control lease under "control_lease".
Bytes encode_agent_challenge_request(const AgentChallengeRequest& request) {
    check_agent_challenge_request(request);
    MemberWriter out;
    out.u32("v", request.protocol);
    out.text("viewer_id", request.viewer_id);
    out.text("relay_connection_id", request.relay_connection_id);
    out.integer("agent_connection_generation", request.agent_connection_generation,
                "agent challenge request generation");
    out.bytes("control_nonce", request.control_nonce);
    out.bytes("challenge", request.challenge);
    out.object("control_lease", control_lease_members(request.control_lease));
    return encode_payload(out.take());
}

AgentChallengeRequest decode_agent_challenge_request(ByteView payload) {
    const Members members = decode_payload(payload, agent_challenge_request_label);
    const MemberReader in(members, agent_challenge_request_label);
    in.require_exactly({"v", "viewer_id", "relay_connection_id", "agent_connection_generation",
                        "control_nonce", "challenge", "control_lease"});
    AgentChallengeRequest request;
    request.protocol = in.version();
    request.viewer_id = in.text("viewer_id");
    request.relay_connection_id = in.text("relay_connection_id");
    request.agent_connection_generation = in.integer("agent_connection_generation");
    request.control_nonce = in.bytes<32>("control_nonce");
    request.challenge = in.bytes<32>("challenge");
    // The nested control lease goes through read_control_lease with its own exact member set.
    request.control_lease = read_control_lease(in.object("control_lease"));
    check_agent_challenge_request(request);
    return request;
}

// Checks only the protocol at the top level; the nested host lease and agent challenge are checked
// by their member builders, and the device key prefix is not inspected.
Bytes encode_agent_challenge(const AgentChallengeEnvelope& envelope) {
    check_protocol(envelope.protocol);
    MemberWriter out;
    out.u32("v", envelope.protocol);
    out.object("host_lease", host_lease_members(envelope.host_lease));
    out.bytes("device_public_key", envelope.device_public_key);
    out.object("agent_challenge", agent_challenge_members(envelope.agent_challenge));
    return encode_payload(out.take());
}

// Reads the envelope and both nested objects, each with its own exact member set, then requires
// the device key to start with 0x04.
AgentChallengeEnvelope parse_agent_challenge_envelope(ByteView payload) {
    const Members members = decode_payload(payload, envelope_label);
    const MemberReader in(members, envelope_label);
    in.require_exactly({"v", "host_lease", "device_public_key", "agent_challenge"});
    AgentChallengeEnvelope envelope;
    envelope.protocol = in.version();
    envelope.host_lease = read_host_lease(in.object("host_lease"));
    envelope.device_public_key = in.bytes<65>("device_public_key");
    envelope.agent_challenge = read_agent_challenge(in.object("agent_challenge"));
    // Checked last, after both nested objects have been read and validated.
    if (envelope.device_public_key[0] != 0x04) {
        refuse("Agent challenge device public key is not P-256.");
    }
    return envelope;
}

// Validates by role before writing: "host" acceptances must carry no control fields, while "agent"
// and "viewer" acceptances must name a control lease and a valid capability mask.
Bytes encode_lease_accepted(const LeaseAccepted& accepted) {
    check_protocol(accepted.protocol);
    // Any role other than host, agent and viewer is refused, the empty string included.
    const bool host = accepted.role == "host";
    if (!host && accepted.role != "agent" && accepted.role != "viewer") {
        refuse("Lease accepted role is invalid.");
    }
    check_uuid(accepted.relay_connection_id, lease_accepted_label, "relay_connection_id");
    check_uuid(accepted.host_lease_id, lease_accepted_label, "host_lease_id");
    // Only agent and viewer acceptances need a control lease id; for example, role "viewer" with
    // an empty control_lease_id fails this UUID check.
    if (!host) {
        check_uuid(accepted.control_lease_id, lease_accepted_label, "control_lease_id");
    }
    // Zero generation or zero expiration is refused for every role.
    if (accepted.agent_connection_generation == 0 || accepted.expires_at == 0) {
        refuse("Lease accepted generation or expiration is invalid.");
    }
    // A host acceptance with control_lease_id "" and mask 0 passes; any non-empty id or non-zero
    // mask is refused.
    if (host) {
        if (!accepted.control_lease_id.empty() || accepted.capability_mask != 0) {
            refuse("Host lease acceptance contains control fields.");
        }
    } else if (!authorization::is_valid_capability_mask(accepted.capability_mask)) {
        refuse("Lease accepted capability mask is invalid.");
    }
    // Every member is written for all roles; a host acceptance carries an empty control_lease_id
    // string and a zero mask.
    MemberWriter out;
    out.u32("v", accepted.protocol);
    out.text("role", accepted.role);
    out.text("relay_connection_id", accepted.relay_connection_id);
    out.text("host_lease_id", accepted.host_lease_id);
    // Written even when empty, so the decoder's exact member set always includes it.
    out.text("control_lease_id", accepted.control_lease_id);
    out.integer("agent_connection_generation", accepted.agent_connection_generation,
                "lease accepted generation");
    out.integer("capability_mask", accepted.capability_mask, "lease accepted capabilities");
    out.integer("expires_at", accepted.expires_at, "lease accepted expiration");
    return encode_payload(out.take());
}

// Reads every member, then reuses encode_lease_accepted as the validator and discards its bytes.
LeaseAccepted decode_lease_accepted(ByteView payload) {
    const Members members = decode_payload(payload, lease_accepted_label);
    const MemberReader in(members, lease_accepted_label);
    in.require_exactly({"v", "role", "relay_connection_id", "host_lease_id", "control_lease_id",
                        "agent_connection_generation", "capability_mask", "expires_at"});
    LeaseAccepted accepted;
    // Read as a plain u32 rather than through version(); the protocol check happens inside
    // encode_lease_accepted below.
    accepted.protocol = in.u32("v");
    accepted.role = in.text("role");
    accepted.relay_connection_id = in.text("relay_connection_id");
    accepted.host_lease_id = in.text("host_lease_id");
    accepted.control_lease_id = in.text("control_lease_id");
    accepted.agent_connection_generation = in.integer("agent_connection_generation");
    accepted.capability_mask = in.integer("capability_mask");
    accepted.expires_at = in.integer("expires_at");
    // The writer holds every rule of the message; running it keeps the two from drifting.
    encode_lease_accepted(accepted);
    return accepted;
}

}  // namespace brenmarlow::lease_protocol
