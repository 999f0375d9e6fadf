#pragma once
// What the agent's three account-service operations carry: the request members, the statements
// the device key signs (Brenmarlow/PairingStart/v1, Brenmarlow/HostLeaseRequest/v1), and the
// strict readers of the answers. Pure functions of their inputs (no network, clock or state);
// any thread. Refusals are std::invalid_argument with one sentence; a refused answer gives no
// result at all.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent_common/identity/persistent_device_identity.h"
#include "account/http/release_config.h"
#include "protocol/authorization/statements.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::account {

using authorization::encode_host_lease_request_statement;
using authorization::encode_pairing_start_statement;
using authorization::HostLeaseRequestStatement;
using authorization::PairingStartStatement;

inline constexpr std::size_t agent_text_limit_bytes = 128;
inline constexpr std::int64_t pairing_lifetime_limit_seconds = 300;
inline constexpr std::int64_t host_lease_lifetime_limit_seconds = 900;
inline constexpr std::int64_t server_clock_allowance_seconds = 60;

// Holds the pairing code and pending handle, which are wiped when the result goes.
struct PairingStartResult {
    std::string pairing_id;
    std::string device_id;
    std::string pairing_code;    // 6..64 of A-Z, 2-7, "-"
    std::string pending_handle;  // base64url of 16..64 bytes
    std::string fingerprint;
    std::int64_t expires_at = 0;

    PairingStartResult() = default;
    PairingStartResult(const PairingStartResult&) = default;
    PairingStartResult(PairingStartResult&&) = default;
    PairingStartResult& operator=(const PairingStartResult&) = default;
    PairingStartResult& operator=(PairingStartResult&&) = default;
    ~PairingStartResult() { wipe_secrets(); }
    void wipe_secrets() noexcept;
};

enum class PairingState { pending = 0, approved = 1 };

struct ApprovedPairing {
    std::int64_t slot_no = 0;
    std::string binding_id;
    std::string account_id;
    std::string device_id;
    std::string device_name;
    std::string fingerprint;
    std::int64_t paired_at = 0;
};

struct PairingStatusResult {
    PairingState state = PairingState::pending;
    std::int64_t expires_at = 0;  // 0 once approved
    std::optional<ApprovedPairing> approved;
};

struct HostLeaseResult {
    authorization::HostLease lease;
    std::int64_t server_time = 0;
};

// base64url (no padding) of the first 10 bytes of the SHA-256 of the 65-byte key: 14 characters.
std::string device_fingerprint(const authorization::P256PublicKey& public_key);

strict_json::Members build_pairing_start_request(
    const identity::PersistentDeviceIdentity& identity, std::string_view device_name,
    std::string_view agent_build, std::string_view request_id, std::int64_t timestamp,
    const authorization::Bytes32& client_nonce);
strict_json::Members build_host_lease_request(const identity::PersistentDeviceIdentity& identity,
                                              std::string_view binding_id,
                                              std::string_view relay_instance_id,
                                              std::string_view agent_build,
                                              std::string_view request_id, std::int64_t timestamp,
                                              const authorization::Bytes32& client_nonce);
// Copies of the two texts; the client checks them first.
strict_json::Members build_pairing_status_request(const std::string& device_id,
                                                  const std::string& pending_handle);

PairingStartResult parse_pairing_start_response(const strict_json::Value& data,
                                                std::int64_t server_time);
PairingStatusResult parse_pairing_status_response(const strict_json::Value& data,
                                                  std::int64_t server_time);
HostLeaseResult parse_host_lease_response(const strict_json::Value& data,
                                          const ReleaseConfig& config,
                                          const authorization::P256PublicKey& device_public_key,
                                          std::string_view expected_device_id,
                                          std::string_view expected_binding_id,
                                          std::int64_t server_time);

// 1..128 bytes of strict UTF-8, else std::invalid_argument label + " is invalid.".
void require_agent_text(std::string_view text, std::string_view label);
// A canonical UUIDv4, else std::invalid_argument label + " is not a canonical UUIDv4.".
void require_uuid(std::string_view text, std::string_view label);
// base64url that decodes to 16..64 bytes, else "Pairing pending handle has an invalid length.".
void require_pending_handle(std::string_view handle);

}  // namespace brenmarlow::account
