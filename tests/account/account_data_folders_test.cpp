/*
 * Checks how account data folders are laid out, created and guarded under the data root that the
 * `BRENMARLOW_DATA_DIR` lookup names. Each test runs in a fresh temporary folder whose `data`
 * child starts absent. The fixture's `error` helper turns a thrown exception into its text, so
 * refusals can be compared as strings. The tests cover the folder paths and their owner-only
 * modes, refused ids, refused symbolic links, and the no-create mode.
 */
#include "account/account_data_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "tests/account/console_fixture.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account::testing {
namespace {

namespace fs = std::filesystem;
using test_support::error_of;

// A lowercase, hyphenated id that the preparer accepts; the bad ids below are variants of it.
constexpr std::string_view account = "3b7e9c1d-2f4a-4b6c-9d8e-7f6a5b4c3d2e";

// Counts the direct children of `folder`; the link tests use it to prove that nothing was created
// through a planted link.
std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

class AccountDataFolders : public ::testing::Test {
  protected:
    TemporaryFolder folder_;
    fs::path data_ = folder_.path() / "data";
    // Answers only the data directory variable and reports every other name as unset, so the test
    // never depends on the real process environment.
    platform::EnvironmentLookup environment_ = [this](std::string_view name) {
        return name == "BRENMARLOW_DATA_DIR" ? std::optional<std::string>(data_.string())
                                             : std::nullopt;
    };
    fs::path account_dir_ = data_ / "accounts" / std::string(account);

    // Returns the exception text or the fixed "no error"; `create` is passed through so both modes
    // can be checked against the same planted link.
    std::string error(bool create = true) {
        try {
            prepare_account_data_directories(account, create, environment_);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
};

TEST_F(AccountDataFolders, MakesPrivateFoldersAndRepeatCallsAgree) {
    EXPECT_EQ(account_data_root(environment_), data_);
    const AccountDataDirectories first =
        prepare_account_data_directories(account, true, environment_);
    EXPECT_EQ(first.account_dir, account_dir_);
    EXPECT_EQ(first.profile_path, account_dir_ / "control.profile");
    EXPECT_EQ(first.workspace_path, account_dir_ / "screen-wall-workspace.txt");
    EXPECT_EQ(first.lan_wall_dir, account_dir_ / "lan-wall");
    EXPECT_EQ(first.generated_dir, account_dir_ / "generated");
    EXPECT_EQ(first.received_dir, account_dir_ / "received");
    // The `logs` folder is not a returned field, yet it must exist with the same private mode.
    for (const fs::path& path : {account_dir_, first.lan_wall_dir, first.generated_dir,
                                 first.received_dir, account_dir_ / "logs"}) {
        struct stat status {};
        // Uses `lstat` rather than `stat`, so a symbolic link counts as a link here and not as the
        // folder it points to.
        ASSERT_EQ(::lstat(path.c_str(), &status), 0) << path;
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700U) << path;
    }
    // A second call over the existing folders must succeed and give the same paths.
    const AccountDataDirectories second =
        prepare_account_data_directories(account, true, environment_);
    EXPECT_EQ(second.account_dir, first.account_dir);
    EXPECT_EQ(second.received_dir, first.received_dir);
}

TEST_F(AccountDataFolders, BadIdsTouchNothing) {
    // The bad ids are upper case, braced, version digit 1 instead of 4, a relative path that
    // climbs out, and empty; all give one message.
    for (const char* id :
         {"3B7E9C1D-2F4A-4B6C-9D8E-7F6A5B4C3D2E", "{3b7e9c1d-2f4a-4b6c-9d8e-7f6a5b4c3d2e}",
          "3b7e9c1d-2f4a-1b6c-9d8e-7f6a5b4c3d2e", "../../etc", ""}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(error_of<std::invalid_argument>(
                      [&] { prepare_account_data_directories(id, true, environment_); }),
                  "Brenmarlow account id must be a canonical UUIDv4.");
    }
    // Validation happens before any filesystem work, so even the data root is never made.
    EXPECT_FALSE(fs::exists(data_));
}

TEST_F(AccountDataFolders, PlantedLinksAreRefusedAndNothingIsMadeThroughThem) {
    const fs::path outside = folder_.path() / "outside";
    fs::create_directories(outside);

    // A link at the account folder.
    fs::create_directories(account_dir_.parent_path());
    fs::create_directory_symlink(outside, account_dir_);
    EXPECT_EQ(error(), "Brenmarlow account data path escaped the accounts root.");
    // Even a call that creates nothing must notice the link.
    EXPECT_EQ(error(false), "Brenmarlow account data path escaped the accounts root.");
    EXPECT_EQ(entries(outside), 0U);

    // A link below it.
    fs::remove(account_dir_);
    fs::create_directory(account_dir_);
    // The account folder itself is real here; only a child that would be created is a link, and it
    // gets its own message.
    fs::create_directory_symlink(outside, account_dir_ / "generated");
    EXPECT_EQ(error(), "Brenmarlow account data path contains a reparse point.");
    EXPECT_EQ(entries(outside), 0U);

    // A link at the accounts root.
    fs::remove_all(data_ / "accounts");
    fs::create_directory_symlink(outside, data_ / "accounts");
    EXPECT_EQ(error(), "Brenmarlow account data path contains a reparse point.");
    EXPECT_EQ(entries(outside), 0U);
}

TEST_F(AccountDataFolders, WithoutCreateNothingIsMade) {
    const AccountDataDirectories folders =
        prepare_account_data_directories(account, false, environment_);
    EXPECT_EQ(folders.account_dir, account_dir_);
    // The paths are still returned in full, but nothing is created on disk.
    EXPECT_FALSE(fs::exists(data_));
}

}  // namespace
}  // namespace brenmarlow::account::testing
