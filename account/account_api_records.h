#pragma once
// The records the account service's answers carry, and their strict readers: every member
// present, no other member, every type, range and cross-field rule checked, the control lease's
// binding to its request and its ECDSA signature verified. Readers throw std::invalid_argument
// on the first defect and never return a partial record. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "account/http/release_config.h"
#include "protocol/authorization/statements.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::account {

inline constexpr std::int64_t default_base_device_limit = 20;

struct AccountCredentials {
    std::string account_id;
    std::string username;
    std::string status;
    bool must_change_password = false;
    std::int64_t base_device_limit = default_base_device_limit;
    std::int64_t extra_device_limit = 0;
    std::int64_t device_limit = default_base_device_limit;
    std::string session_id;
    std::int64_t session_generation = 0;
    std::int64_t access_expires_at = 0;
    std::int64_t refresh_expires_at = 0;
    std::string access_token;
    std::string refresh_token;
};

struct SessionCheckResult {
    std::string account_id;
    std::string session_id;
    std::int64_t session_generation = 0;
    bool must_change_password = false;
};

struct AccountSummary {
    std::string account_id;
    std::string username;
    std::string status;
    std::int64_t used = 0;
    std::int64_t base_device_limit = default_base_device_limit;
    std::int64_t extra_device_limit = 0;
    std::int64_t device_limit = default_base_device_limit;
};

struct AccountDevice {
    std::int64_t slot_no = 0;
    std::string binding_id;
    std::string device_id;
    std::string device_name;
    std::string fingerprint;
    std::string online;  // "online", "offline" or "unknown"
    std::int64_t paired_at = 0;
};

struct AccountDeviceList {
    std::int64_t used = 0;
    std::int64_t limit = default_base_device_limit;
    std::vector<AccountDevice> devices;
};

struct PairingPreview {
    std::string pairing_id;
    std::string device_id;
    std::string device_name;
    std::string fingerprint;
    std::int64_t expires_at = 0;
};

struct ControlLeaseResponse {
    authorization::ControlLease lease;
    std::int64_t server_time = 0;
};

// The longest control lease the console accepts, and how far its issue time may lie ahead of the
// service's clock.
inline constexpr std::int64_t control_lease_max_lifetime_seconds = 900;
inline constexpr std::int64_t control_lease_issue_skew_seconds = 60;

AccountCredentials read_account_credentials(const strict_json::Value& value);
SessionCheckResult read_session_check(const strict_json::Value& value);
AccountSummary read_account_summary(const strict_json::Value& value);
AccountDevice read_account_device(const strict_json::Value& value);
AccountDeviceList read_account_device_list(const strict_json::Value& value);
PairingPreview read_pairing_preview(const strict_json::Value& value);
ControlLeaseResponse read_control_lease_response(const strict_json::Value& value,
                                                 const ReleaseConfig& config,
                                                 const authorization::P256PublicKey& expected_key,
                                                 std::string_view expected_device_id,
                                                 std::string_view expected_relay_instance_id,
                                                 std::uint64_t expected_capability_mask,
                                                 std::int64_t server_time);

// Bit 0 set and no bit above bit 4.
constexpr bool is_control_capability_mask(std::uint64_t mask) noexcept {
    return (mask & ~std::uint64_t{0x1E}) == 1;
}

}  // namespace brenmarlow::account
