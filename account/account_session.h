#pragma once
// The console's signed-in account: its credentials, the access token kept fresh with at most one
// refresh in flight, the refresh state persisted in the protected session file so the next start
// signs in silently, and the reaction to session errors of the service (signed out, file gone).
//
// Threading: every public operation may be called from any thread. One mutex guards the state;
// it is never held during a network call, but is held while the session file is written. Tokens
// are copied out under it and used by the copy. A condition variable announces the end of every
// refresh; waiters never start a second one for the same expiry. A refresh whose session was
// signed out or replaced while it ran leaves the newer state and its file alone.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "account/account_api_client.h"
#include "platform/protected_data.h"

namespace brenmarlow::account {

// A copy of the session's identity and limits; never a token.
struct AccountSessionSnapshot {
    bool signed_in = false;
    std::string account_id;
    std::string username;
    std::string session_id;
    std::int64_t session_generation = 0;
    std::int64_t access_expires_at = 0;
    std::int64_t refresh_expires_at = 0;
    bool must_change_password = false;
    std::int64_t base_device_limit = default_base_device_limit;
    std::int64_t extra_device_limit = 0;
    std::int64_t device_limit = default_base_device_limit;
};

struct AccountSessionOptions {
    UnixClock clock = system_unix_seconds;
    platform::ProtectedDataKey key = platform::user_protected_data_key();
};

// Refresh once this much or less of the access token's life remains.
inline constexpr std::int64_t access_token_refresh_margin_seconds = 60;

class AccountSession {
  public:
    // std::invalid_argument "Account API client is required." / "Protected account session path
    // is required.". Nothing is read here.
    AccountSession(std::shared_ptr<IAccountApi> api, std::filesystem::path protected_session_path,
                   AccountSessionOptions options = {});
    ~AccountSession();
    AccountSession(const AccountSession&) = delete;
    AccountSession& operator=(const AccountSession&) = delete;

    // The API client, for the login window's own login and registration calls.
    const std::shared_ptr<IAccountApi>& api() const noexcept { return api_; }

    bool restore_saved_session();
    void adopt_credentials(AccountCredentials credentials);
    void discard();
    AccountSessionSnapshot snapshot() const;
    bool is_signed_in() const;

    AccountSummary account_summary();
    SessionCheckResult check_session();
    void change_password(std::string new_password);
    void logout();
    AccountDeviceList list_devices();
    PairingPreview inspect_pairing(std::string pairing_code);
    AccountDevice approve_pairing(std::string pairing_id, std::string pairing_code);
    void remove_device(std::string binding_id);
    ControlLeaseResponse request_control_lease(const std::string& device_id,
                                               const std::string& relay_instance_id,
                                               const authorization::P256PublicKey& key,
                                               std::uint64_t capability_mask);

  private:
    struct Identity {
        std::string account_id;
        std::string session_id;
        std::int64_t session_generation = 0;
    };

    void persist_locked();
    void clear_locked() noexcept;
    void delete_file() noexcept;
    void handle_api_error(const ApiException& error);
    void ensure_access_token(bool force);
    std::string copy_access_token();
    template <typename Call>
    auto authenticated(Call call, bool retry_expired);

    const std::shared_ptr<IAccountApi> api_;
    const std::filesystem::path path_;
    const AccountSessionOptions options_;
    mutable std::mutex mutex_;
    std::condition_variable refreshed_;
    bool refresh_in_flight_ = false;
    bool signed_in_ = false;
    // Grows with every sign-in and sign-out, so a refresh knows whether its session still holds.
    std::uint64_t sign_in_generation_ = 0;
    AccountCredentials credentials_;
};

// The protected state's text and its reader (the checks of a restore); exposed for tests.
std::string format_protected_session_state(const AccountCredentials& credentials);
AccountCredentials parse_protected_session_state(std::string_view text, std::int64_t now);

}  // namespace brenmarlow::account
