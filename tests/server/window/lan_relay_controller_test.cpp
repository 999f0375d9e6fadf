// The LAN relay window's logic, driven through a fake view: timers fire when the test says so
// and the server thread's "finished" post is a condition the test waits on.

#include "server/window/lan_relay_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::server {
namespace {

namespace fs = std::filesystem;
namespace texts = lan_relay_texts;
using namespace std::chrono_literals;

// Records every view call in public fields so tests can assert on them. Timers are only a set of
// pending ids, so nothing fires unless a test calls the controller's on_timer itself.
class FakeView : public LanRelayView {
  public:
    void set_status(const std::string& text) override { status = text; }
    void set_server_text(const std::string& text) override { server = text; }
    void set_token_file_text(const std::string& text) override { token_file = text; }
    void set_secret_file_text(const std::string& text) override { secret_file = text; }
    void set_stop_button(const std::string& text, bool enabled) override {
        stop_text = text;
        stop_enabled = enabled;
    }
    // The interval is ignored. Starting a timer twice leaves one entry, and killing it removes
    // that entry.
    void start_timer(LanRelayTimer timer, int) override { timers.insert(timer); }
    void kill_timer(LanRelayTimer timer) override { timers.erase(timer); }
    void destroy_window() override { ++destroyed; }
    void copy_to_clipboard(const std::string& text) override { clipboard = text; }
    void show_error_box(const std::string& text) override { error_boxes.push_back(text); }
    // This is the only member called from the relay's server thread, so it takes the mutex and
    // wakes any wait_for_post.
    void post_server_finished() override {
        std::lock_guard lock(mutex_);
        posted_ = true;
        posted_changed_.notify_all();
    }

    // Returns false if the limit passes with no post. The predicate also covers a post that landed
    // before the wait began.
    bool wait_for_post(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return posted_changed_.wait_for(lock, limit, [&] { return posted_; });
    }

    std::string status, server, token_file, secret_file, clipboard;
    // Starts with the normal stop text, so a test can tell whether the controller replaced it, for
    // example with the close text after a failure.
    std::string stop_text = std::string(texts::stop_button);
    bool stop_enabled = true;
    std::set<LanRelayTimer> timers;
    int destroyed = 0;
    std::vector<std::string> error_boxes;

  private:
    std::mutex mutex_;
    std::condition_variable posted_changed_;
    bool posted_ = false;
};

LanRelaySetup test_setup(const fs::path& folder, std::uint16_t port = 0) {
    LanRelaySetup setup;
    setup.token_path = [folder] { return folder / "lan-wall" / "server.token"; };
    setup.choose_address = [] { return std::string("127.0.0.1"); };
    setup.port = port;
    return setup;
}

// Reads only the first line, and gives "" if the file cannot be opened. That is enough for the
// one-line token and secret files.
std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Fires the start timer as the window would until the relay's bound port is shown.
void run_until_listening(LanRelayController& controller, FakeView& view) {
    // Each pass first asserts that the start timer is still pending, then fires it as the window
    // would. The loop stops once the ":0" suffix is replaced or the deadline passes.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (view.server.ends_with(":0") && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(view.timers.count(LanRelayTimer::start));
        std::this_thread::sleep_for(5ms);
        controller.on_timer(LanRelayTimer::start);
    }
    ASSERT_FALSE(view.server.ends_with(":0"));
}

std::uint16_t port_of(const std::string& server_text) {
    return static_cast<std::uint16_t>(std::stoi(server_text.substr(server_text.rfind(':') + 1)));
}

TEST(LanRelayWindowOptions, RelayListensOnTheLanAddressWithEncryptionRequired) {
    // Maps the chosen address, port, token and secret straight into ServerOptions. Discovery is
    // off, advertise is left empty, and encryption is set to required.
    const ServerOptions options = lan_relay_options("192.168.1.20", 38580, "brenmarlow-lan-x",
                                                    "secret", "/d/lan-wall/transport.secret");
    EXPECT_EQ(options.listen, (protocol::Endpoint{"192.168.1.20", 38580}));
    EXPECT_FALSE(options.discovery_enabled);
    EXPECT_TRUE(options.allow_unsafe_public_relay);
    EXPECT_EQ(options.token, "brenmarlow-lan-x");
    EXPECT_EQ(options.transport_encryption, net::TransportEncryptionMode::required);
    EXPECT_EQ(options.transport_secret, "secret");
    EXPECT_FALSE(options.advertise.has_value());
    EXPECT_TRUE(options.control_bundle_download_token.empty());
}

TEST(LanRelayController, RunsCopiesAndStopsTheRelay) {
    test_support::TemporaryDirectory dir;
    FakeView view;
    LanRelayController controller(view, test_setup(dir.folder()));
    controller.start();
    EXPECT_EQ(view.status, texts::starting);
    const fs::path token_path = dir.folder() / "lan-wall" / "server.token";
    const fs::path secret_path = dir.folder() / "lan-wall" / "transport.secret";
    EXPECT_EQ(view.token_file, token_path.string());
    EXPECT_EQ(view.secret_file, secret_path.string());
    // The token file already exists when start() returns, before any timer tick.
    EXPECT_TRUE(file_text(token_path).starts_with("brenmarlow-lan-"));

    run_until_listening(controller, view);
    EXPECT_EQ(view.status, texts::running);
    EXPECT_TRUE(view.server.starts_with("127.0.0.1:"));
    const std::uint16_t port = port_of(view.server);

    // Plain frames are refused; frames under the secret from the file are answered.
    {
        net::TcpSocket plain = net::TcpSocket::connect("127.0.0.1", port, 2000);
        net::send_frame(plain, protocol::MessageType::heartbeat, {}, 2000);
        // The unencrypted heartbeat gets no frame the client can read, so receiving throws within
        // the 3 s limit.
        EXPECT_ANY_THROW(net::receive_frame_until(plain, 3000, 65536));
    }
    {
        const std::string secret = file_text(secret_path);
        net::TcpSocket sealed = net::TcpSocket::connect("127.0.0.1", port, 2000);
        // Each direction uses its own context string: the request is sealed with
        // client_to_server_context, and the reply is opened with server_to_client_context. Opening
        // succeeds only if both sides used the secret from the file.
        net::send_secured_frame(
            sealed, protocol::MessageType::heartbeat, {}, 2000,
            net::TransportSecurity(net::TransportEncryptionMode::required, secret,
                                   std::string(net::client_to_server_context)));
        const protocol::Frame answer = net::open_received_frame(
            net::receive_frame_until(sealed, 3000, 65536),
            net::TransportSecurity(net::TransportEncryptionMode::required, secret,
                                   std::string(net::server_to_client_context)));
        // A reply that opens correctly is enough here, and its type is error.
        EXPECT_EQ(answer.message_type(), protocol::MessageType::error);
    }

    controller.on_copy(LanRelayCopyItem::server);
    EXPECT_EQ(view.clipboard, view.server);
    EXPECT_EQ(view.status, std::string(texts::running) + " 服务器地址 / Server 已复制 / copied.");
    controller.on_copy(LanRelayCopyItem::all);
    // The "all" copy joins the three labelled values with CRLF.
    EXPECT_EQ(view.clipboard, "Server=" + view.server + "\r\nToken file=" + token_path.string() +
                                  "\r\nTransport secret file=" + secret_path.string());

    controller.begin_close();
    EXPECT_EQ(view.stop_text, texts::stopping_button);
    EXPECT_FALSE(view.stop_enabled);
    EXPECT_EQ(view.status, texts::stopping);
    EXPECT_TRUE(view.timers.count(LanRelayTimer::stop_poll));
    controller.begin_close();  // only the first request acts
    ASSERT_TRUE(view.wait_for_post());
    // The post alone does not destroy the window. The test then calls on_server_finished, and
    // after the stop_poll tick the window is destroyed and every timer is gone.
    EXPECT_EQ(view.destroyed, 0);
    controller.on_server_finished();
    controller.on_timer(LanRelayTimer::stop_poll);
    EXPECT_EQ(view.destroyed, 1);
    EXPECT_TRUE(view.timers.empty());
    EXPECT_EQ(view.status, texts::stopping);
    // Once stopped, the port refuses connections, so connect throws within 1 s.
    EXPECT_ANY_THROW(net::TcpSocket::connect("127.0.0.1", port, 1000));
}

TEST(LanRelayController, StartupFailureKeepsTheWindowOpenUntilClosed) {
    test_support::TemporaryDirectory dir;
    FakeView view;
    LanRelaySetup setup = test_setup(dir.folder());
    // The address chooser throws, so start() fails synchronously. No server thread is started, so
    // there is no post to wait for.
    setup.choose_address = []() -> std::string {
        throw std::runtime_error("No usable IPv4 address was found on an active LAN adapter.");
    };
    LanRelayController controller(view, std::move(setup));
    controller.start();
    // The exception text follows the startup-failed prefix after a CRLF. The token path is still
    // shown, but the server text stays empty.
    EXPECT_EQ(view.status,
              "启动失败 / Startup failed:\r\nNo usable IPv4 address was found on an active LAN "
              "adapter.");
    EXPECT_EQ(view.token_file, (dir.folder() / "lan-wall" / "server.token").string());
    EXPECT_EQ(view.server, "");
    EXPECT_EQ(view.stop_text, texts::close_button);
    EXPECT_TRUE(view.stop_enabled);

    const std::string shown = view.status;
    // Copying an empty value shows an error box and leaves the status untouched. Copying the token
    // path still works and replaces the status with the copy message alone.
    controller.on_copy(LanRelayCopyItem::server);
    EXPECT_EQ(view.error_boxes, std::vector<std::string>{
                                    "复制失败 / Copy failed:\r\nThere is no value to copy yet."});
    EXPECT_EQ(view.status, shown);
    controller.on_copy(LanRelayCopyItem::token_file);
    EXPECT_EQ(view.status, "令牌文件路径 / Token file path 已复制 / copied.");

    controller.begin_close();
    // With no relay running, closing destroys the window at once, with no stop_poll round.
    EXPECT_EQ(view.destroyed, 1);
}

TEST(LanRelayController, ListenerFailureIsShownAsStartupFailure) {
    test_support::TemporaryDirectory dir;
    // Holding this port makes the relay's bind fail. That failure happens on the server thread and
    // reaches the controller only through the finished post.
    net::TcpListener taken = net::TcpListener::listen({"127.0.0.1", 0});
    FakeView view;
    LanRelayController controller(view, test_setup(dir.folder(), taken.port()));
    controller.start();
    ASSERT_TRUE(view.wait_for_post());
    controller.on_server_finished();
    // The bind error text follows the startup-failed prefix directly.
    EXPECT_EQ(view.status, std::string(texts::startup_failed) + "bind 127.0.0.1:" +
                               std::to_string(taken.port()) +
                               " failed with errno 98 (Address already in use)");
    EXPECT_EQ(view.stop_text, texts::close_button);
    // After the failure the start timer is no longer pending, so nothing keeps polling for a port.
    EXPECT_FALSE(view.timers.count(LanRelayTimer::start));
    controller.on_copy(LanRelayCopyItem::server);
    // The server text still holds a value to copy. The status becomes the copy message alone,
    // without a "running" prefix.
    EXPECT_EQ(view.status, "服务器地址 / Server 已复制 / copied.");
    controller.begin_close();
    EXPECT_EQ(view.destroyed, 1);
}

TEST(LanRelayController, CloseRightAfterStartStillEndsTheServerThread) {
    test_support::TemporaryDirectory dir;
    FakeView view;
    LanRelayController controller(view, test_setup(dir.folder()));
    controller.start();
    // Closing before any start-timer tick must still end the server thread. Here
    // on_server_finished alone destroys the window and marks the controller finished.
    controller.begin_close();
    ASSERT_TRUE(view.wait_for_post());
    controller.on_server_finished();
    EXPECT_EQ(view.destroyed, 1);
    EXPECT_TRUE(controller.finished());
}

}  // namespace
}  // namespace brenmarlow::server
