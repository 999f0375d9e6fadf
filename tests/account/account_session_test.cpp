/*
 * Drives `AccountSession` against the HTTPS account double, covering saved-session restore, token
 * refresh, sign-out and control-lease checks. Each session reads the shared local clock through a
 * counting callback. Tests watch that counter to learn that a worker thread has reached the point
 * where the session reads the clock, and only then release refreshes that the console holds.
 * Worker calls run on `std::async` threads while the test thread moves clocks, injects faults and
 * releases held answers, so the order of those steps decides which race is being tested. The
 * session file is the protected file under `data` in the fixture's folder.
 */
#include "account/account_session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "account/protected_session_file.h"
#include "tests/account/console_fixture.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account::testing {
namespace {

namespace fs = std::filesystem;
using test_support::ConsoleErrorFault;
using test_support::error_of;
using test_support::ServiceFault;

constexpr const char* refresh_path = "/api/v1/auth/refresh";
constexpr const char* list_path = "/api/v1/devices/list";
constexpr const char* summary_path = "/api/v1/account/summary";

// Builds a refusal with a fixed message and the given code; the status defaults to 401 unless a
// test passes another one, such as 429.
ConsoleErrorFault error(std::string code, int status = 401) {
    return {std::move(code), "Refused by the test.", status, std::nullopt, std::nullopt, false};
}

// Spins with `yield` until `predicate` holds, and fails once 20 seconds of steady time have
// passed, so a lost wake-up ends the wait instead of hanging the suite.
template <typename Predicate>
void wait_until(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!predicate()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
        std::this_thread::yield();
    }
}

class AccountSessionTest : public ConsoleWorld {
  protected:
    AccountSessionTest() { client_ = make_client(); }

    // Every session shares one client, one session path and one key, so a new session behaves like
    // the next run of the program reading the previous run's file.
    std::unique_ptr<AccountSession> make_session() {
        return std::make_unique<AccountSession>(client_, session_path_,
                                                AccountSessionOptions{[this] {
                                                                          // This count increases on every clock read, which
                                                                          // lets tests see that a concurrent caller has got as
                                                                          // far as reading the clock.
                                                                          ++session_clock_calls_;
                                                                          return local_now_.load();
                                                                      },
                                                                      test_key(folder_)});
    }

    // Signs in through the API, as the login window does, and hands the result over.
    void sign_in(AccountSession& session) {
        // `std::exchange` returns the old flag and sets it. The first call registers "operator"
        // and pairs one device; every later call logs in again as the same account.
        session.adopt_credentials(std::exchange(registered_, true)
                                      ? client_->login("operator", "correct horse battery")
                                      : register_with_device(*client_, "operator"));
    }

    // Both clocks: the service issues tokens by its own.
    void move_clocks_to(std::int64_t now) {
        service_now_ = now;
        local_now_ = now;
    }

    std::shared_ptr<AccountApiClient> client_;
    fs::path session_path_ = folder_.path() / "data" / std::string(protected_session_file_name);
    // Atomic because worker threads increase it while the test thread reads it.
    std::atomic<int> session_clock_calls_{0};
    bool registered_ = false;
};

TEST_F(AccountSessionTest, ANewRunRestoresTheSavedSessionSilentlyWithARotatedRefreshToken) {
    auto first = make_session();
    // When there is no saved file, the restore returns false without asking for a refresh.
    EXPECT_FALSE(first->restore_saved_session());  // no file: nothing asked
    EXPECT_EQ(console_.calls(refresh_path), 0U);
    sign_in(*first);
    const AccountSessionSnapshot signed_in = first->snapshot();
    first.reset();

    auto second = make_session();
    ASSERT_TRUE(second->restore_saved_session());
    EXPECT_EQ(console_.calls(refresh_path), 1U);
    EXPECT_EQ(second->snapshot().account_id, signed_in.account_id);
    EXPECT_EQ(second->snapshot().session_id, signed_in.session_id);
    // The restored session can make authorized calls; the one device paired at registration is
    // counted.
    EXPECT_EQ(second->list_devices().used, 1);

    // The rotated token was saved: the old one is gone at the service, yet a third run restores.
    auto third = make_session();
    ASSERT_TRUE(third->restore_saved_session());
    EXPECT_EQ(console_.calls(refresh_path), 2U);
}

TEST_F(AccountSessionTest, RestoreDiscardsExpiredForeignAndUnreadableStates) {
    auto session = make_session();
    sign_in(*session);

    // Expired refresh state: file deleted, nothing asked.
    local_now_ = start_time + 86400;
    EXPECT_FALSE(make_session()->restore_saved_session());
    EXPECT_FALSE(fs::exists(session_path_));
    EXPECT_EQ(console_.calls(refresh_path), 0U);
    local_now_ = start_time;

    // The service answers for another session id.
    sign_in(*session);
    // From here on, the double's refresh answers name a session id other than the saved one.
    console_.refresh_names_other_session();
    auto other = make_session();
    EXPECT_FALSE(other->restore_saved_session());
    EXPECT_FALSE(other->is_signed_in());
    EXPECT_FALSE(fs::exists(session_path_));

    // A directory where the file should be.
    fs::create_directories(session_path_);
    EXPECT_FALSE(make_session()->restore_saved_session());
}

TEST_F(AccountSessionTest, TwoCallersNearExpiryShareOneRefresh) {
    auto session = make_session();
    sign_in(*session);
    // Moves both clocks to 30 seconds before the access token expires, so the next authorized call
    // refreshes first.
    move_clocks_to(session->snapshot().access_expires_at - 30);
    console_.hold_refreshes();

    auto first = std::async(std::launch::async, [&] { return session->list_devices().used; });
    wait_until([&] { return console_.held_refreshes() == 1; });
    // The clock count at the moment the first refresh is held; any increase after it comes from
    // the second caller.
    const int clock_calls = session_clock_calls_;
    auto second = std::async(std::launch::async, [&] { return session->list_devices().used; });
    // The second caller has read the clock under the session lock; it waits before the refresh
    // can finish, since finishing needs that lock.
    wait_until([&] { return session_clock_calls_ > clock_calls; });
    console_.release_refreshes();

    EXPECT_EQ(first.get(), 1);
    EXPECT_EQ(second.get(), 1);
    EXPECT_EQ(console_.calls(refresh_path), 1U);
    // After the single refresh, the new access expiry is more than 60 seconds past the local
    // clock.
    EXPECT_GT(session->snapshot().access_expires_at, local_now_ + 60);
}

TEST_F(AccountSessionTest, AForcedRefreshJoinsTheOneInFlight) {
    auto session = make_session();
    sign_in(*session);
    // The summary's answer (SESSION_EXPIRED) is held at the service; the client carries one
    // request at a time, so the near-expiry refresh of the device list queues behind it.
    console_.fail(summary_path, error("SESSION_EXPIRED"));
    service_.add_fault(summary_path, {ServiceFault::Kind::hold});
    auto summary = std::async(std::launch::async, [&] { return session->account_summary().used; });
    wait_until([&] { return console_.calls(summary_path) == 1; });

    // With the summary's answer held, this puts the device list call inside the refresh window.
    move_clocks_to(session->snapshot().access_expires_at - 30);
    console_.hold_refreshes();
    const int before_refresh = session_clock_calls_;
    auto devices = std::async(std::launch::async, [&] { return session->list_devices().used; });
    wait_until([&] { return session_clock_calls_ > before_refresh; });  // refresh in flight

    const int before_forced = session_clock_calls_;
    // Lets the SESSION_EXPIRED answer reach the summary call, which then forces a refresh while
    // the device list's refresh is still held.
    service_.release();
    wait_until(
        [&] { return console_.held_refreshes() == 1 && session_clock_calls_ > before_forced; });
    console_.release_refreshes();

    EXPECT_EQ(summary.get(), 1);
    EXPECT_EQ(devices.get(), 1);
    EXPECT_EQ(console_.calls(refresh_path), 1U);
    // The summary is sent again after the shared refresh, so the console receives it twice.
    EXPECT_EQ(console_.calls(summary_path), 2U);
}

TEST_F(AccountSessionTest, AFailedRefreshSignsOutAndItsWaiterNeedsALogin) {
    auto session = make_session();
    sign_in(*session);
    move_clocks_to(session->snapshot().access_expires_at - 30);
    console_.hold_refreshes();
    auto first = std::async(std::launch::async, [&] { session->list_devices(); });
    wait_until([&] { return console_.held_refreshes() == 1; });
    const int clock_calls = session_clock_calls_;
    auto second = std::async(std::launch::async, [&] { session->list_devices(); });
    wait_until([&] { return session_clock_calls_ > clock_calls; });
    // The held refresh's answer will name another session, so the refresh fails with an identity
    // mismatch.
    console_.refresh_names_other_session();
    console_.release_refreshes();

    EXPECT_EQ(error_of<std::runtime_error>([&] { first.get(); }),
              "Rotated session identity does not match the active session.");
    EXPECT_EQ(error_of<std::runtime_error>([&] { second.get(); }), "Account login is required.");
    EXPECT_FALSE(session->is_signed_in());
    EXPECT_FALSE(fs::exists(session_path_));
    EXPECT_EQ(console_.calls(refresh_path), 1U);

    // A transport failure does the same.
    sign_in(*session);
    move_clocks_to(session->snapshot().access_expires_at - 30);
    // The refresh connection closes partway through the body; a transport failure clears the
    // session and its file just as a refused refresh does.
    service_.add_fault(refresh_path, {ServiceFault::Kind::close_mid_body});
    EXPECT_ANY_THROW(session->list_devices());
    EXPECT_FALSE(session->is_signed_in());
    EXPECT_FALSE(fs::exists(session_path_));
}

TEST_F(AccountSessionTest, ASignOutDuringARefreshIsNotUndoneByIt) {
    auto session = make_session();
    sign_in(*session);
    move_clocks_to(session->snapshot().access_expires_at - 30);
    console_.hold_refreshes();
    auto devices = std::async(std::launch::async, [&] { session->list_devices(); });
    wait_until([&] { return console_.held_refreshes() == 1; });
    // Signs out while the refresh is held at the service, so its later success must not restore
    // the session or write the file again.
    session->discard();
    console_.release_refreshes();
    EXPECT_EQ(error_of<std::runtime_error>([&] { devices.get(); }), "Account login is required.");
    EXPECT_FALSE(session->is_signed_in());
    EXPECT_FALSE(fs::exists(session_path_));
}

TEST_F(AccountSessionTest, ASignInAsAnotherAccountDuringARefreshKeepsThatAccount) {
    // The fixture state, including the console and the session file, carries over between the two
    // passes.
    for (const bool refresh_fails : {false, true}) {
        SCOPED_TRACE(refresh_fails ? "the old refresh fails" : "the old refresh succeeds");
        auto session = make_session();
        sign_in(*session);
        move_clocks_to(session->snapshot().access_expires_at - 30);
        console_.hold_refreshes();
        auto devices = std::async(std::launch::async, [&] { return session->list_devices().used; });
        wait_until([&] { return console_.held_refreshes() == 1; });
        session->discard();
        // Uses a client on its own connection because the shared one is busy with the held
        // refresh; each pass registers an account under a different name.
        session->adopt_credentials(make_client_with_own_connection()->register_account(
            refresh_fails ? "third" : "second", "correct horse battery"));
        const std::string other = session->snapshot().account_id;
        if (refresh_fails) {
            console_.refresh_names_other_session();
        }
        console_.release_refreshes();

        // The old session's outcome is dropped: the waiting call asks as the new account (no
        // devices) or fails, and the new account stays signed in and is what the next run
        // restores.
        if (refresh_fails) {
            EXPECT_EQ(error_of<std::runtime_error>([&] { devices.get(); }),
                      "Rotated session identity does not match the active session.");
        } else {
            // The retried call runs as the new account, which has no paired device.
            EXPECT_EQ(devices.get(), 0);
        }
        EXPECT_EQ(session->snapshot().account_id, other);
        auto next_run = make_session();
        ASSERT_TRUE(next_run->restore_saved_session());
        EXPECT_EQ(next_run->snapshot().account_id, other);
    }
}

TEST_F(AccountSessionTest, SessionErrorCodesSignOutOthersDoNot) {
    auto session = make_session();
    sign_in(*session);
    // A 429 refusal is passed to the caller as an `ApiException` and does not touch the session or
    // its file.
    console_.fail(list_path, error("RATE_LIMITED", 429));
    EXPECT_EQ(error_of<ApiException>([&] { session->list_devices(); }), "Refused by the test.");
    EXPECT_TRUE(session->is_signed_in());
    EXPECT_TRUE(fs::exists(session_path_));

    // This code, with the default 401 status, ends the session and deletes the file while still
    // throwing the API error.
    console_.fail(list_path, error("AUTH_REPAIR_REQUIRED"));
    EXPECT_THROW(session->list_devices(), ApiException);
    EXPECT_FALSE(session->is_signed_in());
    EXPECT_FALSE(fs::exists(session_path_));
    EXPECT_EQ(error_of<std::runtime_error>([&] { session->list_devices(); }),
              "Account login is required.");
    const AccountSessionSnapshot out = session->snapshot();
    // A signed-out snapshot has an empty account id and the default device limits, base 20 and
    // extra 0.
    EXPECT_EQ(std::tuple(out.signed_in, out.account_id, out.base_device_limit,
                         out.extra_device_limit, out.device_limit),
              std::tuple(false, std::string(), 20, 0, 20));
}

TEST_F(AccountSessionTest, ASessionCheckForAnotherIdentitySignsOutButKeepsTheFile) {
    auto session = make_session();
    sign_in(*session);
    EXPECT_EQ(session->check_session().session_id, session->snapshot().session_id);
    console_.edit_data("/api/v1/auth/session/check", [](strict_json::Value& data) {
        // Overwrites the value of the check response's second member with another id, so the
        // answer names a different session.
        data.as_object()[1].second = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
    });
    EXPECT_EQ(error_of<std::runtime_error>([&] { session->check_session(); }),
              "Session check identity does not match the active session.");
    EXPECT_FALSE(session->is_signed_in());
    // Unlike a refused refresh, a mismatched session check keeps the saved file.
    EXPECT_TRUE(fs::exists(session_path_));
}

TEST_F(AccountSessionTest, SecretsNeverReachErrorTexts) {
    // A recognizable secret passed as a password, access token, refresh token and lease argument;
    // none of the error texts may contain it.
    const std::string marker = "MARKER-" + std::string(40, 'm');
    std::vector<std::string> texts;
    auto collect = [&](auto call) {
        try {
            call();
        } catch (const std::exception& e) {
            texts.emplace_back(e.what());
        }
    };
    collect([&] { client_->login("operator", marker); });
    collect([&] { client_->list_devices(marker); });
    collect([&] { client_->refresh_session(marker); });
    collect([&] {
        // Cut to 31 characters for the lease call's first argument.
        client_->control_lease(marker.substr(0, 31), std::string(test_device),
                               std::string(test_relay), ephemeral_key(), 1);
    });
    // All four calls must have thrown; otherwise the loop below would check fewer texts than
    // intended.
    ASSERT_EQ(texts.size(), 4U);
    for (const std::string& text : texts) {
        EXPECT_EQ(text.find("MARKER"), std::string::npos) << text;
    }
}

TEST_F(AccountSessionTest, LogoutAndPasswordChangeEndTheSessionEvenOffline) {
    auto session = make_session();
    sign_in(*session);
    // The logout request fails partway through, yet the session still ends locally.
    service_.add_fault("/api/v1/auth/logout", {ServiceFault::Kind::close_mid_body});
    session->logout();
    EXPECT_FALSE(session->is_signed_in());
    EXPECT_FALSE(fs::exists(session_path_));

    session->adopt_credentials(client_->login("operator", "correct horse battery"));
    session->change_password("another long password");
    EXPECT_FALSE(session->is_signed_in());
    // The password change reached the service: the new password now logs in.
    EXPECT_NO_THROW(client_->login("operator", "another long password"));
}

TEST_F(AccountSessionTest, ControlLeasesAreCheckedBeforeAndAfterTheCall) {
    auto session = make_session();
    sign_in(*session);
    const std::string device(test_device);
    const std::string relay(test_relay);
    auto compressed = ephemeral_key();
    // Changing the leading byte from 0x04 to 0x02 makes the key a compressed point encoding, which
    // the lease request refuses.
    compressed[0] = 0x02;
    for (const auto& bad :
         {std::pair{ephemeral_key(), std::uint64_t{0}},
          std::pair{ephemeral_key(), std::uint64_t{32}}, std::pair{compressed, std::uint64_t{1}}}) {
        EXPECT_EQ(error_of<std::invalid_argument>([&] {
                      session->request_control_lease(device, relay, bad.first, bad.second);
                  }),
                  "Control lease request is invalid.");
    }
    // All three refusals happen locally; none of them reaches the control-lease endpoint.
    EXPECT_EQ(console_.calls("/api/v1/devices/control-lease"), 0U);
    // Masks 1 and 31 are the edges that are accepted, next to the refused 0 and 32.
    for (std::uint64_t mask : {1U, 31U}) {
        const ControlLeaseResponse lease =
            session->request_control_lease(device, relay, ephemeral_key(), mask);
        EXPECT_EQ(lease.lease.active_session_id, session->snapshot().session_id);
        EXPECT_EQ(lease.lease.capability_mask, mask);
    }
}

}  // namespace
}  // namespace brenmarlow::account::testing
