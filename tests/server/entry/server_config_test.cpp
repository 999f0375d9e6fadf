/*
 * Checks how relay options are built from a key=value configuration text, the files it names, the
 * control-bundle environment variables and the command line. parse_server_config_text only parses
 * and checks the text. load_server_config then resolves relative paths against the configuration
 * file's directory and reads the token, secret and device files. apply_control_bundle_environment
 * replaces the bundle settings as a group. parse_server_options combines the sources in order and
 * validates the result last. Bad content raises std::invalid_argument and files that cannot be
 * opened raise std::runtime_error, and both are compared by exact message through message_of.
 */
#include "server/entry/server_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "protocol/crypto/encoding.h"
#include "tests/server/entry/entry_test_support.h"
#include "tests/support/scoped_environment.h"

namespace brenmarlow::server {
namespace {

using test_support::ScopedEnvironment;

using net::TransportEncryptionMode;
using protocol::Endpoint;
using testing::message_of;
using testing::TemporaryDirectory;

// The bundle token is 64 characters long. It is written into token files and is also the value the
// loader is expected to read back.
const std::string bundle_token(64, 'c');

P256PublicKey sample_key(std::uint8_t seed) {
    P256PublicKey key{};
    // 0x04 is the SEC1 prefix of an uncompressed point. The remaining bytes are filled with seed +
    // i, wrapping modulo 256, so keys with different seeds differ.
    key[0] = 0x04;
    for (std::size_t i = 1; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed + i);
    }
    return key;
}

TEST(ServerConfigText, EveryKeyReachesItsOwnField) {
    const P256PublicKey current = sample_key(1);
    const P256PublicKey next = sample_key(2);
    // Each numeric key gets a distinct value from 11 to 21, so a key wired to the wrong field
    // would show up as a swapped number. The public keys go in as base64url text.
    const std::string text =
        "listen=127.0.0.1:0\n"
        "token=relay-token\n"
        "token_file=t.txt\n"
        "device_tokens_file=d.txt\n"
        "transport_encryption=optional\n"
        "transport_secret_file=s.txt\n"
        "control_bundle_endpoint=10.0.0.2:4000\n"
        "control_bundle_download_token_file=b.txt\n"
        "control_bundle_download_ttl_seconds=61\n"
        "discovery_listen=10.0.0.3:4001\n"
        "advertise=10.0.0.4:4002\n"
        "discovery_enabled=no\n"
        "allow_unsafe_public_relay=yes\n"
        "lease_required=1\n"
        "relay_instance_id=instance\n"
        "authorization_current_kid=kid-a\n"
        "authorization_current_public_key=" +
        protocol::encode_base64url(current) +
        "\n"
        "authorization_next_kid=kid-b\n"
        "authorization_next_public_key=" +
        protocol::encode_base64url(next) +
        "\n"
        "first_frame_timeout_ms=11\n"
        "idle_timeout_ms=12\n"
        "heartbeat_ttl_ms=13\n"
        "relay_send_timeout_ms=14\n"
        "max_sessions=15\n"
        "max_pending_first_frames=16\n"
        "max_connection_workers=17\n"
        "max_active_file_transfers_per_viewer=18\n"
        "file_transfer_route_idle_timeout_ms=19\n"
        "log_file=relay.log\n"
        "log_max_bytes=20\n"
        "log_retained_files=21\n";
    const ServerOptions options = parse_server_config_text(text);
    EXPECT_EQ(options.listen, (Endpoint{"127.0.0.1", 0}));
    EXPECT_EQ(options.token, "relay-token");
    EXPECT_EQ(options.token_file, "t.txt");
    EXPECT_EQ(options.device_tokens_file, "d.txt");
    EXPECT_TRUE(options.device_tokens.empty());  // files are read by the loader, not the parser
    EXPECT_EQ(options.transport_encryption, TransportEncryptionMode::optional);
    EXPECT_EQ(options.transport_secret_file, "s.txt");
    // Naming a secret file does not fill the secret itself: the parser reads no files.
    EXPECT_EQ(options.transport_secret, "");
    EXPECT_EQ(options.control_bundle_endpoint, (Endpoint{"10.0.0.2", 4000}));
    EXPECT_EQ(options.control_bundle_download_token_file, "b.txt");
    EXPECT_EQ(options.control_bundle_download_token, "");
    EXPECT_EQ(options.control_bundle_download_ttl_seconds, 61u);
    EXPECT_EQ(options.discovery_listen, (Endpoint{"10.0.0.3", 4001}));
    EXPECT_EQ(options.advertise, (Endpoint{"10.0.0.4", 4002}));
    EXPECT_FALSE(options.discovery_enabled);
    EXPECT_TRUE(options.allow_unsafe_public_relay);
    EXPECT_TRUE(options.lease_required);
    EXPECT_EQ(options.relay_instance_id, "instance");
    EXPECT_EQ(options.authorization_keys.current.kid, "kid-a");
    EXPECT_EQ(options.authorization_keys.current.public_key, current);
    EXPECT_EQ(options.authorization_keys.next.kid, "kid-b");
    EXPECT_EQ(options.authorization_keys.next.public_key, next);
    EXPECT_EQ(options.first_frame_timeout_ms, 11u);
    EXPECT_EQ(options.idle_timeout_ms, 12u);
    EXPECT_EQ(options.heartbeat_ttl_ms, 13u);
    EXPECT_EQ(options.relay_send_timeout_ms, 14u);
    EXPECT_EQ(options.max_sessions, 15u);
    EXPECT_EQ(options.max_pending_first_frames, 16u);
    EXPECT_EQ(options.max_connection_workers, 17u);
    EXPECT_EQ(options.max_active_file_transfers_per_viewer, 18u);
    EXPECT_EQ(options.file_transfer_route_idle_timeout_ms, 19u);
    EXPECT_EQ(options.log_file, "relay.log");
    EXPECT_EQ(options.log_max_bytes, 20u);
    EXPECT_EQ(options.log_retained_files, 21u);
    // Settings that only the command line can change keep their defaults.
    EXPECT_FALSE(options.run_as_service);
    EXPECT_EQ(options.service_name, "BrenmarlowServer");
    EXPECT_EQ(options.config_path, "");
}

// The input mixes CRLF and LF endings, a comment line, a blank line, a whitespace-only line,
// trailing comments and a last line without a newline.
TEST(ServerConfigText, LineSyntaxCommentsAndRepeatedKeys) {
    const ServerOptions options = parse_server_config_text(
        "# relay settings\r\n"
        "\r\n"
        "   \t\r\n"
        "listen = 127.0.0.1:38590 # loopback only\r\n"
        "token= a=b \r\n"
        "max_sessions=007\r\n"
        "advertise=10.0.0.5:1\r\n"
        "advertise=\r\n"
        "idle_timeout_ms=5\n"
        "idle_timeout_ms=6\n"
        "relay_instance_id=   spaced   \n"
        "discovery_enabled= false");
    // Spaces around the key and value are trimmed, and the text after # is dropped.
    EXPECT_EQ(options.listen, (Endpoint{"127.0.0.1", 38590}));
    // Only the first '=' splits key from value, so the token keeps its inner '='.
    EXPECT_EQ(options.token, "a=b");
    // Leading zeros are accepted: "007" gives 7.
    EXPECT_EQ(options.max_sessions, 7u);
    // A later empty value for an optional endpoint clears the earlier one rather than being
    // refused.
    EXPECT_FALSE(options.advertise.has_value());
    // When a key repeats, the last value wins.
    EXPECT_EQ(options.idle_timeout_ms, 6u);
    EXPECT_EQ(options.relay_instance_id, "spaced");
    EXPECT_FALSE(options.discovery_enabled);
}

TEST(ServerConfigText, RefusedTexts) {
    const std::pair<std::string, std::string> cases[] = {
        {"listen=127.0.0.1:1\n\njusttext\n", "Invalid server config line 3."},
        {"# c\n =x", "Invalid empty server config key on line 2."},
        {"token=", "token cannot be empty."},
        {"token= # no value", "token cannot be empty."},
        {"token_file=", "token_file cannot be empty."},
        {"device_tokens_file=", "device_tokens_file cannot be empty."},
        {"transport_secret=", "transport_secret cannot be empty."},
        {"transport_secret_file=", "transport_secret_file cannot be empty."},
        {"control_bundle_download_token_file=",
         "control_bundle_download_token_file cannot be empty."},
        {"log_file=", "log_file cannot be empty."},
        {"transport_secret=a\ntransport_secret_file=b",
         "transport_secret_file cannot be combined with transport_secret."},
        {"transport_secret_file=b\ntransport_secret=a",
         "transport_secret cannot be combined with transport_secret_file."},
        {"discovery_enabled=Yes", "Invalid boolean value for discovery_enabled."},
        {"lease_required=on", "Invalid boolean value for lease_required."},
        {"Listen=127.0.0.1:1", "Unknown server config key: Listen"},
        {"service_name=relay", "Unknown server config key: service_name"},
        {"control_bundle_download_token=abc",
         "Unknown server config key: control_bundle_download_token"},
        {"max_sessions=0", "Invalid positive integer value for max_sessions."},
        {"log_max_bytes=-1", "Invalid positive integer value for log_max_bytes."},
        {"idle_timeout_ms=4294967296", "Invalid positive integer value for idle_timeout_ms."},
        {"control_bundle_download_ttl_seconds=1e3",
         "Invalid positive integer value for control_bundle_download_ttl_seconds."},
        {"listen=", "Endpoint cannot be empty."},
        {"advertise=host:0", "Invalid endpoint port. \"0\" is not a number from 1 to 65535."},
        {"control_bundle_endpoint=:5", "Endpoint must use host:port."},
        {"transport_encryption=Required",
         "Invalid transport_encryption value for transport_encryption: expected disabled, "
         "optional, or required."},
        {"authorization_next_public_key=AAAA",
         "authorization_next_public_key must be canonical base64url for a 65-byte P-256 SEC1 "
         "key."},
    };
    for (const auto& [text, expected] : cases) {
        // message_of returns "unexpected exception type: ..." or "no exception" when the action
        // does not throw the expected type, so a wrong exception type also fails this comparison.
        EXPECT_EQ(
            message_of<std::invalid_argument>([&text = text] { parse_server_config_text(text); }),
            expected)
            << text;
    }
}

TEST(ServerConfigPaths, RelativePathsFollowTheConfigurationFile) {
    // Relative values are joined to the configuration file's directory and then normalised by path
    // text, so "./keys/.." collapses. A relative configuration path gives a relative result, and
    // an absolute value is kept as given.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"/etc/brenmarlow/relay.conf", "relay.token", "/etc/brenmarlow/relay.token"},
        {"/etc/brenmarlow/relay.conf", "./keys/../relay.token", "/etc/brenmarlow/relay.token"},
        {"conf/relay.conf", "../relay.token", "relay.token"},
        {"relay.conf", "sub/relay.token", "sub/relay.token"},
        {"/etc/brenmarlow/relay.conf", "/var/lib/relay.token", "/var/lib/relay.token"},
    };
    for (const auto& [config, value, expected] : cases) {
        EXPECT_EQ(resolve_config_relative_path(config, value), expected) << config << " " << value;
    }
}

class ServerConfigFiles : public ::testing::Test {
  protected:
    // Each test gets its own directory, so relay.conf and token names can repeat across tests.
    TemporaryDirectory directory;
};

TEST_F(ServerConfigFiles, LoaderReadsTheNamedFilesNextToTheConfiguration) {
    // The token file's content is trimmed of surrounding whitespace and line endings when read.
    directory.write("conf/secret/token.txt", "\n  file-token \r\n");
    directory.write("conf/devices.txt", "# devices\nhost-1 = t1\n");
    const std::string transport = directory.write("transport.secret", "transport-secret\n");
    directory.write("conf/bundle.token", bundle_token + "\n");
    const std::string config =
        directory.write("conf/relay.conf",
                        "token=inline\n"
                        "token_file=secret/token.txt\n"
                        "device_tokens_file=devices.txt\n"
                        "transport_encryption=required\n"
                        "transport_secret_file=" +
                            transport +
                            "\n"
                            "control_bundle_endpoint=127.0.0.1:38580\n"
                            "control_bundle_download_token_file=bundle.token\n"
                            "control_bundle_download_ttl_seconds=60\n"
                            "log_file=logs/relay.log\n");
    // token_file overrides the inline token. Relative file paths are stored resolved, while the
    // absolute transport secret path is kept as written.
    const ServerOptions options = load_server_config(config);
    EXPECT_EQ(options.config_path, config);
    EXPECT_EQ(options.token, "file-token");
    EXPECT_EQ(options.token_file, directory.file("conf/secret/token.txt"));
    EXPECT_EQ(options.device_tokens, (DeviceTokenMap{{"host-1", "t1"}}));
    EXPECT_EQ(options.device_tokens_file, directory.file("conf/devices.txt"));
    EXPECT_EQ(options.transport_secret, "transport-secret");
    EXPECT_EQ(options.transport_secret_file, transport);
    EXPECT_EQ(options.control_bundle_download_token, bundle_token);
    EXPECT_EQ(options.control_bundle_download_token_file, directory.file("conf/bundle.token"));
    EXPECT_EQ(options.control_bundle_endpoint, (Endpoint{"127.0.0.1", 38580}));
    EXPECT_EQ(options.control_bundle_download_ttl_seconds, 60u);
    // The log file path is resolved too, even though no such file exists yet.
    EXPECT_EQ(options.log_file, directory.file("conf/logs/relay.log"));
}

TEST_F(ServerConfigFiles, MissingBundleTokenFileSwitchesTheDownloadOff) {
    const std::string config = directory.write("relay.conf",
                                               "control_bundle_endpoint=127.0.0.1:38580\n"
                                               "control_bundle_download_token_file=absent.token\n"
                                               "control_bundle_download_ttl_seconds=60\n");
    // A bundle token file that does not exist raises no error. It turns the whole bundle download
    // off: the endpoint is cleared, the token and file are emptied, and the TTL is set to 0.
    const ServerOptions options = load_server_config(config);
    EXPECT_FALSE(options.control_bundle_endpoint.has_value());
    EXPECT_EQ(options.control_bundle_download_token, "");
    EXPECT_EQ(options.control_bundle_download_token_file, "");
    EXPECT_EQ(options.control_bundle_download_ttl_seconds, 0u);
}

TEST_F(ServerConfigFiles, RefusedFiles) {
    const std::string real_token = directory.write("real.token", bundle_token);
    // The symlink points at a valid token file, so the refusal must come from the link itself and
    // not from its content.
    ASSERT_EQ(::symlink(real_token.c_str(), directory.file("linked.token").c_str()), 0);
    ASSERT_EQ(::mkdir(directory.file("folder.token").c_str(), 0700), 0);
    directory.write("blank.token", " \n\t");
    directory.write("blank.secret", "\r\n \n");
    const std::string regular =
        "control_bundle_endpoint=127.0.0.1:38580\ncontrol_bundle_download_token_file=";
    const std::string blank_secret = directory.file("blank.secret");

    struct Case {
        std::string config;  // empty: load a file that does not exist
        std::string expected;
        bool runtime_error;
    };
    // Files that cannot be opened raise runtime_error with the system error text. Files that exist
    // but have bad kind or content raise invalid_argument. The token and transport-secret messages
    // end with the path, the bundle-token messages do not.
    const Case cases[] = {
        {"", "Cannot open server config file: " + directory.file("relay.conf"), true},
        {"token_file=absent.txt",
         "Cannot open token_file: " + directory.file("absent.txt") +
             " (No such file or directory)",
         true},
        {"token_file=blank.secret", "token_file cannot be empty: " + blank_secret, false},
        {"transport_secret_file=blank.secret",
         "transport_secret_file cannot be empty: " + blank_secret, false},
        {"device_tokens_file=absent.txt",
         "Cannot open device_tokens_file: " + directory.file("absent.txt") +
             " (No such file or directory)",
         true},
        {regular + "linked.token",
         "control_bundle_download_token_file must be a regular non-symlink file.", false},
        {regular + "folder.token",
         "control_bundle_download_token_file must be a regular non-symlink file.", false},
        {regular + "blank.token", "control_bundle_download_token_file cannot be empty.", false},
    };
    for (const Case& c : cases) {
        std::string config = directory.file("relay.conf");
        // relay.conf is removed first, so the case with an empty config string really loads a
        // missing file rather than one left by the previous case.
        std::filesystem::remove(config);
        if (!c.config.empty()) {
            config = directory.write("relay.conf", c.config);
        }
        const auto load = [&] { load_server_config(config); };
        EXPECT_EQ(c.runtime_error ? message_of<std::runtime_error>(load)
                                  : message_of<std::invalid_argument>(load),
                  c.expected)
            << c.config;
    }
}

TEST_F(ServerConfigFiles, DeviceTokensFiles) {
    const std::string path = directory.write("devices.txt",
                                             "# device tokens\r\n"
                                             "\r\n"
                                             "  host-1 = tok=en  # note\r\n"
                                             "host-2=x\n");
    // Device files follow the config syntax: CRLF endings, comments, trimmed id and token, and
    // only the first '=' splitting the line.
    EXPECT_EQ(read_device_tokens_file(path),
              (DeviceTokenMap{{"host-1", "tok=en"}, {"host-2", "x"}}));

    const std::pair<std::string, std::string> refused[] = {
        {"# only comments\n\n   # more\n", "device_tokens_file cannot be empty: "},
        {"a=1\nb=2\n a = 3 \n", "device_tokens_file contains duplicate device id 'a': "},
        {"a=1\n\njunk\n", "Invalid device_tokens_file line 3: "},
        {"=t\n", "device_tokens_file line 1 has an empty device id: "},
        {"a=1\nb= # none\n", "device_tokens_file line 2 has an empty token: "},
    };
    for (const auto& [content, prefix] : refused) {
        const std::string file = directory.write("refused.txt", content);
        EXPECT_EQ(message_of<std::invalid_argument>([&] { read_device_tokens_file(file); }),
                  prefix + file)
            << content;
    }
}

// A reader over a fixed set of variables.
EnvironmentReader environment(std::map<std::string, std::string> variables) {
    // The map is moved into the lambda, so the reader stays valid after the argument is gone. A
    // name that is missing from the map reads as unset, which differs from one set to an empty
    // string.
    return [variables = std::move(variables)](const std::string& name) {
        const auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

// Options whose control-bundle settings came from a configuration file.
ServerOptions options_with_configured_bundle() {
    // These are the values a configuration file would have left, including a TTL of 60. The
    // environment tests check which of them survive.
    ServerOptions options;
    options.control_bundle_endpoint = Endpoint{"10.0.0.1", 38580};
    options.control_bundle_download_token = std::string(64, 'a');
    options.control_bundle_download_token_file = "/etc/brenmarlow/config.token";
    options.control_bundle_download_ttl_seconds = 60;
    return options;
}

TEST_F(ServerConfigFiles, EnvironmentReplacesEveryBundleSetting) {
    const std::string token_file = directory.write("env.token", bundle_token + "\n");
    const std::string file_variable(control_bundle_token_file_variable);
    const std::string endpoint_variable(control_bundle_endpoint_variable);
    const std::string ttl_variable(control_bundle_ttl_variable);

    ServerOptions options = options_with_configured_bundle();
    // With none of the variables set, nothing changes.
    apply_control_bundle_environment(options, environment({}));
    EXPECT_EQ(options.control_bundle_download_token_file, "/etc/brenmarlow/config.token");

    apply_control_bundle_environment(
        options, environment({{file_variable, token_file}, {endpoint_variable, "127.0.0.1:9"}}));
    EXPECT_EQ(options.control_bundle_endpoint, (Endpoint{"127.0.0.1", 9}));
    EXPECT_EQ(options.control_bundle_download_token, bundle_token);
    EXPECT_EQ(options.control_bundle_download_token_file, token_file);
    // Setting the token file and endpoint replaces the bundle settings as a group, so the TTL is
    // reset rather than kept from the configuration.
    EXPECT_EQ(options.control_bundle_download_ttl_seconds, 0u);  // the configured TTL is gone

    apply_control_bundle_environment(options, environment({{file_variable, token_file},
                                                           {endpoint_variable, "127.0.0.1:9"},
                                                           {ttl_variable, "0030"}}));
    // Leading zeros are accepted in the TTL variable: "0030" gives 30.
    EXPECT_EQ(options.control_bundle_download_ttl_seconds, 30u);

    options = options_with_configured_bundle();
    // A token file that the environment names but that does not exist turns the download off, as
    // in the configuration file.
    apply_control_bundle_environment(options,
                                     environment({{file_variable, directory.file("absent.token")},
                                                  {endpoint_variable, "127.0.0.1:9"}}));
    EXPECT_FALSE(options.control_bundle_endpoint.has_value());
    EXPECT_EQ(options.control_bundle_download_token, "");
    EXPECT_EQ(options.control_bundle_download_token_file, "");
    EXPECT_EQ(options.control_bundle_download_ttl_seconds, 0u);
}

TEST_F(ServerConfigFiles, IncompleteOrBadEnvironmentIsRefusedWithoutChanges) {
    const std::string token_file = directory.write("env.token", bundle_token);
    const std::string file_variable(control_bundle_token_file_variable);
    const std::string endpoint_variable(control_bundle_endpoint_variable);
    const std::string ttl_variable(control_bundle_ttl_variable);
    // The token file and endpoint must both be set and non-empty. A TTL alone or an empty TTL is
    // refused with the same message.
    const std::string together =
        "BRENMARLOW control bundle endpoint and token file environment variables must be set "
        "together.";
    const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
        {{{endpoint_variable, "127.0.0.1:9"}}, together},
        {{{ttl_variable, "60"}}, together},
        {{{file_variable, token_file}}, together},
        {{{file_variable, ""}, {endpoint_variable, "127.0.0.1:9"}}, together},
        {{{file_variable, token_file}, {endpoint_variable, ""}}, together},
        {{{file_variable, token_file}, {endpoint_variable, "127.0.0.1:9"}, {ttl_variable, ""}},
         together},
        {{{file_variable, "relative/env.token"}, {endpoint_variable, "127.0.0.1:9"}},
         "BRENMARLOW_CONTROL_BUNDLE_DOWNLOAD_TOKEN_FILE must be an absolute path."},
        {{{file_variable, token_file}, {endpoint_variable, "127.0.0.1:9"}, {ttl_variable, "0"}},
         "Invalid positive integer value for BRENMARLOW_CONTROL_BUNDLE_DOWNLOAD_TTL_SECONDS."},
        {{{file_variable, token_file}, {endpoint_variable, "127.0.0.1"}, {ttl_variable, " 5"}},
         "Invalid positive integer value for BRENMARLOW_CONTROL_BUNDLE_DOWNLOAD_TTL_SECONDS."},
        {{{file_variable, token_file}, {endpoint_variable, "127.0.0.1:0"}},
         "Invalid endpoint port. \"0\" is not a number from 1 to 65535."},
    };
    for (const auto& [variables, expected] : cases) {
        ServerOptions options = options_with_configured_bundle();
        EXPECT_EQ(message_of<std::invalid_argument>([&, &variables = variables] {
                      apply_control_bundle_environment(options, environment(variables));
                  }),
                  expected);
        // A refused environment leaves the configured bundle settings exactly as they were.
        EXPECT_EQ(options.control_bundle_download_token_file, "/etc/brenmarlow/config.token");
        EXPECT_EQ(options.control_bundle_download_ttl_seconds, 60u);
    }
}

std::vector<const char*> arguments(const std::vector<std::string>& words) {
    // argv[0] is the program name. The other entries point into `words`, which must outlive the
    // returned vector.
    std::vector<const char*> argv{"BrenmarlowServer"};
    for (const std::string& word : words) {
        argv.push_back(word.c_str());
    }
    return argv;
}

ServerOptions parse(const std::vector<std::string>& words, std::vector<std::string>& warnings) {
    const std::vector<const char*> argv = arguments(words);
    // `words` stays alive in the caller for the whole call, so the pointers in argv stay valid.
    return parse_server_options(static_cast<int>(argv.size()), argv.data(), warnings);
}

// The configuration file, then the command line, then the environment, then validation.
TEST_F(ServerConfigFiles, SourcesApplyInTheirOrderOfPrecedence) {
    ScopedEnvironment env;
    env.unset(std::string(control_bundle_token_file_variable));
    env.unset(std::string(control_bundle_endpoint_variable));
    env.unset(std::string(control_bundle_ttl_variable));
    directory.write("relay.token", "config-token\n");
    directory.write("transport.secret", "transport-secret\n");
    directory.write("config.token", std::string(64, 'a'));
    const std::string env_token = directory.write("env.token", bundle_token);
    const std::string config = directory.write("relay.conf",
                                               "listen=0.0.0.0:38580\n"
                                               "token_file=relay.token\n"
                                               "idle_timeout_ms=700\n"
                                               "max_sessions=9\n"
                                               "discovery_enabled=false\n"
                                               "transport_encryption=required\n"
                                               "transport_secret_file=transport.secret\n"
                                               "control_bundle_endpoint=127.0.0.1:38580\n"
                                               "control_bundle_download_token_file=config.token\n"
                                               "control_bundle_download_ttl_seconds=60\n");

    std::vector<std::string> warnings;
    ServerOptions options = parse(
        {"--listen", "127.0.0.1:38580", "--config", config, "--idle-timeout-ms", "800"}, warnings);
    EXPECT_EQ(options.listen, (Endpoint{"127.0.0.1", 38580}));
    EXPECT_EQ(options.token, "config-token");
    EXPECT_EQ(options.idle_timeout_ms, 800u);
    EXPECT_EQ(options.max_sessions, 9u);
    EXPECT_EQ(options.control_bundle_download_token, std::string(64, 'a'));
    EXPECT_EQ(options.control_bundle_download_ttl_seconds, 60u);
    EXPECT_TRUE(warnings.empty());

    options = parse({"--config", config, "--listen", "127.0.0.1:38580", "--token", "cli-token"},
                    warnings);
    EXPECT_EQ(options.token, "cli-token");
    // A token given on the command line is accepted but produces a single warning.
    EXPECT_EQ(warnings.size(), 1u);

    env.set(std::string(control_bundle_token_file_variable), env_token);
    env.set(std::string(control_bundle_endpoint_variable), "localhost:38580");
    options = parse({"--config", config, "--listen", "127.0.0.1:38580"}, warnings);
    EXPECT_EQ(options.control_bundle_endpoint, (Endpoint{"localhost", 38580}));
    EXPECT_EQ(options.control_bundle_download_token, bundle_token);
    EXPECT_EQ(options.control_bundle_download_token_file, env_token);
    // With both variables set, the environment endpoint and token file replace the configured
    // ones. With no TTL variable, the TTL becomes 0 instead of the configured 60.
    EXPECT_EQ(options.control_bundle_download_ttl_seconds, 0u);

    // Validation runs last, on the combined result.
    env.set(std::string(control_bundle_endpoint_variable), "0.0.0.0:38580");
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  parse({"--config", config, "--listen", "127.0.0.1:38580"}, warnings);
              }),
              "control_bundle_endpoint must be a reachable, non-wildcard endpoint.");
    env.unset(std::string(control_bundle_token_file_variable));
    env.unset(std::string(control_bundle_endpoint_variable));
    EXPECT_EQ(message_of<std::invalid_argument>([&] {
                  parse({"--config", config}, warnings);
              }),
              "non-loopback raw TCP relay requires explicit --allow-unsafe-public-relay "
              "acknowledgement. Use a trusted network, VPN, or TLS tunnel before exposing "
              "Brenmarlow publicly.");
}

// Every secret the relay reads from a file, whether named by the command line or by the
// configuration, must be private to its owner (group read allowed).
TEST_F(ServerConfigFiles, SecretFilesThatOthersCanReadAreRefused) {
    const std::string token = directory.write("open.token", "t\n");
    const std::string devices = directory.write("open.devices", "host-1=t1\n");
    const std::string secret = directory.write("open.secret", "s\n");
    for (const std::string& path : {token, devices, secret}) {
        // 0644 lets others read the file, which the rule forbids whichever source named it.
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    const std::string rule =
        " has mode 0644; a secret file must not be readable by others or writable by anyone but "
        "its owner (use mode 0600 or 0640).";
    std::vector<std::string> warnings;
    // Each kind of secret file is named once on the command line and once through a configuration
    // file. The config variants resolve their relative names next to the config, so the message
    // shows the same full path.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--token-file", token}, "token_file " + token + rule},
        {{"--device-tokens-file", devices}, "device_tokens_file " + devices + rule},
        {{"--transport-secret-file", secret}, "transport_secret_file " + secret + rule},
        {{"--config", directory.write("a.conf", "token_file=open.token\n")},
         "token_file " + token + rule},
        {{"--config", directory.write("b.conf", "device_tokens_file=open.devices\n")},
         "device_tokens_file " + devices + rule},
        {{"--config", directory.write("c.conf", "transport_secret_file=open.secret\n")},
         "transport_secret_file " + secret + rule},
    };
    for (const auto& [words, expected] : cases) {
        EXPECT_EQ(
            message_of<std::invalid_argument>([&, &words = words] { parse(words, warnings); }),
            expected)
            << words[0];
    }
    ASSERT_EQ(::chmod(token.c_str(), 0640), 0);
    // 0640, with group read only, is accepted. --listen on loopback keeps the public-relay check
    // from refusing the parse.
    EXPECT_EQ(parse({"--token-file", token, "--listen", "127.0.0.1:38580"}, warnings).token, "t");
}

}  // namespace
}  // namespace brenmarlow::server
