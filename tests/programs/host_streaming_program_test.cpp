// BrenmarlowServer and BrenmarlowClient --mode host as processes on loopback: the host streams
// a private Xvfb through the relay to a scripted viewer, comes back after a relay kill, and
// ends with code 1 on a token the relay refuses.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "tests/client/capture/x_painter.h"
#include "tests/client/host/host_e2e_support.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::client {
namespace {

using test_support::ProgramProcess;
using Words = std::vector<std::string>;

constexpr int screen_width = 640;
constexpr int screen_height = 384;
const std::string relay_token = "process-e2e-token-5821";
const std::string host_device = "h1";

class HostStreamingProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::draw_pattern(display_.name(), screen_width, screen_height);
        token_file_ = directory_.write("relay.token", relay_token + "\n");
        // Reserved from the OS, then released for the relay: it binds with SO_REUSEADDR, so the
        // same port serves again after a kill.
        port_ = net::TcpListener::listen({"127.0.0.1", 0}).port();
    }

    std::unique_ptr<ProgramProcess> start_relay() {
        auto relay = std::make_unique<ProgramProcess>(
            BRENMARLOW_SERVER_BINARY, Words{"--listen", "127.0.0.1:" + std::to_string(port_),
                                            "--token-file", token_file_, "--no-discovery"});
        const std::string listening =
            "[BrenmarlowServer] listening on 127.0.0.1:" + std::to_string(port_) + "\n";
        EXPECT_TRUE(relay->wait_for_stdout(listening)) << relay->out() << relay->err();
        return relay;
    }

    std::unique_ptr<ProgramProcess> start_host(const std::string& token_file,
                                               const Words& extra = {}) {
        Words words = {"--mode",       "host",     "--device",
                       host_device,    "--server", "127.0.0.1:" + std::to_string(port_),
                       "--token-file", token_file, "--allow-system-sleep"};
        words.insert(words.end(), extra.begin(), extra.end());
        return std::make_unique<ProgramProcess>(
            BRENMARLOW_CLIENT_BINARY, words,
            Words{"DISPLAY=" + display_.name(),
                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/brenmarlow-bus"});
    }

    // A viewer once the host is registered (the relay refuses viewers of an absent host),
    // holding a frame that shows the pattern drawn with `salt`.
    std::unique_ptr<testing::ScriptedViewer> viewer_seeing(int salt, ProgramProcess& host) {
        std::unique_ptr<testing::ScriptedViewer> viewer =
            testing::attach_viewer(port_, host_device, relay_token);
        if (!viewer) {
            host.read_available();
            ADD_FAILURE() << "the relay never listed " << host_device << "; host said:\n"
                          << host.out() << host.err();
            return nullptr;
        }
        auto frame = viewer->frame_where(
            [salt](const testing::DecodedFrame& decoded) {
                return testing::matches_pattern(decoded, salt);
            },
            8000);
        if (!frame) {
            host.read_available();
            ADD_FAILURE() << "no frame showed pattern " << salt << "; host said:\n"
                          << host.out() << host.err();
            return nullptr;
        }
        EXPECT_EQ(frame->width, screen_width);
        EXPECT_EQ(frame->height, screen_height);
        EXPECT_EQ(frame->frame.stream_id, host_device);
        return viewer;
    }

    testing::XvfbDisplay display_{screen_width, screen_height};
    test_support::TemporaryDirectory directory_;
    std::string token_file_;
    std::uint16_t port_ = 0;
};

TEST_F(HostStreamingProgram, StreamsTheDisplayAndStreamsAgainAfterARelayKill) {
    auto relay = start_relay();
    auto host = start_host(token_file_, {"--reconnect-attempts", "2"});
    ASSERT_TRUE(viewer_seeing(0, *host));

    relay->signal(SIGKILL);
    EXPECT_EQ(relay->wait_exit(), -1);
    // The session ends and the loop waits out its first back-off; the relay comes back then,
    // so the retry is what reaches it.
    ASSERT_TRUE(host->wait_for_stderr("reconnect attempt 1/2 in 1000 ms after "))
        << host->out() << host->err();
    relay = start_relay();
    testing::draw_pattern(display_.name(), screen_width, screen_height, 1);
    ASSERT_TRUE(viewer_seeing(1, *host));
    EXPECT_TRUE(relay->wait_for_stdout("registered role=host device=" + host_device))
        << relay->out();

    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(), 0) << host->err();
    EXPECT_EQ(host->err().find("reconnect attempts exhausted"), std::string::npos) << host->err();
}

TEST_F(HostStreamingProgram, SharedMemoryCaptureStreamsAndFollowsAScreenChange) {
    auto relay = start_relay();
    auto host = start_host(token_file_, {"--capture-backend", "desktop-duplication"});
    auto viewer = viewer_seeing(0, *host);
    ASSERT_TRUE(viewer);

    // The capture loses its rectangle, and the capture thread rebuilds it on the new screen.
    testing::XPainter(display_.name()).switch_screen_mode(320, 192);
    testing::draw_pattern(display_.name(), 320, 192, 1);
    auto resized = viewer->frame_where(
        [](const testing::DecodedFrame& decoded) {
            return decoded.width == 320 && decoded.height == 192 &&
                   testing::matches_pattern(decoded, 1);
        },
        8000);
    ASSERT_TRUE(resized) << host->out() << host->err();

    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(), 0) << host->err();
}

TEST_F(HostStreamingProgram, ARefusedTokenEndsTheClientWithOneAndNoRetry) {
    auto relay = start_relay();
    const std::string wrong = directory_.write("wrong.token", "not-the-relay-token\n");
    auto host = start_host(wrong, {"--reconnect-attempts", "2"});
    EXPECT_EQ(host->wait_exit(), 1) << host->err();
    EXPECT_NE(host->err().find("host registration rejected: Authentication failed."),
              std::string::npos)
        << host->err();
    EXPECT_EQ(host->err().find("reconnect attempt"), std::string::npos) << host->err();
    EXPECT_EQ(host->err().find("not-the-relay-token"), std::string::npos) << host->err();
}

}  // namespace
}  // namespace brenmarlow::client
