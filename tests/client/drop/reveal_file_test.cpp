/*
 * Tests reveal_file, which the tests expect to try a ShowItems call through dbus-send first and to
 * fall back to xdg-open on the file's folder when that call fails. RevealTest builds a home owned
 * by the drop user that holds shell scripts for both programs. Each script writes its uid, working
 * directory and arguments to a record file, and record_of waits for that record because the opener
 * can finish after reveal_file returns. The tests also check the errors for a missing file, an
 * empty path, a folder and a missing user, and a root-only case checks that the helpers run
 * without the agent group.
 */
#include "client/drop/reveal_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/agent_group_secret.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;

// A home owned by the drop user (nobody when root) with recording stand-ins for dbus-send and
// xdg-open: each writes its user id, folder and arguments to a file of its own.
class RevealTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brenmarlow-reveal-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place, leaving the created path in pattern.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        user.home = pattern;
        user.uid = ::geteuid() == 0 ? 65534 : ::geteuid();
        user.gid = ::geteuid() == 0 ? 65534 : ::getegid();
        own(user.home, 0755);
        // dbus-send exits 1 by default so every reveal falls back to the opener; one test replaces
        // it with a script that exits 0.
        programs.dbus_send = script("dbus-send", 1);
        programs.xdg_open = script("xdg-open", 0);
    }
    void TearDown() override { std::filesystem::remove_all(user.home); }

    void own(const std::filesystem::path& path, mode_t mode) {
        ASSERT_EQ(::chown(path.c_str(), user.uid, user.gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

    std::string script(const std::string& name, int exit_code) {
        const auto path = user.home / name;
        const auto record = user.home / (name + ".record");
        // The script writes to a .tmp file and renames it, so record_of never reads a half-written
        // record.
        std::ofstream(path) << "#!/bin/sh\necho \"$(id -u) $PWD $*\" > '" << record.string()
                            << ".tmp'\nmv '" << record.string() << ".tmp' '" << record.string()
                            << "'\nexit " << exit_code << "\n";
        own(path, 0755);
        return path.string();
    }

    // The record a stand-in left, waiting for it to appear (the opener runs in the background).
    std::string record_of(const std::string& name, std::chrono::milliseconds wait = 10s) {
        const auto path = user.home / (name + ".record");
        const auto deadline = std::chrono::steady_clock::now() + wait;
        // If the record never appears within the wait, the failed stream leaves line empty and an
        // empty string is returned.
        while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        return line;
    }

    std::filesystem::path make_file(const std::string& name) {
        const auto path = user.home / name;
        std::ofstream(path) << "x";
        return path;
    }

    DropUserLookup lookup() const {
        return [u = user] { return std::variant<DropUser, std::uint32_t>(u); };
    }

    DropUser user;
    RevealPrograms programs;
};

TEST_F(RevealTest, FallsBackToOpeningTheFolderAsTheUser) {
    const auto file = make_file("report 1.txt");
    const auto result = reveal_file(file, lookup(), programs);
    EXPECT_TRUE(result.launched);
    EXPECT_EQ(result.error, 0U);
    // The switch to the drop user must be reported only when running as root, the one case where
    // that user differs from this process.
    EXPECT_EQ(result.as_interactive_user, ::geteuid() == 0);
    // The record holds the uid, then the working directory (the file's folder), then the
    // arguments; the opener's only argument must be the folder.
    const std::string expected_prefix = std::to_string(user.uid) + " " + user.home.string() + " ";
    EXPECT_EQ(record_of("xdg-open"), expected_prefix + user.home.string());
    EXPECT_NE(record_of("dbus-send").find("org.freedesktop.FileManager1.ShowItems"),
              std::string::npos);
}

TEST_F(RevealTest, FileManagerCallGetsTheFileAsOneEncodedUri) {
    // A successful file manager call must leave the opener unrun, so the later check waits only
    // 200 ms and expects no record.
    programs.dbus_send = script("dbus-send", 0);
    const auto file = make_file("a b,c.txt");
    const auto result = reveal_file(file, lookup(), programs);
    EXPECT_TRUE(result.launched);
    EXPECT_NE(record_of("dbus-send").find("array:string:" + file_uri(file) + " string:"),
              std::string::npos);
    // The space and the comma are percent-encoded, so the whole path stays a single array element.
    EXPECT_TRUE(file_uri(file).ends_with("/a%20b%2Cc.txt"));
    EXPECT_EQ(record_of("xdg-open", 200ms), "");
}

TEST_F(RevealTest, MissingFileOrUserIsReported) {
    // A missing path, an empty path and a folder all give the same error code.
    EXPECT_EQ(reveal_file(user.home / "missing", lookup(), programs).error, 2U);
    EXPECT_EQ(reveal_file("", lookup(), programs).error, 2U);
    EXPECT_EQ(reveal_file(user.home, lookup(), programs).error, 2U);  // a folder is not a file
    const DropUserLookup nobody_logged_on = [] {
        return std::variant<DropUser, std::uint32_t>(1312U);
    };
    // A failed lookup passes its code through, and nothing is launched.
    const auto result = reveal_file(make_file("a.txt"), nobody_logged_on, programs);
    EXPECT_EQ(result.error, 1312U);
    EXPECT_FALSE(result.launched);
}

// The agent's host holds the agent group only as its effective group: the file manager call and
// the opener (which runs the user's own handler) start without it.
TEST(RevealAsTheAgentsHost, HelpersCannotReadTheAgentsSecret) {
    if (::geteuid() != 0) GTEST_SKIP() << "holding the agent group as the host does needs root";
    const test_support::AgentGroupSecret secret;
    RevealPrograms programs;
    programs.dbus_send = secret.probe("dbus-send", 1);  // no file manager: the opener follows
    programs.xdg_open = secret.probe("xdg-open", 0);
    const DropUser user{test_support::AgentGroupSecret::user, test_support::AgentGroupSecret::user,
                        secret.user_folder()};
    const auto file = secret.user_folder() / "received.txt";
    std::ofstream(file) << "x";
    EXPECT_EQ(secret.run_as_agent_process([&] {
        return reveal_file(
                   file, [&] { return std::variant<DropUser, std::uint32_t>(user); }, programs)
            .launched;
    }),
              0);
    // Both helpers record uid 65534 and "refused", matching the test's claim that they cannot read
    // the agent's secret.
    EXPECT_EQ(secret.record_of("dbus-send"), "65534 refused");
    EXPECT_EQ(secret.record_of("xdg-open"), "65534 refused");
}

}  // namespace
}  // namespace brenmarlow::client
