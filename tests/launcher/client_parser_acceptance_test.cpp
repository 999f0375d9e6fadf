// What the launcher writes for BrenmarlowClient (configuration files and argument vectors), read
// back by the client's own option parser, with the fields each must set.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/entry/client_option_parser.h"
#include "launcher/agent_client_supervision.h"
#include "launcher/client_launch_config.h"
#include "launcher/text_utilities.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using client::ClientMode;
using client::ClientOptions;
using client::InputRequestPolicy;
using client::TransportEncryptionMode;
using test_support::TemporaryDirectory;

// The program's argv for `arguments` (which must outlive it).
std::vector<const char*> client_argv(const std::vector<std::string>& arguments) {
    // argv[0] holds a program name, so the launcher's arguments start at index 1 as in a real
    // argv. Each pointer borrows its string's buffer.
    std::vector<const char*> argv{"BrenmarlowClient"};
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    return argv;
}

// The client's parser on `arguments`; a refusal fails the test with the client's own sentence.
ClientOptions parse_as_client(const std::vector<std::string>& arguments) {
    const std::vector<const char*> argv = client_argv(arguments);
    std::vector<std::string> warnings;
    try {
        ClientOptions options =
            client::parse_client_options(static_cast<int>(argv.size()), argv.data(), warnings);
        // Any warning fails the test, because launcher output should parse cleanly. The streamed
        // front() is evaluated only when the expectation fails, that is, when the vector is
        // non-empty.
        EXPECT_TRUE(warnings.empty()) << warnings.front();
        return options;
    } catch (const std::invalid_argument& refusal) {
        ADD_FAILURE() << "BrenmarlowClient refused: " << refusal.what();
        // Returning default options after recording the failure lets the test go on, though the
        // field checks that follow will mostly fail too.
        return {};
    }
}

// The host settings use policy deny and backend gdi, which differ from the grant and auto in the
// agent package file, so the tests can see the command line take precedence.
AgentClientLaunchSettings host_settings(const std::string& config_path) {
    AgentClientLaunchSettings host;
    host.config_path = utf8_to_wide(config_path);
    host.device_id = u"host-001";
    host.allowed_viewers = {u"viewer-001", u"viewer-wall-001"};
    host.input_grantees = {u"viewer-001"};
    host.input_request_policy = u"deny";
    host.remote_input_enabled = false;
    host.capture_backend = u"gdi";
    return host;
}

TEST(LauncherOutputForTheClient, DefaultConfigWithTheHostArguments) {
    TemporaryDirectory folder;
    const std::string config = folder.file("client.conf");
    // The default config names no server, so the parsed options must report server_explicit as
    // false.
    write_client_config(config, ClientLaunchConfig{});
    AgentClientLaunchSettings host = host_settings(config);
    // receive_dir is absolute here, so it parses back to exactly this path.
    host.receive_dir = utf8_to_wide(folder.file("received"));

    const ClientOptions options = parse_as_client(build_client_arguments(host));
    EXPECT_EQ(options.mode, ClientMode::host);
    EXPECT_EQ(options.config_path, config);
    EXPECT_EQ(options.device_id, "host-001");
    EXPECT_EQ(options.allow_viewers, (std::vector<std::string>{"viewer-001", "viewer-wall-001"}));
    EXPECT_EQ(options.grant_input_to, std::vector<std::string>{"viewer-001"});
    EXPECT_EQ(options.input_request_policy, InputRequestPolicy::deny);
    EXPECT_FALSE(options.remote_input_enabled);
    EXPECT_EQ(options.capture_backend, "gdi");
    EXPECT_EQ(options.receive_dir, folder.file("received"));
    // The five lines of the default file.
    EXPECT_EQ(options.transport_encryption, TransportEncryptionMode::disabled);
    EXPECT_EQ(options.reconnect_attempts, 0);
    EXPECT_EQ(options.reconnect_delay_ms, 1000);
    EXPECT_EQ(options.reconnect_max_delay_ms, 5000);
    EXPECT_TRUE(options.keep_awake);
    EXPECT_FALSE(options.server_explicit);
}

// The agent packages: "client.public.conf" beside the token and secret files it names.
TEST(LauncherOutputForTheClient, AgentPackageConfigs) {
    struct Case {
        const char* name;
        AgentPackageConnection connection;
        std::string endpoint_host;
        std::uint16_t endpoint_port;
        TransportEncryptionMode encryption;
    };
    // Both connections come from make_agent_package_connection. The account case expects
    // encryption disabled because its config names no secret file.
    const Case cases[] = {
        {"legacy LAN",
         make_agent_package_connection(false, "", "192.168.1.20:38580", "brenmarlow-lan-abc",
                                       "8f0b7030fbb4956e\n"),
         "192.168.1.20", 38580, TransportEncryptionMode::required},
        {"account", make_agent_package_connection(true, "relay.example:443", "", "", ""),
         "relay.example", 443, TransportEncryptionMode::disabled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory package;
        // The config and the token and secret files it names by relative path are written into one
        // agent folder. The client resolves those names against the config's own folder.
        const std::string config =
            package.write("agent/client.public.conf",
                          build_agent_client_config(c.connection, "h265", 0, "ultra"));
        package.write("agent/server.token", c.connection.server_token_text);
        // Only the legacy package has secret text, so the account package gets no secret file.
        if (!c.connection.transport_secret_text.empty()) {
            package.write("agent/transport.secret", c.connection.transport_secret_text);
        }

        const ClientOptions options =
            parse_as_client(build_client_arguments(host_settings(config)));
        EXPECT_TRUE(options.server_explicit);
        EXPECT_EQ(options.server.host, c.endpoint_host);
        EXPECT_EQ(options.server.port, c.endpoint_port);
        // The parsed token lacks the trailing newline that the package text carries.
        EXPECT_EQ(options.token + "\n", c.connection.server_token_text);
        EXPECT_EQ(options.transport_encryption, c.encryption);
        if (c.encryption == TransportEncryptionMode::required) {
            EXPECT_EQ(options.transport_secret, "8f0b7030fbb4956e");
        }
        EXPECT_EQ(options.reconnect_attempts, 999);
        EXPECT_TRUE(options.keep_awake);
        // ../AgentReceived resolves from the agent folder to the package root. Normalizing removes
        // the .. before the comparison.
        EXPECT_EQ(fs::path(options.receive_dir).lexically_normal(),
                  fs::path(package.file("AgentReceived")));
        EXPECT_EQ(options.capture_fps, 30);
        EXPECT_EQ(options.jpeg_quality, find_video_quality_preset("ultra").jpeg_quality);
        EXPECT_EQ(options.video_bitrate_kbps,
                  find_video_quality_preset("ultra").video_bitrate_kbps);
        EXPECT_EQ(options.video_codec, "h265");
        EXPECT_EQ(options.video_keyframe_interval_ms, 1000);
        // The file's policy yields to the one on the command line, as the client reads in order.
        EXPECT_EQ(options.input_request_policy, InputRequestPolicy::deny);
        EXPECT_EQ(options.capture_backend, "gdi");
    }
}

// The operator's own client reaching the LAN relay alone: a LAN-only plan's settings.
TEST(LauncherOutputForTheClient, LanOnlyPlanConfig) {
    TemporaryDirectory folder;
    // The token file ends in CRLF, and the parsed token below keeps neither character.
    const std::string token = folder.write("lan-wall/server.token", "lan-token-0042\r\n");
    const std::string secret = folder.write("lan-wall/transport.secret", "c0ffee\n");
    // The LAN-only plan ignores the disabled mode requested here. It yields required encryption
    // with the LAN secret file, which the parsed options confirm.
    const RelayConnectionPlan plan =
        plan_relay_connection("", "", "disabled", "", "127.0.0.1:38580", token, secret);
    ClientLaunchConfig launch;
    launch.server = plan.local_relay.server;
    launch.token_file = plan.local_relay.token_file;
    launch.transport_encryption = plan.local_relay.transport_encryption;
    launch.transport_secret_file = plan.local_relay.transport_secret_file;
    launch.device_id = "host-lan";
    const std::string config = folder.file("client.conf");
    write_client_config(config, launch);

    AgentClientLaunchSettings host;
    host.config_path = utf8_to_wide(config);
    host.device_id = u"host-lan";
    const ClientOptions options = parse_as_client(build_client_arguments(host));
    EXPECT_EQ(options.server.host, "127.0.0.1");
    EXPECT_EQ(options.server.port, 38580);
    EXPECT_EQ(options.token, "lan-token-0042");
    EXPECT_EQ(options.transport_encryption, TransportEncryptionMode::required);
    EXPECT_EQ(options.transport_secret, "c0ffee");
    EXPECT_EQ(options.device_id, "host-lan");
}

// A viewer start hands the client the saved configuration without its host-only keys, written
// beside it, so the viewer accepts it even when the saved file carries capture and keep-awake
// settings.
TEST(LauncherOutputForTheClient, ViewerArgumentsAndTheViewerConfig) {
    // The saved config carries capture, codec, policy and receive settings that only a host uses.
    // The viewer instead gets the viewer-formatted text, written to the path
    // viewer_client_config_path derives: viewer.conf becomes viewer.viewer.conf.
    TemporaryDirectory folder;
    ClientLaunchConfig launch;
    launch.server = "127.0.0.1:38580";
    launch.token_file = folder.write("server.token", "viewer-relay-token\n");
    launch.capture_fps = 30;
    launch.jpeg_quality = 80;
    launch.capture_backend = "auto";
    launch.video_codec = "h264";
    launch.video_bitrate_kbps = 4000;
    launch.video_keyframe_interval_ms = 1000;
    launch.input_request_policy = "grant";
    launch.receive_dir = folder.file("received");
    launch.stream_backend = "auto";
    const std::string config = folder.file("viewer.conf");
    write_client_config(config, launch);
    const std::string viewer_config = viewer_client_config_path(config).string();
    EXPECT_EQ(viewer_config, folder.file("viewer.viewer.conf"));
    folder.write("viewer.viewer.conf", format_viewer_client_config(launch));

    AgentClientLaunchSettings viewer;
    viewer.role = AgentClientRole::viewer;
    viewer.config_path = utf8_to_wide(viewer_config);
    viewer.device_id = u"viewer-control-001~ab";
    viewer.target_id = u"host-7";
    viewer.device_token_file = utf8_to_wide(folder.write("device.token", "device-token-9\n"));
    viewer.send_file_path = utf8_to_wide(folder.file("a b.txt"));
    viewer.stream_policy_file = utf8_to_wide(folder.file("viewer-policy-001.conf"));
    // The relay token still comes from the token file named in the viewer config, while the device
    // token comes from the file given on the command line.
    const ClientOptions options = parse_as_client(build_client_arguments(viewer));
    EXPECT_EQ(options.mode, ClientMode::viewer);
    EXPECT_EQ(options.device_id, "viewer-control-001~ab");
    EXPECT_EQ(options.target, "host-7");
    EXPECT_EQ(options.device_token, "device-token-9");
    EXPECT_EQ(options.send_file, folder.file("a b.txt"));
    EXPECT_EQ(options.stream_policy_file, folder.file("viewer-policy-001.conf"));
    EXPECT_EQ(options.token, "viewer-relay-token");
    EXPECT_TRUE(options.server_explicit);
    EXPECT_EQ(options.server.port, 38580);
}

}  // namespace
}  // namespace brenmarlow::launcher
