/*
 * Sends each account operation to the service as one sealed request and turns the answer into its
 * record. Every operation builds a JSON member list and hands it to call(). call() adds the client
 * metadata, takes the mutex and runs exchange(), which seals the request with the current envelope
 * key and the local clock plus the learned offset. When the service rejects the clock, the new
 * offset is stored and the same members are sent once more. The answers go to the strict record
 * readers. Credential answers and the request members are wiped on every exit.
 */
#include "account/account_api_client.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "account/http/curl_http_transport.h"
#include "account/http/envelope.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::account {

namespace json = strict_json;

namespace {

// Credentials answers carry both tokens; the parsed copy is wiped once the record holds them.
AccountCredentials read_credentials_and_wipe(AccountApiResponse response) {
    try {
        // The response is moved in by value, so this function owns the parsed tree. The tree is
        // wiped on both the success path and the failure path, so a reader error still leaves no
        // token copy in it.
        AccountCredentials credentials = read_account_credentials(response.data);
        wipe_json_value(response.data);
        return credentials;
    } catch (...) {
        wipe_json_value(response.data);
        throw;
    }
}

// Owns the member list of one call so every exit wipes it.
struct WipedMembers {
    json::Members members;
    // The destructor runs on every way out of call(): a bad path, a metadata conflict, a transport
    // error or a normal return.
    ~WipedMembers() { wipe_json_members(members); }
};

// Accepts an object named `name` whose members are exactly `flags`, each one a boolean set to
// true. Operations whose answer only confirms an effect use it.
void read_confirmation(const json::Value& data, std::string_view name,
                       std::initializer_list<std::string_view> flags,
                       std::string_view inconsistent) {
    const json::Members& members = json_object(data, name);
    json::require_exact_members(members, flags, name);
    bool all_true = true;
    for (std::string_view flag : flags) {
        // json_bool is evaluated before the && so every flag is type-checked even after one has
        // come back false. A flag that is not a boolean throws from json_bool rather than giving
        // the "inconsistent" message.
        all_true = json_bool(*json::find_member(members, flag), flag) && all_true;
    }
    // For example, a change-password answer of {"changed":true,"relogin_required":false} ends with
    // all_true false and throws the inconsistent message.
    if (!all_true) {
        throw std::invalid_argument(std::string(inconsistent));
    }
}

// Used only by the two-argument constructor. The transport is bound to the configured origin and
// trusts the configured CA file.
std::shared_ptr<IHttpTransport> default_transport(const ReleaseConfig& config) {
    return std::make_shared<CurlHttpTransport>(
        config.account_api_origin, CurlHttpTransportOptions{config.account_api_ca_file, {}});
}

}  // namespace

// The members can hold passwords or tokens, so they are wiped before the throw. The caller gets
// nothing back to wipe.
json::Members add_client_metadata(json::Members members, std::string_view control_build) {
    if (json::find_member(members, "control_protocol") != nullptr ||
        json::find_member(members, "control_build") != nullptr) {
        wipe_json_members(members);
        throw std::invalid_argument("Account API client metadata cannot be overridden.");
    }
    // The client always announces control protocol 1. The control lease reader in turn accepts
    // only leases whose min_control_protocol is at most 1.
    members.emplace_back("control_protocol", 1);
    members.emplace_back("control_build", control_build);
    return members;
}

AccountApiClient::AccountApiClient(ReleaseConfig config, std::string control_build)
    : AccountApiClient(config, default_transport(config), std::move(control_build)) {}

AccountApiClient::AccountApiClient(ReleaseConfig config, std::shared_ptr<IHttpTransport> transport,
                                   std::string control_build, UnixClock clock)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      control_build_(std::move(control_build)),
      clock_(clock ? std::move(clock) : UnixClock(system_unix_seconds)) {
    if (!transport_) {
        throw std::invalid_argument("Account API transport is required.");
    }
    // The build identifier is sent in every request. It must be 1 to 128 bytes of strict UTF-8.
    if (control_build_.empty() || control_build_.size() > 128 ||
        !json::is_strict_utf8(control_build_)) {
        throw std::invalid_argument("Control build identifier is invalid.");
    }
}

std::int64_t AccountApiClient::clock_offset_seconds() const {
    // The lock is needed because call() writes the offset while holding the same mutex.
    std::lock_guard lock(call_mutex_);
    return clock_offset_seconds_;
}

AccountApiResponse AccountApiClient::call(std::string_view path, json::Members members) {
    // Ownership is taken before any check, so even the path-length throw below wipes the caller's
    // members.
    WipedMembers owned{std::move(members)};
    if (path.empty() || path.size() > 256) {
        throw std::invalid_argument("Account API path is invalid.");
    }
    owned.members = add_client_metadata(std::move(owned.members), control_build_);
    // The lock is taken after the local checks and held across both exchanges. A retry therefore
    // cannot interleave with another thread's request.
    std::lock_guard lock(call_mutex_);
    try {
        return exchange(path, owned.members);
    } catch (const ApiException& e) {
        // clock_skew_offset decides whether this ApiException is a clock rejection and yields the
        // new offset. When it yields nothing, the original exception is rethrown unchanged.
        const std::optional<std::int64_t> offset = clock_skew_offset(
            e, clock_(), "Account API clock offset is outside the accepted bound.");
        if (!offset) {
            throw;
        }
        // The offset is kept for every later call on this client, not only for the retry below.
        clock_offset_seconds_ = *offset;
    }
    // The second exchange is outside the try, so a second clock rejection or any other failure
    // goes straight to the caller. There is at most one retry per call.
    return exchange(path, owned.members);
}

AccountApiResponse AccountApiClient::exchange(std::string_view path, const json::Members& members) {
    // The timestamp sealed into the request is the local clock corrected by the offset learned
    // from the service. It is 0 until a clock rejection has been seen.
    return exchange_sealed_request(*transport_, config_.current_http_envelope_key, path, members,
                                   {}, clock_() + clock_offset_seconds_,
                                   "Account API returned an unexpected content type.");
}

AccountCredentials AccountApiClient::register_account(std::string username, std::string password) {
    json::Members m{{"username", std::move(username)}, {"password", std::move(password)}};
    // call() wipes `m` on return, and read_credentials_and_wipe wipes the answer. Neither the
    // password nor the tokens are left in JSON form.
    AccountApiResponse response = call("/api/v1/auth/register", std::move(m));
    return read_credentials_and_wipe(std::move(response));
}

AccountCredentials AccountApiClient::login(std::string username, std::string password) {
    json::Members m{{"username", std::move(username)}, {"password", std::move(password)}};
    AccountApiResponse response = call("/api/v1/auth/login", std::move(m));
    return read_credentials_and_wipe(std::move(response));
}

AccountCredentials AccountApiClient::refresh_session(std::string refresh_token) {
    json::Members m{{"refresh_token", std::move(refresh_token)}};
    AccountApiResponse response = call("/api/v1/auth/refresh", std::move(m));
    return read_credentials_and_wipe(std::move(response));
}

SessionCheckResult AccountApiClient::check_session(std::string access_token) {
    json::Members m{{"access_token", std::move(access_token)}};
    // The answer is read straight from the temporary response. The reader throws on the first
    // defect.
    return read_session_check(call("/api/v1/auth/session/check", std::move(m)).data);
}

AccountSummary AccountApiClient::account_summary(std::string access_token) {
    json::Members m{{"access_token", std::move(access_token)}};
    return read_account_summary(call("/api/v1/account/summary", std::move(m)).data);
}

void AccountApiClient::change_password(std::string access_token, std::string new_password) {
    json::Members m{{"access_token", std::move(access_token)},
                    {"new_password", std::move(new_password)}};
    // Both flags must be present, boolean and true. Any other answer throws the inconsistent
    // message even when the service reported success.
    read_confirmation(call("/api/v1/auth/change-password", std::move(m)).data,
                      "change password response", {"changed", "relogin_required"},
                      "Password change response is inconsistent.");
}

void AccountApiClient::logout(std::string access_token) {
    json::Members m{{"access_token", std::move(access_token)}};
    read_confirmation(call("/api/v1/auth/logout", std::move(m)).data, "logout response",
                      {"logged_out"}, "Logout response is inconsistent.");
}

AccountDeviceList AccountApiClient::list_devices(std::string access_token) {
    json::Members m{{"access_token", std::move(access_token)}};
    return read_account_device_list(call("/api/v1/devices/list", std::move(m)).data);
}

PairingPreview AccountApiClient::inspect_pairing(std::string access_token,
                                                 std::string pairing_code) {
    json::Members m{{"access_token", std::move(access_token)},
                    {"pairing_code", std::move(pairing_code)}};
    return read_pairing_preview(call("/api/v1/devices/pairing/inspect", std::move(m)).data);
}

AccountDevice AccountApiClient::approve_pairing(std::string access_token, std::string pairing_id,
                                                std::string pairing_code) {
    json::Members m{{"access_token", std::move(access_token)},
                    {"pairing_id", std::move(pairing_id)},
                    {"pairing_code", std::move(pairing_code)}};
    return read_account_device(call("/api/v1/devices/pairing/approve", std::move(m)).data);
}

void AccountApiClient::remove_device(std::string access_token, std::string binding_id) {
    json::Members m{{"access_token", std::move(access_token)},
                    {"binding_id", std::move(binding_id)}};
    read_confirmation(call("/api/v1/devices/remove", std::move(m)).data, "remove device response",
                      {"removed"}, "Remove device response is inconsistent.");
}

ControlLeaseResponse AccountApiClient::control_lease(
    std::string access_token, std::string device_id, std::string relay_instance_id,
    const authorization::P256PublicKey& control_ephemeral_public_key,
    std::uint64_t capability_mask) {
    // The token is moved into the members first. That way a rejected argument below can wipe it
    // through wipe_json_members. `token` refers to that stored copy.
    json::Members m{{"access_token", std::move(access_token)}};
    const std::string& token = m.front().second.as_string();
    std::string problem;
    // The checks run in order and only the first failure is reported. For example, a short token
    // hides a bad device_id. Nothing is sent when any check fails.
    if (token.size() < 32 || token.size() > 512) {
        problem = "access_token has an invalid length.";
    } else if (!json::is_canonical_uuid_v4(device_id)) {
        problem = "Control lease device_id is not a canonical UUIDv4.";
    } else if (!json::is_canonical_uuid_v4(relay_instance_id)) {
        problem = "Control lease relay_instance_id is not a canonical UUIDv4.";
    } else if (relay_instance_id != config_.central_relay_instance_id) {
        problem = "Control lease Relay does not match the pinned Release configuration.";
    } else if (control_ephemeral_public_key[0] != 0x04) {
        problem = "Control lease ephemeral public key is invalid.";
    } else if (!is_control_capability_mask(capability_mask)) {
        problem = "Control lease capability mask is invalid.";
    }
    if (!problem.empty()) {
        wipe_json_members(m);
        throw std::invalid_argument(problem);
    }
    m.emplace_back("device_id", device_id);
    m.emplace_back("relay_instance_id", relay_instance_id);
    m.emplace_back("control_ephemeral_public_key",
                   protocol::encode_base64url(control_ephemeral_public_key));
    // The mask has passed is_control_capability_mask, so it is at most 0x1F and fits in int64_t.
    m.emplace_back("capability_mask", static_cast<std::int64_t>(capability_mask));
    const AccountApiResponse response = call("/api/v1/devices/control-lease", std::move(m));
    // The same device, relay, key and mask are passed on as expected values, so the lease must
    // echo this exact request. The service's own time from the envelope takes part in the lifetime
    // checks.
    return read_control_lease_response(response.data, config_, control_ephemeral_public_key,
                                       device_id, relay_instance_id, capability_mask,
                                       response.server_time);
}

}  // namespace brenmarlow::account
