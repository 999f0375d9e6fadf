/*
 * Builds the bodies of the agent's pairing-start, pairing-status and host-lease requests and reads
 * the server's answers to them. For the two signed requests, a statement is filled, encoded,
 * hashed with SHA-256 and signed by the device identity, and the body carries the signature in
 * base64url. Each reader first requires the exact member set and then reads every field. It checks
 * formats and then times against the server_time it is given. The host-lease reader also ties the
 * lease to the expected device, binding and relay and verifies the lease with a configured
 * authorization key.
 */
#include "agent_service/device_api/agent_device_api_messages.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "account/http/api_response.h"
#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::account {

namespace json = strict_json;

namespace {

// Joins label and ending into one sentence, e.g. "Pairing timestamp" and " must be positive." give
// "Pairing timestamp must be positive.".
[[noreturn]] void refuse(std::string_view label, std::string_view ending) {
    throw std::invalid_argument(std::string(label) + std::string(ending));
}

// Zero and every negative value are refused.
void require_positive(std::int64_t value, std::string_view label) {
    if (value < 1) {
        refuse(label, " must be positive.");
    }
}

// The size check guards the copy into the fixed 32-byte array.
authorization::Bytes32 statement_digest(const protocol::Bytes& encoding) {
    const protocol::Bytes digest = protocol::sha256(encoding);
    if (digest.size() != 32) {
        throw std::runtime_error("SHA-256 returned an invalid size.");
    }
    authorization::Bytes32 out{};
    std::copy(digest.begin(), digest.end(), out.begin());
    return out;
}

// Every caller here has already passed require_exact_members for the object, which guarantees the
// name is present before the lookup result is dereferenced.
const json::Value& member(const json::Members& members, std::string_view name) {
    return *json::find_member(members, name);
}

// Accepts 1 through 4294967295: 0 is refused as not positive, and 4294967296 is refused as outside
// uint32.
std::uint32_t read_u32(const json::Members& members, std::string_view name) {
    const std::int64_t value = json_integer(member(members, name), name);
    require_positive(value, name);
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        refuse(name, " is outside uint32.");
    }
    return static_cast<std::uint32_t>(value);
}

// Accepts, for example, "ABCD-2345"; lowercase letters and the digits 0, 1, 8 and 9 are refused.
bool is_pairing_code(std::string_view code) {
    return code.size() >= 6 && code.size() <= 64 &&
           std::all_of(code.begin(), code.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || c == '-';
           });
}

}  // namespace

// Only the code and handle are cleared; the ids and fingerprint stay. The destructor calls this
// too, so a result dropped on a throw is wiped as well.
void PairingStartResult::wipe_secrets() noexcept {
    protocol::secure_wipe(pairing_code);
    protocol::secure_wipe(pending_handle);
}

void require_agent_text(std::string_view text, std::string_view label) {
    // The limit counts bytes, so multibyte UTF-8 text fits fewer than 128 characters.
    if (text.empty() || text.size() > agent_text_limit_bytes || !json::is_strict_utf8(text)) {
        refuse(label, " is invalid.");
    }
}

void require_uuid(std::string_view text, std::string_view label) {
    if (!json::is_canonical_uuid_v4(text)) {
        refuse(label, " is not a canonical UUIDv4.");
    }
}

void require_pending_handle(std::string_view handle) {
    // The decoded bytes are wiped before the length is judged, so the secret does not outlive the
    // check. For example, 22 base64url characters decode to 16 bytes and 86 to 64, the two ends of
    // the range.
    protocol::Bytes decoded = protocol::decode_base64url(handle);
    const std::size_t size = decoded.size();
    protocol::secure_wipe(decoded);
    if (size < 16 || size > 64) {
        throw std::invalid_argument("Pairing pending handle has an invalid length.");
    }
}

std::string device_fingerprint(const authorization::P256PublicKey& public_key) {
    const protocol::Bytes digest = protocol::sha256(public_key);
    return protocol::encode_base64url(protocol::ByteView(digest).first(10));
}

json::Members build_pairing_start_request(const identity::PersistentDeviceIdentity& identity,
                                          std::string_view device_name,
                                          std::string_view agent_build,
                                          std::string_view request_id, std::int64_t timestamp,
                                          const authorization::Bytes32& client_nonce) {
    // The inputs are checked here as well as by the client, because this function is public and
    // usable on its own.
    require_agent_text(device_name, "Agent device name");
    require_agent_text(agent_build, "Agent build");
    require_uuid(request_id, "Pairing request_id");
    require_positive(timestamp, "Pairing timestamp");
    // request_id, timestamp and agent_build are signed but do not appear in the returned members;
    // the client passes the same request id and timestamp to the sealed exchange and appends
    // agent_build as metadata.
    PairingStartStatement statement;
    statement.request_id = request_id;
    statement.timestamp = timestamp;
    statement.device_id = identity.device_id();
    statement.device_public_key = identity.public_key();
    statement.device_name = device_name;
    statement.agent_build = agent_build;
    statement.client_nonce = client_nonce;
    const authorization::P256Signature signature =
        identity.sign_digest(statement_digest(encode_pairing_start_statement(statement)));
    // The public key goes out as base64url of the key bytes, and the signature as base64url of the
    // P-256 signature.
    return {{"device_id", identity.device_id()},
            {"device_name", std::string(device_name)},
            {"device_public_key", protocol::encode_base64url(identity.public_key())},
            {"client_nonce", protocol::encode_base64url(client_nonce)},
            {"device_signature", protocol::encode_base64url(signature)}};
}

json::Members build_host_lease_request(const identity::PersistentDeviceIdentity& identity,
                                       std::string_view binding_id,
                                       std::string_view relay_instance_id,
                                       std::string_view agent_build, std::string_view request_id,
                                       std::int64_t timestamp,
                                       const authorization::Bytes32& client_nonce) {
    // All three ids must be canonical UUIDv4 text, and the timestamp must be positive, before
    // anything is signed.
    require_uuid(binding_id, "Host lease binding_id");
    require_uuid(relay_instance_id, "Host lease relay_instance_id");
    require_uuid(request_id, "Host lease request_id");
    require_agent_text(agent_build, "Agent build");
    require_positive(timestamp, "Host lease timestamp");
    // The relay instance id is both signed and sent, so the lease request names the relay it asks
    // to host on.
    HostLeaseRequestStatement statement;
    statement.request_id = request_id;
    statement.timestamp = timestamp;
    statement.device_id = identity.device_id();
    statement.binding_id = binding_id;
    statement.relay_instance_id = relay_instance_id;
    statement.agent_build = agent_build;
    statement.client_nonce = client_nonce;
    const authorization::P256Signature signature =
        identity.sign_digest(statement_digest(encode_host_lease_request_statement(statement)));
    return {{"device_id", identity.device_id()},
            {"binding_id", std::string(binding_id)},
            {"relay_instance_id", std::string(relay_instance_id)},
            {"client_nonce", protocol::encode_base64url(client_nonce)},
            {"device_signature", protocol::encode_base64url(signature)}};
}

json::Members build_pairing_status_request(const std::string& device_id,
                                           const std::string& pending_handle) {
    // No checks and no signature here: the client has already validated both texts, and this body
    // carries no request id or timestamp.
    return {{"device_id", device_id}, {"pending_handle", pending_handle}};
}

PairingStartResult parse_pairing_start_response(const json::Value& data,
                                                std::int64_t server_time) {
    constexpr std::string_view object = "pairing start response";
    // A non-positive server_time would make every lifetime bound meaningless, so it is refused
    // before the body is read.
    require_positive(server_time, "Pairing response server_time");
    const json::Members& members = json_object(data, object);
    // Missing or extra members are both refused, so an answer with an additional field gives no
    // result.
    json::require_exact_members(members,
                                {"pairing_id", "device_id", "pairing_code", "pending_handle",
                                 "fingerprint", "expires_at"},
                                object);
    PairingStartResult result;
    result.pairing_id = json_string(member(members, "pairing_id"), "pairing_id");
    result.device_id = json_string(member(members, "device_id"), "device_id");
    result.pairing_code = json_string(member(members, "pairing_code"), "pairing_code");
    result.pending_handle = json_string(member(members, "pending_handle"), "pending_handle");
    result.fingerprint = json_string(member(members, "fingerprint"), "fingerprint");
    result.expires_at = json_integer(member(members, "expires_at"), "expires_at");
    require_uuid(result.pairing_id, "pairing_id");
    require_uuid(result.device_id, "device_id");
    if (!is_pairing_code(result.pairing_code)) {
        throw std::invalid_argument("Pairing code is not canonical Base32 text.");
    }
    // If any check from here on throws, the result's destructor wipes the code and handle already
    // read.
    require_pending_handle(result.pending_handle);
    require_agent_text(result.fingerprint, "Device fingerprint");
    // With server_time 1000, expires_at must lie in 1001..1300; 1000 or 1301 is refused.
    if (result.expires_at <= server_time ||
        result.expires_at > server_time + pairing_lifetime_limit_seconds) {
        throw std::invalid_argument("Pairing response lifetime is invalid.");
    }
    return result;
}

PairingStatusResult parse_pairing_status_response(const json::Value& data,
                                                  std::int64_t server_time) {
    constexpr std::string_view object = "pairing status response";
    require_positive(server_time, "Pairing status server_time");
    const json::Members& members = json_object(data, object);
    // state is read before the exact-member check because the allowed member set depends on it.
    const std::string& state =
        json_string(json::require_member(members, "state", object), "state");
    PairingStatusResult result;
    if (state == "pending") {
        // A pending answer leaves state at its default of pending and carries only the expiry,
        // bounded as in the pairing-start answer.
        json::require_exact_members(members, {"state", "expires_at"}, object);
        result.expires_at = json_integer(member(members, "expires_at"), "expires_at");
        if (result.expires_at <= server_time ||
            result.expires_at > server_time + pairing_lifetime_limit_seconds) {
            throw std::invalid_argument("Pending pairing lifetime is invalid.");
        }
        return result;
    }
    // Any state other than "pending" or "approved" is refused.
    if (state != "approved") {
        throw std::invalid_argument("Pairing status state is unsupported.");
    }
    json::require_exact_members(members,
                                {"state", "slot_no", "binding_id", "account_id", "device_id",
                                 "device_name", "fingerprint", "paired_at"},
                                object);
    ApprovedPairing approved;
    approved.slot_no = json_integer(member(members, "slot_no"), "slot_no");
    approved.binding_id = json_string(member(members, "binding_id"), "binding_id");
    approved.account_id = json_string(member(members, "account_id"), "account_id");
    approved.device_id = json_string(member(members, "device_id"), "device_id");
    approved.device_name = json_string(member(members, "device_name"), "device_name");
    approved.fingerprint = json_string(member(members, "fingerprint"), "fingerprint");
    approved.paired_at = json_integer(member(members, "paired_at"), "paired_at");
    // Slot numbers start at 1; zero and negatives are refused.
    if (approved.slot_no < 1) {
        throw std::invalid_argument("Approved pairing slot is invalid.");
    }
    require_uuid(approved.binding_id, "binding_id");
    require_uuid(approved.account_id, "account_id");
    require_uuid(approved.device_id, "device_id");
    require_agent_text(approved.device_name, "Device name");
    require_agent_text(approved.fingerprint, "Device fingerprint");
    require_positive(approved.paired_at, "paired_at");
    // A little server clock drift is allowed: with server_time 1000, paired_at up to 1060 is
    // accepted and 1061 is refused.
    if (approved.paired_at > server_time + server_clock_allowance_seconds) {
        throw std::invalid_argument("Approved pairing time is in the future.");
    }
    // expires_at stays 0 for an approved answer.
    result.state = PairingState::approved;
    result.approved = std::move(approved);
    return result;
}

HostLeaseResult parse_host_lease_response(const json::Value& data, const ReleaseConfig& config,
                                          const authorization::P256PublicKey& device_public_key,
                                          std::string_view expected_device_id,
                                          std::string_view expected_binding_id,
                                          std::int64_t server_time) {
    // The expected ids are checked too, so a malformed expectation is refused before it is
    // compared with the lease.
    require_positive(server_time, "Host lease server_time");
    require_uuid(expected_device_id, "Expected device_id");
    require_uuid(expected_binding_id, "Expected binding_id");
    const json::Members& outer = json_object(data, "host lease response");
    json::require_exact_members(outer, {"lease"}, "host lease response");
    // The lease sits one level down; the outer object must hold only "lease".
    const json::Members& members = json_object(member(outer, "lease"), "host lease");
    json::require_exact_members(members,
                                {"protocol", "kid", "lease_id", "account_id", "device_id",
                                 "binding_id", "device_pubkey_sha256", "relay_instance_id",
                                 "issued_at", "expires_at", "min_agent_protocol", "signature"},
                                "host lease");
    authorization::HostLease lease;
    lease.protocol = read_u32(members, "protocol");
    lease.kid = json_string(member(members, "kid"), "kid");
    lease.lease_id = json_string(member(members, "lease_id"), "lease_id");
    lease.account_id = json_string(member(members, "account_id"), "account_id");
    lease.device_id = json_string(member(members, "device_id"), "device_id");
    lease.binding_id = json_string(member(members, "binding_id"), "binding_id");
    // The key digest must decode to exactly 32 bytes, and the signature below to exactly 64,
    // before either is copied into its fixed array.
    const protocol::Bytes key_digest = protocol::decode_base64url_fixed(
        json_string(member(members, "device_pubkey_sha256"), "device_pubkey_sha256"), 32);
    std::copy(key_digest.begin(), key_digest.end(), lease.device_pubkey_sha256.begin());
    lease.relay_instance_id = json_string(member(members, "relay_instance_id"), "relay_instance_id");
    const std::int64_t issued_at = json_integer(member(members, "issued_at"), "issued_at");
    require_positive(issued_at, "issued_at");
    const std::int64_t expires_at = json_integer(member(members, "expires_at"), "expires_at");
    require_positive(expires_at, "expires_at");
    // Both times were checked positive, so the conversion to unsigned keeps their values.
    lease.issued_at = static_cast<std::uint64_t>(issued_at);
    lease.expires_at = static_cast<std::uint64_t>(expires_at);
    lease.min_agent_protocol = read_u32(members, "min_agent_protocol");
    const protocol::Bytes signature = protocol::decode_base64url_fixed(
        json_string(member(members, "signature"), "signature"), 64);
    std::copy(signature.begin(), signature.end(), lease.signature.begin());

    require_uuid(lease.lease_id, "lease_id");
    require_uuid(lease.account_id, "account_id");
    require_uuid(lease.device_id, "device_id");
    require_uuid(lease.binding_id, "binding_id");
    require_uuid(lease.relay_instance_id, "relay_instance_id");

    const protocol::Bytes device_key_digest = protocol::sha256(device_public_key);
    // Every binding condition must hold. With server_time 1000, issued_at 990 and expires_at 1800
    // pass: the span 810 is within 900, the expiry is after 1000 and the issue time is at most
    // 1060. issued_at 1070 fails. min_agent_protocol must not exceed the agent_protocol 1 the
    // client sends.
    const bool bound =
        lease.protocol == authorization::authorization_protocol_version &&
        lease.device_id == expected_device_id && lease.binding_id == expected_binding_id &&
        lease.relay_instance_id == config.central_relay_instance_id &&
        std::equal(device_key_digest.begin(), device_key_digest.end(),
                   lease.device_pubkey_sha256.begin(), lease.device_pubkey_sha256.end()) &&
        issued_at < expires_at && expires_at - issued_at <= host_lease_lifetime_limit_seconds &&
        expires_at > server_time && issued_at <= server_time + server_clock_allowance_seconds &&
        lease.min_agent_protocol <= 1;
    if (!bound) {
        throw std::invalid_argument("Host lease does not match the active Agent binding.");
    }

    // The key is picked by kid from the current or next authorization key; any other kid is
    // refused.
    const AuthorizationKey* key = nullptr;
    if (lease.kid == config.current_authorization_key.key_id) {
        key = &config.current_authorization_key;
    } else if (lease.kid == config.next_authorization_key.key_id) {
        key = &config.next_authorization_key;
    } else {
        throw std::invalid_argument("Host lease used an unknown authorization key id.");
    }
    // Only a 65-byte uncompressed P-256 point, with a leading 0x04, is accepted as the configured
    // key.
    if (key->public_key.size() != 65 || key->public_key[0] != 0x04) {
        throw std::invalid_argument("Configured authorization public key is invalid.");
    }
    // The signature is checked only after all binding checks have passed, over the SHA-256 of the
    // lease's signing input.
    const authorization::Bytes32 digest =
        statement_digest(authorization::host_lease_signing_input(lease));
    if (!authorization::verify_p256_signature(key->public_key, digest, lease.signature)) {
        throw std::invalid_argument("Host lease signature is invalid.");
    }
    // The server_time the lease was checked against is returned with it.
    return {std::move(lease), server_time};
}

}  // namespace brenmarlow::account
