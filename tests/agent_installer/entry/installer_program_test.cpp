// The installer program as a process: run by a user it relaunches itself through pkexec (a stub
// first on PATH here); run as root it installs in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "agent_installer/entry/installer_entry.h"
#include "tests/support/program_process.h"
#include "tests/support/throwaway_root.h"
#include "tests/support/x_window_driver.h"
#include "tests/support/xvfb_display.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

const std::string caption = std::string(installer_box_caption) + ": ";
const std::string failed = "安装失败 / Installation failed:\r\n";
const std::string no_overlay =
    "Agent installer package overlay is missing or invalid; generate a deployable installer "
    "from the control console.";

fs::path find_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path == nullptr ? "" : path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) {
            return fs::path(folder) / name;
        }
    }
    return {};
}

class InstallerProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(stubs_);
        fs::create_directories(image_.parent_path());
        fs::copy_file(BRENMARLOW_AGENT_INSTALLER_BINARY, image_);
        fs::permissions(image_, fs::perms(0755));
    }

    void write_pkexec(const std::string& body) const {
        root_.write_file(stubs_ / "pkexec", "#!/bin/sh\n" + body + "\n", 0755);
    }

    // The copied template's command line as an ordinary user (nobody, when the test runs as
    // root): the program and its words.
    std::pair<std::string, std::vector<std::string>> as_user(
        const std::vector<std::string>& arguments) const {
        std::vector<std::string> words = arguments;
        if (::geteuid() != 0) return {image_.string(), words};
        const fs::path setpriv = find_on_path("setpriv");
        if (setpriv.empty()) {
            ADD_FAILURE() << "setpriv is needed to run the installer as a user";
            return {"/nonexistent/setpriv", words};
        }
        words.insert(words.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                     image_.string()});
        return {setpriv.string(), words};
    }
    // Runs the copied template as an ordinary user with only the stub folder on PATH.
    int run_as_user(const std::vector<std::string>& arguments) {
        const auto [binary, words] = as_user(arguments);
        return run(binary, words);
    }
    int run(const std::string& binary, const std::vector<std::string>& arguments) {
        std::vector<std::string> environment = root_.environment();
        environment.push_back("PATH=" + stubs_.string());
        test_support::ProgramProcess process(binary, arguments, environment);
        const int code = process.wait_exit();
        out_ = process.out();
        err_ = process.err();
        return code;
    }

    test_support::ThrowawayRoot root_;
    fs::path stubs_ = root_.root() / "stubs";
    fs::path image_ = root_.root() / "bin" / "BrenmarlowAgentInstaller";
    std::string out_;
    std::string err_;
};

TEST_F(InstallerProgram, AUserRelaunchesThroughPkexecAndGetsItsAnswer) {
    struct Case {
        std::string name;
        std::string pkexec;  // empty: no pkexec on PATH
        int code;
        std::string err;
    };
    const std::string approval = "Could not request administrator approval for Agent installation; ";
    const std::vector<Case> cases = {
        {"declined", "exit 126", 1,
         caption + failed +
             "Administrator approval was cancelled; the lock-screen Agent service was not "
             "installed.\n"},
        {"not authorized", "exit 127", 1, caption + failed + approval + "pkexec exit status 127.\n"},
        {"no pkexec", "", 1, caption + failed + approval + "errno 2.\n"},
        // The child's boxes come back through its output; its exit code is the parent's.
        {"child's answer", "a=\"$*\"; printf 'box i %s\\n%s' \"${#a}\" \"$a\"; exit 3", 3,
         caption + image_.string() + " --elevated-install\n"},
        // A child ended by a signal has no exit code to give; the signal is named.
        {"child killed", "kill -KILL $$", 1,
         caption + failed +
             "Could not read the elevated Agent installer result: it was ended by SIGKILL.\n"},
        // Run without root, the child refuses on its own standard error.
        {"child without root", "exec \"$@\"", 1,
         caption + failed + "The elevated Agent installer did not receive an administrator token.\n"},
    };
    for (const Case& c : cases) {
        fs::remove(stubs_ / "pkexec");
        if (!c.pkexec.empty()) {
            write_pkexec(c.pkexec);
        }
        EXPECT_EQ(run_as_user({}), c.code) << c.name;
        EXPECT_EQ(err_, c.err) << c.name;
        EXPECT_EQ(out_, "") << c.name;
    }
}

TEST_F(InstallerProgram, SwitchesAnswerWithoutInstalling) {
    write_pkexec("echo pkexec must not run >&2; exit 9");
    struct Case {
        std::vector<std::string> arguments;
        int code;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{"--version"}, 0, ""},
        {{"--self-test"}, 0, ""},
        {{"--help"}, 0, caption + std::string(installer_template_notice) + "\n"},
        {{"--Help"}, 1, caption + failed + "Unsupported Brenmarlow Agent installer argument.\n"},
        {{"--elevated-install"}, 1,
         caption + failed + "The elevated Agent installer did not receive an administrator token.\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run_as_user(c.arguments), c.code) << c.arguments.front();
        EXPECT_EQ(err_, c.err) << c.arguments.front();
        EXPECT_EQ(out_, "") << c.arguments.front();
    }
    // A display that is named but cannot be opened is said first, never Qt's abort.
    const auto [binary, words] = as_user({"--help"});
    std::vector<std::string> environment = root_.environment();
    environment.push_back("PATH=" + stubs_.string());
    environment.push_back("DISPLAY=no-such-display");  // no colon: refused without a look-up
    environment.push_back("QT_QPA_PLATFORM=xcb");
    test_support::ProgramProcess help(binary, words, environment);
    EXPECT_EQ(help.wait_exit(), 0);
    EXPECT_EQ(help.err(), caption + "no display could be opened (DISPLAY=no-such-display)\n" +
                              caption + std::string(installer_template_notice) + "\n");
}

// On a display the failure is a Qt box; closing it ends the program with the failure's code,
// not with a crash while Qt is torn down.
TEST_F(InstallerProgram, ClosingTheErrorBoxOnADisplayEndsWithTheFailuresCode) {
    test_support::XvfbDisplay display("640x480x24");
    // Qt's runtime folder, the user's own, so that Qt makes none in /tmp.
    const fs::path runtime = root_.root() / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    if (::geteuid() == 0) ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
    std::vector<std::string> environment = root_.environment();
    environment.push_back("XDG_RUNTIME_DIR=" + runtime.string());
    environment.push_back("PATH=" + stubs_.string());  // no pkexec: the request fails
    environment.push_back("DISPLAY=" + display.name());
    environment.push_back("QT_QPA_PLATFORM=xcb");
    // Qt's libraries keep what they allocate until exit; a crash must show as the signal.
    environment.push_back("ASAN_OPTIONS=detect_leaks=0:handle_segv=0");
    const auto [binary, words] = as_user({});
    test_support::ProgramProcess installer(binary, words, environment);
    const std::string box =
        test_support::wait_for_window(display.name(), std::string(installer_box_caption));
    ASSERT_FALSE(box.empty()) << installer.err();
    EXPECT_TRUE(test_support::close_window_of(installer, display.name(), box)) << installer.err();
    EXPECT_EQ(installer.wait_exit(), 1) << installer.err();
    EXPECT_EQ(installer.err().find("Sanitizer"), std::string::npos) << installer.err();
}

TEST_F(InstallerProgram, TheBareTemplateAsRootHasNoPackage) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    write_pkexec("echo pkexec must not run >&2; exit 9");
    // Root started directly: boxes on standard error.
    EXPECT_EQ(run(image_.string(), {}), 1);
    EXPECT_EQ(err_, caption + failed + no_overlay + "\n");
    EXPECT_EQ(out_, "");

    // The elevated child: its boxes go to the parent through standard output.
    EXPECT_EQ(run(image_.string(), {"--elevated-install"}), 1);
    EXPECT_EQ(err_, "");
    InstallerBoxDecoder decoder;
    const std::vector<InstallerBox> expected = {{InstallerBoxIcon::error, failed + no_overlay}};
    EXPECT_EQ(decoder.feed(out_), expected);
}

}  // namespace
}  // namespace brenmarlow::agent_installer
