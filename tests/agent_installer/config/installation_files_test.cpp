/*
 * Tests the installer's handling of the client config text and the files it writes into the Agent
 * install folder. Pure functions read or choose a device id and rewrite the config's device_id
 * line. The fixture points the installer at a throwaway root through environment variables and
 * sets a group id for the installed files. File tests check the mode given to each file, full
 * replacement on rewrite, the log line format, and refusal of symlinks, FIFOs and folders without
 * following them.
 */
#include "agent_installer/config/installation_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/temporary_directory.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

// Defaults to runtime_error; tests that expect invalid_argument pass that type explicitly.
template <typename Exception = std::runtime_error, typename Call>
std::string error_of(Call call) {
    return test_support::error_of<Exception>(call);
}

const std::string duplicate = "Installed Agent client config has duplicate device_id entries.";

TEST(ClientConfig, TheInstalledDeviceIdIsReadFromItsOneLine) {
    struct Case {
        std::string text;
        std::optional<std::string> id;
        std::string error;
    };
    // The reader skips leading whitespace, whitespace around "=", a trailing "#" comment and CR. A
    // line starting with "#" is ignored, and the key is case-sensitive, so "Device_ID" is not an
    // id. An empty value is an error, and two id lines are an error even when the values differ.
    const Case cases[] = {
        {"server=relay\ndevice_id=host-1234\n", "host-1234", ""},
        {"  device_id \t= abc  # comment\r\n", "abc", ""},
        {"#device_id=old\nserver=x", std::nullopt, ""},
        {"Device_ID=x\n", std::nullopt, ""},
        {"", std::nullopt, ""},
        {"device_id=\n", std::nullopt, "Installed Agent client config has an empty device_id."},
        {"device_id=a\ndevice_id=b", std::nullopt, duplicate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error.empty()) {
            EXPECT_EQ(read_installed_device_id(c.text), c.id);
        } else {
            EXPECT_EQ(error_of([&] { read_installed_device_id(c.text); }), c.error);
        }
    }
    // An id already in the config is reused as it stands.
    EXPECT_EQ(choose_device_id("device_id=host-1234\n"), "host-1234");
    for (const std::optional<std::string>& existing :
         {std::optional<std::string>(), std::optional<std::string>("server=x\n")}) {
        // Without an id in the config, a new id is "host-" followed by 32 lower-case hex digits. A
        // second call must give a different id.
        const std::string chosen = choose_device_id(existing);
        EXPECT_TRUE(std::regex_match(chosen, std::regex("host-[0-9a-f]{32}"))) << chosen;
        EXPECT_NE(choose_device_id(existing), chosen);
    }
}

TEST(ClientConfig, PersonalisingRewritesTheFirstIdLineOnly) {
    struct Case {
        std::string text, expected;
    };
    // Output always uses LF line endings and ends with LF. The first id line is replaced and any
    // later id lines are dropped, while comments are kept. When no line counts as an id line, a
    // new line is appended at the end.
    const Case cases[] = {
        {"", "device_id=new\n"},
        {"server=x\r\ndevice_id=old\r\ntoken=y", "server=x\ndevice_id=new\ntoken=y\n"},
        {"device_id=a\n# keep\ndevice_id=b\n", "device_id=new\n# keep\n"},
        {"#device_id=old\n", "#device_id=old\ndevice_id=new\n"},
        // A space before "=" is not an id line here, though the reader takes it.
        {"  device_id = abc # c\n", "  device_id = abc # c\ndevice_id=new\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(personalize_client_config(c.text, "new"), c.expected) << c.text;
    }
    // The writer does not treat " device_id = abc" as an id line and appends a new one, but the
    // reader takes both, so the result reads as a duplicate.
    EXPECT_EQ(error_of([] {
                  read_installed_device_id(personalize_client_config(" device_id = abc\n", "new"));
              }),
              duplicate);
    EXPECT_TRUE(is_device_id_line(" \tdevice_id=x # c\r\n"));
    EXPECT_FALSE(is_device_id_line("device_id =x"));
    // '#' is rejected because the reader would cut the value at it.
    EXPECT_EQ(error_of<std::invalid_argument>([] { personalize_client_config("", "a#b"); }),
              "device_id cannot contain #, CR, or LF in launcher-generated config.");
    EXPECT_EQ(error_of<std::invalid_argument>([] { personalize_client_config("", ""); }),
              "device_id cannot be empty.");
}

class InstallationFilesTest : public testing::Test {
  protected:
    fs::path at(const std::string& name) const { return root.program_data() / "Agent" / name; }
    // Returns 0 when lstat fails, so a missing path compares unequal to any expected mode.
    static mode_t mode_of(const fs::path& path) {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
    }

    test_support::ThrowawayRoot root;
    // The environment is set up before `made` creates the folder, because members are initialised
    // in declaration order. The group id is the effective gid plus 7, so it cannot match by
    // chance.
    test_support::ScopedEnvironment environment{[this] {
        auto values = root.variables();
        values.emplace_back("BRENMARLOW_AGENT_GID", std::to_string(::getegid() + 7));
        return values;
    }()};
    bool made = fs::create_directories(root.program_data() / "Agent");
};

TEST_F(InstallationFilesTest, WritersGiveEachFileItsModeAndKeepItWhole) {
    write_installation_file(at("BrenmarlowClient"), "program");
    write_installation_file(at("server.token"), "secret");
    write_client_config(at("client.public.conf"), "device_id=old\n");
    EXPECT_EQ(mode_of(at("BrenmarlowClient")), 0711U);
    EXPECT_EQ(mode_of(at("server.token")), 0640U);
    EXPECT_EQ(mode_of(at("client.public.conf")), 0644U);
    // The group can only be changed to another gid when running as root.
    if (::geteuid() == 0) {
        struct stat status {};
        ASSERT_EQ(::stat(at("server.token").c_str(), &status), 0);
        EXPECT_EQ(status.st_gid, ::getegid() + 7);
    }
    write_installation_file(at("BrenmarlowClient"), "new");
    // Reading back "new" shows that a rewrite replaces the whole file, not only its start.
    EXPECT_EQ(read_client_config(at("BrenmarlowClient")), "new");
    // Given the folder, this rewrites the existing client.public.conf and returns the new text,
    // with the old id replaced.
    EXPECT_EQ(write_personalized_client_config(at(""), "host-1"), "device_id=host-1\n");
    EXPECT_EQ(read_client_config(at("client.public.conf")), "device_id=host-1\n");

    append_installer_log(at("install.log"), "one");
    append_installer_log(at("install.log"), "two");
    const std::string log = read_client_config(at("install.log"));
    // Each appended line starts with a "YYYY-MM-DD HH:MM:SS " timestamp and ends in CRLF. Earlier
    // lines are kept.
    EXPECT_TRUE(
        std::regex_match(log, std::regex("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} one\r\n"
                                         "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} two\r\n")))
        << log;
    log_installer_event("event");
    EXPECT_EQ(mode_of(root.program_data() / "AgentInstaller.log"), 0600U);
    // 19 characters is the length of the "YYYY-MM-DD HH:MM:SS" form, even for time 0.
    EXPECT_EQ(local_timestamp_text(0).size(), 19U);
}

TEST_F(InstallationFilesTest, LinksFifosAndFoldersAreRefusedWithNothingFollowed) {
    const fs::path target = root.root() / "target";
    std::ofstream(target) << "untouched";
    fs::create_symlink(target, at("client.public.conf"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_directories(at("folder"));
    const std::string link_text =
        "Agent installation paths must not contain reparse points or symlinks.";
    struct Case {
        std::function<void()> call;
        std::string error;
    };
    const Case cases[] = {
        {[&] { write_client_config(at("client.public.conf"), "x"); }, link_text},
        {[&] { read_client_config(at("client.public.conf")); }, link_text},
        {[&] { write_personalized_client_config(at(""), "host-2"); }, link_text},
        {[&] { write_installation_file(at("fifo"), "x"); },
         "Agent installation path has an unsupported file type."},
        {[&] { write_installation_file(at("folder"), "x"); },
         "Refusing to replace a non-regular Agent installation file."},
        {[&] { append_log_file(at("folder"), "x"); },
         "Refusing to append to a non-regular Agent log file."},
        {[&] { write_installation_file(at("missing/file"), "x"); },
         "Agent installation directory is missing or invalid."},
    };
    // After every case has been refused, the symlink's target must still hold its original text.
    for (const Case& c : cases) EXPECT_EQ(error_of(c.call), c.error);
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "untouched");

    // The installer's own log is best effort: a log that cannot be written is skipped.
    fs::create_directories(root.program_data() / "AgentInstaller.log");
    // There is no expectation here: the test only requires that writing to a log path that is a
    // folder does not throw.
    log_installer_event("lost");
}

}  // namespace
}  // namespace brenmarlow::agent_installer
