// BrenmarlowServer --lease-required and BrenmarlowClient --require-agent-authorization as
// processes on loopback. With a fake agent on the client's standard input: the host proves its
// lease through the agent, a scripted control console gets its control lease through the host's
// agent challenge, and the console's "lock" and "uninstall" reach a fake logind and a fake agent
// control socket. With the test agent (the real coordinator and channel server) paired through
// the account double: the host registers with the agent's lease, a signed-in console proves its
// control lease and receives frames, and the host ends with its agent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/account_api_client.h"
#include "account/account_session.h"
#include "account/control_relay_authorization.h"
#include "account/protected_session_file.h"
#include "platform/agent_control_socket.h"
#include "platform/logind.h"
#include "protocol/control.h"
#include "protocol/crypto/encoding.h"
#include "protocol/net/tcp_socket.h"
#include "tests/client/capture/xvfb_display.h"
#include "tests/support/fake_agent_channel.h"
#include "tests/support/fake_logind.h"
#include "tests/support/lease_required_relay.h"
#include "tests/support/lease_test_support.h"
#include "tests/support/program_process.h"
#include "tests/support/account_console_service.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"
#include "tests/support/xvfb.h"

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
            while (!stop_) listener_.serve(answer, allow, 20ms);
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

// Every line of `text` that starts with `prefix`, without the prefix.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
    std::vector<std::string> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(prefix)) values.push_back(line.substr(prefix.size()));
    }
    return values;
}

// Ended: gone, or a zombie left for whoever adopted it.
bool process_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const std::size_t close = text.rfind(')');
    return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST(AgentHostProgram, PairedAgentAuthorizesTheRealHostAndAConsole) {
    test_support::ThrowawayRoot root;
    test_support::AccountServiceDouble service;  // the system clock: the relay checks real time
    test_support::AccountConsoleService console(service, account::system_unix_seconds);
    test_support::LeaseMutation ten_seconds;
    ten_seconds.lifetime_seconds = 10;
    console.mutate_host_leases(ten_seconds);
    const std::string ca = root.write_file(root.root() / "etc" / "brenmarlow" / "account-ca.pem",
                                           service.ca_pem(), 0644)
                               .string();
    const std::string settings = service.settings_text(ca);
    root.write_release_config(settings);
    test_support::bypass_http_proxies();
    const account::ReleaseConfig config =
        account::validate_release_config(account::apply_release_settings(
            account::compiled_release_config(), settings, "release.conf"));
    test_support::Xvfb display;

    const std::uint16_t port = net::TcpListener::listen({"127.0.0.1", 0}).port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    const std::string token_file =
        root.write_file(root.root() / "relay.token", "agent-e2e\n", 0600);
    ProgramProcess relay(BRENMARLOW_SERVER_BINARY,
                         test_support::lease_required_relay_arguments(address, token_file, config));
    ASSERT_TRUE(relay.wait_for_stdout("[BrenmarlowServer] listening on " + address + "\n"))
        << relay.out() << relay.err();

    Words environment = root.environment();
    environment.push_back("DISPLAY=" + display.display());
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/brenmarlow-bus");
    ProgramProcess agent(BRENMARLOW_TEST_AGENT_BINARY,
                         Words{BRENMARLOW_CLIENT_BINARY, "--mode", "host", "--server", address,
                               "--require-agent-authorization", "--allow-system-sleep",
                               "--reconnect-attempts", "20", "--reconnect-delay-ms", "200"},
                         environment);
    const auto printed = [&agent](const std::string& prefix, std::size_t count = 1) {
        agent.wait_for_output([&](const std::string& out, const std::string&) {
            return lines_after(out, prefix).size() >= count;
        });
        return lines_after(agent.out(), prefix);
    };
    const std::vector<std::string> device = printed("device ");
    const std::vector<std::string> code = printed("pairing code ");
    ASSERT_TRUE(!device.empty() && !code.empty()) << agent.out() << agent.err();
    const std::string& device_id = device.front();

    // The operator signs in and approves the code the agent shows.
    auto console_api = std::make_shared<account::AccountApiClient>(
        config, std::string(account::control_build_identifier));
    const account::AccountCredentials credentials =
        console_api->register_account("operator", "correct horse battery");
    const account::PairingPreview preview =
        console_api->inspect_pairing(credentials.access_token, code.front());
    EXPECT_EQ(preview.device_id, device_id);
    console_api->approve_pairing(credentials.access_token, preview.pairing_id, code.front());

    // The host proves the agent's lease; it was given no token.
    ASSERT_TRUE(relay.wait_for_stdout("registered role=host device=" + device_id))
        << relay.out() << relay.err() << agent.out() << agent.err();
    // The 10 s lease is renewed at half its life, and the channel hands out the new one.
    ASSERT_GE(printed("probe lease ", 2).size(), 2U) << agent.out() << agent.err();

    // Leases long enough for a console from now on, renewed under the same id: the host keeps
    // its connection until the 10 s lease it proved there runs out, then registers again with
    // the long one.
    console.mutate_host_leases(test_support::LeaseMutation{});
    ASSERT_TRUE(agent.wait_for_output([&](const std::string& out, const std::string&) {
        const std::vector<std::string> leases = lines_after(out, "probe lease ");
        return std::any_of(leases.begin(), leases.end(), [](const std::string& line) {
            return std::stoull(line.substr(line.find(" expires ") + 9)) >
                   test_support::unix_now_seconds() + 60;
        });
    })) << agent.out()
        << agent.err();
    const std::vector<std::string> leases = lines_after(agent.out(), "probe lease ");
    for (const std::string& lease : leases) {
        EXPECT_EQ(lease.substr(0, 36), leases.front().substr(0, 36));
    }

    // A signed-in console proves its control lease through the agent-signed challenge and
    // watches the host; it keeps trying while the host registers again.
    account::AccountSession session(
        console_api, root.root() / "console" / std::string(account::protected_session_file_name),
        account::AccountSessionOptions{
            account::system_unix_seconds,
            {root.root() / "console" / "protected-data.key", ::geteuid()}});
    session.adopt_credentials(credentials);
    std::optional<net::TcpSocket> socket;
    std::string refusal = "never tried";
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!socket && std::chrono::steady_clock::now() < give_up) {
        net::TcpSocket attempt = net::TcpSocket::connect("127.0.0.1", port, 2000);
        refusal = test_support::error_of<std::exception>([&] {
            account::authorize_control_relay_connection(attempt, session, config, "viewer",
                                                        "viewer-e2e-001", device_id, 31);
        });
        if (refusal == "no error") {
            socket.emplace(std::move(attempt));
        } else {
            std::this_thread::sleep_for(200ms);
        }
    }
    relay.read_available();
    agent.read_available();
    ASSERT_TRUE(socket) << refusal << "\n"
                        << relay.out() << relay.err() << agent.out() << agent.err();
    protocol::RegistrationInputs inputs;
    inputs.role = "viewer";
    inputs.device = "viewer-e2e-001";
    inputs.target = device_id;
    net::send_frame(*socket, protocol::MessageType::registration,
                    protocol::as_bytes(protocol::encode_registration(inputs)), 2000);
    bool video = false;
    while (!video && std::chrono::steady_clock::now() < give_up + 20s) {
        const protocol::Frame frame = net::receive_frame_until(*socket, 20000, 8 << 20);
        video = frame.message_type() == protocol::MessageType::video_frame;
    }
    EXPECT_TRUE(video) << relay.out() << agent.err();

    // The host client dies with its agent.
    const std::vector<std::string> hosts = lines_after(agent.out(), "host started pid ");
    ASSERT_FALSE(hosts.empty());
    const pid_t host_pid = std::stoi(hosts.back());
    agent.signal(SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!process_ended(host_pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(process_ended(host_pid));
}

}  // namespace
}  // namespace brenmarlow::client
