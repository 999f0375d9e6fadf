// BrenmarlowShare as a user runs it on a display: its primary button starts the host, and closing
// the window ends that host and the relay the host started for itself. The test adopts orphans
// (child subreaper), so a child that escaped the launcher still shows up as one of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "tests/support/network_namespace.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/x_window_driver.h"
#include "tests/support/xvfb_display.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessEntry;

// Every live process the test started except the display.
std::map<pid_t, ProcessEntry> started_processes() {
    std::map<pid_t, ProcessEntry> processes = test_support::live_descendants(::getpid());
    std::erase_if(processes, [](const auto& entry) { return entry.second.name == "Xvfb"; });
    return processes;
}

bool has_process_named(const std::map<pid_t, ProcessEntry>& processes, const std::string& prefix) {
    for (const auto& [pid, process] : processes) {
        if (process.name.starts_with(prefix)) return true;
    }
    return false;
}

std::string describe(const std::map<pid_t, ProcessEntry>& processes) {
    std::string text;
    for (const auto& [pid, process] : processes) {
        text += process.name + "(" + std::to_string(pid) + "," + process.state + ") ";
    }
    return text;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(ShareWindowProgram, ClosingTheWindowEndsTheStartedHostAndItsRelay) {
    // A host without --server looks for relays on the LAN and starts its own on the default
    // port: both stay inside a network of the test's own.
    RUN_IN_NETWORK_NAMESPACE([] {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        test_support::XvfbDisplay display("1280x800x24");
        test_support::TemporaryDirectory home;
        const fs::path run = fs::path(home.path()) / "run";
        fs::create_directory(run);
        fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
        test_support::ProgramProcess share(
            BRENMARLOW_SHARE_BINARY, {},
            {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb", "HOME=" + home.path(),
             "XDG_CONFIG_HOME=" + home.path() + "/config", "XDG_RUNTIME_DIR=" + run.string(),
             "BRENMARLOW_DATA_DIR=" + home.path() + "/data",
             // Qt's libraries keep what they allocate until exit.
             "ASAN_OPTIONS=detect_leaks=0"});
        const std::string window = test_support::wait_for_window(display.name(), "Brenmarlow共享端");
        ASSERT_FALSE(window.empty()) << share.err();

        // The primary button: "启动被控端 / Start Agent", its middle.
        test_support::click_in_window(display.name(), window, 46 + 130, 530 + 16);
        std::map<pid_t, ProcessEntry> before_close;
        const bool hosting = eventually(
            [&] {
                share.read_available();
                before_close = started_processes();
                // The kernel keeps 15 characters of a command name.
                return has_process_named(before_close, "BrenmarlowClien") &&
                       has_process_named(before_close, "BrenmarlowServe");
            },
            std::chrono::seconds(30));
        ASSERT_TRUE(hosting) << share.out() << share.err();

        EXPECT_TRUE(test_support::close_window_of(share, display.name(), window)) << share.err();
        EXPECT_EQ(share.wait_exit(), 0) << share.err();
        std::map<pid_t, ProcessEntry> left;
        EXPECT_TRUE(eventually(
            [&] {
                left = started_processes();
                return left.empty();
            },
            std::chrono::seconds(10)))
            << "still running after the window closed: " << describe(left);

        // What escaped is ended; orphans the test adopted are reaped, and adoption ends here.
        for (const auto& [pid, process] : left) ::kill(pid, SIGKILL);
        for (const auto& [pid, process] : before_close) ::waitpid(pid, nullptr, 0);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    });
}

}  // namespace
}  // namespace brenmarlow::launcher
