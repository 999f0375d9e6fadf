// BrenmarlowServer --lease-required and BrenmarlowClient --require-agent-authorization as
// processes on loopback, with a fake agent on the client's standard input: the host proves its
// lease through the agent, a scripted control console gets its control lease through the host's
// agent challenge, and the console's "lock" and "uninstall" reach a fake logind and a fake agent
// control socket.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/agent_control_socket.h"
#include "platform/logind.h"
#include "protocol/control.h"
#include "protocol/crypto/encoding.h"
#include "protocol/net/tcp_socket.h"
#include "tests/client/capture/xvfb_display.h"
#include "tests/support/fake_agent_channel.h"
#include "tests/support/fake_logind.h"
#include "tests/support/lease_test_support.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;
using test_support::ProgramProcess;
using Words = std::vector<std::string>;

// The agent's control socket: running, accepts the uninstall once and then reports stopping.
class AgentControlEndpoint {
  public:
    explicit AgentControlEndpoint(const std::string& path) : listener_(path) {
        thread_ = std::thread([this] {
            const auto allow = [](platform::AgentControlCaller) { return true; };
            const auto answer = [this](std::uint16_t code, platform::AgentControlCaller) {
                std::lock_guard lock(mutex_);
                codes_.push_back(code);
                if (code == platform::agent_control_uninstall_code) {
                    if (uninstalling_) return platform::agent_control_cannot_accept;
                    uninstalling_ = true;
                    return platform::agent_control_accepted;
                }
                return uninstalling_ ? platform::agent_state_stop_pending
                                     : platform::agent_state_running;
            };
            while (!stop_) listener_.serve_one(answer, allow, 20ms);
        });
    }
    ~AgentControlEndpoint() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::uint16_t> codes() const {
        std::lock_guard lock(mutex_);
        return codes_;
    }

  private:
    platform::AgentControlListener listener_;
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> codes_;
    bool uninstalling_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string key_text(const authorization::P256PublicKey& key) {
    return protocol::encode_base64url(protocol::ByteView(key.data(), key.size()));
}

TEST(AgentHostProgram, LeaseThroughTheAgentControlLeaseAndAgentActions) {
    test_support::LeaseAuthority authority;
    test_support::AgentIdentity agent;
    test_support::TestP256Key ephemeral;
    test_support::FakeAgentChannel channel(agent,
                                           test_support::signed_host_lease(authority, agent));
    test_support::FakeLogind logind;
    test_support::TemporaryDirectory directory;
    const std::string control_socket = directory.file("agent-control.sock");
    AgentControlEndpoint endpoint(control_socket);
    testing::XvfbDisplay display(320, 240);

    const std::string token_file = directory.write("relay.token", "agent-e2e-relay-token\n");
    const std::uint16_t port = net::TcpListener::listen({"127.0.0.1", 0}).port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    ProgramProcess relay(
        BRENMARLOW_SERVER_BINARY,
        Words{"--listen", address, "--token-file", token_file, "--no-discovery", "--lease-required",
              "--relay-instance-id", authority.relay_instance_id, "--authorization-current-kid",
              authority.current_kid, "--authorization-current-public-key",
              key_text(authority.current.public_key()), "--authorization-next-kid",
              authority.next_kid, "--authorization-next-public-key",
              key_text(authority.next.public_key())});
    ASSERT_TRUE(relay.wait_for_stdout("[BrenmarlowServer] listening on " + address + "\n"))
        << relay.out() << relay.err();

    const int agent_end = channel.take_near_end();
    ProgramProcess host(
        BRENMARLOW_CLIENT_BINARY,
        Words{"--mode", "host", "--device", agent.device_id, "--server", address,
              "--require-agent-authorization", "--grant-input-to", "console-1",
              "--allow-system-sleep"},
        Words{"DISPLAY=" + display.name(), "DBUS_SYSTEM_BUS_ADDRESS=" + logind.address(),
              "XDG_SESSION_ID=c42",
              std::string(platform::agent_control_socket_variable) + "=" + control_socket},
        agent_end);
    ::close(agent_end);
    // The main connection and the cursor side channel each proved the lease, then registered.
    ASSERT_TRUE(relay.wait_for_stdout("registered role=host device=" + agent.device_id))
        << relay.out() << relay.err() << host.out() << host.err();
    ASSERT_TRUE(relay.wait_for_stdout("registered role=host-cursor device=" + agent.device_id))
        << relay.out() << host.err();

    // The console's control lease is answered by the host through the agent.
    test_support::ScriptedConsole console(
        port, test_support::make_control_lease(authority, agent, ephemeral, 31), ephemeral);
    console.send_hello(31);
    const auto envelope = console.receive_agent_challenge();
    ASSERT_TRUE(envelope) << relay.out() << host.err();
    EXPECT_EQ(envelope->host_lease.device_id, agent.device_id);
    EXPECT_TRUE(authorization::verify_p256_signature(
        agent.device_key.public_key(),
        authorization::agent_challenge_digest(envelope->agent_challenge),
        envelope->agent_challenge.signature));
    console.send_proof(*envelope);
    const auto accepted = console.receive_acceptance();
    ASSERT_TRUE(accepted) << relay.out() << host.err();
    EXPECT_EQ(accepted->role, "viewer");
    console.peer.register_as("viewer", console.viewer_id(), agent.device_id);
    ASSERT_TRUE(relay.wait_for_stdout("registered role=viewer device=console-1")) << relay.out();

    // A granted console's actions run on the host and are answered; a relay refusal comes
    // back as an error frame instead.
    const auto ask = [&](const std::string& action, const std::string& request_id) {
        console.peer.send(protocol::MessageType::agent_control,
                          protocol::as_bytes(protocol::encode_agent_control(
                              action, agent.device_id, console.viewer_id(), request_id, "", "")));
        for (;;) {
            const auto frame = console.peer.receive(10000);
            if (!frame) return protocol::AgentControl{};
            if (frame->message_type() == protocol::MessageType::agent_control) {
                return protocol::decode_agent_control(frame->payload);
            }
            if (frame->message_type() == protocol::MessageType::error) {
                return protocol::AgentControl{
                    "relay-error", "", "", "", "", std::string(protocol::as_text(frame->payload))};
            }
        }
    };
    // The input grant reaches relay and host shortly after the console attached.
    protocol::AgentControl lock;
    int attempt = 0;
    ASSERT_TRUE(test_support::FakeLogind::wait_until(
        [&] {
            lock = ask("lock", "r-lock-" + std::to_string(++attempt));
            return lock.action == "accepted";
        },
        10s))
        << lock.action << " " << lock.detail << host.err();
    EXPECT_EQ(logind.locked_sessions().size(), 1U);

    const auto uninstall = ask("uninstall", "r-uninstall");
    EXPECT_EQ(uninstall.request_id, "r-uninstall");
    if (::getuid() != 0) {
        // The host demands a root-owned agent socket, which a test without root cannot offer.
        EXPECT_EQ(uninstall.detail,
                  "Could not open the installed Agent service: Operation not permitted (1)");
        return;
    }
    EXPECT_EQ(uninstall.action, "accepted") << uninstall.detail;
    const auto again = ask("uninstall", "r-again");
    EXPECT_EQ(again.action, "failed");
    EXPECT_EQ(again.detail, "The installed Agent service is not running (state 3).");
    EXPECT_EQ(endpoint.codes(), (std::vector<std::uint16_t>{1, 128, 1, 1}));
}

}  // namespace
}  // namespace brenmarlow::client
