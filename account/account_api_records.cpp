/*
 * Turns the service's parsed JSON answers into typed account records and rejects any answer that
 * breaks the expected shape or rules. Every reader builds a Reader, which first demands exactly
 * the listed members. It then reads each member with a type check and applies range, UUID and
 * cross-field rules, throwing std::invalid_argument on the first defect. The credentials reader
 * wipes both tokens when a later check fails. The control lease reader first checks the caller's
 * expected values. It then reads and checks the nested lease, compares it with the request and the
 * pinned configuration, picks the authorization key by kid and verifies the lease's signature.
 */
#include "account/account_api_records.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "account/http/api_response.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::account {

namespace json = strict_json;

namespace {

// Builds the message by joining the member name and the suffix, as in "session_id is not a
// canonical UUIDv4.".
[[noreturn]] void fail(std::string_view name, std::string_view suffix) {
    throw std::invalid_argument(std::string(name) + std::string(suffix));
}

// Looks members up by name once the exact-members check has passed.
class Reader {
  public:
    // members_ refers into `value`, so the JSON value must outlive the Reader. Every reader here
    // keeps both in the same scope. json_object throws when the value is not an object.
    Reader(const json::Value& value, std::string_view name,
           std::initializer_list<std::string_view> members)
        : members_(json_object(value, name)) {
        json::require_exact_members(members_, members, name);
    }
    // The dereference relies on the constructor having passed require_exact_members, so every name
    // asked for here is one of the listed members.
    const json::Value& at(std::string_view name) const {
        return *json::find_member(members_, name);
    }
    std::string text(std::string_view name) const { return json_string(at(name), name); }
    std::int64_t integer(std::string_view name) const { return json_integer(at(name), name); }
    bool boolean(std::string_view name) const { return json_bool(at(name), name); }

  private:
    const json::Members& members_;
};

void require_uuid(std::string_view text, std::string_view name) {
    if (!json::is_canonical_uuid_v4(text)) {
        fail(name, " is not a canonical UUIDv4.");
    }
}
// Used for generations, timestamps, slots and the lease mask, where zero is as invalid as a
// negative value.
void require_positive(std::int64_t value, std::string_view name) {
    if (value < 1) {
        fail(name, " must be positive.");
    }
}
void require_nonnegative(std::int64_t value, std::string_view name) {
    if (value < 0) {
        fail(name, " must be nonnegative.");
    }
}
// Lengths are counted in bytes, not characters, so a multibyte username can reach the 32 limit
// with fewer letters.
bool length_within(std::string_view text, std::size_t low, std::size_t high) {
    return text.size() >= low && text.size() <= high;
}
// base + extra == total without the sum overflowing (both are already nonnegative).
bool limits_add_up(std::int64_t base, std::int64_t extra, std::int64_t total) {
    // The first test rules out overflow before the sum is formed. For example, 20 + 5 == 25
    // passes, while base INT64_MAX with extra 1 fails on the first test and never adds.
    return base <= std::numeric_limits<std::int64_t>::max() - extra && base + extra == total;
}
std::uint32_t read_u32(const Reader& reader, std::string_view name) {
    const std::int64_t value = reader.integer(name);
    // The accepted range is 1 to 4294967295, so a zero protocol is rejected as well. A value such
    // as 4294967296 fails before the narrowing cast.
    if (value < 1 || value > 4294967295LL) {
        fail(name, " is outside the uint32 range.");
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

AccountCredentials read_account_credentials(const json::Value& value) {
    // The list is exhaustive. An extra member from the service is a defect, not something to
    // ignore.
    const Reader r(value, "session credentials",
                   {"account_id", "username", "status", "must_change_password", "base_device_limit",
                    "extra_device_limit", "device_limit", "session_id", "session_generation",
                    "access_expires_at", "refresh_expires_at", "access_token", "refresh_token"});
    AccountCredentials c;
    // Each read checks the member's JSON type and throws at the first mismatch, so the checks
    // below only ever see typed values.
    c.account_id = r.text("account_id");
    c.username = r.text("username");
    c.status = r.text("status");
    c.must_change_password = r.boolean("must_change_password");
    c.base_device_limit = r.integer("base_device_limit");
    c.extra_device_limit = r.integer("extra_device_limit");
    c.device_limit = r.integer("device_limit");
    c.session_id = r.text("session_id");
    c.session_generation = r.integer("session_generation");
    c.access_expires_at = r.integer("access_expires_at");
    c.refresh_expires_at = r.integer("refresh_expires_at");
    // Tokens are read last so a defect above leaves no token copy behind.
    c.access_token = r.text("access_token");
    c.refresh_token = r.text("refresh_token");
    // The checks run only after every field is read. Any failure inside this block wipes both
    // token copies before the exception leaves.
    try {
        require_uuid(c.account_id, "account_id");
        require_uuid(c.session_id, "session_id");
        require_positive(c.session_generation, "session_generation");
        require_positive(c.access_expires_at, "access_expires_at");
        require_positive(c.refresh_expires_at, "refresh_expires_at");
        require_nonnegative(c.base_device_limit, "base_device_limit");
        require_nonnegative(c.extra_device_limit, "extra_device_limit");
        // For example, base 20 and extra 5 need device_limit 25. An answer saying 24 or 26 is
        // rejected.
        if (!limits_add_up(c.base_device_limit, c.extra_device_limit, c.device_limit)) {
            throw std::invalid_argument("Session device limits are inconsistent.");
        }
        if (!length_within(c.access_token, 32, 512)) {
            fail("access_token", " has an invalid length.");
        }
        if (!length_within(c.refresh_token, 32, 512)) {
            fail("refresh_token", " has an invalid length.");
        }
        // Only an account whose status is exactly "active" yields credentials. Any other status is
        // treated as invalid metadata.
        if (!length_within(c.username, 1, 32) || c.status != "active") {
            throw std::invalid_argument("Session account metadata is invalid.");
        }
    } catch (...) {
        protocol::secure_wipe(c.access_token);
        protocol::secure_wipe(c.refresh_token);
        throw;
    }
    return c;
}

SessionCheckResult read_session_check(const json::Value& value) {
    const Reader r(value, "session check",
                   {"account_id", "session_id", "session_generation", "must_change_password"});
    // Braced initialisers run left to right, so type errors are reported in member order, starting
    // with account_id.
    SessionCheckResult s{r.text("account_id"), r.text("session_id"),
                         r.integer("session_generation"), r.boolean("must_change_password")};
    require_uuid(s.account_id, "account_id");
    require_uuid(s.session_id, "session_id");
    require_positive(s.session_generation, "session_generation");
    return s;
}

AccountSummary read_account_summary(const json::Value& value) {
    const Reader r(value, "account summary",
                   {"account_id", "username", "status", "used", "base_device_limit",
                    "extra_device_limit", "device_limit"});
    AccountSummary s{r.text("account_id"),
                     r.text("username"),
                     r.text("status"),
                     r.integer("used"),
                     r.integer("base_device_limit"),
                     r.integer("extra_device_limit"),
                     r.integer("device_limit")};
    require_uuid(s.account_id, "account_id");
    require_nonnegative(s.used, "used");
    require_nonnegative(s.base_device_limit, "base_device_limit");
    require_nonnegative(s.extra_device_limit, "extra_device_limit");
    // Beyond the sum rule, usage must fit the limit. For example, used 21 with device_limit 20 is
    // rejected, as is any status other than "active".
    if (!limits_add_up(s.base_device_limit, s.extra_device_limit, s.device_limit) ||
        s.device_limit < s.used || s.status != "active") {
        throw std::invalid_argument("Account summary is inconsistent.");
    }
    return s;
}

AccountDevice read_account_device(const json::Value& value) {
    const Reader r(value, "device",
                   {"slot_no", "binding_id", "device_id", "device_name", "fingerprint", "online",
                    "paired_at"});
    AccountDevice d{r.integer("slot_no"),  r.text("binding_id"),  r.text("device_id"),
                    r.text("device_name"), r.text("fingerprint"), r.text("online"),
                    r.integer("paired_at")};
    require_positive(d.slot_no, "slot_no");
    require_uuid(d.binding_id, "binding_id");
    require_uuid(d.device_id, "device_id");
    require_positive(d.paired_at, "paired_at");
    // Only these three exact strings are accepted. Any other spelling or case makes the whole
    // device invalid.
    const bool known_state = d.online == "online" || d.online == "offline" || d.online == "unknown";
    if (!length_within(d.device_name, 1, 128) || !length_within(d.fingerprint, 1, 128) ||
        !known_state) {
        throw std::invalid_argument("Device summary is invalid.");
    }
    return d;
}

AccountDeviceList read_account_device_list(const json::Value& value) {
    const Reader r(value, "device list", {"used", "limit", "devices"});
    AccountDeviceList list;
    list.used = r.integer("used");
    list.limit = r.integer("limit");
    require_nonnegative(list.used, "used");
    require_nonnegative(list.limit, "limit");
    // For example, used 3 with limit 2 is rejected before the devices member is looked at.
    if (list.limit < list.used) {
        throw std::invalid_argument("Device list usage is inconsistent.");
    }
    const json::Value& devices = r.at("devices");
    if (!devices.is_array()) {
        fail("devices", " must be an array.");
    }
    // `used` is known to be nonnegative here, so the cast keeps its value. The array must hold
    // exactly that many devices.
    if (devices.as_array().size() != static_cast<std::uint64_t>(list.used)) {
        throw std::invalid_argument("Device list count does not match used slots.");
    }
    // Each device gets the full device checks. One bad entry throws and no partial list is
    // returned.
    for (const json::Value& device : devices.as_array()) {
        list.devices.push_back(read_account_device(device));
    }
    return list;
}

PairingPreview read_pairing_preview(const json::Value& value) {
    const Reader r(value, "pairing preview",
                   {"pairing_id", "device_id", "device_name", "fingerprint", "expires_at"});
    PairingPreview p{r.text("pairing_id"), r.text("device_id"), r.text("device_name"),
                     r.text("fingerprint"), r.integer("expires_at")};
    require_uuid(p.pairing_id, "pairing_id");
    require_uuid(p.device_id, "device_id");
    require_positive(p.expires_at, "expires_at");
    return p;
}

ControlLeaseResponse read_control_lease_response(const json::Value& value,
                                                 const ReleaseConfig& config,
                                                 const authorization::P256PublicKey& expected_key,
                                                 std::string_view expected_device_id,
                                                 std::string_view expected_relay_instance_id,
                                                 std::uint64_t expected_capability_mask,
                                                 std::int64_t server_time) {
    // The caller's expected values are checked before the answer is read. The "Expected" and
    // "Requested" messages tell a bad request apart from a bad answer.
    require_positive(server_time, "Control lease server_time");
    require_uuid(expected_device_id, "Expected control lease device_id");
    require_uuid(expected_relay_instance_id, "Expected control lease relay_instance_id");
    // The relay is checked against the pinned configuration here and again against the lease
    // below.
    if (expected_relay_instance_id != config.central_relay_instance_id) {
        throw std::invalid_argument(
            "Requested Relay does not match the pinned Release configuration.");
    }
    if (expected_key[0] != 0x04) {
        throw std::invalid_argument("Expected Control ephemeral public key is invalid.");
    }
    if (!is_control_capability_mask(expected_capability_mask)) {
        throw std::invalid_argument("Expected Control capability mask is invalid.");
    }

    // The answer must be an object whose only member is control_lease, and that member must itself
    // have exactly the listed members.
    const Reader outer(value, "control lease response", {"control_lease"});
    const Reader r(outer.at("control_lease"), "control lease",
                   {"protocol", "kid", "lease_id", "account_id", "device_id", "binding_id",
                    "active_session_id", "session_generation", "control_ephemeral_public_key",
                    "capability_mask", "relay_instance_id", "issued_at", "expires_at",
                    "min_control_protocol", "min_agent_protocol", "signature"});
    authorization::ControlLease lease;
    lease.protocol = read_u32(r, "protocol");
    lease.kid = r.text("kid");
    lease.lease_id = r.text("lease_id");
    lease.account_id = r.text("account_id");
    lease.device_id = r.text("device_id");
    lease.binding_id = r.text("binding_id");
    lease.active_session_id = r.text("active_session_id");
    const std::int64_t generation = r.integer("session_generation");
    require_positive(generation, "session_generation");
    // The key text is decoded to the fixed length of 65 bytes. The first byte must then mark an
    // uncompressed point.
    const Bytes key = protocol::decode_base64url_fixed(r.text("control_ephemeral_public_key"), 65);
    if (key[0] != 0x04) {
        fail("control_ephemeral_public_key", " is not an uncompressed P-256 SEC1 point.");
    }
    // The mask is required to be positive before the unsigned cast, so the cast keeps its value.
    // Whether it fits the control mask is checked with the binding rules.
    const std::int64_t mask = r.integer("capability_mask");
    require_positive(mask, "capability_mask");
    lease.relay_instance_id = r.text("relay_instance_id");
    const std::int64_t issued_at = r.integer("issued_at");
    require_positive(issued_at, "issued_at");
    const std::int64_t expires_at = r.integer("expires_at");
    require_positive(expires_at, "expires_at");
    lease.min_control_protocol = read_u32(r, "min_control_protocol");
    lease.min_agent_protocol = read_u32(r, "min_agent_protocol");
    const Bytes signature = protocol::decode_base64url_fixed(r.text("signature"), 64);

    // All six identifiers must be canonical UUIDv4. The first failure names the member, such as
    // "control lease binding_id".
    for (const auto& [text, name] :
         {std::pair{&lease.lease_id, "control lease lease_id"},
          std::pair{&lease.account_id, "control lease account_id"},
          std::pair{&lease.device_id, "control lease device_id"},
          std::pair{&lease.binding_id, "control lease binding_id"},
          std::pair{&lease.active_session_id, "control lease active_session_id"},
          std::pair{&lease.relay_instance_id, "control lease relay_instance_id"}}) {
        require_uuid(*text, name);
    }

    // generation, mask and both times are known positive here, so these casts to unsigned keep
    // their values.
    lease.session_generation = static_cast<std::uint64_t>(generation);
    std::copy(key.begin(), key.end(), lease.control_ephemeral_public_key.begin());
    lease.capability_mask = static_cast<std::uint64_t>(mask);
    lease.issued_at = static_cast<std::uint64_t>(issued_at);
    lease.expires_at = static_cast<std::uint64_t>(expires_at);
    std::copy(signature.begin(), signature.end(), lease.signature.begin());

    // Both times are positive, so neither difference nor the skew sum can overflow.
    const bool bound =
        lease.protocol == authorization::authorization_protocol_version &&
        lease.device_id == expected_device_id &&
        lease.relay_instance_id == expected_relay_instance_id &&
        lease.relay_instance_id == config.central_relay_instance_id &&
        lease.control_ephemeral_public_key == expected_key &&
        lease.capability_mask == expected_capability_mask &&
        authorization::is_valid_capability_mask(lease.capability_mask) && issued_at < expires_at &&
        expires_at - issued_at <= control_lease_max_lifetime_seconds && server_time < expires_at &&
        issued_at - control_lease_issue_skew_seconds <= server_time &&
        lease.min_control_protocol <= 1;
    // For example, issued_at 1000, expires_at 1900 and server_time 950 pass, since the lifetime is
    // 900 and 1000 - 60 = 940 <= 950. A server_time of 930 fails, and so does expires_at 1901.
    if (!bound) {
        throw std::invalid_argument("Control lease does not match the active Control request.");
    }

    const AuthorizationKey* key_entry = nullptr;
    // The current key is tried first, so when both configured keys share a key id, the current one
    // is used. Any other kid is rejected.
    if (lease.kid == config.current_authorization_key.key_id) {
        key_entry = &config.current_authorization_key;
    } else if (lease.kid == config.next_authorization_key.key_id) {
        key_entry = &config.next_authorization_key;
    } else {
        throw std::invalid_argument("Control lease used an unknown authorization key id.");
    }
    // The configured key must itself be a 65-byte uncompressed point before it is used to verify.
    if (key_entry->public_key.size() != 65 || key_entry->public_key[0] != 0x04) {
        throw std::invalid_argument("Configured authorization public key is invalid.");
    }
    // The digest is built from the lease after every field has been copied in. The signature
    // therefore covers the exact values being returned.
    const authorization::Bytes32 digest =
        authorization::signing_input_digest(authorization::control_lease_signing_input(lease));
    if (!authorization::verify_p256_signature(key_entry->public_key, digest, lease.signature)) {
        throw std::invalid_argument("Control lease signature is invalid.");
    }
    // The returned server_time is the same value used in the lifetime checks above.
    return {std::move(lease), server_time};
}

}  // namespace brenmarlow::account
