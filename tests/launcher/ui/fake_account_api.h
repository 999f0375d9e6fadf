/*
 * Stands in for the account API in the wall's UI tests. Each call reads fields the test sets,
 * under one mutex. check_session throws a 401 ApiException whenever check_error_code is non-empty.
 * list_devices can be held on a condition variable, so a test can see a caller block and then
 * release it. signed_in_session pairs this API with a session that has adopted fixed credentials
 * under a fixed clock, and central_relay_config builds a release configuration holding only a
 * relay endpoint.
 */
#pragma once
// An account service double for the wall's tests: a signed-in session over a scripted API whose
// summary, device list and failures the test sets, and which can hold a call until released.

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "account/account_api_client.h"
#include "account/account_session.h"
#include "account/http/api_response.h"
#include "account/http/release_config.h"

namespace brenmarlow::launcher::testing {

class FakeAccountApi final : public account::IAccountApi {
  public:
    // Guards the scripted fields below, and every overriding method that reads them locks it. A
    // test that changes a field while another thread may be inside a call should lock it as well.
    std::mutex mutex;
    // Notified when list_devices enters and when release_list clears hold_list; both waits use it.
    std::condition_variable changed;
    account::AccountSummary summary;
    account::AccountDeviceList devices;
    std::string check_error_code;  // non-empty: check_session fails with this code
    bool hold_list = false;        // list_devices waits until released
    // Set by the first list_devices call and never reset, so after any call wait_list_entered
    // returns at once.
    bool list_entered = false;
    int list_calls = 0;

    void release_list() {
        std::lock_guard lock(mutex);
        hold_list = false;
        changed.notify_all();
    }
    void wait_list_entered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return list_entered; });
    }

    account::AccountCredentials register_account(std::string, std::string) override { no(); }
    account::AccountCredentials login(std::string, std::string) override { no(); }
    account::AccountCredentials refresh_session(std::string) override { no(); }
    account::SessionCheckResult check_session(std::string) override {
        std::lock_guard lock(mutex);
        if (!check_error_code.empty()) {
            throw account::ApiException(401, check_error_code, "Refused by the test.", 0, 0);
        }
        // Matches the account id, session id and generation 1 that signed_in_session adopts.
        return {"acct", "session-1", 1, false};
    }
    account::AccountSummary account_summary(std::string) override {
        std::lock_guard lock(mutex);
        return summary;
    }
    void change_password(std::string, std::string) override { no(); }
    void logout(std::string) override {}
    account::AccountDeviceList list_devices(std::string) override {
        std::unique_lock lock(mutex);
        ++list_calls;
        // The call is marked and announced before it waits, so wait_list_entered wakes even while
        // the call is held. The wait gives up the mutex, which lets release_list take it.
        list_entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !hold_list; });
        return devices;
    }
    account::PairingPreview inspect_pairing(std::string, std::string) override { no(); }
    account::AccountDevice approve_pairing(std::string, std::string, std::string) override { no(); }
    void remove_device(std::string, std::string) override { no(); }
    account::ControlLeaseResponse control_lease(std::string, std::string, std::string,
                                                const authorization::P256PublicKey&,
                                                std::uint64_t) override {
        no();
    }

  private:
    // Marked noreturn so the overrides that return values need no return statement after calling
    // it.
    [[noreturn]] static void no() { throw std::logic_error("not used by the wall"); }
};

// A session signed in over the fake API, its protected file and key in `folder`.
inline std::shared_ptr<account::AccountSession> signed_in_session(
    const std::shared_ptr<FakeAccountApi>& api, const std::filesystem::path& folder) {
    account::AccountSessionOptions options;
    // The clock stands at 1,700,000,000. The access token below therefore expires 3,600 seconds
    // later and the refresh token 86,400 seconds later, so both are still valid when the session
    // checks them.
    options.clock = [] { return std::int64_t{1'700'000'000}; };
    // The key file lives beside the session file and is tied to the test's effective user id.
    options.key = {folder / "protected-data.key", ::geteuid()};
    auto session =
        std::make_shared<account::AccountSession>(api, folder / "session.protected", options);
    account::AccountCredentials credentials;
    credentials.account_id = "acct";
    credentials.username = "operator";
    credentials.session_id = "session-1";
    credentials.session_generation = 1;
    credentials.access_expires_at = 1'700'003'600;
    credentials.refresh_expires_at = 1'700'086'400;
    credentials.access_token = "access";
    credentials.refresh_token = "refresh";
    session->adopt_credentials(credentials);
    return session;
}

inline std::shared_ptr<const account::ReleaseConfig> central_relay_config(std::string endpoint) {
    auto release = std::make_shared<account::ReleaseConfig>();
    release->central_relay_endpoint = std::move(endpoint);
    return release;
}

}  // namespace brenmarlow::launcher::testing
