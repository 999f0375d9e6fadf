#pragma once
// The console's client of the account service: twelve operations, each one sealed POST below
// "/api/v1/" whose answer is checked and read into its record. A "CLOCK_SKEW" answer teaches the
// client the service's clock (at most a day away) and the request is repeated once.
//
// Threading: any thread may call; one mutex serialises whole calls (the retry included), so at
// most one request of a client is in flight. Operations must not be called from inside another.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "account/account_api_records.h"
#include "account/http/api_call.h"
#include "account/http/api_response.h"
#include "account/http/http_transport.h"
#include "account/http/release_config.h"

namespace brenmarlow::account {

class IAccountApi {
  public:
    virtual ~IAccountApi() = default;
    virtual AccountCredentials register_account(std::string username, std::string password) = 0;
    virtual AccountCredentials login(std::string username, std::string password) = 0;
    virtual AccountCredentials refresh_session(std::string refresh_token) = 0;
    virtual SessionCheckResult check_session(std::string access_token) = 0;
    virtual AccountSummary account_summary(std::string access_token) = 0;
    virtual void change_password(std::string access_token, std::string new_password) = 0;
    virtual void logout(std::string access_token) = 0;
    virtual AccountDeviceList list_devices(std::string access_token) = 0;
    virtual PairingPreview inspect_pairing(std::string access_token, std::string pairing_code) = 0;
    virtual AccountDevice approve_pairing(std::string access_token, std::string pairing_id,
                                          std::string pairing_code) = 0;
    virtual void remove_device(std::string access_token, std::string binding_id) = 0;
    virtual ControlLeaseResponse control_lease(
        std::string access_token, std::string device_id, std::string relay_instance_id,
        const authorization::P256PublicKey& control_ephemeral_public_key,
        std::uint64_t capability_mask) = 0;
    // The service's origin for log lines (never a secret); empty when not known.
    virtual std::string origin() const { return {}; }
};

inline constexpr std::string_view control_build_identifier = "brenmarlow-control-phase1";

class AccountApiClient final : public IAccountApi {
  public:
    // A CurlHttpTransport for the configuration's origin, trusting its CA file when set.
    AccountApiClient(ReleaseConfig config, std::string control_build);
    // std::invalid_argument "Account API transport is required." / "Control build identifier is
    // invalid.".
    AccountApiClient(ReleaseConfig config, std::shared_ptr<IHttpTransport> transport,
                     std::string control_build, UnixClock clock = system_unix_seconds);

    AccountCredentials register_account(std::string username, std::string password) override;
    AccountCredentials login(std::string username, std::string password) override;
    AccountCredentials refresh_session(std::string refresh_token) override;
    SessionCheckResult check_session(std::string access_token) override;
    AccountSummary account_summary(std::string access_token) override;
    void change_password(std::string access_token, std::string new_password) override;
    void logout(std::string access_token) override;
    AccountDeviceList list_devices(std::string access_token) override;
    PairingPreview inspect_pairing(std::string access_token, std::string pairing_code) override;
    AccountDevice approve_pairing(std::string access_token, std::string pairing_id,
                                  std::string pairing_code) override;
    void remove_device(std::string access_token, std::string binding_id) override;
    ControlLeaseResponse control_lease(
        std::string access_token, std::string device_id, std::string relay_instance_id,
        const authorization::P256PublicKey& control_ephemeral_public_key,
        std::uint64_t capability_mask) override;
    std::string origin() const override { return transport_->origin(); }

    // The common path; `members` (secrets among them) are wiped before it returns.
    AccountApiResponse call(std::string_view path, strict_json::Members members);

    std::int64_t clock_offset_seconds() const;

  private:
    AccountApiResponse exchange(std::string_view path, const strict_json::Members& members);

    const ReleaseConfig config_;
    const std::shared_ptr<IHttpTransport> transport_;
    const std::string control_build_;
    const UnixClock clock_;
    mutable std::mutex call_mutex_;
    std::int64_t clock_offset_seconds_ = 0;
};

// Appends control_protocol and control_build; std::invalid_argument when the caller set either.
strict_json::Members add_client_metadata(strict_json::Members members,
                                         std::string_view control_build);

}  // namespace brenmarlow::account
