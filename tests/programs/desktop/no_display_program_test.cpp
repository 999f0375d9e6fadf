// The programs that show a window or a box, started where their display cannot be opened: one
// line naming DISPLAY and the exit code of a failed start (the service's box then follows on
// standard error), never Qt's abort. The installer's boxes: tests/agent_installer/entry.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow {
namespace {

namespace fs = std::filesystem;

// No colon: xcb refuses the name without looking anything up.
constexpr const char* unopenable = "no-such-display";
const std::string no_display =
    std::string("no display could be opened (DISPLAY=") + unopenable + ")";

TEST(NoDisplayProgram, WindowProgramsSayWhyInOneLineAndEndWithTheirCode) {
    test_support::TemporaryDirectory home;
    const fs::path run = fs::path(home.path()) / "run";
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
    const std::string message = home.write("message", "Caption\nWords of the message.", 0600);
    const std::string token = home.write("relay.token", "unused-token\n", 0600);

    struct Case {
        std::string binary;
        std::vector<std::string> arguments;
        int code;
        std::string err;  // the whole of standard error
    };
    const std::vector<Case> cases = {
        {BRENMARLOW_SHARE_BINARY, {}, 1,
         "Brenmarlow共享端: 无法创建 Brenmarlow 启动窗口 / Could not create Brenmarlow launcher "
         "window: " + no_display + "\n"},
        {BRENMARLOW_CONTROL_BINARY, {}, 1,
         "Brenmarlow: the sign-in window cannot open: " + no_display + "\n"},
        {BRENMARLOW_CLIENT_BINARY,
         {"--mode", "viewer", "--device", "watcher", "--target", "office", "--server",
          "127.0.0.1:9", "--token-file", token},
         1, "[BrenmarlowClient] failed to create viewer window: " + no_display + "\n"},
        {BRENMARLOW_AGENT_SERVICE_BINARY, {"--show-message"}, 0,
         "BrenmarlowAgentService: " + no_display + "\nCaption\nWords of the message.\n"},
    };
    for (const Case& c : cases) {
        const int input = ::open(message.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(input, 0);
        test_support::ProgramProcess program(
            c.binary, c.arguments,
            {std::string("DISPLAY=") + unopenable, "QT_QPA_PLATFORM=xcb", "HOME=" + home.path(),
             "XDG_CONFIG_HOME=" + home.path() + "/config", "XDG_RUNTIME_DIR=" + run.string(),
             "BRENMARLOW_DATA_DIR=" + home.path() + "/data",
             "BRENMARLOW_RELEASE_CONFIG=/nonexistent/release.conf"},
            input);
        EXPECT_EQ(program.wait_exit(), c.code) << c.binary << "\n" << program.err();
        ::close(input);
        EXPECT_EQ(program.err(), c.err) << c.binary;
    }
}

}  // namespace
}  // namespace brenmarlow
