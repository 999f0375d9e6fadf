// scripts/run-relay.sh as `make run` starts it: once the relay listens it prints a host and a
// viewer command, and the host command works as pasted into a shell.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/network_namespace.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/xvfb_display.h"

namespace brenmarlow {
namespace {

using test_support::ProgramProcess;

// The line after `marker` in `text`, without its leading blanks.
std::string line_after(const std::string& text, const std::string& marker) {
    const auto at = text.find(marker);
    if (at == std::string::npos) return {};
    const auto start = text.find_first_not_of(' ', text.find('\n', at) + 1);
    return text.substr(start, text.find('\n', start) - start);
}

TEST(RunRelayScript, PrintsCommandsThatWorkAsPastedOnceTheRelayListens) {
    RUN_IN_NETWORK_NAMESPACE([] {
        test_support::XvfbDisplay display("320x240x24");
        test_support::TemporaryDirectory data;
        ProgramProcess relay("/bin/bash",
                             {std::string(BRENMARLOW_SOURCE_DIR) + "/scripts/run-relay.sh",
                              BRENMARLOW_SERVER_BINARY},
                             {"BRENMARLOW_DATA_DIR=" + data.path() + "/with space",
                              "RELAY_PORT=38580", "ASAN_OPTIONS=detect_leaks=0"});
        ASSERT_TRUE(relay.wait_for_stdout("run-relay: and watch it in a window:\n  ")) << relay.err();
        // Only the viewer's command names a target: the last line of the block.
        ASSERT_TRUE(relay.wait_for_stdout("--target my-pc --server")) << relay.out();
        const std::string out = relay.out();
        EXPECT_LT(out.find("listening on 127.0.0.1:38580"), out.find("run-relay: ready."));
        const std::string host_command = line_after(out, "run-relay: ready.");
        // Files sent to it have somewhere to land.
        EXPECT_NE(host_command.find("--receive-dir " + data.path() + "/with\\ space/received"),
                  std::string::npos)
            << host_command;
        EXPECT_NE(line_after(relay.out(), "and watch it in a window:").find("--mode viewer"),
                  std::string::npos);

        ProgramProcess host("/bin/bash", {"-c", "exec " + host_command},
                            {"DISPLAY=" + display.name(), "HOME=" + data.path(),
                             "ASAN_OPTIONS=detect_leaks=0"});
        EXPECT_TRUE(host.wait_for_stdout("host streaming device=my-pc")) << host.err();
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(), 0) << host.err();
        relay.signal(SIGINT);
        EXPECT_EQ(relay.wait_exit(), 0) << relay.err();
    });
}

}  // namespace
}  // namespace brenmarlow
