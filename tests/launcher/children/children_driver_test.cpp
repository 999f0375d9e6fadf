// A process linking the launcher core starts the relay and two clients; none of them outlives
// it, whether it is killed or shuts down in order.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/launcher/children/children_test_support.h"
#include "tests/support/program_process.h"

namespace brenmarlow::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Reads /proc/<pid>/stat; the state letter sits two characters after the last closing parenthesis,
// because the command name may itself contain parentheses; a missing file or state Z counts as not
// alive.
bool is_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Runs twice, first killing the driver with SIGKILL and then letting it shut down in order; both
// times the relay and both clients must be gone within 2000 ms.
TEST(LauncherChildrenDriver, NoChildOutlivesTheLauncher) {
    // A private network namespace gives this test the relay's fixed port; where namespaces are not
    // permitted the test is skipped.
    RUN_IN_NETWORK_NAMESPACE([] {
        for (const bool orderly : {false, true}) {
            SCOPED_TRACE(orderly ? "orderly shutdown" : "SIGKILL");
            test_support::TemporaryDirectory folder;
            const fs::path bin = fs::path(folder.path()) / "bin";
            const fs::path data = fs::path(folder.path()) / "data";
            fs::create_directories(bin);
            fs::create_symlink(BRENMARLOW_SERVER_BINARY, bin / "BrenmarlowServer");
            fs::create_symlink(BRENMARLOW_CLIENT_BINARY, bin / "BrenmarlowClient");
            // Points both viewer clients at token and secret files inside the driver's data folder
            // and allows 999 reconnect attempts.
            const std::string config = folder.write(
                "viewer.conf",
                "server=127.0.0.1:38580\ntoken_file=" + (data / "lan-wall/server.token").string() +
                    "\ntransport_encryption=required\ntransport_secret_file=" +
                    (data / "lan-wall/transport.secret").string() + "\nreconnect_attempts=999\n");
            int input[2];
            ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
            // The pipe's read end becomes the driver's standard input; the test keeps the write
            // end, and closing it ends the driver's read loop and starts the orderly shutdown.
            test_support::ProgramProcess driver(BRENMARLOW_CHILDREN_DRIVER,
                                                {bin.string(), data.string(), config},
                                                {"QT_QPA_PLATFORM=offscreen"}, input[0]);
            ::close(input[0]);
            std::string ready;
            // Waits for a complete ready line and keeps the text from it onward, so a partial line
            // is never parsed.
            ASSERT_TRUE(driver.wait_for_output([&](const std::string& out, const std::string&) {
                const auto at = out.find("ready ");
                if (at == std::string::npos || out.find('\n', at) == std::string::npos) {
                    return false;
                }
                ready = out.substr(at);
                return true;
            })) << "the driver did not start its children";
            // Skipping the six characters of ready leaves three pids in the driver's print order:
            // relay, agent client, monitor.
            std::istringstream fields(ready.substr(6));
            pid_t pids[3] = {0, 0, 0};
            fields >> pids[0] >> pids[1] >> pids[2];
            for (const pid_t pid : pids) ASSERT_TRUE(is_alive(pid)) << pid;

            if (orderly) {
                ::close(input[1]);
                EXPECT_EQ(driver.wait_exit(), 0);
                // The runtime log must show that the shutdown finished without waiting and
                // released the server, agent client and monitor handles.
                EXPECT_NE(read_file_text(data / "launcher-runtime.log")
                              .find("owned_process_job shutdown_complete wait_ms=0 "
                                    "released_server_handle=1 released_agent_client_handle=1 "
                                    "released_monitor_handles=1"),
                          std::string::npos);
            } else {
                // SIGKILL gives the driver no chance to shut anything down, so the children can
                // end only through what was set up when they were started.
                driver.signal(SIGKILL);
                ::close(input[1]);
            }
            // Each child gets 2000 ms to disappear, far less than the default limit of eventually.
            for (const pid_t pid : pids) {
                EXPECT_TRUE(eventually([&] { return !is_alive(pid); }, 2000ms))
                    << "child " << pid << " outlived the launcher";
            }
        }
    });
}

}  // namespace
}  // namespace brenmarlow::launcher
