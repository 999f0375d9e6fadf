// The host's local relay with real processes: BrenmarlowServer started beside a client, reused,
// stopped; stand-ins that fail; the advertised address on a real (namespaced) network; and
// BrenmarlowClient --mode host without --server end to end. Everything that binds the discovery
// port or the default relay port runs in a network namespace of its own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "stream/local_relay.h"
#include "stream/relay_probe.h"
#include "tests/client/host/host_e2e_support.h"
#include "tests/support/network_namespace.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::client {
namespace {

namespace fs = std::filesystem;
using test_support::ProgramProcess;
using Words = std::vector<std::string>;

const protocol::Endpoint default_connect{"127.0.0.1", protocol::default_relay_port};

// Reads the whole file as bytes. A file that does not exist gives an empty string, which the
// failing-script test relies on when no pid file was written.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Uses lstat, so a symlink is not followed, and masks with 07777 to keep only the permission bits.
// A failed lstat is recorded as a test failure, and the zeroed status then yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Signal 0 only checks that the pid exists, and ESRCH means it does not. A zombie still counts as
// present, so this is true only once the process has also been reaped.
bool process_gone(std::int64_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The error_code overload turns a missing folder into an empty list rather than an exception, so
// tests can check for "no files" before the folder was ever created.
std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The first "pid=" number after `marker` in `text` (0 when absent), from `from` on.
std::int64_t logged_pid(const std::string& text, const std::string& marker, std::size_t from = 0) {
    const auto at = text.find(marker, from);
    if (at == std::string::npos) return 0;
    // stoll reads the digits right after the marker and stops at the first non-digit. For example,
    // "...pid=4312\n" gives 4312; it throws if no digit follows.
    return std::stoll(text.substr(at + marker.size()));
}

// Each test gets fresh runtime and programs folders, and platform() makes the launcher use the
// runtime folder in place of the user's real runtime directory.
class LocalRelayProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        // The runtime folder must come from each test's own setting, never the runner's.
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    // The launcher keeps its per-port config and token files here, under the test's own runtime
    // folder.
    fs::path folder() const { return fs::path(runtime_.path()) / "brenmarlow"; }
    // Keeps the real system platform and replaces only the runtime-directory lookup. It feeds
    // user_runtime_directory an environment in which XDG_RUNTIME_DIR is the test folder and every
    // other variable is unset. The path is captured by value, so the returned platform outlives
    // this call.
    LocalServerPlatform platform() const {
        LocalServerPlatform platform = system_local_server_platform();
        const std::string runtime = runtime_.path();
        platform.runtime_directory = [runtime] {
            return platform::user_runtime_directory(
                [runtime](std::string_view name) -> std::optional<std::string> {
                    if (name == "XDG_RUNTIME_DIR") return runtime;
                    return std::nullopt;
                });
        };
        return platform;
    }
    // ensure_local_server looks for BrenmarlowServer in the folder of the client path it is given.
    // Naming a client in the server binary's folder therefore makes it find the real server.
    static fs::path client_beside_server() {
        return fs::path(BRENMARLOW_SERVER_BINARY).parent_path() / "BrenmarlowClient";
    }
    // Asks for an auto-started relay on loopback. The default port makes the runtime file names
    // carry 38580.
    static ClientOptions host_options(std::uint16_t port = protocol::default_relay_port) {
        ClientOptions options;
        options.mode = ClientMode::host;
        options.device_id = "h1";
        options.auto_server_listen = {"127.0.0.1", port};
        return options;
    }
    // The message of the error ensure_local_server throws.
    std::string failure_of(const ClientOptions& options, const fs::path& module_path,
                           std::int32_t readiness_limit_ms = 5000) {
        // Returns "no error" when the call succeeds, so a test that compares messages also fails
        // visibly when nothing was thrown.
        try {
            ensure_local_server(options, module_path, readiness_limit_ms, platform());
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    }

    test_support::TemporaryDirectory runtime_;
    test_support::TemporaryDirectory programs_;
};

TEST_F(LocalRelayProgram, StartsWithPrivateFilesIsReusedAndStopsWithoutTrace) {
    RUN_IN_NETWORK_NAMESPACE([&] {
        const ClientOptions options = host_options();
        // With nothing on the default port, the launcher must start a server and return an owning
        // handle; a null result would mean it found a relay already there.
        auto relay = ensure_local_server(options, client_beside_server(), 5000, platform());
        ASSERT_TRUE(relay);
        const std::int64_t pid = relay->process_id();
        EXPECT_GT(pid, 0);
        // The folder is owner-only (0700) and both files are owner read/write (0600), since the
        // token file holds the secret the relay checks.
        EXPECT_EQ(mode_of(folder()), 0700u);
        const fs::path config = folder() / "local-server-38580.conf";
        const fs::path token = folder() / "local-server-38580.token";
        EXPECT_EQ(mode_of(config), 0600u);
        EXPECT_EQ(mode_of(token), 0600u);
        // No token was set, so the default token is written, without a trailing newline.
        EXPECT_EQ(read_file(token), "qx-pebble");
        // The config names the token file by absolute path. With a loopback listen address, it
        // advertises that same address, and here discovery listens one port above the relay.
        EXPECT_EQ(read_file(config),
                  "listen=127.0.0.1:38580\n"
                  "token_file=" +
                      token.string() +
                      "\n"
                      "discovery_enabled=true\n"
                      "discovery_listen=127.0.0.1:38581\n"
                      "advertise=127.0.0.1:38580\n");
        // The started server answers a status probe that carries the default token.
        EXPECT_TRUE(probe_verified_status(default_connect, "qx-pebble", 750));

        // A relay that answers with our token is used as it is, never owned.
        EXPECT_EQ(ensure_local_server(options, client_beside_server(), 5000, platform()), nullptr);
        // The reuse path wrote nothing new: only the config and token from the first start are
        // there.
        EXPECT_EQ(files_in(folder()).size(), 2u);

        // stop() ends the owned process and removes both files, so the folder empties and the port
        // stops answering.
        relay->stop();
        EXPECT_TRUE(files_in(folder()).empty());
        EXPECT_TRUE(process_gone(pid));
        EXPECT_FALSE(probe_verified_status(default_connect, "qx-pebble", 300));
        EXPECT_TRUE(relay->has_ended());
        relay->stop();  // safe twice
    });
}

// Port 0 lets the OS choose. This listener does not speak the relay protocol, so the probe cannot
// verify it, and the launcher refuses rather than start a second server on a taken port.
TEST_F(LocalRelayProgram, AForeignListenerOrAMissingProgramLeavesNoFiles) {
    net::TcpListener foreign = net::TcpListener::listen({"127.0.0.1", 0});
    EXPECT_EQ(failure_of(host_options(foreign.port()), client_beside_server()),
              "A TCP listener is already using 127.0.0.1:" + std::to_string(foreign.port()) +
                  ", but it is not a Brenmarlow server with the supplied token.");
    // The refusal comes before any runtime file is written.
    EXPECT_TRUE(files_in(folder()).empty());

    // The temporary listener closes at the end of this statement, leaving a port that was free a
    // moment ago.
    const std::uint16_t free_port = net::TcpListener::listen({"127.0.0.1", 0}).port();
    // The client path points into the empty programs folder, so the lookup for the server beside
    // it fails.
    EXPECT_EQ(failure_of(host_options(free_port), fs::path(programs_.path()) / "BrenmarlowClient"),
              "BrenmarlowServer was not found next to the client: " + programs_.path() +
                  "/BrenmarlowServer");
    EXPECT_TRUE(files_in(folder()).empty());
}

TEST_F(LocalRelayProgram, StandInsThatFailLeaveNoProcessAndNoFiles) {
    // A free port means each script is really started rather than refused as a foreign listener.
    const std::uint16_t port = net::TcpListener::listen({"127.0.0.1", 0}).port();
    const fs::path client = fs::path(programs_.path()) / "BrenmarlowClient";
    struct Case {
        const char* name;
        std::string script;
        mode_t mode;
        std::int32_t readiness_limit_ms;
        std::string message;
    };
    // Each runnable script writes its shell pid to started.pid in its working directory, so the
    // test can later check that the launcher ended it. The non-executable one cannot be started,
    // so it never writes the file.
    const Case cases[] = {
        {"exits at once", "#!/bin/sh\necho $$ > started.pid\nexit 3\n", 0755, 5000,
         "Local BrenmarlowServer exited before it became ready."},
        {"never answers", "#!/bin/sh\necho $$ > started.pid\nexec sleep 30\n", 0755, 600,
         "Timed out waiting for local BrenmarlowServer to answer status probes."},
        {"cannot be run", "#!/bin/sh\nexit 0\n", 0644, 5000,
         "Failed to start local BrenmarlowServer. errno 13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's pid file, so a case whose script never runs reads an empty
        // string.
        fs::remove(fs::path(programs_.path()) / "started.pid");
        programs_.write("BrenmarlowServer", c.script, c.mode);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(failure_of(host_options(port), client, c.readiness_limit_ms), c.message);
        // The sleeping script would run for 30 s, so finishing well under 15 s shows the launcher
        // gave up at its 600 ms limit and ended the process instead of waiting for it.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
        EXPECT_TRUE(files_in(folder()).empty());
        const std::string pid_text = read_file(fs::path(programs_.path()) / "started.pid");
        if (c.mode == 0755) {
            // The stand-in ran in the executable's folder and is gone now.
            ASSERT_FALSE(pid_text.empty());
            // exec replaces the shell without changing its pid, so for the sleeping case this pid
            // is that of sleep itself.
            EXPECT_TRUE(process_gone(std::stoll(pid_text)));
        }
    }
}

TEST_F(LocalRelayProgram, AllAddressListenerAdvertisesTheLanAddressOfTheMachine) {
    RUN_IN_NETWORK_NAMESPACE([&] {
        const auto ip = [](const Words& words) {
            ProgramProcess command("/usr/sbin/ip", words);
            return command.wait_exit() == 0;
        };
        // A veth pair gives the namespace two non-loopback interfaces: one with only a link-local
        // 169.254 address, and one with a private LAN address.
        ASSERT_TRUE(ip({"link", "add", "bmveth0", "type", "veth", "peer", "name", "bmveth1"}));
        ASSERT_TRUE(ip({"addr", "add", "169.254.3.4/16", "dev", "bmveth0"}));
        ASSERT_TRUE(ip({"addr", "add", "192.168.1.20/24", "dev", "bmveth1"}));
        ASSERT_TRUE(ip({"link", "set", "bmveth0", "up"}));
        ASSERT_TRUE(ip({"link", "set", "bmveth1", "up"}));

        ClientOptions options = host_options(40000);
        // An all-address listener forces the planner to choose an address to advertise. The
        // non-default token and the unsafe-public acknowledgement are what the server requires for
        // a non-loopback listener.
        options.auto_server_listen.host = "0.0.0.0";
        options.token = "lan-token-40000";
        options.allow_unsafe_public_relay = true;
        std::string config;
        // The pair reports carrier a moment after it is set up.
        server::testing::eventually([&] {
            try {
                // plan_local_server only builds the config text and starts nothing. It throws
                // invalid_argument while no usable address is seen, so eventually retries until
                // the LAN interface is picked up.
                config = plan_local_server(options, client_beside_server(), platform()).config_text;
                return true;
            } catch (const std::invalid_argument&) {
                return false;
            }
        });
        // The link-local address is passed over, and the LAN address is advertised together with
        // the listen port.
        EXPECT_NE(config.find("\nadvertise=192.168.1.20:40000\n"), std::string::npos) << config;
        // The acknowledgement is carried into the config as its final line.
        EXPECT_TRUE(config.ends_with("\nallow_unsafe_public_relay=true\n")) << config;

        // Once the LAN address is removed, only the link-local one remains, and the planner must
        // refuse rather than advertise it.
        ASSERT_TRUE(ip({"addr", "del", "192.168.1.20/24", "dev", "bmveth1"}));
        try {
            plan_local_server(options, client_beside_server(), platform());
            ADD_FAILURE() << "only a link-local address was left";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()),
                      "LAN auto-server listen 0.0.0.0:40000 could not find a usable non-loopback "
                      "IPv4 address to advertise. Pass --auto-server-listen <lan-ip>:40000.");
        }
    });
}

// A small Xvfb screen; viewer frames are matched against the pattern drawn at this size.
constexpr int screen_width = 320;
constexpr int screen_height = 192;
// The host prints this on stdout each time it starts a relay, with the pid right after it.
const std::string started_marker = "started local Brenmarlow server pid=";

// Runs the real client in host mode without --server, so it starts or reuses a relay on the
// default port itself.
class HostWithoutServer : public LocalRelayProgram {
  protected:
    // XDG_RUNTIME_DIR sends the client's runtime files into folder(). The bus address names a path
    // that does not exist, and the short reconnect settings let the host get through a relay
    // restart quickly.
    std::unique_ptr<ProgramProcess> start_host(const testing::XvfbDisplay& display) {
        return std::make_unique<ProgramProcess>(
            BRENMARLOW_CLIENT_BINARY,
            Words{"--mode", "host", "--device", "h1", "--allow-system-sleep",
                  "--reconnect-attempts", "3", "--reconnect-delay-ms", "100", "--video-codec",
                  "jpeg", "--capture-fps", "20"},
            Words{"DISPLAY=" + display.name(), "XDG_RUNTIME_DIR=" + runtime_.path(),
                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/brenmarlow-bus"});
    }

    // A viewer that saw a frame of the pattern drawn with `salt`.
    static bool viewer_sees(int salt, ProgramProcess& host) {
        // Connects as a viewer of h1 through the default relay with the default token. A null
        // result means the relay never listed the host.
        const auto viewer = testing::attach_viewer(protocol::default_relay_port, "h1", "qx-pebble");
        if (!viewer) {
            host.read_available();
            ADD_FAILURE() << "the relay never listed h1; host said:\n" << host.out() << host.err();
            return false;
        }
        // Waits up to 8000 ms for a decoded frame that matches the pattern for salt. On failure,
        // the host's output so far is read and attached to the failure message.
        const auto frame = viewer->frame_where(
            [salt](const testing::DecodedFrame& decoded) {
                return testing::matches_pattern(decoded, salt);
            },
            8000);
        if (!frame) host.read_available();
        EXPECT_TRUE(frame) << host.out() << host.err();
        return frame.has_value();
    }
};

TEST_F(HostWithoutServer, StartsItsRelayStreamsRestartsAKilledRelayAndStopsItOnSigterm) {
    RUN_IN_NETWORK_NAMESPACE([&] {
        testing::XvfbDisplay display(screen_width, screen_height);
        testing::draw_pattern(display.name(), screen_width, screen_height);
        auto host = start_host(display);
        // The first start line marks the relay as launched, and the pid on it is the first relay.
        ASSERT_TRUE(host->wait_for_stdout(started_marker)) << host->out() << host->err();
        const std::int64_t first = logged_pid(host->out(), started_marker);
        ASSERT_GT(first, 0);
        ASSERT_TRUE(viewer_sees(0, *host));

        // SIGKILL gives the relay no chance to clean up, so the host has to detect the death on
        // its own.
        ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
        ASSERT_TRUE(host->wait_for_output([&](const std::string& out, const std::string&) {
            // Searching from one past the first marker finds only a later start line. logged_pid
            // gives 0 until such a line appears.
            return logged_pid(out, started_marker, out.find(started_marker) + 1) != 0;
        })) << host->out()
            << host->err();
        const std::string out = host->out();
        const std::int64_t second = logged_pid(out, started_marker, out.find(started_marker) + 1);
        EXPECT_NE(second, first);
        EXPECT_NE(host->err().find("local Brenmarlow server pid=" + std::to_string(first) +
                                   " has ended; starting it again"),
                  std::string::npos)
            << host->err();
        // Redrawn with salt 1, so a matching frame must have been captured after the restart and
        // sent through the new relay.
        testing::draw_pattern(display.name(), screen_width, screen_height, 1);
        ASSERT_TRUE(viewer_sees(1, *host));

        // On SIGTERM the host exits 0, stops the relay it owns and removes its runtime files.
        host->signal(SIGTERM);
        EXPECT_EQ(host->wait_exit(), 0) << host->err();
        EXPECT_TRUE(process_gone(second));
        EXPECT_TRUE(files_in(folder()).empty());
    });
}

TEST_F(HostWithoutServer, AKilledHostLeavesItsRelayForTheNextHostToReuse) {
    // The relay outlives its host; as a subreaper the test inherits and finally reaps it.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    RUN_IN_NETWORK_NAMESPACE([&] {
        testing::XvfbDisplay display(screen_width, screen_height);
        testing::draw_pattern(display.name(), screen_width, screen_height);
        auto first = start_host(display);
        ASSERT_TRUE(first->wait_for_stdout(started_marker)) << first->out() << first->err();
        // Taken before the host dies, because the test must signal and reap this relay itself at
        // the end.
        const auto relay = static_cast<pid_t>(logged_pid(first->out(), started_marker));
        first->signal(SIGKILL);
        // A host killed by a signal has no exit code, and wait_exit reports that as -1.
        EXPECT_EQ(first->wait_exit(), -1);
        // The relay survives its host's SIGKILL and still answers with the default token.
        EXPECT_TRUE(probe_verified_status(default_connect, "qx-pebble", 750));

        auto second = start_host(display);
        // The relay answers as this machine's Brenmarlow server, so nothing is started.
        EXPECT_TRUE(second->wait_for_stdout("host streaming device=h1 server=127.0.0.1:38580"))
            << second->out() << second->err();
        EXPECT_TRUE(viewer_sees(0, *second));
        EXPECT_EQ(second->out().find(started_marker), std::string::npos) << second->out();
        second->signal(SIGTERM);
        EXPECT_EQ(second->wait_exit(), 0) << second->err();
        // Not owned by the second host: still there.
        EXPECT_TRUE(probe_verified_status(default_connect, "qx-pebble", 750));

        // As subreaper, this process is now the orphaned relay's parent, so waitpid can reap it
        // and returns its pid.
        ASSERT_EQ(::kill(relay, SIGTERM), 0);
        int status = 0;
        EXPECT_EQ(::waitpid(relay, &status, 0), relay);
    });
}

// A host on its configured relay with --prefer-lan moves to a LAN relay that starts later. The
// device id is one whose monitor interval is the shortest, 5001 ms.
TEST_F(LocalRelayProgram, APreferLanHostMovesToALanRelayThatAppears) {
    RUN_IN_NETWORK_NAMESPACE([&] {
        const std::string token = "prefer-lan-token-5";
        // The token file ends in a newline, which both relays and the host must accept.
        const std::string token_file = programs_.write("relay.token", token + "\n");
        // Starts a relay on port with the shared token file, appends the given discovery
        // arguments, and waits for its listening line.
        const auto start_relay = [&](std::uint16_t port, const Words& discovery) {
            Words words{"--listen", "127.0.0.1:" + std::to_string(port), "--token-file",
                        token_file};
            words.insert(words.end(), discovery.begin(), discovery.end());
            auto relay = std::make_unique<ProgramProcess>(BRENMARLOW_SERVER_BINARY, words);
            EXPECT_TRUE(relay->wait_for_stdout("listening on 127.0.0.1:" + std::to_string(port)))
                << relay->out() << relay->err();
            return relay;
        };
        // Two ports that were free a moment ago; each listener closes at the end of its statement.
        const std::uint16_t port_a = net::TcpListener::listen({"127.0.0.1", 0}).port();
        const std::uint16_t port_b = net::TcpListener::listen({"127.0.0.1", 0}).port();
        // Relay A has discovery off, so it is only the configured relay and announces nothing.
        auto relay_a = start_relay(port_a, {"--no-discovery"});
        testing::XvfbDisplay display(screen_width, screen_height);
        ProgramProcess host(
            BRENMARLOW_CLIENT_BINARY,
            Words{"--mode", "host", "--device", "relay-host-859", "--server",
                  "127.0.0.1:" + std::to_string(port_a), "--prefer-lan", "--token-file", token_file,
                  "--allow-system-sleep", "--video-codec", "jpeg"},
            Words{"DISPLAY=" + display.name(),
                  "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/brenmarlow-bus"});
        // The host is connected to relay A and is watching for a LAN relay.
        ASSERT_TRUE(
            host.wait_for_stdout("public relay active; monitoring for an authenticated LAN relay"))
            << host.out() << host.err();

        // Relay B answers discovery on all addresses and advertises its loopback address, which
        // the host then checks using the shared token.
        auto relay_b = start_relay(port_b, {"--discovery-listen", "0.0.0.0:38581", "--advertise",
                                            "127.0.0.1:" + std::to_string(port_b)});
        const std::string lan_b = "127.0.0.1:" + std::to_string(port_b);
        EXPECT_TRUE(host.wait_for_stdout("using verified LAN relay " + lan_b))
            << host.out() << host.err();
        EXPECT_NE(host.err().find("authenticated LAN relay available at " + lan_b +
                                  "; reconnecting over LAN"),
                  std::string::npos)
            << host.err();
        // The host's registration reaching relay B confirms the switch happened.
        EXPECT_TRUE(relay_b->wait_for_stdout("registered role=host device=relay-host-859"))
            << relay_b->out();
        // Switched at once: no counted attempt.
        EXPECT_EQ(host.err().find("reconnect attempt"), std::string::npos) << host.err();
        // The host ends normally on SIGTERM, even after switching relays.
        host.signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(), 0) << host.err();
    });
}

}  // namespace
}  // namespace brenmarlow::client
