// BrenmarlowClient's viewer window as a user sees it when the host it watches leaves: the window
// stays with the reason instead of vanishing, and closing it ends the viewer with exit code 0.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/network_namespace.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/x_window_driver.h"
#include "tests/support/xvfb_display.h"

namespace brenmarlow::client {
namespace {

using test_support::ProgramProcess;

TEST(ViewerWindowProgram, AHostThatLeavesLeavesTheWindowOpenWithItsNotice) {
    // The relay takes its default port in a network of the test's own.
    RUN_IN_NETWORK_NAMESPACE([] {
        test_support::XvfbDisplay host_display("320x240x24");
        test_support::XvfbDisplay viewer_display("1024x768x24");
        test_support::TemporaryDirectory folder;
        const std::string token = folder.write("relay.token", "departure-test-token\n", 0600);
        const std::string server = "127.0.0.1:38580";
        ProgramProcess relay(BRENMARLOW_SERVER_BINARY,
                             {"--listen", server, "--token-file", token},
                             {"ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(relay.wait_for_stdout("listening on " + server)) << relay.err();
        const std::vector<std::string> common = {"--server", server, "--token-file", token};

        std::vector<std::string> host_arguments = {"--mode", "host", "--device", "departing-host",
                                                   "--capture-fps", "5"};
        host_arguments.insert(host_arguments.end(), common.begin(), common.end());
        ProgramProcess host(BRENMARLOW_CLIENT_BINARY, host_arguments,
                            {"DISPLAY=" + host_display.name(), "HOME=" + folder.path(),
                             "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(host.wait_for_stdout("host streaming device=")) << host.err();

        std::vector<std::string> viewer_arguments = {"--mode", "viewer", "--device", "watcher",
                                                     "--target", "departing-host"};
        viewer_arguments.insert(viewer_arguments.end(), common.begin(), common.end());
        ProgramProcess viewer(BRENMARLOW_CLIENT_BINARY, viewer_arguments,
                              {"DISPLAY=" + viewer_display.name(), "QT_QPA_PLATFORM=xcb",
                               "HOME=" + folder.path(), "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(viewer.wait_for_stdout("frames_received=")) << viewer.err();

        host.signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(), 0) << host.err();
        // The session ends as the host's departure, not as a broken stream ...
        ASSERT_TRUE(viewer.wait_for_stderr("target host left the relay")) << viewer.err();
        // ... and the window is still there to say so.
        const std::string window =
            test_support::wait_for_window(viewer_display.name(), "Brenmarlow控制端 - departing-host",
                                          std::chrono::milliseconds(0));
        ASSERT_FALSE(window.empty()) << "the window vanished with its host";
        EXPECT_TRUE(test_support::close_window_of(viewer, viewer_display.name(), window));
        EXPECT_EQ(viewer.wait_exit(), 0) << viewer.err();
    });
}

// A file to send that cannot be read is named with the reason before anything connects.
TEST(ViewerWindowProgram, AFileToSendThatCannotBeReadIsNamed) {
    RUN_IN_NETWORK_NAMESPACE([] {
        test_support::XvfbDisplay display("640x480x24");
        test_support::TemporaryDirectory folder;
        const std::string missing = folder.path() + "/no-such-file.txt";
        ProgramProcess viewer(BRENMARLOW_CLIENT_BINARY,
                              {"--mode", "viewer", "--device", "watcher", "--target", "somebody",
                               "--server", "127.0.0.1:38580", "--send-file", missing},
                              {"DISPLAY=" + display.name(), "QT_QPA_PLATFORM=xcb",
                               "HOME=" + folder.path(), "ASAN_OPTIONS=detect_leaks=0"});
        EXPECT_NE(viewer.wait_exit(), 0);
        EXPECT_NE(viewer.err().find("file send skipped path=" + missing +
                                    " reason=No such file or directory\n"),
                  std::string::npos)
            << viewer.err();
    });
}

}  // namespace
}  // namespace brenmarlow::client
