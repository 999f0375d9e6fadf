/*
 * Tests parse_server_options and ServerOptions: the default of each field, command lines with the
 * option records they produce, refused command lines with their exact messages, the order in which
 * config, secret-file, environment and validation sources are consulted, warnings for secrets
 * given inline, and the wiping of secrets from moved-from options. FakeSources replaces files and
 * environment with in-memory maps and records every call, so parse() runs the real parser without
 * touching the filesystem. Expected records are built by editing a default-constructed
 * ServerOptions and compared field by field with expect_same_options.
 */
#include "server/server_options.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "protocol/crypto/encoding.h"

namespace brenmarlow::server {
namespace {

using net::TransportEncryptionMode;
using protocol::Endpoint;

// Compares field by field so that a mismatch is reported with the field's name; a field added to
// ServerOptions but not listed here goes unchecked by every case test.
void expect_same_options(const ServerOptions& actual, const ServerOptions& expected) {
    EXPECT_EQ(actual.listen, expected.listen);
    EXPECT_EQ(actual.discovery_listen, expected.discovery_listen);
    EXPECT_EQ(actual.advertise, expected.advertise);
    EXPECT_EQ(actual.discovery_enabled, expected.discovery_enabled);
    EXPECT_EQ(actual.allow_unsafe_public_relay, expected.allow_unsafe_public_relay);
    EXPECT_EQ(actual.run_as_service, expected.run_as_service);
    EXPECT_EQ(actual.first_frame_timeout_ms, expected.first_frame_timeout_ms);
    EXPECT_EQ(actual.idle_timeout_ms, expected.idle_timeout_ms);
    EXPECT_EQ(actual.heartbeat_ttl_ms, expected.heartbeat_ttl_ms);
    EXPECT_EQ(actual.relay_send_timeout_ms, expected.relay_send_timeout_ms);
    EXPECT_EQ(actual.max_sessions, expected.max_sessions);
    EXPECT_EQ(actual.max_pending_first_frames, expected.max_pending_first_frames);
    EXPECT_EQ(actual.max_connection_workers, expected.max_connection_workers);
    EXPECT_EQ(actual.max_active_file_transfers_per_viewer,
              expected.max_active_file_transfers_per_viewer);
    EXPECT_EQ(actual.file_transfer_route_idle_timeout_ms,
              expected.file_transfer_route_idle_timeout_ms);
    EXPECT_EQ(actual.log_file, expected.log_file);
    EXPECT_EQ(actual.log_max_bytes, expected.log_max_bytes);
    EXPECT_EQ(actual.log_retained_files, expected.log_retained_files);
    EXPECT_EQ(actual.token, expected.token);
    EXPECT_EQ(actual.token_file, expected.token_file);
    EXPECT_EQ(actual.device_tokens_file, expected.device_tokens_file);
    EXPECT_EQ(actual.device_tokens, expected.device_tokens);
    EXPECT_EQ(actual.lease_required, expected.lease_required);
    EXPECT_EQ(actual.relay_instance_id, expected.relay_instance_id);
    EXPECT_EQ(actual.authorization_keys.current.kid, expected.authorization_keys.current.kid);
    EXPECT_EQ(actual.authorization_keys.current.public_key,
              expected.authorization_keys.current.public_key);
    EXPECT_EQ(actual.authorization_keys.next.kid, expected.authorization_keys.next.kid);
    EXPECT_EQ(actual.authorization_keys.next.public_key,
              expected.authorization_keys.next.public_key);
    EXPECT_EQ(actual.transport_encryption, expected.transport_encryption);
    EXPECT_EQ(actual.transport_secret, expected.transport_secret);
    EXPECT_EQ(actual.transport_secret_file, expected.transport_secret_file);
    EXPECT_EQ(actual.control_bundle_endpoint, expected.control_bundle_endpoint);
    EXPECT_EQ(actual.control_bundle_download_token, expected.control_bundle_download_token);
    EXPECT_EQ(actual.control_bundle_download_token_file,
              expected.control_bundle_download_token_file);
    EXPECT_EQ(actual.control_bundle_download_ttl_seconds,
              expected.control_bundle_download_ttl_seconds);
    EXPECT_EQ(actual.config_path, expected.config_path);
    EXPECT_EQ(actual.service_name, expected.service_name);
}

// First byte 0x04 marks the uncompressed SEC1 form the parser requires; each later byte is seed +
// i, wrapping modulo 256, so seed 1 gives 0x04, 2, 3, 4 and so on, and seed 90 gives a different
// key (0x04, 91, 92, …) so current and next are distinguishable.
P256PublicKey sample_key(std::uint8_t seed) {
    P256PublicKey key{};
    key[0] = 0x04;
    for (std::size_t i = 1; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed + i);
    }
    return key;
}

// Produces the canonical base64url text the key options accept; appending "=" to it is refused in
// RefusedCommandLines.
std::string key_text(const P256PublicKey& key) { return protocol::encode_base64url(key); }

// Stands in for the configuration file, secret files, device-token files and environment, and
// records what the parser asked of them.
class FakeSources {
  public:
    // token-file.conf carries both a token_file path and the token read from it, plus a
    // non-default idle timeout, so the override case can show which values the command line
    // replaces and which survive; secret-file.conf and inline-secret.conf set the transport secret
    // the two possible ways for the conflict cases.
    FakeSources() {
        ServerOptions with_token_file;
        with_token_file.token_file = "/etc/relay/token";
        with_token_file.token = "from-token-file";
        with_token_file.idle_timeout_ms = 100;
        configs["token-file.conf"] = with_token_file;

        ServerOptions with_secret_file;
        with_secret_file.transport_secret_file = "/etc/relay/secret";
        with_secret_file.transport_secret = "from-secret-file";
        configs["secret-file.conf"] = with_secret_file;

        ServerOptions with_inline_secret;
        with_inline_secret.transport_secret = "inline";
        configs["inline-secret.conf"] = with_inline_secret;

        ServerOptions other;
        other.service_name = "from-b";
        configs["b.conf"] = other;

        secret_files["token.txt"] = "file-token";
        secret_files["secret.txt"] = "file-secret";
        device_token_files["devices.txt"] = {{"dev-1", "t1"}, {"dev-2", "t2"}};
    }

    // Callbacks in the order ServerOptionSources takes them: config loader, secret-file reader
    // (path and label), device-token reader, environment applier and validator. Missing config and
    // secret paths throw runtime_error with an "open" message like a real file source; the
    // device-token reader uses at(), so an unknown path throws out_of_range.
    ServerOptionSources sources() {
        return {
            [this](const std::string& path) {
                loaded_configs.push_back(path);
                const auto found = configs.find(path);
                if (found == configs.end()) {
                    throw std::runtime_error("Cannot open server config file: " + path);
                }
                return found->second;
            },
            [this](const std::string& path, const std::string& label) {
                secret_labels.push_back(label);
                const auto found = secret_files.find(path);
                if (found == secret_files.end()) {
                    throw std::runtime_error("Cannot open " + label + ": " + path);
                }
                return found->second;
            },
            [this](const std::string& path) { return device_token_files.at(path); },
            [this](ServerOptions& options) {
                ++environment_calls;
                if (environment) {
                    environment(options);
                }
            },
            [this](const ServerOptions& options) {
                validated.push_back(options);
                if (!validation_error.empty()) {
                    throw std::invalid_argument(validation_error);
                }
            },
        };
    }

    // Inputs a test may edit before calling sources().
    std::map<std::string, ServerOptions> configs;
    std::map<std::string, std::string> secret_files;
    std::map<std::string, DeviceTokenMap> device_token_files;
    std::function<void(ServerOptions&)> environment;
    std::string validation_error;

    // Records of what the parser asked for, in call order.
    std::vector<std::string> loaded_configs;
    std::vector<std::string> secret_labels;
    int environment_calls = 0;
    std::vector<ServerOptions> validated;
};

// Prepends the program name as argv[0] as a real main would; the char pointers point into args,
// which outlives the parse call. When warnings is null they go to a local vector and are dropped.
ServerOptions parse(FakeSources& fake, std::vector<std::string> args,
                    std::vector<std::string>* warnings = nullptr) {
    args.insert(args.begin(), "BrenmarlowServer");
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    std::vector<std::string> ignored;
    return parse_server_options(static_cast<int>(argv.size()), argv.data(), fake.sources(),
                                warnings != nullptr ? *warnings : ignored);
}

// Pins the default of each field, including the built-in token and service name, so a changed
// default fails here rather than silently shifting the expected records of the case tests.
TEST(ServerOptionsTest, DefaultsOfEveryField) {
    const ServerOptions options;
    EXPECT_EQ(options.listen, (Endpoint{"0.0.0.0", 38580}));
    EXPECT_EQ(options.discovery_listen, (Endpoint{"0.0.0.0", 38581}));
    EXPECT_FALSE(options.advertise.has_value());
    EXPECT_TRUE(options.discovery_enabled);
    EXPECT_FALSE(options.allow_unsafe_public_relay);
    EXPECT_FALSE(options.run_as_service);
    EXPECT_EQ(options.first_frame_timeout_ms, 5000u);
    EXPECT_EQ(options.idle_timeout_ms, 15000u);
    EXPECT_EQ(options.heartbeat_ttl_ms, 30000u);
    EXPECT_EQ(options.relay_send_timeout_ms, 5000u);
    EXPECT_EQ(options.max_sessions, 128u);
    EXPECT_EQ(options.max_pending_first_frames, 64u);
    EXPECT_EQ(options.max_connection_workers, 256u);
    EXPECT_EQ(options.max_active_file_transfers_per_viewer, 32u);
    EXPECT_EQ(options.file_transfer_route_idle_timeout_ms, 300000u);
    EXPECT_EQ(options.log_file, "");
    EXPECT_EQ(options.log_max_bytes, 10485760u);
    EXPECT_EQ(options.log_retained_files, 5u);
    EXPECT_EQ(options.token, "qx-pebble");
    EXPECT_TRUE(options.token_file.empty());
    EXPECT_TRUE(options.device_tokens_file.empty());
    EXPECT_TRUE(options.device_tokens.empty());
    EXPECT_FALSE(options.lease_required);
    EXPECT_TRUE(options.relay_instance_id.empty());
    EXPECT_TRUE(options.authorization_keys.current.kid.empty());
    EXPECT_EQ(options.authorization_keys.current.public_key, P256PublicKey{});
    EXPECT_TRUE(options.authorization_keys.next.kid.empty());
    EXPECT_EQ(options.authorization_keys.next.public_key, P256PublicKey{});
    EXPECT_EQ(options.transport_encryption, TransportEncryptionMode::disabled);
    EXPECT_TRUE(options.transport_secret.empty());
    EXPECT_TRUE(options.transport_secret_file.empty());
    EXPECT_FALSE(options.control_bundle_endpoint.has_value());
    EXPECT_TRUE(options.control_bundle_download_token.empty());
    EXPECT_TRUE(options.control_bundle_download_token_file.empty());
    EXPECT_EQ(options.control_bundle_download_ttl_seconds, 0u);
    EXPECT_TRUE(options.config_path.empty());
    EXPECT_EQ(options.service_name, "BrenmarlowServer");
}

// Each case starts from a default ServerOptions, applies its expect lambda, and compares the
// result with parsing its args against fresh FakeSources. The cases show that a listen or
// advertise value without a port takes 38580, that "007" reads as 7, that millisecond fields
// accept up to 4294967295, and that --max-sessions accepts 18446744073709551615.
TEST(ServerOptionsTest, CommandLinesAndTheirRecords) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(ServerOptions&)> expect;  // applied to the defaults
    };
    const P256PublicKey current = sample_key(1);
    const P256PublicKey next = sample_key(90);
    const Case cases[] = {
        {{}, [](ServerOptions&) {}},
        {{"--listen", "127.0.0.1:38580"}, [](ServerOptions& o) { o.listen.host = "127.0.0.1"; }},
        {{"--listen", "127.0.0.1:0"},
         [](ServerOptions& o) {
             o.listen = {"127.0.0.1", 0};
         }},
        {{"--listen", "relay.lan"},
         [](ServerOptions& o) {
             o.listen = {"relay.lan", 38580};
         }},
        {{"--advertise", "relay.lan"},
         [](ServerOptions& o) {
             o.advertise = Endpoint{"relay.lan", 38580};
         }},
        {{"--discovery-listen", "10.0.0.1:4000", "--advertise", "10.0.0.1:38580"},
         [](ServerOptions& o) {
             o.discovery_listen = {"10.0.0.1", 4000};
             o.advertise = Endpoint{"10.0.0.1", 38580};
         }},
        {{"--no-discovery", "--allow-unsafe-public-relay", "--service", "--lease-required"},
         [](ServerOptions& o) {
             o.discovery_enabled = false;
             o.allow_unsafe_public_relay = true;
             o.run_as_service = true;
             o.lease_required = true;
         }},
        {{"--first-frame-timeout-ms", "1", "--idle-timeout-ms", "007", "--heartbeat-ttl-ms",
          "4294967295", "--relay-send-timeout-ms", "250", "--file-transfer-route-idle-timeout-ms",
          "60000"},
         [](ServerOptions& o) {
             o.first_frame_timeout_ms = 1;
             o.idle_timeout_ms = 7;
             o.heartbeat_ttl_ms = 4294967295u;
             o.relay_send_timeout_ms = 250;
             o.file_transfer_route_idle_timeout_ms = 60000;
         }},
        {{"--max-sessions", "18446744073709551615", "--max-pending-first-frames", "2",
          "--max-connection-workers", "3", "--max-active-file-transfers-per-viewer", "4",
          "--log-file", "logs/relay.log", "--log-max-bytes", "1000", "--log-retained-files",
          "00000000000000000000001"},
         [](ServerOptions& o) {
             o.max_sessions = 18446744073709551615u;
             o.max_pending_first_frames = 2;
             o.max_connection_workers = 3;
             o.max_active_file_transfers_per_viewer = 4;
             o.log_file = "logs/relay.log";
             o.log_max_bytes = 1000;
             o.log_retained_files = 1;
         }},
        {{"--relay-instance-id", " id ", "--authorization-current-kid", "k1",
          "--authorization-current-public-key", " " + key_text(current) + "\n",
          "--authorization-next-kid", "k2", "--authorization-next-public-key", key_text(next)},
         [&](ServerOptions& o) {
             o.relay_instance_id = " id ";  // command-line values are not trimmed
             o.authorization_keys = {{"k1", current}, {"k2", next}};
         }},
        {{"--transport-encryption", " optional ", "--transport-secret", "s3cret"},
         [](ServerOptions& o) {
             o.transport_encryption = TransportEncryptionMode::optional;
             o.transport_secret = "s3cret";
         }},
        {{"--transport-encryption", "required", "--transport-secret-file", "secret.txt"},
         [](ServerOptions& o) {
             o.transport_encryption = TransportEncryptionMode::required;
             o.transport_secret = "file-secret";
             o.transport_secret_file = "secret.txt";
         }},
        {{"--token", "a", "--token", "b"}, [](ServerOptions& o) { o.token = "b"; }},
        {{"--token-file", "token.txt"},
         [](ServerOptions& o) {
             o.token = "file-token";
             o.token_file = "token.txt";
         }},
        {{"--device-tokens-file", "devices.txt"},
         [](ServerOptions& o) {
             o.device_tokens_file = "devices.txt";
             o.device_tokens = {{"dev-1", "t1"}, {"dev-2", "t2"}};
         }},
        {{"--service-name", "relay-2", "--config", "b.conf"},
         [](ServerOptions& o) {
             o.service_name = "relay-2";
             o.config_path = "b.conf";
         }},
        // The configuration file is applied first; the command line overrides it.
        {{"--config", "token-file.conf", "--token", "cli", "--idle-timeout-ms", "200"},
         [](ServerOptions& o) {
             o.token_file = "/etc/relay/token";
             o.token = "cli";
             o.idle_timeout_ms = 200;
             o.config_path = "token-file.conf";
         }},
        {{"--config", "b.conf", "--config", "token-file.conf"},
         [](ServerOptions& o) {
             o.service_name = "from-b";
             o.config_path = "token-file.conf";
         }},
        {{"--config", "inline-secret.conf", "--transport-secret", "cli"},
         [](ServerOptions& o) {
             o.transport_secret = "cli";
             o.config_path = "inline-secret.conf";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        FakeSources fake;
        ServerOptions expected;
        c.expect(expected);
        expect_same_options(parse(fake, c.args), expected);
    }
}

// Each refused line must throw invalid_argument with exactly the listed message, and the validator
// must never run. Positive integers are plain decimal digits: no sign, whitespace, exponent, zero
// value (including "000") or overflow. For token and secret conflicts the message names the option
// that came later, and a transport_secret_file from a config file conflicts with
// --transport-secret just as the command-line form does.
TEST(ServerOptionsTest, RefusedCommandLines) {
    // Thirty-three bytes with a 0x02 prefix, the length of a compressed key, which is refused for
    // not being the 65-byte form.
    const std::string compressed_key = protocol::encode_base64url(protocol::Bytes(33, 0x02));
    P256PublicKey wrong_prefix = sample_key(3);
    wrong_prefix[0] = 0x02;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--help"}, "Unknown option: --help"},
        {{"--Listen", "127.0.0.1:1"}, "Unknown option: --Listen"},
        {{"--no-discovery", "extra"}, "Unknown option: extra"},
        {{"--service-name"}, "--service-name requires a value"},
        {{"--token", ""}, "--token requires a value"},
        {{"--config"}, "--config requires a value"},
        // The configuration scan looks at option values too.
        {{"--service-name", "--config"}, "--config requires a value"},
        {{"--max-sessions", "0"}, "Invalid positive integer value for --max-sessions."},
        {{"--max-sessions", "-1"}, "Invalid positive integer value for --max-sessions."},
        {{"--max-sessions", "+1"}, "Invalid positive integer value for --max-sessions."},
        {{"--max-sessions", " 5"}, "Invalid positive integer value for --max-sessions."},
        {{"--max-sessions", "5 "}, "Invalid positive integer value for --max-sessions."},
        {{"--max-sessions", "1e3"}, "Invalid positive integer value for --max-sessions."},
        {{"--max-sessions", "18446744073709551616"},
         "Invalid positive integer value for --max-sessions."},
        {{"--log-retained-files", "000"},
         "Invalid positive integer value for --log-retained-files."},
        {{"--idle-timeout-ms", "4294967296"},
         "Invalid positive integer value for --idle-timeout-ms."},
        {{"--transport-encryption", "Required"},
         "Invalid transport_encryption value for --transport-encryption: expected disabled, "
         "optional, or required."},
        {{"--listen", ":0"}, "Endpoint must use host:port."},
        {{"--listen", "host:65536"}, "Invalid endpoint port. \"65536\" is not a number from 1 to 65535."},
        {{"--advertise", "host:0"}, "Invalid endpoint port. \"0\" is not a number from 1 to 65535."},
        {{"--discovery-listen", "host:"}, "Endpoint must use host:port."},
        {{"--token", "a", "--token-file", "token.txt"},
         "--token-file cannot be combined with --token."},
        {{"--token-file", "token.txt", "--token", "a"},
         "--token cannot be combined with --token-file."},
        {{"--transport-secret", "a", "--transport-secret-file", "secret.txt"},
         "--transport-secret-file cannot be combined with --transport-secret."},
        {{"--transport-secret-file", "secret.txt", "--transport-secret", "a"},
         "--transport-secret cannot be combined with --transport-secret-file."},
        {{"--config", "secret-file.conf", "--transport-secret", "a"},
         "--transport-secret cannot be combined with --transport-secret-file."},
        {{"--config", "inline-secret.conf", "--transport-secret-file", "secret.txt"},
         "--transport-secret-file cannot be combined with --transport-secret."},
        {{"--authorization-current-public-key", compressed_key},
         "--authorization-current-public-key must be canonical base64url for a 65-byte P-256 "
         "SEC1 key."},
        {{"--authorization-next-public-key", key_text(wrong_prefix)},
         "--authorization-next-public-key must be canonical base64url for a 65-byte P-256 SEC1 "
         "key."},
        {{"--authorization-next-public-key", key_text(sample_key(3)) + "="},
         "--authorization-next-public-key must be canonical base64url for a 65-byte P-256 SEC1 "
         "key."},
    };
    // An exception type other than invalid_argument escapes the try and fails the test.
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        FakeSources fake;
        try {
            parse(fake, args);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
        EXPECT_TRUE(fake.validated.empty());
    }
}

// The config is loaded once even when --config comes last, secret files are read in the order
// their options appear with labels naming the setting, the environment is applied once, and
// validation runs once on the result. Source failures propagate with their own type, so a missing
// file stays a runtime_error rather than becoming invalid_argument.
TEST(ServerOptionsTest, SourcesRunInOrderAndTheirFailuresReachTheCaller) {
    FakeSources fake;
    fake.environment = [](ServerOptions& options) {
        options.control_bundle_download_ttl_seconds = 60;
    };
    const ServerOptions options =
        parse(fake, {"--token-file", "token.txt", "--transport-secret-file", "secret.txt",
                     "--config", "b.conf"});
    EXPECT_EQ(fake.loaded_configs, std::vector<std::string>{"b.conf"});
    EXPECT_EQ(fake.secret_labels,
              (std::vector<std::string>{"token_file", "transport_secret_file"}));
    EXPECT_EQ(fake.environment_calls, 1);
    ASSERT_EQ(fake.validated.size(), 1u);
    // Validation sees the options after the environment was applied.
    EXPECT_EQ(fake.validated[0].control_bundle_download_ttl_seconds, 60u);
    EXPECT_EQ(options.control_bundle_download_ttl_seconds, 60u);

    // A validator refusal reaches the caller as the invalid_argument the validator threw.
    FakeSources refusing;
    refusing.validation_error = "token cannot be empty.";
    EXPECT_THROW(parse(refusing, {}), std::invalid_argument);

    FakeSources missing;
    EXPECT_THROW(parse(missing, {"--token-file", "absent.txt"}), std::runtime_error);
    EXPECT_THROW(parse(missing, {"--config", "absent.conf"}), std::runtime_error);

    // Default-constructed ServerOptionSources has empty callbacks; the parser is expected to
    // refuse them with logic_error.
    std::vector<const char*> argv{"BrenmarlowServer"};
    std::vector<std::string> warnings;
    EXPECT_THROW(parse_server_options(1, argv.data(), ServerOptionSources{}, warnings),
                 std::logic_error);
}

// One warning per secret option, not per occurrence: two --token values and one --transport-secret
// give two warnings, the first naming other local users and --token-file, the second naming
// --transport-secret-file. The file forms give none.
TEST(ServerOptionsTest, SecretsOnTheCommandLineAreAcceptedWithOneWarningEach) {
    FakeSources fake;
    std::vector<std::string> warnings;
    parse(fake, {"--token", "a", "--token", "b", "--transport-secret", "c"}, &warnings);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("other local users"), std::string::npos);
    EXPECT_NE(warnings[0].find("--token-file"), std::string::npos);
    EXPECT_NE(warnings[1].find("--transport-secret-file"), std::string::npos);

    warnings.clear();
    parse(fake, {"--token-file", "token.txt", "--transport-secret-file", "secret.txt"}, &warnings);
    EXPECT_TRUE(warnings.empty());
}

// Moving ServerOptions must leave the source's secret strings empty and zero-filled across their
// whole capacity. "short" fits std::string's inline buffer, where a plain move copies the
// characters and leaves the original bytes behind, so this case shows the wiping is done by
// ServerOptions itself.
TEST(ServerOptionsTest, SecretsAreWipedFromMovedAndReassignedOptions) {
    ServerOptions source;
    source.token = "short";  // fits the inline buffer, where a move leaves a copy behind
    source.transport_secret = std::string(100, 's');
    source.device_tokens["dev"] = "device-token";
    source.control_bundle_download_token = std::string(64, 'a');

    const ServerOptions copy = source;
    ServerOptions moved = std::move(source);
    // Reading the moved-from source is deliberate here; its strings are inspected only through
    // empty(), data() and capacity().
    for (const std::string* text :
         {&source.token, &source.transport_secret, &source.control_bundle_download_token}) {
        EXPECT_TRUE(text->empty());
        // Inspect the whole buffer that the moved-from text still owns.
        const std::string_view buffer(text->data(), text->capacity());
        EXPECT_EQ(buffer.find_first_not_of('\0'), std::string_view::npos);
    }
    EXPECT_EQ(moved.token, "short");
    EXPECT_EQ(moved.transport_secret, std::string(100, 's'));
    EXPECT_EQ(moved.device_tokens.at("dev"), "device-token");
    EXPECT_EQ(copy.token, "short");

    // Copy assignment over a longer token and then move assignment must both leave the target
    // holding the source's values, and move assignment must empty the source.
    ServerOptions target;
    target.token = "a-much-longer-previous-token";
    target = copy;
    EXPECT_EQ(target.token, "short");
    target = std::move(moved);
    EXPECT_EQ(target.control_bundle_download_token, std::string(64, 'a'));
    EXPECT_TRUE(moved.token.empty());

    // wipe_secrets empties the device token values but keeps their keys, as at("dev") still finds
    // the entry.
    target.wipe_secrets();
    EXPECT_TRUE(target.token.empty());
    EXPECT_TRUE(target.device_tokens.at("dev").empty());
}

// Accepted words are lowercase true/false, yes/no and 1/0, trimmed of surrounding whitespace
// including tab and CR LF; other capitalisations, "on", the empty string and "2" are refused with
// a message that names the setting passed in.
TEST(ServerOptionValueParsersTest, BooleanWords) {
    const std::pair<std::string, bool> accepted[] = {{"true", true},   {"1", true},
                                                     {" yes\t", true}, {"false", false},
                                                     {"0", false},     {"no\r\n", false}};
    for (const auto& [text, value] : accepted) {
        EXPECT_EQ(parse_bool_setting("discovery_enabled", text), value) << text;
    }
    for (const std::string text : {"Yes", "TRUE", "on", "", "2"}) {
        try {
            parse_bool_setting("discovery_enabled", text);
            ADD_FAILURE() << text;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Invalid boolean value for discovery_enabled.");
        }
    }
}

TEST(ServerOptionValueParsersTest, ListenEndpoint) {
    // A bracketed IPv6 host keeps its brackets in the endpoint, and a listen port of "0" is
    // allowed.
    EXPECT_EQ(parse_listen_endpoint("[::1]:0"), (Endpoint{"[::1]", 0}));
    // Only a port of exactly "0" is the ephemeral port.
    EXPECT_THROW(parse_listen_endpoint("0.0.0.0:00"), std::invalid_argument);
    EXPECT_THROW(parse_listen_endpoint(""), std::invalid_argument);
}

}  // namespace
}  // namespace brenmarlow::server
