/*
 * Checks how install locations and file modes come from environment variables. environment_of
 * builds a lookup backed by a map, so most cases never touch the process environment. One case
 * sets real variables through ScopedEnvironment to reach the overloads that take no lookup.
 * Covered are the install root, the user who asked for the install, the legacy root in that user's
 * home, modes per file name, and folder protection.
 */
#include "agent_installer/filesystem/install_locations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_support.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

// The map is captured by value, so the lookup outlives the caller's map. An absent name gives
// nullopt, which is not the same as a value that is present but empty.
platform::EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
        const auto found = values.find(std::string(name));
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

template <typename Call>
std::string error_of(Call call) {
    return test_support::error_of<std::runtime_error>(call);
}

TEST(InstallLocations, TheInstallRootIsTheMachineFoldersAgent) {
    // With no variable the machine default is used. An absolute value gets "Agent" appended, and a
    // relative value is refused.
    EXPECT_EQ(install_root(environment_of({})), fs::path("/var/lib/brenmarlow/Agent"));
    EXPECT_EQ(install_root(environment_of({{"BRENMARLOW_PROGRAM_DATA", "/srv/bm"}})),
              fs::path("/srv/bm/Agent"));
    EXPECT_EQ(error_of([] {
                  install_root(environment_of({{"BRENMARLOW_PROGRAM_DATA", "rel"}}));
              }),
              "Could not resolve ProgramData for Agent installation.");
}

// A variable set but empty is a mistake in a relocated install, never the real machine's folder
// or a real groupadd.
TEST(InstallLocations, EmptyRelocationVariablesAreRefused) {
    // The real process variables are set empty for this test only. The calls below take no lookup,
    // so they read these values.
    test_support::ScopedEnvironment environment(
        {{"BRENMARLOW_PROGRAM_DATA", ""}, {"BRENMARLOW_AGENT_GID", ""}});
    EXPECT_EQ(error_of([] { install_root(); }),
              "Could not resolve ProgramData for Agent installation.");
    EXPECT_EQ(error_of([] { agent_group_id(); }), "BRENMARLOW_AGENT_GID must be a group number.");
}

TEST(InstallLocations, TheStartupUserIsWhoeverAskedForTheInstallation) {
    struct Case {
        std::map<std::string, std::string> environment;
        uid_t uid;
    };
    // With no variables, uid 0 is expected. SUDO_UID is used when it is the only one. PKEXEC_UID
    // wins when both are set. A malformed PKEXEC_UID such as "2x" is neither refused nor read as
    // 2; SUDO_UID's 1 is used instead.
    const Case cases[] = {
        {{}, 0},
        {{{"SUDO_UID", "1"}}, 1},
        {{{"PKEXEC_UID", "2"}, {"SUDO_UID", "1"}}, 2},
        {{{"PKEXEC_UID", "2x"}, {"SUDO_UID", "1"}}, 1},
    };
    for (const Case& c : cases) {
        const StartupUser user = startup_user(environment_of(c.environment));
        EXPECT_EQ(user.uid, c.uid);
        EXPECT_TRUE(user.home.is_absolute());
    }
}

TEST(InstallLocations, TheLegacyRootIsFoundWithoutFollowingTheUsersLinks) {
    test_support::TemporaryDirectory home;
    const StartupUser user{1000, 1000, home.path()};
    const fs::path expected = fs::path(home.path()) / ".local/share/Brenmarlow/Agent";
    // The path is returned even when nothing exists yet.
    EXPECT_EQ(legacy_install_root(user), expected);  // nothing there yet
    fs::create_directories(fs::path(home.path()) / "elsewhere");
    fs::create_directories(fs::path(home.path()) / ".local/share");
    // With Brenmarlow linked elsewhere, the lookup is refused although Agent itself does not
    // exist, so the parts above the last one are checked too.
    fs::create_directory_symlink(fs::path(home.path()) / "elsewhere",
                                 fs::path(home.path()) / ".local/share/Brenmarlow");
    EXPECT_EQ(error_of([&] { legacy_install_root(user); }),
              "Agent installation paths must not contain reparse points or symlinks.");
    fs::remove(fs::path(home.path()) / ".local/share/Brenmarlow");
    fs::create_directories(expected);
    // Once real folders stand on the path, the same path comes back.
    EXPECT_EQ(legacy_install_root(user), expected);
}

TEST(InstallLocations, FilesGetTheirModesByName) {
    struct Case {
        const char* name;
        mode_t mode;
        bool agent_group;
    };
    // Only the two files with mode 0640 are flagged for the agent group. The log is owner-only at
    // 0600, and the two executables besides BrenmarlowAgentService get 0711.
    const Case cases[] = {
        {"BrenmarlowAgentService", 0755, false}, {"BrenmarlowShare", 0711, false},
        {"BrenmarlowClient", 0711, false},       {"server.token", 0640, true},
        {"transport.secret", 0640, true},        {"AgentInstaller.log", 0600, false},
        {"client.public.conf", 0644, false},     {"install.receipt", 0644, false},
    };
    for (const Case& c : cases) {
        const InstalledFileAccess access = installed_file_access(c.name);
        EXPECT_EQ(access.mode, c.mode) << c.name;
        EXPECT_EQ(access.agent_group, c.agent_group) << c.name;
    }
    // A numeric value is read as the group id, and non-numeric text is refused.
    EXPECT_EQ(agent_group_id(environment_of({{"BRENMARLOW_AGENT_GID", "4321"}})), 4321U);
    EXPECT_EQ(error_of([] {
                  agent_group_id(environment_of({{"BRENMARLOW_AGENT_GID", "x"}}));
              }),
              "BRENMARLOW_AGENT_GID must be a group number.");
}

TEST(InstallLocations, ProtectionMakesTheFolderRootsAndRefusesLinks) {
    test_support::TemporaryDirectory directory;
    const fs::path folder = fs::path(directory.path()) / "Agent";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0777);
    if (::geteuid() == 0) {
        protect_install_directory(folder);
        struct stat status {};
        ASSERT_EQ(::stat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0755U);
        EXPECT_EQ(status.st_uid, 0U);
    }
    fs::create_directory_symlink(folder, fs::path(directory.path()) / "link");
    EXPECT_EQ(error_of([&] { protect_install_directory(fs::path(directory.path()) / "link"); }),
              "Agent installation paths must not contain reparse points or symlinks.");
    EXPECT_EQ(error_of([&] { protect_install_directory(fs::path(directory.path()) / "none"); }),
              "Agent installation directory is missing or invalid.");
}

}  // namespace
}  // namespace brenmarlow::agent_installer
