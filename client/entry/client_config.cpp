/*
 * Loads a client config file into ClientOptions. load_client_config reads the whole file, splits
 * each setting line at its first '=', trims both sides and hands the pair to
 * apply_client_config_key. That function parses the value into options and notes the key in
 * ConfigKeyFlags, so that a secret and its file form cannot both appear. Only after every line is
 * applied are the named secret files read and the paths resolved against the config file's
 * location. Every rejected input surfaces as std::invalid_argument, with a message that names the
 * key or the line.
 */
#include "client/entry/client_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "protocol/config_file.h"
#include "protocol/endpoint.h"
#include "stream/stream_backend.h"

namespace brenmarlow::client {
namespace {

using protocol::WipedText;

// Returns a copy of the value. Some callers only want the empty check and discard the result.
std::string require_text(std::string_view key, std::string_view value) {
    if (value.empty()) {
        throw std::invalid_argument(std::string(key) + " cannot be empty.");
    }
    return std::string(value);
}

// `second` is the key being applied and `first` the one already recorded, so the message reads
// "token_file cannot be combined with token in --config."
[[noreturn]] void refuse_pair(std::string_view second, std::string_view first) {
    throw std::invalid_argument(std::string(second) + " cannot be combined with " +
                                std::string(first) + " in --config.");
}

// Reads the secret a file field names into `secret`; the field becomes the resolved path when
// this file set it (a path from an earlier file was resolved against that file already).
void read_named_secret(const std::string& config_path, bool set_here, std::string& file_field,
                       std::string& secret, std::string_view label) {
    // An empty field names no file, and the secret is left as it was.
    if (file_field.empty()) {
        return;
    }
    if (set_here) {
        file_field = protocol::resolve_config_relative_path(config_path, file_field);
    }
    // The text is read into a WipedText first and then copied into the secret through
    // assign_secret, which calls wipe_text on the old contents before assigning.
    WipedText read;
    read.text = read_secret_file(file_field, label);
    assign_secret(secret, read.text);
}

}  // namespace

// ORs each flag, so a key counts as set when either side set it. Keys such as server, prefer_lan,
// device_id, the reconnect values, receive_dir and transport_encryption have no flag and are not
// tracked.
ConfigKeyFlags& ConfigKeyFlags::operator|=(const ConfigKeyFlags& other) {
    token |= other.token;
    token_file |= other.token_file;
    device_token |= other.device_token;
    device_token_file |= other.device_token_file;
    transport_secret |= other.transport_secret;
    transport_secret_file |= other.transport_secret_file;
    stream_backend |= other.stream_backend;
    capture_fps |= other.capture_fps;
    jpeg_quality |= other.jpeg_quality;
    capture_monitor |= other.capture_monitor;
    capture_backend |= other.capture_backend;
    video_codec |= other.video_codec;
    video_bitrate_kbps |= other.video_bitrate_kbps;
    video_keyframe_interval_ms |= other.video_keyframe_interval_ms;
    input_request_policy |= other.input_request_policy;
    keep_awake |= other.keep_awake;
    return *this;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
    return protocol::trim_white_space(text);
}

void assign_secret(std::string& field, std::string_view value) {
    protocol::wipe_text(field);
    field.assign(value);
}

// A runtime_error from the protocol reader becomes an invalid_argument with the same message, the
// type the parse helpers throw. An invalid_argument passes through unchanged.
std::string read_secret_file(const std::string& path, std::string_view label) {
    try {
        return protocol::read_secret_file(path, label);
    } catch (const std::invalid_argument&) {
        throw;
    } catch (const std::runtime_error& error) {
        throw std::invalid_argument(error.what());
    }
}

// Accepts an optional '-' followed by ASCII digits only: no '+', no spaces and no empty text.
// Leading zeros are fine, so "007" gives 7.
std::int32_t parse_int_value(std::string_view name, std::string_view text) {
    const auto refuse = [&] {
        return std::invalid_argument(std::string(name) + " requires an integer value.");
    };
    std::size_t index = 0;
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) {
        index = 1;
    }
    // A lone "-" and "" both land here with no digits to read.
    if (index == text.size()) {
        throw refuse();
    }
    std::int64_t value = 0;
    for (; index < text.size(); ++index) {
        const char c = text[index];
        if (c < '0' || c > '9') {
            throw refuse();
        }
        value = value * 10 + (c - '0');
        // The magnitude is capped at INT32_MAX + 1 = 2147483648 while accumulating, so the int64
        // never overflows on long input. That cap still lets "-2147483648" through to become
        // INT32_MIN.
        if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) {
            throw refuse();
        }
    }
    value = negative ? -value : value;
    // Only the positive side can exceed the range now. "2147483648" passes the loop but is refused
    // here.
    if (value > std::numeric_limits<std::int32_t>::max()) {
        throw refuse();
    }
    return static_cast<std::int32_t>(value);
}

// Exact lowercase words only: "True", "1" or "yes" are refused.
bool parse_bool_value(std::string_view name, std::string_view text) {
    if (text == "true") {
        return true;
    }
    if (text == "false") {
        return false;
    }
    throw std::invalid_argument(std::string(name) + " must be true or false.");
}

TransportEncryptionMode parse_transport_encryption_mode(std::string_view name,
                                                        std::string_view text) {
    // Any word the net parser does not recognise gives an empty result and falls through to the
    // error.
    if (const auto mode = net::parse_transport_encryption_word(text)) {
        return *mode;
    }
    throw std::invalid_argument(std::string(name) + " must be disabled, optional, or required.");
}

InputRequestPolicy parse_input_request_policy(std::string_view text) {
    if (text == "prompt") {
        return InputRequestPolicy::prompt;
    }
    if (text == "grant") {
        return InputRequestPolicy::grant;
    }
    if (text == "deny") {
        return InputRequestPolicy::deny;
    }
    // The message names the command-line option even when the value came from the config key.
    throw std::invalid_argument("--input-request-policy must be prompt, grant, or deny.");
}

// For plain keys a repeated key keeps its last value. capture_monitor, capture_backend and
// video_codec store even an empty value, because they skip require_text.
void apply_client_config_key(ConfigKeyFlags& flags, ClientOptions& options, std::string_view key,
                             std::string_view value) {
    if (key == "server") {
        options.server = protocol::parse_endpoint(require_text(key, value));
        options.server_explicit = true;
    } else if (key == "prefer_lan") {
        options.prefer_lan = parse_bool_value(key, value);
    } else if (key == "token") {
        // The empty-value check runs before the pair check, so an empty token reports emptiness
        // rather than a conflict.
        require_text(key, value);
        // Refused only when the file form is already recorded in flags. Order in the file does not
        // matter: whichever of the pair comes second throws.
        if (flags.token_file) {
            refuse_pair("token", "token_file");
        }
        assign_secret(options.token, value);
        flags.token = true;
    } else if (key == "token_file") {
        options.token_file = require_text(key, value);
        if (flags.token) {
            refuse_pair("token_file", "token");
        }
        flags.token_file = true;
    } else if (key == "device_token") {
        require_text(key, value);
        if (flags.device_token_file) {
            refuse_pair("device_token", "device_token_file");
        }
        assign_secret(options.device_token, value);
        options.device_token_file.clear();
        flags.device_token = true;
    } else if (key == "device_token_file") {
        options.device_token_file = require_text(key, value);
        if (flags.device_token) {
            refuse_pair("device_token_file", "device_token");
        }
        // Empties the inline token so that the secret read from the file later is the only value
        // left.
        assign_secret(options.device_token, "");
        flags.device_token_file = true;
    } else if (key == "device_id") {
        options.device_id = require_text(key, value);
    } else if (key == "reconnect_attempts") {
        options.reconnect_attempts = parse_int_value(key, value);
    } else if (key == "reconnect_delay_ms") {
        options.reconnect_delay_ms = parse_int_value(key, value);
    } else if (key == "reconnect_max_delay_ms") {
        options.reconnect_max_delay_ms = parse_int_value(key, value);
    } else if (key == "keep_awake") {
        options.keep_awake = parse_bool_value(key, value);
        flags.keep_awake = true;
    } else if (key == "stream_backend") {
        options.stream_backend = parse_stream_backend(value);
        flags.stream_backend = true;
    } else if (key == "capture_fps") {
        options.capture_fps = parse_int_value(key, value);
        flags.capture_fps = true;
    } else if (key == "jpeg_quality") {
        options.jpeg_quality = parse_int_value(key, value);
        flags.jpeg_quality = true;
    } else if (key == "capture_monitor") {
        options.capture_monitor = std::string(value);
        flags.capture_monitor = true;
    } else if (key == "capture_backend") {
        options.capture_backend = std::string(value);
        flags.capture_backend = true;
    } else if (key == "video_codec") {
        options.video_codec = std::string(value);
        flags.video_codec = true;
    } else if (key == "video_bitrate_kbps") {
        options.video_bitrate_kbps = parse_int_value(key, value);
        flags.video_bitrate_kbps = true;
    } else if (key == "video_keyframe_interval_ms") {
        options.video_keyframe_interval_ms = parse_int_value(key, value);
        flags.video_keyframe_interval_ms = true;
    } else if (key == "input_request_policy") {
        options.input_request_policy = parse_input_request_policy(value);
        flags.input_request_policy = true;
    } else if (key == "receive_dir") {
        options.receive_dir = require_text(key, value);
    } else if (key == "transport_encryption") {
        options.transport_encryption = parse_transport_encryption_mode(key, value);
    } else if (key == "transport_secret") {
        require_text(key, value);
        if (flags.transport_secret_file) {
            refuse_pair("transport_secret", "transport_secret_file");
        }
        assign_secret(options.transport_secret, value);
        options.transport_secret_file.clear();
        flags.transport_secret = true;
    } else if (key == "transport_secret_file") {
        options.transport_secret_file = require_text(key, value);
        if (flags.transport_secret) {
            refuse_pair("transport_secret_file", "transport_secret");
        }
        // Same as for device tokens: the inline transport secret is emptied before the file is
        // read.
        assign_secret(options.transport_secret, "");
        flags.transport_secret_file = true;
    } else {
        throw std::invalid_argument("Unknown client config key: " + std::string(key));
    }
}

ConfigKeyFlags load_client_config(ClientOptions& options, const std::string& path) {
    WipedText text;
    {
        // Only a regular file: a folder would read as an empty file, and a FIFO would stall
        // start-up.
        const protocol::ScopedDescriptor file(
            ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        // Zeroed so that S_ISREG on a failed open tests a defined mode.
        struct stat status {};
        const bool opened = file.get() >= 0 && ::fstat(file.get(), &status) == 0;
        // errno is saved before any other call can change it. It is read only when open or fstat
        // failed, and reflects whichever of the two failed.
        const int open_error = errno;
        if (!opened || !S_ISREG(status.st_mode) ||
            !protocol::read_descriptor(file.get(), text.text)) {
            // Picks the first failing check: open or fstat, then file type, then read.
            const std::string reason = !opened ? std::generic_category().message(open_error)
                                       : !S_ISREG(status.st_mode) ? "not a regular file"
                                                                  : "read failed";
            throw std::invalid_argument("Cannot open --config: " + path + " (" + reason + ")");
        }
    }
    // Recorded only after the file was read successfully.
    options.config_path = path;
    ConfigKeyFlags flags;
    // Only a receive_dir set by this file is resolved against this file's location.
    bool receive_dir_here = false;
    protocol::for_each_setting_line(text.text, [&](std::size_t line_number, std::string_view line) {
        // Splitting at the first '=' lets values contain '='. For example, "token = a=b" gives key
        // "token" and value "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            throw std::invalid_argument("Invalid --config line " + std::to_string(line_number) +
                                        ".");
        }
        const std::string_view key = trim_ascii_whitespace(line.substr(0, equals));
        if (key.empty()) {
            throw std::invalid_argument("Invalid empty --config key on line " +
                                        std::to_string(line_number) + ".");
        }
        apply_client_config_key(flags, options, key,
                                trim_ascii_whitespace(line.substr(equals + 1)));
        // Set after apply_client_config_key, which throws first on a bad value.
        receive_dir_here |= key == "receive_dir";
    });
    // The secrets are read after all lines, so the final path counts whatever the key order. A
    // file field that was already non-empty in options but not set here is read as stored, without
    // being resolved again.
    read_named_secret(path, flags.token_file, options.token_file, options.token, "--token-file");
    read_named_secret(path, flags.device_token_file, options.device_token_file,
                      options.device_token, "--device-token-file");
    read_named_secret(path, flags.transport_secret_file, options.transport_secret_file,
                      options.transport_secret, "transport_secret_file");
    // Resolved once, after all lines, so a repeated receive_dir resolves only its last value.
    if (receive_dir_here) {
        options.receive_dir = protocol::resolve_config_relative_path(path, options.receive_dir);
    }
    return flags;
}

}  // namespace brenmarlow::client
