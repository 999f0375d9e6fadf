/*
 * Drives run_control_sign_in_loop through SignInWorld, whose hooks replace the login window, the
 * launcher window, folder preparation and message boxes. Each test scripts a queue of accounts for
 * successive sign-ins and a queue of logout answers for successive window runs. It then checks the
 * loop's result, the folders handed to each window, the session's final state and any boxes shown.
 * run_window compares its arguments against the session that make_session stored, so the loop must
 * call make_session before any window run.
 */
#include "launcher/entry/control/control_sign_in.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>

#include "account/account_data_folders.h"
#include "account/protected_session_file.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using account::AccountSession;

// Both ids have the canonical UUIDv4 shape that folder preparation accepts, unlike the not-a-uuid
// id used further down.
constexpr const char* first_account = "3f2b8c1e-9a4d-4e6f-8b1a-2c3d4e5f6a7b";
constexpr const char* second_account = "7a6b5c4d-3e2f-4a1b-9c8d-0e1f2a3b4c5d";

// The sign-in loop never calls the service itself; every call here would be a fault.
class NoServiceApi final : public account::IAccountApi {
    // Because it is [[noreturn]], every override below compiles without a return value. Any call
    // that reaches the service fails the test with this logic_error.
    [[noreturn]] static void refuse() { throw std::logic_error("unexpected account call"); }

  public:
    account::AccountCredentials register_account(std::string, std::string) override { refuse(); }
    account::AccountCredentials login(std::string, std::string) override { refuse(); }
    account::AccountCredentials refresh_session(std::string) override { refuse(); }
    account::SessionCheckResult check_session(std::string) override { refuse(); }
    account::AccountSummary account_summary(std::string) override { refuse(); }
    void change_password(std::string, std::string) override { refuse(); }
    void logout(std::string) override { refuse(); }
    account::AccountDeviceList list_devices(std::string) override { refuse(); }
    account::PairingPreview inspect_pairing(std::string, std::string) override { refuse(); }
    account::AccountDevice approve_pairing(std::string, std::string, std::string) override {
        refuse();
    }
    void remove_device(std::string, std::string) override { refuse(); }
    account::ControlLeaseResponse control_lease(std::string, std::string, std::string,
                                                const authorization::P256PublicKey&,
                                                std::uint64_t) override {
        refuse();
    }
};

// One scripted operator: the accounts the login window signs in as (an empty entry closes it
// signed in to nothing; the end of the list closes it without signing in) and whether each
// window run ends by logging out.
class SignInWorld {
  public:
    SignInWorld() {
        // Only the data folder variable is answered, and it points into the temporary folder. Both
        // account_data_root and prepare_folders therefore resolve account paths under data.
        environment = [this](std::string_view name) -> std::optional<std::string> {
            if (name == "BRENMARLOW_DATA_DIR") return data.string();
            return std::nullopt;
        };
        hooks.account_data_root = [this] { return account::account_data_root(environment); };
        hooks.release_config = [] { return account::ReleaseConfig{}; };
        // Records the file the loop chose and builds a real session over it. The session gets a
        // fixed clock, a key path inside the temporary folder and the current effective user id.
        // The stored pointer is the one run_window expects to receive.
        hooks.make_session = [this](const account::ReleaseConfig&, const fs::path& file) {
            session_file = file;
            session = std::make_shared<AccountSession>(
                std::make_shared<NoServiceApi>(), file,
                account::AccountSessionOptions{[] { return std::int64_t{1767225600}; },
                                               {fs::path(folder.path()) / "key", ::geteuid()}});
            return session;
        };
        // Every call counts as a sign-in, including the one that finds the script empty. An empty
        // queue means the login window closed (false). An empty id means it succeeded without
        // adopting credentials. Any other id is adopted with fixed tokens, so the session then
        // belongs to that account.
        hooks.sign_in = [this](AccountSession& signing_in) {
            ++sign_ins;
            if (accounts.empty()) return false;
            const std::string id = accounts.front();
            accounts.pop_front();
            if (!id.empty()) {
                account::AccountCredentials credentials;
                credentials.account_id = id;
                credentials.username = "operator";
                credentials.session_id = "session";
                credentials.access_expires_at = 1767229200;
                credentials.refresh_expires_at = 1767315600;
                credentials.access_token = "access";
                credentials.refresh_token = "refresh";
                signing_in.adopt_credentials(credentials);
            }
            return true;
        };
        // Passes the id, true and the world's lookup straight through. The folder tests make this
        // call fail with a malformed id or a symbolic link.
        hooks.prepare_folders = [this](const std::string& id) {
            return account::prepare_account_data_directories(id, true, environment);
        };
        hooks.ask_legacy_import = [](std::u16string_view, std::u16string_view) { return false; };
        hooks.show_box = [this](std::u16string_view caption, std::u16string_view text,
                                EntryBoxIcon) {
            boxes.push_back(std::u16string(caption) + u"|" + std::u16string(text));
        };
        // Each window run records the account folder it was given, or an empty path when no
        // account is active. It then takes the next logout answer; an empty queue means no logout.
        hooks.run_window = [this](const LauncherWindowArguments& arguments, bool& logged_out) {
            EXPECT_EQ(arguments.account_session, session.get());
            EXPECT_NE(arguments.release_config, nullptr);
            // The window sees the account's folders only through its arguments.
            window_accounts.push_back(arguments.active_account
                                          ? arguments.active_account->account_dir
                                          : fs::path());
            logged_out = !logouts.empty() && logouts.front();
            if (!logouts.empty()) logouts.pop_front();
            // The window always returns 5, so a run that ends in a window without logging out
            // returns 5 from the loop.
            return 5;
        };
    }

    // The loop gets the world's own context, so a test can inspect context.active_account after it
    // returns.
    int run() {
        LauncherWindowArguments arguments;
        return run_control_sign_in_loop(arguments, context, hooks);
    }

    test_support::TemporaryDirectory folder;
    fs::path data = fs::path(folder.path()) / "data";
    platform::EnvironmentLookup environment;
    ControlSignInHooks hooks;
    LauncherContext context;
    std::shared_ptr<AccountSession> session;
    fs::path session_file;
    std::deque<std::string> accounts;
    std::deque<bool> logouts;
    std::vector<fs::path> window_accounts;
    std::vector<std::u16string> boxes;
    int sign_ins = 0;
};

// Trace: the first sign-in adopts the first account and its window logs out. The loop signs in
// again and adopts the second account, whose window keeps the session. That gives two sign-ins,
// two windows with folders in that order, and a final 5.
TEST(ControlSignInTest, ALogoutSignsInAgainAndTheNextWindowUsesTheNextAccountsFolders) {
    SignInWorld world;
    world.accounts = {first_account, second_account};
    world.logouts = {true, false};
    EXPECT_EQ(world.run(), 5);
    EXPECT_EQ(world.sign_ins, 2);
    EXPECT_EQ(world.window_accounts,
              (std::vector<fs::path>{world.data / "accounts" / first_account,
                                     world.data / "accounts" / second_account}));
    // The file passed to make_session carries the protected session file name under the account
    // data root.
    EXPECT_EQ(world.session_file.filename(), account::protected_session_file_name);
    EXPECT_TRUE(world.session->is_signed_in());
    EXPECT_EQ(world.session->snapshot().account_id, second_account);
    EXPECT_TRUE(world.boxes.empty());
}

// An empty script closes the login window at once and returns 0. An empty id signs in to nothing
// and returns 1. Neither reaches a window.
TEST(ControlSignInTest, ClosingTheLoginWindowEndsWithZeroAndNoIdentityWithOne) {
    SignInWorld closed;
    EXPECT_EQ(closed.run(), 0);
    EXPECT_TRUE(closed.window_accounts.empty());

    SignInWorld nobody;
    nobody.accounts = {""};
    EXPECT_EQ(nobody.run(), 1);
    EXPECT_TRUE(nobody.window_accounts.empty());

    // After a logout the discarded session file is gone before the login window returns.
    SignInWorld logged_out;
    logged_out.accounts = {first_account};
    logged_out.logouts = {true};
    EXPECT_EQ(logged_out.run(), 0);
    // Logging out leaves the session signed out and clears the context's active account before the
    // loop ends.
    EXPECT_FALSE(logged_out.session->is_signed_in());
    EXPECT_FALSE(fs::exists(logged_out.session_file));
    EXPECT_FALSE(logged_out.context.active_account.has_value());
}

// A failed folder preparation returns 1 with one account box and no window run. The credentials
// already adopted stay in the session and in its file.
TEST(ControlSignInTest, FoldersThatCannotBePreparedShowTheAccountBoxAndKeepTheSession) {
    SignInWorld bad_id;
    bad_id.accounts = {"not-a-uuid"};
    EXPECT_EQ(bad_id.run(), 1);
    // show_box joins caption and text with a bar. The text is the failure prefix, CRLF, then the
    // exception message.
    EXPECT_EQ(bad_id.boxes,
              std::vector<std::u16string>{u"Brenmarlow 账号服务|操作失败 / Operation failed:\r\n"
                                          u"Brenmarlow account id must be a canonical UUIDv4."});
    EXPECT_TRUE(bad_id.window_accounts.empty());
    EXPECT_TRUE(bad_id.session->is_signed_in());
    EXPECT_TRUE(fs::exists(bad_id.session_file));

    SignInWorld planted_link;
    planted_link.accounts = {first_account};
    // A directory symlink placed where the first account's folder belongs makes preparation fail.
    // Only the caption is checked here.
    fs::create_directories(planted_link.data / "accounts");
    fs::create_directory_symlink(planted_link.folder.path(),
                                 planted_link.data / "accounts" / first_account);
    EXPECT_EQ(planted_link.run(), 1);
    ASSERT_EQ(planted_link.boxes.size(), 1U);
    EXPECT_TRUE(planted_link.boxes[0].starts_with(u"Brenmarlow 账号服务|"));
    EXPECT_TRUE(planted_link.window_accounts.empty());
}

TEST(ControlSignInTest, ASetUpFailureShowsTheAccountBoxBeforeAnySignIn) {
    SignInWorld world;
    // The setup failure comes from release_config throwing. The loop catches it, shows it in the
    // same account box as a folder failure, and returns 1 without calling sign_in.
    world.hooks.release_config = []() -> account::ReleaseConfig {
        throw std::invalid_argument("Account API origin is invalid.");
    };
    EXPECT_EQ(world.run(), 1);
    EXPECT_EQ(world.boxes,
              std::vector<std::u16string>{u"Brenmarlow 账号服务|操作失败 / Operation failed:\r\n"
                                          u"Account API origin is invalid."});
    EXPECT_EQ(world.sign_ins, 0);
}

}  // namespace
}  // namespace brenmarlow::launcher
