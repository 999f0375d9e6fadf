/*
 * Turns BrenmarlowClient's argument vector into one checked ClientOptions. parse_client_options
 * first applies every --config file in order, then walks argv once and applies each option over
 * what the files set, so the command line wins; a GivenOptions records what was given. Afterwards
 * it refuses conflicting combinations, settles which secret source wins and reads the secret files
 * named on the command line, refuses options that belong to the other mode, and finally checks
 * ranges. Every refusal is std::invalid_argument with one sentence. Warnings about secrets passed
 * in argv go into the caller's vector, each distinct line once.
 */
#include "client/entry/client_option_parser.h"

#include <algorithm>
#include <stdexcept>

#include "client/entry/client_config.h"
#include "protocol/config_file.h"
#include "protocol/endpoint.h"
#include "stream/stream_backend.h"

namespace brenmarlow::client {
namespace {

// What was given, on the command line or (where a key exists) by a configuration file.
struct GivenOptions {
    // Set only by command-line options. The two *_file_on_command_line fields stay apart from keys
    // because a file named by a config key was already read by the loader, while a file named on
    // the command line is read later by settle_secrets.
    bool mode = false;
    bool token = false;
    bool token_file = false;
    bool device_token = false;
    bool device_token_file_on_command_line = false;
    bool transport_secret = false;
    bool transport_secret_file_on_command_line = false;
    bool keep_awake = false;
    bool allow_system_sleep = false;
    bool disable_remote_input = false;
    bool require_agent_authorization = false;
    bool allow_viewer = false;
    bool grant_input_to = false;
    bool stream_policy_file = false;
    bool window_title = false;
    bool request_input_on_start = false;
    bool fullscreen = false;
    // Starts as the OR of all config files' flags; apply_option sets the same flag for the
    // matching command-line option, so later checks cannot tell the two sources apart.
    ConfigKeyFlags keys;  // command-line options of a key set these too
};

// True only for text that parse_int_value accepts and that is not negative: "0" and "3" pass, "-1"
// fails the comparison, and "x" throws and yields false. The empty name only ends up in a message
// that is discarded.
bool is_decimal_index(std::string_view text) {
    try {
        return parse_int_value("", text) >= 0;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

// Value 0 to 15 for a hexadecimal digit of either case, -1 for anything else; for example 'B'
// gives 11 and 'g' gives -1.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A linear search keeps only the first copy of a line, so "--token" given three times adds one
// warning.
void warn_once(std::vector<std::string>& warnings, std::string line) {
    if (std::find(warnings.begin(), warnings.end(), line) == warnings.end()) {
        warnings.push_back(std::move(line));
    }
}

// For "--token": "--token is visible to other local users in the process arguments; prefer
// --token-file."
std::string secret_warning(std::string_view option) {
    return std::string(option) +
           " is visible to other local users in the process arguments; prefer " +
           std::string(option) + "-file.";
}

// Step 1: every "--config" wherever it stands, in order.
ConfigKeyFlags load_config_files(ClientOptions& options, int argc, const char* const* argv) {
    // Each file is applied over the options the earlier files left, and its flags are ORed in.
    ConfigKeyFlags flags;
    for (int index = 1; index < argc; ++index) {
        if (std::string_view(argv[index]) == "--config") {
            // Advances index past the path, so a path spelled "--config" is not loaded a second
            // time; a missing value throws before any other option is applied.
            const std::string path = require_option_value("--config", argc, argv, index);
            flags |= load_client_config(options, path);
        }
    }
    return flags;
}

// Step 2: one option (and its value) at `index`.
void apply_option(ClientOptions& options, GivenOptions& given, std::vector<std::string>& warnings,
                  int argc, const char* const* argv, int& index) {
    // option views argv storage, which outlives this call. value() moves index onto the value, and
    // integer() names the option in any refusal from the parse.
    const std::string_view option = argv[index];
    const auto value = [&] { return require_option_value(option, argc, argv, index); };
    const auto integer = [&] { return parse_int_value(option, value()); };
    if (option == "--mode") {
        const std::string mode = value();
        if (mode == "host") {
            options.mode = ClientMode::host;
        } else if (mode == "viewer") {
            options.mode = ClientMode::viewer;
        } else {
            throw std::invalid_argument("--mode must be host or viewer.");
        }
        given.mode = true;
    } else if (option == "--config") {
        // Only skips the path: the files were applied in step 1, so options that follow in argv
        // override them whatever their position.
        value();  // loaded before this pass
    } else if (option == "--server") {
        options.server = protocol::parse_endpoint(value());
        // Marks an explicitly chosen relay; check_ranges skips the auto-server listener checks
        // when it is set.
        options.server_explicit = true;
    } else if (option == "--prefer-lan") {
        options.prefer_lan = true;
    } else if (option == "--no-auto-server") {
        options.auto_server = false;
    } else if (option == "--auto-server-listen") {
        options.auto_server_listen = protocol::parse_endpoint(value());
    } else if (option == "--allow-unsafe-public-relay") {
        options.allow_unsafe_public_relay = true;
    } else if (option == "--device") {
        options.device_id = value();
    } else if (option == "--target") {
        options.target = value();
    } else if (option == "--send-file") {
        options.send_file = value();
    } else if (option == "--stream-policy-file") {
        options.stream_policy_file = value();
        given.stream_policy_file = true;
    } else if (option == "--window-title-utf8-hex") {
        options.window_title_utf8 = decode_window_title_hex(value());
        given.window_title = true;
    } else if (option == "--receive-dir") {
        options.receive_dir = value();
    } else if (option == "--allow-viewer") {
        // Repeatable: each occurrence appends, and duplicates are kept.
        options.allow_viewers.push_back(value());
        given.allow_viewer = true;
    } else if (option == "--grant-input-to") {
        options.grant_input_to.push_back(value());
        given.grant_input_to = true;
    } else if (option == "--input-request-policy") {
        options.input_request_policy = parse_input_request_policy(value());
        given.keys.input_request_policy = true;
    } else if (option == "--request-input-on-start") {
        options.request_input_on_start = true;
        given.request_input_on_start = true;
    } else if (option == "--fullscreen") {
        options.fullscreen = true;
        given.fullscreen = true;
    } else if (option == "--token") {
        // The value passes through a WipedText on its way into assign_secret. Clearing token_file
        // drops a path set earlier, for example by a config file, so the inline token stands.
        protocol::WipedText secret;
        secret.text = value();
        assign_secret(options.token, secret.text);
        options.token_file.clear();
        given.token = true;
        warn_once(warnings, secret_warning(option));
    } else if (option == "--token-file") {
        options.token_file = value();
        // The token holds the default relay token until settle_secrets reads the file;
        // given.token_file is what triggers that read.
        assign_secret(options.token, net::default_relay_token);
        given.token_file = true;
    } else if (option == "--device-token") {
        protocol::WipedText secret;
        secret.text = value();
        assign_secret(options.device_token, secret.text);
        options.device_token_file.clear();
        given.device_token = true;
        warn_once(warnings, secret_warning(option));
    } else if (option == "--device-token-file") {
        options.device_token_file = value();
        // Emptied until step 6 reads the file into it.
        assign_secret(options.device_token, "");
        given.device_token_file_on_command_line = true;
    } else if (option == "--transport-encryption") {
        // Has no given flag: whether a secret is then required is checked in settle_secrets, after
        // every secret source is known.
        options.transport_encryption = parse_transport_encryption_mode(option, value());
    } else if (option == "--transport-secret") {
        protocol::WipedText secret;
        secret.text = value();
        assign_secret(options.transport_secret, secret.text);
        options.transport_secret_file.clear();
        given.transport_secret = true;
        warn_once(warnings, secret_warning(option));
    } else if (option == "--transport-secret-file") {
        options.transport_secret_file = value();
        assign_secret(options.transport_secret, "");
        given.transport_secret_file_on_command_line = true;
    } else if (option == "--reconnect-attempts") {
        // The reconnect values are range-checked only after the whole pass, so order is free;
        // "--reconnect-max-delay-ms 500 --reconnect-delay-ms 1000" is still refused in
        // check_ranges.
        options.reconnect_attempts = integer();
    } else if (option == "--reconnect-delay-ms") {
        options.reconnect_delay_ms = integer();
    } else if (option == "--reconnect-max-delay-ms") {
        options.reconnect_max_delay_ms = integer();
    } else if (option == "--stream-backend") {
        options.stream_backend = parse_stream_backend(value());
        // The backend's availability is checked in check_ranges, and only because this flag (or
        // the config key) is set.
        given.keys.stream_backend = true;
    } else if (option == "--require-agent-authorization") {
        options.require_agent_authorization = true;
        given.require_agent_authorization = true;
    } else if (option == "--keep-awake") {
        options.keep_awake = true;
        given.keep_awake = true;
    } else if (option == "--allow-system-sleep") {
        // The later of --keep-awake and --allow-system-sleep sets the value, but
        // parse_client_options refuses the pair when both are given.
        options.keep_awake = false;
        given.allow_system_sleep = true;
    } else if (option == "--disable-remote-input") {
        options.remote_input_enabled = false;
        given.disable_remote_input = true;
    } else if (option == "--capture-fps") {
        options.capture_fps = integer();
        given.keys.capture_fps = true;
    } else if (option == "--jpeg-quality") {
        options.jpeg_quality = integer();
        given.keys.jpeg_quality = true;
    } else if (option == "--capture-monitor") {
        options.capture_monitor = value();
        given.keys.capture_monitor = true;
    } else if (option == "--capture-backend") {
        options.capture_backend = value();
        given.keys.capture_backend = true;
    } else if (option == "--video-codec") {
        options.video_codec = value();
        given.keys.video_codec = true;
    } else if (option == "--video-bitrate-kbps") {
        options.video_bitrate_kbps = integer();
        given.keys.video_bitrate_kbps = true;
    } else if (option == "--video-keyframe-interval-ms") {
        options.video_keyframe_interval_ms = integer();
        given.keys.video_keyframe_interval_ms = true;
    } else {
        // Anything unmatched is refused, including bare words with no leading dashes.
        throw std::invalid_argument("Unknown option: " + std::string(option));
    }
}

// Steps 5 to 8: which secret wins, and the files the command line names.
void settle_secrets(ClientOptions& options, const GivenOptions& given) {
    // Only compares the command-line sources; a token_file key in a config file is not considered
    // here.
    if (given.token && given.token_file) {
        throw std::invalid_argument("--token-file cannot be combined with --token.");
    }
    // The read happens after the whole pass, so the path from the last --token-file is the one
    // read.
    if (given.token_file) {
        protocol::WipedText secret;
        secret.text = read_secret_file(options.token_file, "--token-file");
        assign_secret(options.token, secret.text);
    }
    // Both sources count here: a device_token key in a config file together with
    // --device-token-file on the command line is refused.
    if ((given.device_token || given.keys.device_token) &&
        (given.device_token_file_on_command_line || given.keys.device_token_file)) {
        throw std::invalid_argument("--device-token-file cannot be combined with --device-token.");
    }
    if (given.device_token_file_on_command_line) {
        protocol::WipedText secret;
        secret.text = read_secret_file(options.device_token_file, "--device-token-file");
        assign_secret(options.device_token, secret.text);
    }
    if ((given.transport_secret || given.keys.transport_secret) &&
        (given.transport_secret_file_on_command_line || given.keys.transport_secret_file)) {
        throw std::invalid_argument(
            "--transport-secret-file cannot be combined with --transport-secret.");
    }
    // Reads the file only when it was named on the command line; a secret file named by a config
    // key was already read by the loader.
    if (given.transport_secret_file_on_command_line) {
        protocol::WipedText secret;
        secret.text = read_secret_file(options.transport_secret_file, "--transport-secret-file");
        assign_secret(options.transport_secret, secret.text);
    }
    // Runs after every source has settled, so "--transport-encryption required" with the secret
    // taken from a config file's secret file passes.
    if (options.transport_encryption != TransportEncryptionMode::disabled &&
        options.transport_secret.empty()) {
        throw std::invalid_argument(
            "--transport-secret or --transport-secret-file is required when "
            "--transport-encryption is optional or required.");
    }
}

// Throws the message as std::invalid_argument when the condition holds; the call sites read as one
// refusal per line.
void refuse_if(bool given, std::string_view message) {
    if (given) {
        throw std::invalid_argument(std::string(message));
    }
}

// Step 10.
void check_viewer_mode(const ClientOptions& options, const GivenOptions& given) {
    // The checks run in this order, and only the first refusal is reported.
    if (options.target.empty()) {
        throw std::invalid_argument("--target is required in viewer mode.");
    }
    const ConfigKeyFlags& keys = given.keys;
    refuse_if(given.disable_remote_input, "--disable-remote-input is valid only in host mode.");
    refuse_if(given.keep_awake || given.allow_system_sleep || keys.keep_awake,
              "--keep-awake and --allow-system-sleep are valid only in host mode.");
    refuse_if(given.require_agent_authorization,
              "--require-agent-authorization is valid only in host mode.");
    refuse_if(keys.capture_fps, "--capture-fps is valid only in host mode.");
    refuse_if(keys.jpeg_quality, "--jpeg-quality is valid only in host mode.");
    refuse_if(keys.capture_monitor, "--capture-monitor is valid only in host mode.");
    refuse_if(keys.capture_backend, "--capture-backend is valid only in host mode.");
    refuse_if(keys.video_codec, "--video-codec is valid only in host mode.");
    refuse_if(keys.video_bitrate_kbps, "--video-bitrate-kbps is valid only in host mode.");
    refuse_if(keys.video_keyframe_interval_ms,
              "--video-keyframe-interval-ms is valid only in host mode.");
    // Checked by value, not by flag, so a receive_dir set by a config file is refused in viewer
    // mode too.
    refuse_if(!options.receive_dir.empty(), "--receive-dir is valid only in host mode.");
    refuse_if(given.allow_viewer, "--allow-viewer is valid only in host mode.");
    refuse_if(given.grant_input_to, "--grant-input-to is valid only in host mode.");
    refuse_if(keys.input_request_policy, "--input-request-policy is valid only in host mode.");
}

// Step 11.
void check_host_mode(const ClientOptions& options, const GivenOptions& given) {
    // Refuses any non-empty send_file in host mode, whatever set it.
    refuse_if(!options.send_file.empty(), "--send-file is valid only in viewer mode.");
    refuse_if(given.stream_policy_file, "--stream-policy-file is valid only in viewer mode.");
    refuse_if(given.window_title, "--window-title-utf8-hex is valid only in viewer mode.");
    refuse_if(given.request_input_on_start,
              "--request-input-on-start is valid only in viewer mode.");
    refuse_if(given.fullscreen, "--fullscreen is valid only in viewer mode.");
}

// Steps 12 to 15.
void check_ranges(const ClientOptions& options, const GivenOptions& given) {
    // Example: a delay of 1000 with a maximum of 500 passes both lower bounds and is then refused
    // by the comparison at 484.
    refuse_if(options.reconnect_attempts < 0,
              "--reconnect-attempts must be greater than or equal to 0.");
    refuse_if(options.reconnect_delay_ms < 1, "--reconnect-delay-ms must be greater than 0.");
    refuse_if(options.reconnect_max_delay_ms < 1,
              "--reconnect-max-delay-ms must be greater than 0.");
    refuse_if(options.reconnect_max_delay_ms < options.reconnect_delay_ms,
              "--reconnect-max-delay-ms must be greater than or equal to --reconnect-delay-ms.");
    // Only a backend named by an option or key is checked; an unavailable choice is refused with
    // the reason stream_backend_unavailable_reason gives.
    if (given.keys.stream_backend && options.stream_backend != StreamBackend::auto_select &&
        options.stream_backend != StreamBackend::legacy_relay) {
        throw std::invalid_argument(stream_backend_unavailable_reason(options.stream_backend));
    }
    refuse_if(options.capture_fps < 1 || options.capture_fps > 60,
              "--capture-fps must be between 1 and 60.");
    refuse_if(options.jpeg_quality < 1 || options.jpeg_quality > 100,
              "--jpeg-quality must be between 1 and 100.");
    const std::string& monitor = options.capture_monitor;
    // "primary", "all", or a non-negative decimal index such as "2" pass; "-1" or "left" are
    // refused.
    refuse_if(monitor != "primary" && monitor != "all" && !is_decimal_index(monitor),
              "--capture-monitor must be primary, all, or a zero-based monitor index.");
    const std::string& backend = options.capture_backend;
    // The names are compared exactly, so "GDI" is refused.
    refuse_if(backend != "auto" && backend != "gdi" && backend != "desktop-duplication" &&
                  backend != "dxgi",
              "--capture-backend must be auto, gdi, desktop-duplication, or dxgi.");
    const std::string& codec = options.video_codec;
    refuse_if(
        codec != "auto" && codec != "jpeg" && codec != "h264" && codec != "hevc" && codec != "h265",
        "--video-codec must be auto, hevc, h265, h264, or jpeg.");
    refuse_if(options.video_bitrate_kbps < 128 || options.video_bitrate_kbps > 50000,
              "--video-bitrate-kbps must be between 128 and 50000.");
    refuse_if(
        options.video_keyframe_interval_ms < 100 || options.video_keyframe_interval_ms > 10000,
        "--video-keyframe-interval-ms must be between 100 and 10000.");
    // Applies only to a host that will start its own relay (no --server, auto-server left on). A
    // non-loopback listener needs a token other than the default and also the explicit
    // acknowledgement; the token check comes first, so that is the message reported when both
    // fail.
    if (options.mode == ClientMode::host && !options.server_explicit && options.auto_server) {
        const bool loopback = protocol::is_loopback_host(options.auto_server_listen.host);
        refuse_if(options.token == net::default_relay_token && !loopback,
                  "The default qx-pebble is only allowed for loopback auto-server listeners; set "
                  "--token before using non-loopback --auto-server-listen.");
        refuse_if(!loopback && !options.allow_unsafe_public_relay,
                  "non-loopback raw TCP relay requires explicit --allow-unsafe-public-relay "
                  "acknowledgement.");
    }
}

}  // namespace

std::string require_option_value(std::string_view option, int argc, const char* const* argv,
                                 int& index) {
    // An empty argument counts as missing, as does an option in the last position. On success
    // index points at the value, so the caller's ++index skips past it.
    if (index + 1 >= argc || argv[index + 1][0] == '\0') {
        throw std::invalid_argument(std::string(option) + " requires a value.");
    }
    ++index;
    return argv[index];
}

std::string decode_window_title_hex(std::string_view text) {
    // An even length from 2 to 640 decodes to 1 to 320 bytes; "41" gives "A", while "4" or "414"
    // are refused here.
    if (text.size() < 2 || text.size() > 640 || text.size() % 2 != 0) {
        throw std::invalid_argument(
            "--window-title-utf8-hex must contain 2 to 640 hexadecimal characters.");
    }
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            throw std::invalid_argument(
                "--window-title-utf8-hex must contain only hexadecimal characters.");
        }
        // Each pair becomes one byte: "e8" gives 14 * 16 + 8 = 232.
        bytes += static_cast<char>(high * 16 + low);
    }
    // Only NUL, tab, LF and CR are refused; no UTF-8 validation is done here.
    for (const char byte : bytes) {
        if (byte == '\0' || byte == '\t' || byte == '\n' || byte == '\r') {
            throw std::invalid_argument(
                "--window-title-utf8-hex cannot contain control characters.");
        }
    }
    return bytes;
}

ClientOptions parse_client_options(int argc, const char* const* argv,
                                   std::vector<std::string>& warnings) {
    // The order matters. Files come first so that argv overrides them. The required and
    // combination checks come next, then secrets, then --device, then the mode-specific checks,
    // and ranges last. This means a bad secret file is reported even when --device is missing.
    ClientOptions options;
    GivenOptions given;
    given.keys = load_config_files(options, argc, argv);
    for (int index = 1; index < argc; ++index) {
        apply_option(options, given, warnings, argc, argv, index);
    }
    // given.mode is set only by --mode, so only the command line can satisfy this check.
    if (!given.mode) {
        throw std::invalid_argument("--mode is required.");
    }
    if (given.keep_awake && given.allow_system_sleep) {
        throw std::invalid_argument("--keep-awake cannot be combined with --allow-system-sleep.");
    }
    settle_secrets(options, given);
    if (options.device_id.empty()) {
        throw std::invalid_argument("--device is required.");
    }
    if (options.mode == ClientMode::viewer) {
        check_viewer_mode(options, given);
    } else {
        check_host_mode(options, given);
    }
    check_ranges(options, given);
    return options;
}

// Same parse, with the secret warnings collected and discarded.
ClientOptions parse_client_options(int argc, const char* const* argv) {
    std::vector<std::string> ignored;
    return parse_client_options(argc, argv, ignored);
}

// A fixed two-line text, one line per mode; run_client prints it after each argument error.
std::string client_usage_text() {
    return "Usage:\n"
           "  BrenmarlowClient --mode host [--config /etc/brenmarlow/client.conf] [--server "
           "127.0.0.1:38580] [--prefer-lan] [--no-auto-server] [--auto-server-listen "
           "127.0.0.1:38580] [--allow-unsafe-public-relay] --device host-001 [--stream-backend "
           "auto|legacy-relay|webrtc] [--receive-dir ~/Incoming] [--allow-viewer viewer-001] "
           "[--grant-input-to viewer-001] [--input-request-policy prompt|grant|deny] "
           "[--keep-awake|--allow-system-sleep] [--disable-remote-input] [--capture-fps 10] "
           "[--jpeg-quality 70] [--capture-monitor primary|all|0] [--capture-backend "
           "auto|gdi|desktop-duplication|dxgi] [--token qx-pebble|--token-file "
           "/etc/brenmarlow/server.token] [--device-token secret|--device-token-file "
           "/etc/brenmarlow/device.token] [--transport-encryption disabled|optional|required] "
           "[--transport-secret secret|--transport-secret-file /etc/brenmarlow/transport.secret] "
           "[--reconnect-attempts 0] [--reconnect-delay-ms 1000] [--reconnect-max-delay-ms "
           "5000]\n"
           "  BrenmarlowClient --mode viewer [--config /etc/brenmarlow/client.conf] [--server "
           "127.0.0.1:38580] [--prefer-lan] --device viewer-001 --target host-001 "
           "[--stream-backend auto|legacy-relay|webrtc] [--request-input-on-start] "
           "[--fullscreen] [--stream-policy-file /etc/brenmarlow/viewer-policy.conf] "
           "[--window-title-utf8-hex e8aebee5a487e4b880] [--send-file /path/file.bin] [--token "
           "qx-pebble|--token-file /etc/brenmarlow/server.token] [--device-token "
           "secret|--device-token-file /etc/brenmarlow/device.token] [--transport-encryption "
           "disabled|optional|required] [--transport-secret secret|--transport-secret-file "
           "/etc/brenmarlow/transport.secret] [--reconnect-attempts 0] [--reconnect-delay-ms "
           "1000] [--reconnect-max-delay-ms 5000]\n";
}

}  // namespace brenmarlow::client
