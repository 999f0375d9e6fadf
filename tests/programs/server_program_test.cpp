// BrenmarlowServer as a process: exit codes and texts, a console relay serving a registration,
// and the systemd notification protocol of --service.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/registration.h"
#include "server/server_options.h"
#include "tests/support/notify_socket.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::server {
namespace {

using test_support::TemporaryDirectory;

// The relay as a process, with no display and none of our settings from the environment.
class ServerProcess : public test_support::ProgramProcess {
  public:
    // Every test process runs the server binary built for the tests, with only the given extra
    // environment entries added.
    explicit ServerProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::string>& extra_environment = {})
        : ProgramProcess(BRENMARLOW_SERVER_BINARY, arguments, extra_environment) {}
};

// A loopback port that was free a moment ago.
std::uint16_t free_port() {
    // Port 0 lets the OS choose. The listener closes on return, which frees the port for the
    // server to bind.
    net::TcpListener probe = net::TcpListener::listen({"127.0.0.1", 0});
    const std::uint16_t port = probe.port();
    return port;
}

using test_support::NotifySocket;

// Matches whole lines only: wrapping both strings in newlines makes "READY=1" match a full line of
// a multi-line notification but not part of "READY=10".
bool has_line(const std::string& message, const std::string& line) {
    return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

// The server appends this usage text after each argument error.
const std::string usage(server_usage_text);

TEST(ServerProgram, WithoutArgumentsOrDisplayTheWindowModeRefusesToStart) {
    // No display named, and one named that cannot be opened (no colon: refused without a
    // look-up), where Qt would abort.
    for (const auto& [display, named] : {std::pair{"", "DISPLAY is not set"},
                                         std::pair{"no-such-display", "DISPLAY=no-such-display"}}) {
        // QT_QPA_PLATFORM=xcb selects the X11 path, and an empty DISPLAY is treated the same as an
        // unset one.
        ServerProcess server({}, {std::string("DISPLAY=") + display, "QT_QPA_PLATFORM=xcb"});
        // Exit code 1, a single line on stderr, and nothing on stdout.
        EXPECT_EQ(server.wait_exit(), 1) << display;
        EXPECT_EQ(server.err(),
                  std::string("BrenmarlowServer UI failed: no display could be opened (") + named +
                      "); pass options to run the relay in the console.\n");
        EXPECT_EQ(server.out(), "");
    }
}

TEST(ServerProgram, RefusedStartsExitWithTheirCodeAndText) {
    const std::string argument_error = "BrenmarlowServer argument error: ";
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        std::string err;
    };
    // Argument errors exit with 2 and end with the usage text. Fatal errors that occur after
    // parsing exit with 1 and print no usage.
    const Case cases[] = {
        {{"--help"}, 2, argument_error + "Unknown option: --help\n" + usage},
        {{"--listen", "127.0.0.1:1", "--token"},
         2,
         argument_error + "--token requires a value\n" + usage},
        {{"--max-sessions", "0"},
         2,
         argument_error + "Invalid positive integer value for --max-sessions.\n" + usage},
        // Validation comes before any service step.
        {{"--service", "--listen", "0.0.0.0:38580"},
         2,
         argument_error +
             "The default qx-pebble is only allowed for loopback listeners. Set a non-default "
             "--token before using a non-loopback listen address.\n" +
             usage},
        {{"--config", "/nonexistent/brenmarlow/relay.conf"},
         1,
         "BrenmarlowServer fatal error: Cannot open server config file: "
         "/nonexistent/brenmarlow/relay.conf\n"},
        {{"--service", "--listen", "127.0.0.1:0", "--no-discovery"},
         1,
         "BrenmarlowServer fatal error: --service must be started by systemd as a Type=notify "
         "service (NOTIFY_SOCKET is not set); leave out --service to run the relay in the "
         "console.\n"},
        // A secret on the command line is accepted with a warning, even when the start fails.
        {{"--token", "abc", "--listen", "0.0.0.0:38580"},
         2,
         "[BrenmarlowServer] --token is visible to other local users in the process "
         "arguments; prefer --token-file.\n" +
             argument_error +
             "non-loopback raw TCP relay requires explicit --allow-unsafe-public-relay "
             "acknowledgement. Use a trusted network, VPN, or TLS tunnel before exposing "
             "Brenmarlow publicly.\n" +
             usage},
    };
    // The first argument labels any failing case in the output.
    for (const Case& c : cases) {
        ServerProcess server(c.arguments);
        EXPECT_EQ(server.wait_exit(), c.exit_code) << c.arguments.front();
        EXPECT_EQ(server.err(), c.err);
        EXPECT_EQ(server.out(), "");
    }
}

TEST(ServerProgram, ConsoleRelayRegistersAHostAndStopsOnInterrupt) {
    TemporaryDirectory directory;
    directory.write("relay.token", "process-test-token\n");
    const std::uint16_t port = free_port();
    // The config and its token file go into the same temporary folder, and discovery is off, so
    // only the relay port is bound.
    const std::string config =
        directory.write("relay.conf", "listen=127.0.0.1:" + std::to_string(port) +
                                          "\ntoken_file=relay.token\ndiscovery_enabled=false\n");
    ServerProcess server({"--config", config});
    ASSERT_TRUE(server.wait_for_stdout(
        "[BrenmarlowServer] listening on 127.0.0.1:" + std::to_string(port) + "\n"))
        << server.out() << server.err();

    // Sends a host registration framed with the config's token; the server logs it on stdout.
    net::TcpSocket client = net::TcpSocket::connect("127.0.0.1", port, 5000);
    protocol::RegistrationInputs inputs;
    inputs.role = "host";
    inputs.device = "process-test-host";
    inputs.token = "process-test-token";
    const std::string registration = protocol::encode_registration(inputs);
    net::send_frame(client, protocol::MessageType::registration, protocol::as_bytes(registration),
                    5000);
    EXPECT_TRUE(server.wait_for_stdout("registered role=host device=process-test-host"))
        << server.out() << server.err();

    // SIGINT stops the console relay with exit code 0.
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

TEST(ServerProgram, ServiceReportsReadyThenStoppingAndEndsCleanlyOnTerminate) {
    TemporaryDirectory directory;
    // The notify socket lives in the temporary folder, and its environment entry is passed to the
    // server as NOTIFY_SOCKET.
    NotifySocket manager(directory.file("notify"));
    const std::uint16_t port = free_port();
    ServerProcess server(
        {"--service", "--listen", "127.0.0.1:" + std::to_string(port), "--no-discovery"},
        {manager.environment()});

    // READY=1 is expected only once the server listens, as the connect below checks.
    const std::string ready = manager.receive();
    ASSERT_TRUE(has_line(ready, "READY=1")) << ready << server.err();
    // Ready means listening: a client connects at once.
    EXPECT_NO_THROW(net::TcpSocket::connect("127.0.0.1", port, 5000));

    server.signal(SIGTERM);
    // STOPPING=1 has to arrive after SIGTERM and before the process exits.
    const std::string stopping = manager.receive();
    EXPECT_TRUE(has_line(stopping, "STOPPING=1")) << stopping;
    EXPECT_EQ(server.wait_exit(), 0) << server.err();
}

TEST(ServerProgram, ServiceThatCannotListenFailsWithoutReportingReady) {
    TemporaryDirectory directory;
    NotifySocket manager(directory.file("notify"));
    // occupant holds the port for the whole test, so the server's listen fails.
    net::TcpListener occupant = net::TcpListener::listen({"127.0.0.1", 0});
    ServerProcess server(
        {"--service", "--listen", "127.0.0.1:" + std::to_string(occupant.port()), "--no-discovery"},
        {manager.environment()});

    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_TRUE(server.err().starts_with("BrenmarlowServer service fatal error: ")) << server.err();
    EXPECT_NE(server.err().find("failed with errno"), std::string::npos) << server.err();
    // A zero wait returns empty when nothing is queued, showing that READY was never sent.
    EXPECT_EQ(manager.receive(std::chrono::milliseconds(0)), "");
}

}  // namespace
}  // namespace brenmarlow::server
