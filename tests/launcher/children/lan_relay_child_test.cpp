/*
 * Tests for the launcher's LAN relay child. The tests cover the arguments and connection key it
 * derives from connection settings, and how it proves a started relay ready by a status round trip
 * and a listener-owner check. They also cover reuse of a running relay and restarts when settings
 * change, refusals when the port is held, timeouts bounded by the readiness deadline, a full
 * wall's load and the public relay fallback. Each test builds settings with lan_settings, which
 * writes the token and secret files into the fixture folder, then calls the ensure or start
 * functions. It turns any thrown failure into text with failure_of and checks exact messages and
 * log lines through fixture.logged. Tests that bind the relay port run inside
 * RUN_IN_NETWORK_NAMESPACE, so the port is theirs alone.
 */
#include "launcher/lan_relay_child.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "launcher/lan_connection_settings.h"
#include "platform/unique_fd.h"
#include "protocol/media.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "protocol/registration.h"
#include "tests/launcher/children/children_test_support.h"
#include "tests/support/program_process.h"

namespace brenmarlow::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The transport secret the tests write to the secret file and give to the probe; the key test
// checks it never shows up in the connection key.
constexpr const char* lan_secret = "6cb6c1025c54e67dfae5e1819fe6e1464f3e4381";

// The LAN settings of the fixture's data folder, with the token and secret files written.
LauncherConnectionSettings lan_settings(const ChildrenFixture& fixture, const std::string& token,
                                        const std::string& secret = lan_secret) {
    // Both files sit under data/lan-wall of the fixture folder; the settings point at them by
    // path, while the probe gets the token and secret values directly.
    const fs::path lan_wall = fs::path(fixture.folder.path()) / "data" / "lan-wall";
    fixture.folder.write("data/lan-wall/server.token", token + "\n");
    fixture.folder.write("data/lan-wall/transport.secret", secret + "\n");
    LauncherConnectionSettings settings;
    // This advertise endpoint comes back as argument 5 of the server command line and in the reuse
    // log line.
    settings.lan_advertise_endpoint = u"192.168.77.1:38580";
    settings.token_file = lan_wall / "server.token";
    settings.transport_secret_file = lan_wall / "transport.secret";
    // The readiness probe goes to loopback on lan_relay_port; the expected error messages and the
    // scripted listeners in these tests take that port to be 38580.
    settings.local_probe.endpoint = {"127.0.0.1", lan_relay_port};
    settings.local_probe.token = token;
    // Encryption is required here because the start refuses a plaintext relay, as the last test
    // shows.
    settings.local_probe.transport_encryption = TransportEncryptionMode::required;
    settings.local_probe.transport_secret = secret;
    settings.uses_lan_relay_token = true;
    return settings;
}

// Runs the action and returns the what() text of any std::exception it throws, or the sentinel
// "(no failure)" when it returns normally; tests compare against that sentinel, and exceptions not
// derived from std::exception still propagate.
std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "(no failure)";
}

// The argument list with required encryption has 17 entries; indices 13 to 16 hold the encryption
// mode pair and the secret file pair.
TEST(LanRelayChildArguments, RaisedLimitsAndEncryptionArguments) {
    ChildrenFixture fixture;
    LauncherConnectionSettings settings = lan_settings(fixture, "brenmarlow-lan-one");
    const std::vector<std::string> sealed = lan_server_arguments(settings);
    ASSERT_EQ(sealed.size(), 17U);
    EXPECT_EQ(sealed[1], "0.0.0.0:38580");
    EXPECT_EQ(sealed[5], "192.168.77.1:38580");
    EXPECT_EQ(sealed[6], "--allow-unsafe-public-relay");
    EXPECT_EQ(sealed[7], "--max-sessions");
    EXPECT_EQ(sealed[8], "512");
    EXPECT_EQ(sealed[9], "--max-connection-workers");
    EXPECT_EQ(sealed[10], "1024");
    EXPECT_EQ(sealed[11], "--max-pending-first-frames");
    EXPECT_EQ(sealed[12], "512");
    EXPECT_EQ(sealed[14], "required");
    EXPECT_EQ(sealed[16], settings.transport_secret_file.string());
    // Turning encryption off drops those four trailing entries, so 17 becomes 13.
    settings.local_probe.transport_encryption = TransportEncryptionMode::disabled;
    EXPECT_EQ(lan_server_arguments(settings).size(), 13U);

    // The key changes with each setting and never holds a secret in the clear.
    const std::string key = lan_relay_connection_key(lan_settings(fixture, "brenmarlow-lan-one"));
    EXPECT_EQ(key.find("brenmarlow-lan-one"), std::string::npos);
    EXPECT_EQ(key.find(lan_secret), std::string::npos);
    EXPECT_NE(key, lan_relay_connection_key(lan_settings(fixture, "brenmarlow-lan-two")));
    EXPECT_NE(key, lan_relay_connection_key(lan_settings(fixture, "brenmarlow-lan-one", "ff")));
}

// One relay child is started, kept across an operation with unchanged settings, and replaced when
// the token changes.
TEST(LanRelayChild, ProvenReadyThenReusedThenRestartedOnTokenChange) {
    RUN_IN_NETWORK_NAMESPACE([] {
        ChildrenFixture fixture;
        fixture.link_program("BrenmarlowServer", BRENMARLOW_SERVER_BINARY);
        const LauncherConnectionSettings first = lan_settings(fixture, "brenmarlow-lan-first");
        // The first call starts the child; the readiness log line records the operation's path, a
        // successful status round trip and that the listener belongs to the started PID.
        ensure_lan_server_ready(fixture.children, first, LanOperation::manual_refresh);
        const pid_t pid = fixture.children.relay.process.pid();
        EXPECT_TRUE(
            fixture.logged("lan_server readiness_path_complete path=manual screen-wall "
                           "refresh probe_address=127.0.0.1 status_round_trip=1 "
                           "listener_owner_match=1"));
        // Exactly one process listens on the relay port, and it is the child just started.
        EXPECT_EQ(tcp_port_listeners(fixture.children, lan_relay_port),
                  std::vector<std::uint32_t>{static_cast<std::uint32_t>(pid)});

        // Same settings under another operation: the running child is kept, so the PID is
        // unchanged and a reuse line is logged.
        ensure_lan_server_ready(fixture.children, first, LanOperation::automatic_restore);
        EXPECT_EQ(fixture.children.relay.process.pid(), pid);
        EXPECT_TRUE(fixture.logged("lan_server reuse advertise=192.168.77.1:38580"));

        const LauncherConnectionSettings second = lan_settings(fixture, "brenmarlow-lan-second");
        // A new token changes the settings, so the old child is stopped and a new one started; the
        // log names the reason and the new operation's path.
        ensure_lan_server_ready(fixture.children, second, LanOperation::agent_setup_generation);
        EXPECT_NE(fixture.children.relay.process.pid(), pid);
        EXPECT_TRUE(fixture.logged("reason=connection_settings_changed"));
        EXPECT_TRUE(fixture.logged("path=agent setup generation"));
        // The proof used the new token: the old one is refused now.
        ScreenWallServerProbeRequest old_token = first.local_probe;
        EXPECT_NE(failure_of([&] {
                      probe_lan_server_status("127.0.0.1", lan_relay_port, old_token, 1000ms);
                  }),
                  "(no failure)");
    });
}

// A relay someone else runs on the port: reused only when it answers under the current
// transport secret.
TEST(LanRelayChild, ForeignRelayReusedOnlyWhenItAnswersUnderTheSecret) {
    // A relay started outside the launcher on the same port is accepted only if a probe under the
    // configured secret succeeds.
    RUN_IN_NETWORK_NAMESPACE([] {
        ChildrenFixture fixture;
        fixture.link_program("BrenmarlowServer", BRENMARLOW_SERVER_BINARY);
        const LauncherConnectionSettings settings = lan_settings(fixture, "brenmarlow-lan-shared");
        // The foreign relay reads the same token file as the settings, so across the cases only
        // its encryption differs.
        const std::string token_file = settings.token_file.string();
        const std::string secret_file =
            fixture.folder.write("foreign.secret", std::string(lan_secret) + "\n");
        // A second secret file whose value differs from lan_secret, for the refused case.
        const std::string other_secret = fixture.folder.write("other.secret", "00ff\n");
        struct Case {
            const char* name;
            std::vector<std::string> encryption;
            bool reused;
        };
        // Three foreign setups: same secret (reused), another secret (refused) and no encryption
        // at all (refused).
        const Case cases[] = {
            {"same secret",
             {"--transport-encryption", "required", "--transport-secret-file", secret_file},
             true},
            {"another secret",
             {"--transport-encryption", "required", "--transport-secret-file", other_secret},
             false},
            {"plaintext", {}, false},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Clearing the log keeps each case's logged checks from matching lines of an earlier
            // case.
            fixture.log.clear();
            // The foreign relay listens on loopback at the relay port with discovery off; the
            // case's encryption arguments are appended after these.
            std::vector<std::string> arguments{"--listen", "127.0.0.1:38580", "--token-file",
                                               token_file, "--no-discovery"};
            arguments.insert(arguments.end(), c.encryption.begin(), c.encryption.end());
            test_support::ProgramProcess foreign(BRENMARLOW_SERVER_BINARY, arguments);
            // Waits until something listens on the port, so the launcher meets the foreign relay
            // rather than a free port.
            ASSERT_TRUE(eventually([&] {
                return !tcp_port_listeners(fixture.children, lan_relay_port).empty();
            })) << "the foreign relay did not listen";
            const std::string error = failure_of([&] {
                ensure_lan_server_ready(fixture.children, settings, LanOperation::manual_refresh);
            });
            // In every case the launcher must not start its own child beside the foreign relay.
            EXPECT_FALSE(fixture.children.relay.process.valid()) << "a second relay was started";
            if (c.reused) {
                EXPECT_EQ(error, "(no failure)");
                EXPECT_TRUE(fixture.logged("listener_owner_match=external-authenticated"));
            } else {
                // The refusal names the foreign PID and tells the user to stop it or copy its
                // values into Connection settings.
                EXPECT_EQ(error, "Local port 38580 is already listened on by PID " +
                                     std::to_string(foreign.pid()) +
                                     ", but it did not accept the configured Brenmarlow token. "
                                     "Close that process or copy its Server and Token file values "
                                     "into Connection settings.");
                EXPECT_TRUE(fixture.logged("lan_server external_reuse_rejected"));
            }
        }
    });
}

// The port is held by the local end of an outgoing connection rather than by a listener, and the
// start must still be refused.
TEST(LanRelayChild, PortHeldByAConnectionBlocksTheStart) {
    RUN_IN_NETWORK_NAMESPACE([] {
        ChildrenFixture fixture;
        fixture.link_program("BrenmarlowServer", BRENMARLOW_SERVER_BINARY);
        // Port 0 gives the peer listener a free port, read back below as the connect target.
        net::TcpListener peer = net::TcpListener::listen({"127.0.0.1", 0});
        // SOCK_CLOEXEC keeps this socket out of any process the launcher spawns.
        platform::UniqueFd held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(lan_relay_port);
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Binding the client socket to loopback at the relay port before connecting makes that
        // port the connection's local port.
        ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        // The remote address copies family and loopback address and only swaps in the peer
        // listener's port.
        sockaddr_in remote = local;
        remote.sin_port = htons(peer.port());
        ASSERT_EQ(::connect(held.get(), reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);

        const std::string error = failure_of([&] {
            ensure_lan_server_ready(fixture.children, lan_settings(fixture, "brenmarlow-lan-x"),
                                    LanOperation::manual_refresh);
        });
        // The holder is this test process, so the message names getpid().
        EXPECT_EQ(error, "Local port 38580 is occupied by PID " + std::to_string(::getpid()) +
                             ". Update and restart that process, then refresh the screens again.");
        EXPECT_FALSE(fixture.children.relay.process.valid());
    });
}

// With the token file removed, the real server exits right after starting, and the error must
// report that exit with its code and output.
TEST(LanRelayChild, ChildThatExitsAtOnceIsReportedWithCodeAndOutput) {
    RUN_IN_NETWORK_NAMESPACE([] {
        ChildrenFixture fixture;
        fixture.link_program("BrenmarlowServer", BRENMARLOW_SERVER_BINARY);
        LauncherConnectionSettings settings = lan_settings(fixture, "brenmarlow-lan-gone");
        fs::remove(settings.token_file);
        const std::string error = failure_of([&] {
            ensure_lan_server_ready(fixture.children, settings, LanOperation::manual_refresh);
        });
        const std::string opening =
            "manual screen-wall refresh was blocked because local server readiness failed. The "
            "server child was stopped and no viewer or package was created. The BrenmarlowServer "
            "started by this Launcher exited before its local protocol became ready (exit code ";
        // rfind with position 0 checks that the error starts with the fixed opening text.
        EXPECT_EQ(error.rfind(opening, 0), 0U) << error;
        // The process output is included, so the "none" placeholder must be absent and the output
        // must mention the token.
        EXPECT_EQ(error.find("Process output: none"), std::string::npos) << error;
        EXPECT_NE(error.find("token"), std::string::npos) << error;
        EXPECT_FALSE(fixture.children.relay.process.valid());
        EXPECT_TRUE(fixture.logged("lan_server readiness_failed process_exited"));
    });
}

TEST(LanRelayChild, ChildThatNeverListensIsStoppedAtTheDeadline) {
    RUN_IN_NETWORK_NAMESPACE([] {
        ChildrenFixture fixture;
        fixture.script_program("BrenmarlowServer", "exec sleep 30");
        fixture.children.relay_timing.readiness_deadline = 300ms;
        fixture.children.relay_timing.poll_interval = 50ms;
        const std::string error = failure_of([&] {
            ensure_lan_server_ready(fixture.children, lan_settings(fixture, "brenmarlow-lan-slow"),
                                    LanOperation::fullscreen_monitor_launch);
        });
        // The error carries both the timeout and the last check's finding that the started PID has
        // no listener yet.
        EXPECT_NE(error.find("Timed out waiting for the BrenmarlowServer started by this Launcher"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("Last check: started BrenmarlowServer PID "), std::string::npos);
        EXPECT_NE(error.find(" has not opened the listener yet"), std::string::npos);
        // The log records the failed readiness under this operation's path and that the child's
        // exit was confirmed before the call returned.
        EXPECT_TRUE(fixture.logged("reason=readiness_failed_fullscreen monitor launch"));
        EXPECT_TRUE(fixture.logged("exit_confirmed=1"));
        EXPECT_FALSE(fixture.children.relay.process.valid());
    });
}

// A child that listens but never answers: each probe step is cut to what is left of the
// readiness deadline, so the proof ends at the deadline, not a whole probe time-out later.
TEST(LanRelayChild, ProbeStepsEndAtTheReadinessDeadline) {
    // The scripted child binds the relay port, accepts one connection and then sleeps, so a status
    // probe connects but never gets an answer.
    RUN_IN_NETWORK_NAMESPACE([] {
        ChildrenFixture fixture;
        fixture.script_program(
            "BrenmarlowServer",
            "exec /usr/bin/python3 -c 'import socket,time\n"
            "s=socket.socket()\ns.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
            "s.bind((\"0.0.0.0\",38580))\ns.listen(8)\nc=s.accept()\ntime.sleep(60)'");
        // The 8000 ms probe timeout is far past the 500 ms deadline; finishing under 5000 ms shows
        // the probe step was cut to the time left.
        fixture.children.relay_timing.readiness_deadline = 500ms;
        fixture.children.relay_timing.probe_timeout = 8000ms;
        const auto started = std::chrono::steady_clock::now();
        const std::string error = failure_of([&] {
            ensure_lan_server_ready(fixture.children, lan_settings(fixture, "brenmarlow-lan-mute"),
                                    LanOperation::manual_refresh);
        });
        const auto elapsed = std::chrono::steady_clock::now() - started;
        EXPECT_NE(error.find("Timed out waiting"), std::string::npos) << error;
        EXPECT_LT(elapsed, 5000ms) << "a probe step ran past the readiness deadline";
        EXPECT_FALSE(fixture.children.relay.process.valid());
    });
}

// One registered relay connection of a scripted wall peer, speaking the relay's encryption.
net::TcpSocket connect_peer() { return net::TcpSocket::connect("127.0.0.1", lan_relay_port, 5000); }

// Sends one registration frame on an open socket, sealed with the relay's encryption mode and
// secret in the client-to-server context.
void send_registration(net::TcpSocket& socket, const ScreenWallServerProbeRequest& relay,
                       std::string_view role, const std::string& device,
                       const std::string& target) {
    // The allowed viewer is "viewer-" plus everything after the device's first dash; with no dash,
    // find gives npos, npos + 1 wraps to 0, and the whole device name is used.
    const std::vector<std::string> allowed{"viewer-" + device.substr(device.find('-') + 1)};
    protocol::RegistrationInputs inputs;
    inputs.role = role;
    inputs.device = device;
    inputs.target = target;
    inputs.token = relay.token;
    // Only host registrations carry the allowed-viewer list.
    if (role == "host") inputs.allow_viewers = allowed;
    const net::TransportSecurity send(relay.transport_encryption, relay.transport_secret,
                                      std::string(net::client_to_server_context));
    const std::string text = protocol::encode_registration(inputs);
    net::send_secured_frame(socket, protocol::MessageType::registration, protocol::as_bytes(text),
                            5000, send);
}

// Connects a fresh socket and registers it; the caller keeps the socket so the registration stays
// alive.
net::TcpSocket register_peer(const ScreenWallServerProbeRequest& relay, std::string_view role,
                             const std::string& device, const std::string& target) {
    net::TcpSocket socket = connect_peer();
    send_registration(socket, relay, role, device, target);
    return socket;
}

// Polls the relay's status until `done` holds; otherwise says what the relay last answered.
::testing::AssertionResult status_reaches(
    const ScreenWallServerProbeRequest& relay,
    const std::function<bool(const protocol::ServerStatus&)>& done,
    std::chrono::milliseconds limit = 10000ms) {
    // Holds either a summary of the last status answer or the last probe error, for the failure
    // message.
    std::string last = "no answer";
    const bool reached = eventually(
        [&] {
            try {
                // Each poll is its own probe with a 2000 ms timeout; a thrown probe counts as not
                // done yet rather than ending the wait.
                const protocol::ServerStatus status =
                    probe_lan_server_status("127.0.0.1", lan_relay_port, relay, 2000ms);
                last = "hosts=" + std::to_string(status.hosts) +
                       " viewers=" + std::to_string(status.viewers) +
                       " active_connections=" + std::to_string(status.active_connections) +
                       " rejected_registrations=" + std::to_string(status.rejected_registrations);
                return done(status);
            } catch (const std::exception& failure) {
                last = failure.what();
                return false;
            }
        },
        limit);
    if (reached) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the relay last answered: " << last;
}

// What the relay child wrote, for a failure message, without the status probes' own lines.
std::string relay_output(const ChildrenFixture& fixture) {
    // The launcher's server process log is filtered to drop the lines produced by the status
    // probes' own connections.
    std::istringstream lines(read_file_text(server_process_log_path(fixture.children.context)));
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("connection accepted") != std::string::npos ||
            line.find("role=unknown") != std::string::npos) {
            continue;
        }
        kept += line + "\n";
    }
    // The start says what went wrong; the end, where things stand.
    constexpr std::size_t part = 5000;
    // Output over 10000 characters keeps its first and last 5000 characters joined by an ellipsis
    // line.
    if (kept.size() > 2 * part) {
        kept = kept.substr(0, part) + "...\n" + kept.substr(kept.size() - part);
    }
    return "relay output:\n" + kept;
}

// A whole wall through the launcher's relay: 100 hosts with their cursor channels and 100
// tiles with theirs, more than the relay's own defaults admit, all without a refusal.
TEST(LanRelayChild, HoldsAFullWallWithCursorChannels) {
    // Registers 100 hosts, 100 host cursor channels, 100 viewers and 100 viewer cursor channels
    // through the launcher-started relay and expects no refused registration.
    RUN_IN_NETWORK_NAMESPACE([] {
        ChildrenFixture fixture;
        fixture.link_program("BrenmarlowServer", BRENMARLOW_SERVER_BINARY);
        const LauncherConnectionSettings settings = lan_settings(fixture, "brenmarlow-lan-wall");
        ensure_lan_server_ready(fixture.children, settings, LanOperation::manual_refresh);
        const ScreenWallServerProbeRequest& relay = settings.local_probe;
        constexpr int wall = 100;
        const auto id = [](const char* kind, int index) {
            return std::string(kind) + "-" + three_digit_number(index);
        };
        // Socket order in peers: hosts at 0 to 99, then each host-cursor at 100 + 2i and its
        // viewer at 101 + 2i, then the unregistered cursor channels at 300 to 399.
        std::vector<net::TcpSocket> peers;
        for (int i = 0; i < wall; ++i)
            peers.push_back(register_peer(relay, "host", id("host", i), ""));
        // All hosts must be registered before the viewers, which name a host as their target.
        ASSERT_TRUE(status_reaches(relay, [](const auto& status) { return status.hosts == wall; }))
            << relay_output(fixture);
        for (int i = 0; i < wall; ++i) {
            peers.push_back(register_peer(relay, "host-cursor", id("host", i), ""));
            peers.push_back(register_peer(relay, "viewer", id("viewer", i), id("host", i)));
        }
        // 200 registrations under the sanitizers on a busy machine take a while.
        ASSERT_TRUE(status_reaches(
            relay, [](const auto& status) { return status.viewers == wall; }, 30000ms))
            << relay_output(fixture);
        // Hosts and viewers stay within the relay's idle time-out however slow the machine is.
        const net::TransportSecurity send(relay.transport_encryption, relay.transport_secret,
                                          std::string(net::client_to_server_context));
        // Heartbeats go to host i at index i and viewer i at index wall + 2i + 1; for example,
        // viewer 0 is at 101 and viewer 99 at 299.
        for (int i = 0; i < wall; ++i) {
            const std::pair<std::size_t, std::string> beats[] = {
                {static_cast<std::size_t>(i), id("host", i)},
                {static_cast<std::size_t>(wall + 2 * i + 1), id("viewer", i)}};
            for (const auto& [index, device] : beats) {
                const std::string beat = protocol::encode_heartbeat(device, 1);
                net::send_secured_frame(peers[index], protocol::MessageType::heartbeat,
                                        protocol::as_bytes(beat), 5000, send);
            }
        }
        // The tiles' cursor channels all connect before any of them registers: a wall that
        // comes up on a busy machine has them all waiting for their first frame at once.
        for (int i = 0; i < wall; ++i) peers.push_back(connect_peer());
        // 400 active connections means 100 hosts, 100 host cursor channels, 100 viewers and the
        // 100 pending sockets.
        ASSERT_TRUE(status_reaches(relay, [](const auto& status) {
            return status.active_connections == 4 * wall;
        })) << relay_output(fixture);
        for (int i = 0; i < wall; ++i) {
            // Index 3 * wall + i is the i-th pending socket, 300 to 399, registered as that
            // viewer's cursor channel.
            send_registration(peers[static_cast<std::size_t>(3 * wall + i)], relay, "viewer-cursor",
                              id("viewer", i), id("host", i));
        }
        // Pending connections count as active too: the relay's log says when they registered.
        const auto cursors_registered = [&] {
            const std::string text =
                read_file_text(server_process_log_path(fixture.children.context));
            std::size_t count = 0;
            // Counts each occurrence of the registration line; stepping one past each match moves
            // the search on without counting a match twice.
            for (std::size_t at = 0;
                 (at = text.find("registered role=viewer-cursor ", at)) != std::string::npos;
                 ++at) {
                ++count;
            }
            return count == static_cast<std::size_t>(wall);
        };
        ASSERT_TRUE(eventually(cursors_registered, 30000ms)) << relay_output(fixture);
        // The final state needs all 400 connections held, 100 hosts and 100 viewers, and no
        // refused registration.
        EXPECT_TRUE(status_reaches(relay, [](const auto& status) {
            return status.active_connections == 4 * wall && status.hosts == wall &&
                   status.viewers == wall && status.rejected_registrations == 0;
        })) << relay_output(fixture);
    });
}

// Without a BrenmarlowServer program, a LAN start fails; with a public relay configured, the
// failure becomes a false return that reports its reason.
TEST(LanRelayChild, PublicRelayTakesOverWhenTheLanRelayFails) {
    // The start is refused when anything holds the LAN relay's port: a network of its own keeps
    // a relay the user runs beside the suite out of it.
    RUN_IN_NETWORK_NAMESPACE([] {
        ChildrenFixture fixture;  // no BrenmarlowServer beside the launcher
        LauncherConnectionSettings settings = lan_settings(fixture, "brenmarlow-lan-pub");
        LauncherConnectionSettings plaintext = settings;
        // The plaintext copy differs from settings only in its encryption mode.
        plaintext.local_probe.transport_encryption = TransportEncryptionMode::disabled;
        // The encryption refusal comes even though no server program is present, so the start
        // checks encryption before looking for the program.
        EXPECT_EQ(failure_of([&] { start_lan_server(fixture.children, plaintext); }),
                  "The local BrenmarlowServer runs only with transport encryption. Set a Transport "
                  "Secret file in Connection settings.");
        // Without a public probe, ensure_lan_server_for_operation throws the not-found message.
        EXPECT_EQ(failure_of([&] {
                      ensure_lan_server_for_operation(fixture.children, settings,
                                                      LanOperation::automatic_restore);
                  }),
                  "BrenmarlowServer was not found next to the control console.");

        ScreenWallServerProbeRequest pub;
        pub.endpoint = {"relay.example", 443};
        pub.transport_encryption = TransportEncryptionMode::required;
        // Setting a public probe turns the same failure into a fallback.
        settings.public_probe = pub;
        std::string reason;
        // With the fallback available, the call returns false and writes the not-found message
        // into reason instead of throwing.
        EXPECT_FALSE(ensure_lan_server_for_operation(fixture.children, settings,
                                                     LanOperation::automatic_restore, &reason));
        EXPECT_EQ(reason, "BrenmarlowServer was not found next to the control console.");
        // The fallback log line records the operation path, the public endpoint, its transport
        // mode and the quoted reason.
        EXPECT_TRUE(fixture.logged(
            "lan_server unavailable_public_fallback_enabled path=automatic screen-wall restore "
            "public_endpoint=relay.example:443 transport=required reason=\"BrenmarlowServer was "
            "not "
            "found next to the control console.\""));
    });
}

}  // namespace
}  // namespace brenmarlow::launcher
