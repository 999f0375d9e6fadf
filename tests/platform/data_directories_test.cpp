/*
 * Tests how data folders are chosen: the per-user folder from environment sources in order of
 * precedence, the user-database fallback when HOME is unset, the machine folders under a
 * ProgramData override, and the checks made when the machine runtime folder is created.
 * environment_of builds the lookup that user_data_directory reads, and it treats an empty value as
 * unset.
 */
#include "platform/data_directories.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "tests/support/temporary_directory.h"

namespace brenmarlow::platform {
namespace {

namespace fs = std::filesystem;

// A missing name and an empty value both come back as nullopt.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
        const auto found = values.find(std::string(name));
        if (found == values.end() || found->second.empty()) return std::nullopt;
        return found->second;
    };
}

TEST(DataDirectories, FirstUsableSourceWins) {
    struct Case {
        std::map<std::string, std::string> environment;
        fs::path expected;
    };
    // Traced: "/srv/./bm/" normalises to "/srv/bm/"; an empty override falls to XDG_DATA_HOME plus
    // "Brenmarlow"; a relative XDG_DATA_HOME is skipped for HOME's .local/share; a relative
    // override resolves against the current folder.
    const std::vector<Case> cases{
        {{{"BRENMARLOW_DATA_DIR", "/srv/./bm/"}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}},
         "/srv/bm/"},
        {{{"BRENMARLOW_DATA_DIR", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/h"}},
         "/xdg/Brenmarlow"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, "/h/.local/share/Brenmarlow"},
        {{{"BRENMARLOW_DATA_DIR", "rel"}}, (fs::current_path() / "rel").lexically_normal()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.string());
        EXPECT_EQ(user_data_directory(environment_of(c.environment)), c.expected);
    }
}

TEST(DataDirectories, WithoutHomeTheUserDatabaseNamesTheFolder) {
    // Every account in the test environment has a home entry; HOME unset must not fail.
    const fs::path folder = user_data_directory(environment_of({}));
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_EQ(folder.filename(), "Brenmarlow");
    EXPECT_EQ(folder.parent_path().filename(), "share");
}

TEST(DataDirectories, MachineFoldersFollowTheProgramDataOverride) {
    EXPECT_EQ(machine_data_directory(std::nullopt), "/var/lib/brenmarlow");
    EXPECT_EQ(machine_runtime_directory(std::nullopt), "/run/brenmarlow");
    EXPECT_EQ(machine_data_directory("/srv/bm/./machine"), "/srv/bm/machine");
    EXPECT_EQ(machine_runtime_directory("/srv/bm/machine"), "/srv/bm/machine/run");
    // An empty or relative override is rejected by both functions, the data folder with this exact
    // message.
    for (const std::string_view bad : {"", "relative/root"}) {
        SCOPED_TRACE(std::string(bad));
        try {
            machine_data_directory(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Could not resolve ProgramData for the Agent service.");
        }
        EXPECT_THROW(machine_runtime_directory(bad), std::runtime_error);
    }
}

TEST(DataDirectories, TheMachineRuntimeFolderIsMadeOnceAndRefusedWhenUnsafe) {
    const test_support::TemporaryDirectory root;
    const fs::path folder = fs::path(root.path()) / "data" / "run";
    EXPECT_EQ(ensure_machine_runtime_directory(root.path() + "/data"), folder);
    struct stat status {};
    ASSERT_EQ(::lstat(folder.c_str(), &status), 0);
    // Only the permission bits are compared, and they must be exactly 0755.
    EXPECT_EQ(status.st_mode & 07777, 0755U);
    // A second call finds the folder already there and returns the same path.
    EXPECT_EQ(ensure_machine_runtime_directory(root.path() + "/data"), folder);  // already there

    ::chmod(folder.c_str(), 0777);
    // A world-writable runtime folder is refused.
    EXPECT_THROW(ensure_machine_runtime_directory(root.path() + "/data"), std::runtime_error);
    fs::remove(folder);
    fs::create_directories(fs::path(root.path()) / "elsewhere");
    fs::create_directory_symlink(fs::path(root.path()) / "elsewhere", folder);
    // A symbolic link in the runtime folder's place is refused even though it points at a real
    // folder.
    EXPECT_THROW(ensure_machine_runtime_directory(root.path() + "/data"), std::runtime_error);
}

}  // namespace
}  // namespace brenmarlow::platform
