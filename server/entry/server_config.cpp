/*
 * Turns the server's key=value configuration file, the secret files it names and the
 * control-bundle environment variables into one ServerOptions. load_server_config reads the file,
 * and parse_server_config_text splits each line at '=' and hands the trimmed key and value to
 * apply_server_config_key, which dispatches on the key, partly through tables of member pointers.
 * load_server_config then resolves each named file against the configuration file's path and reads
 * the token, device tokens, transport secret and control-bundle token into the options. Secret
 * text is held in WipedText or passed to wipe_text before it is dropped. server_option_sources
 * bundles these steps as callbacks for parse_server_options.
 */
#include "server/entry/server_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "protocol/config_file.h"
#include "protocol/crypto/crypto.h"
#include "server/option_validation.h"

namespace brenmarlow::server {
namespace {

using protocol::trim_white_space;
using protocol::wipe_text;
using protocol::WipedText;

// The old value is wiped before the new one is assigned, so the earlier secret does not stay in
// memory, whether assign reuses the string's buffer or allocates a new one.
void assign_secret(std::string& field, std::string_view value) {
    wipe_text(field);
    field.assign(value);
}

using FileDescriptor = protocol::ScopedDescriptor;

// The file's content; false when it cannot be opened or read.
bool read_file(const std::string& path, int extra_flags, std::string& out) {
    // extra_flags lets a caller add open flags; load_server_config passes 0. The result is false
    // both when open returns a negative descriptor and when read_descriptor fails.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | extra_flags));
    return file.get() >= 0 && protocol::read_descriptor(file.get(), out);
}

// Checks only that the value is not empty. Relative paths are resolved later, by
// load_server_config, and the file is not looked at here.
std::string require_path(std::string_view key, std::string_view value) {
    if (value.empty()) {
        throw std::invalid_argument(std::string(key) + " cannot be empty.");
    }
    return std::string(value);
}

using U32Field = std::uint32_t ServerOptionFields::*;
using U64Field = std::uint64_t ServerOptionFields::*;

// Each row ties a key to the member it sets, so apply_server_config_key handles every numeric key
// with one branch. A new key of this type needs only a row here.
constexpr std::pair<std::string_view, U32Field> u32_keys[] = {
    {"control_bundle_download_ttl_seconds",
     &ServerOptionFields::control_bundle_download_ttl_seconds},
    {"first_frame_timeout_ms", &ServerOptionFields::first_frame_timeout_ms},
    {"idle_timeout_ms", &ServerOptionFields::idle_timeout_ms},
    {"heartbeat_ttl_ms", &ServerOptionFields::heartbeat_ttl_ms},
    {"relay_send_timeout_ms", &ServerOptionFields::relay_send_timeout_ms},
    {"file_transfer_route_idle_timeout_ms",
     &ServerOptionFields::file_transfer_route_idle_timeout_ms},
};

constexpr std::pair<std::string_view, U64Field> u64_keys[] = {
    {"max_sessions", &ServerOptionFields::max_sessions},
    {"max_pending_first_frames", &ServerOptionFields::max_pending_first_frames},
    {"max_connection_workers", &ServerOptionFields::max_connection_workers},
    {"max_active_file_transfers_per_viewer",
     &ServerOptionFields::max_active_file_transfers_per_viewer},
    {"log_max_bytes", &ServerOptionFields::log_max_bytes},
    {"log_retained_files", &ServerOptionFields::log_retained_files},
};

constexpr std::pair<std::string_view, bool ServerOptionFields::*> bool_keys[] = {
    {"discovery_enabled", &ServerOptionFields::discovery_enabled},
    {"allow_unsafe_public_relay", &ServerOptionFields::allow_unsafe_public_relay},
    {"lease_required", &ServerOptionFields::lease_required},
};

// A linear scan with N taken from the array. It returns the address of the member pointer inside
// the static table, so the pointer stays valid. It gives nullptr when no row matches.
template <typename Field, std::size_t N>
const Field* find_key(const std::pair<std::string_view, Field> (&table)[N], std::string_view key) {
    for (const auto& [name, field] : table) {
        if (name == key) {
            return &field;
        }
    }
    return nullptr;
}

// ENOTDIR also counts as missing. For example, "a/token" fails this way when "a" is a regular
// file.
bool is_missing_file_error(int code) { return code == ENOENT || code == ENOTDIR; }

[[noreturn]] void refuse_environment() {
    throw std::invalid_argument(
        "BRENMARLOW control bundle endpoint and token file environment variables must be set "
        "together.");
}

}  // namespace

// Each branch assigns, so a key repeated in the file keeps its last value. The transport_secret
// pair is the exception: whichever of the two comes second throws.
void apply_server_config_key(ServerOptions& options, std::string_view key, std::string_view value) {
    if (key == "listen") {
        options.listen = parse_listen_endpoint(value);
    } else if (key == "token") {
        if (value.empty()) {
            throw std::invalid_argument("token cannot be empty.");
        }
        assign_secret(options.token, value);
    } else if (key == "token_file") {
        options.token_file = require_path(key, value);
    } else if (key == "device_tokens_file") {
        options.device_tokens_file = require_path(key, value);
    } else if (key == "transport_encryption") {
        options.transport_encryption = parse_transport_encryption_setting(key, value);
    } else if (key == "transport_secret") {
        if (value.empty()) {
            throw std::invalid_argument("transport_secret cannot be empty.");
        }
        // Together with the check in the transport_secret_file branch, this refuses the pair in
        // either order.
        if (!options.transport_secret_file.empty()) {
            throw std::invalid_argument(
                "transport_secret cannot be combined with transport_secret_file.");
        }
        assign_secret(options.transport_secret, value);
    } else if (key == "transport_secret_file") {
        // The path is checked first, so an empty value is reported as empty rather than as a
        // conflict.
        std::string path = require_path(key, value);
        if (!options.transport_secret.empty()) {
            throw std::invalid_argument(
                "transport_secret_file cannot be combined with transport_secret.");
        }
        options.transport_secret_file = std::move(path);
    } else if (key == "control_bundle_endpoint") {
        options.control_bundle_endpoint = protocol::parse_endpoint(value);
    } else if (key == "control_bundle_download_token_file") {
        options.control_bundle_download_token_file = require_path(key, value);
    } else if (key == "discovery_listen") {
        options.discovery_listen = protocol::parse_endpoint(value);
    } else if (key == "advertise") {
        if (value.empty()) {
            // An empty advertise clears an endpoint set by an earlier line. The other endpoint
            // keys pass their value straight to parse_endpoint.
            options.advertise.reset();
        } else {
            options.advertise = protocol::parse_endpoint(value);
        }
    } else if (const auto* flag = find_key(bool_keys, key)) {
        options.*(*flag) = parse_bool_setting(key, value);
    } else if (key == "relay_instance_id") {
        // The value is trimmed again because callers other than parse_server_config_text may pass
        // untrimmed text.
        options.relay_instance_id = trim_white_space(value);
    } else if (key == "authorization_current_kid") {
        options.authorization_keys.current.kid = trim_white_space(value);
    } else if (key == "authorization_current_public_key") {
        options.authorization_keys.current.public_key = parse_p256_key_setting(key, value);
    } else if (key == "authorization_next_kid") {
        options.authorization_keys.next.kid = trim_white_space(value);
    } else if (key == "authorization_next_public_key") {
        options.authorization_keys.next.public_key = parse_p256_key_setting(key, value);
    } else if (const U32Field* field = find_key(u32_keys, key)) {
        options.*(*field) = parse_positive_u32_setting(key, value);
    } else if (const U64Field* wide_field = find_key(u64_keys, key)) {
        options.*(*wide_field) = parse_positive_u64_setting(key, value);
    } else if (key == "log_file") {
        options.log_file = require_path(key, value);
    } else {
        throw std::invalid_argument("Unknown server config key: " + std::string(key));
    }
}

ServerOptions parse_server_config_text(std::string_view text) {
    ServerOptions options;
    protocol::for_each_setting_line(text, [&](std::size_t line_number, std::string_view line) {
        // Only the first '=' splits the line, so a value may contain '='. For example, "token =
        // a=b" gives the key "token" and the value "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            throw std::invalid_argument("Invalid server config line " +
                                        std::to_string(line_number) + ".");
        }
        const std::string_view key = trim_white_space(line.substr(0, equals));
        if (key.empty()) {
            throw std::invalid_argument("Invalid empty server config key on line " +
                                        std::to_string(line_number) + ".");
        }
        apply_server_config_key(options, key, trim_white_space(line.substr(equals + 1)));
    });
    return options;
}

ServerOptions load_server_config(const std::string& path) {
    ServerOptions options;
    {
        // The raw file text can hold token or transport_secret in the clear. The block ends its
        // lifetime before any secret file is read.
        WipedText text;
        if (!read_file(path, 0, text.text)) {
            throw std::runtime_error("Cannot open server config file: " + path);
        }
        options = parse_server_config_text(text.text);
    }
    // Set after parsing, so no key in the file can change it.
    options.config_path = path;
    // A token read from token_file replaces any inline token key, whatever their order in the
    // file.
    if (!options.token_file.empty()) {
        options.token_file = resolve_config_relative_path(path, options.token_file);
        WipedText token;
        token.text = read_secret_file(options.token_file, "token_file");
        assign_secret(options.token, token.text);
    }
    if (!options.device_tokens_file.empty()) {
        options.device_tokens_file = resolve_config_relative_path(path, options.device_tokens_file);
        DeviceTokenMap tokens = read_device_tokens_file(options.device_tokens_file);
        // After the swap, `tokens` holds the map that options had before. Its secrets are wiped
        // before the local map is destroyed.
        options.device_tokens.swap(tokens);
        for (auto& entry : tokens) {
            wipe_text(entry.second);
        }
    }
    if (!options.transport_secret_file.empty()) {
        options.transport_secret_file =
            resolve_config_relative_path(path, options.transport_secret_file);
        WipedText secret;
        secret.text = read_secret_file(options.transport_secret_file, "transport_secret_file");
        assign_secret(options.transport_secret, secret.text);
    }
    if (!options.control_bundle_download_token_file.empty()) {
        const std::string resolved =
            resolve_config_relative_path(path, options.control_bundle_download_token_file);
        // A missing control-bundle token file switches the control-bundle download off instead of
        // failing the load. The resolved path is stored only when the token was read.
        std::optional<std::string> token = read_control_bundle_token_file(resolved);
        if (token) {
            assign_secret(options.control_bundle_download_token, *token);
            // Wipes the optional's copy once it has been copied into the options.
            wipe_text(*token);
            options.control_bundle_download_token_file = resolved;
        } else {
            clear_control_bundle_options(options);
        }
    }
    if (!options.log_file.empty()) {
        options.log_file = resolve_config_relative_path(path, options.log_file);
    }
    return options;
}

DeviceTokenMap read_device_tokens_file(const std::string& path) {
    WipedText content;
    // The refusal rules for the file come from protocol::read_private_file. Each line is split at
    // its first '=' into a device id and a token.
    protocol::read_private_file(path, "device_tokens_file", content.text);
    DeviceTokenMap tokens;
    try {
        protocol::for_each_setting_line(content.text, [&](std::size_t line_number,
                                                          std::string_view line) {
            const std::string number = std::to_string(line_number);
            const std::size_t equals = line.find('=');
            if (equals == std::string_view::npos) {
                throw std::invalid_argument("Invalid device_tokens_file line " + number + ": " +
                                            path);
            }
            const std::string_view device_id = trim_white_space(line.substr(0, equals));
            const std::string_view token = trim_white_space(line.substr(equals + 1));
            if (device_id.empty()) {
                throw std::invalid_argument("device_tokens_file line " + number +
                                            " has an empty device id: " + path);
            }
            if (token.empty()) {
                throw std::invalid_argument("device_tokens_file line " + number +
                                            " has an empty token: " + path);
            }
            // emplace reports a duplicate id by returning false. The entry seen first is still in
            // the map when the catch below wipes it.
            if (!tokens.emplace(std::string(device_id), std::string(token)).second) {
                throw std::invalid_argument("device_tokens_file contains duplicate device id '" +
                                            std::string(device_id) + "': " + path);
            }
        });
    } catch (...) {
        // The map would be destroyed during unwinding, so every token parsed so far is wiped
        // before the exception goes on.
        for (auto& entry : tokens) {
            wipe_text(entry.second);
        }
        throw;
    }
    // A file that yields no entries is refused.
    if (tokens.empty()) {
        throw std::invalid_argument("device_tokens_file cannot be empty: " + path);
    }
    return tokens;
}

std::optional<std::string> read_control_bundle_token_file(const std::string& path) {
    struct stat status {};
    // lstat does not follow links. A symlink therefore fails the S_ISREG check below, and a
    // missing path gives nullopt instead of an error.
    if (::lstat(path.c_str(), &status) != 0) {
        if (is_missing_file_error(errno)) {
            return std::nullopt;
        }
        throw std::runtime_error("Cannot inspect control_bundle_download_token_file.");
    }
    const auto refuse_kind = [] {
        return std::invalid_argument(
            "control_bundle_download_token_file must be a regular non-symlink file.");
    };
    if (!S_ISREG(status.st_mode)) {
        throw refuse_kind();
    }
    // The file may be swapped between the check and the open: O_NOFOLLOW refuses a link put in
    // its place, O_NONBLOCK keeps a FIFO from blocking, and fstat checks what was opened.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (file.get() < 0) {
        // If the path vanished between the checks and the open, it counts as missing. Any other
        // failure throws, including a link swapped in, which O_NOFOLLOW refuses, and the case
        // where lstat succeeds.
        if (::lstat(path.c_str(), &status) != 0 && is_missing_file_error(errno)) {
            return std::nullopt;
        }
        throw std::runtime_error("Cannot read control_bundle_download_token_file.");
    }
    // This checks the object actually opened, which can differ from the one lstat saw.
    if (::fstat(file.get(), &status) != 0) {
        throw std::runtime_error("Cannot read control_bundle_download_token_file.");
    }
    if (!S_ISREG(status.st_mode)) {
        throw refuse_kind();
    }
    WipedText content;
    if (!protocol::read_descriptor(file.get(), content.text)) {
        throw std::runtime_error("Cannot read control_bundle_download_token_file.");
    }
    // Trimming drops surrounding whitespace such as a trailing newline. A file holding only
    // whitespace is refused as empty.
    const std::string_view token = trim_white_space(content.text);
    if (token.empty()) {
        throw std::invalid_argument("control_bundle_download_token_file cannot be empty.");
    }
    return std::string(token);
}

void clear_control_bundle_options(ServerOptions& options) {
    // This resets every control-bundle field that apply_control_bundle_environment sets, with the
    // TTL going to 0, the same as when no TTL variable is given.
    options.control_bundle_endpoint.reset();
    wipe_text(options.control_bundle_download_token);
    options.control_bundle_download_token_file.clear();
    options.control_bundle_download_ttl_seconds = 0;
}

std::optional<std::string> read_environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    // Copied at once, so later changes to the environment do not affect the result.
    return std::string(value);
}

// The token-file variable turns this on. For example, if only the TTL variable is set, it is
// refused. If the token file and endpoint are set and the file is absent, the control-bundle
// download is switched off, including what the configuration file set.
void apply_control_bundle_environment(ServerOptions& options, const EnvironmentReader& read) {
    const std::optional<std::string> token_file =
        read(std::string(control_bundle_token_file_variable));
    const std::optional<std::string> endpoint = read(std::string(control_bundle_endpoint_variable));
    const std::optional<std::string> ttl = read(std::string(control_bundle_ttl_variable));
    if (!token_file) {
        if (endpoint || ttl) {
            refuse_environment();
        }
        return;
    }
    // With the token-file variable set, the endpoint is required and no variable that is set may
    // be empty. The TTL may be left out, which gives 0.
    if (!endpoint || token_file->empty() || endpoint->empty() || (ttl && ttl->empty())) {
        refuse_environment();
    }
    // No configuration file path exists to resolve against, so a relative path is refused instead
    // of being taken from the working directory.
    if (!std::filesystem::path(*token_file).is_absolute()) {
        throw std::invalid_argument(std::string(control_bundle_token_file_variable) +
                                    " must be an absolute path.");
    }
    std::optional<std::string> token = read_control_bundle_token_file(*token_file);
    if (!token) {
        clear_control_bundle_options(options);
        return;
    }
    WipedText held;
    // The token moves into WipedText, so it is wiped even if parsing the endpoint or TTL throws.
    held.text.swap(*token);
    // Both values are parsed before any option is assigned, so a bad endpoint or TTL throws and
    // leaves options unchanged.
    const protocol::Endpoint bundle_endpoint = protocol::parse_endpoint(*endpoint);
    const std::uint32_t ttl_seconds =
        ttl ? parse_positive_u32_setting(control_bundle_ttl_variable, *ttl) : 0;
    options.control_bundle_endpoint = bundle_endpoint;
    options.control_bundle_download_ttl_seconds = ttl_seconds;
    options.control_bundle_download_token_file = *token_file;
    assign_secret(options.control_bundle_download_token, held.text);
}

void apply_control_bundle_environment(ServerOptions& options) {
    // The overload that takes a reader can be given any EnvironmentReader; this one reads the
    // process environment.
    apply_control_bundle_environment(options, read_environment_variable);
}

ServerOptionSources server_option_sources() {
    ServerOptionSources sources;
    // Each callback forwards to the function of the same name. The overload of
    // parse_server_options that takes sources can be given other callbacks.
    sources.load_config = [](const std::string& path) { return load_server_config(path); };
    sources.read_secret_file = [](const std::string& path, const std::string& label) {
        return read_secret_file(path, label);
    };
    sources.read_device_tokens_file = [](const std::string& path) {
        return read_device_tokens_file(path);
    };
    sources.apply_environment = [](ServerOptions& options) {
        apply_control_bundle_environment(options);
    };
    sources.validate = [](const ServerOptions& options) { validate_server_options(options); };
    return sources;
}

ServerOptions parse_server_options(int argc, const char* const* argv,
                                   std::vector<std::string>& warnings) {
    // Builds the sources on each call and forwards argc, argv and warnings unchanged.
    return parse_server_options(argc, argv, server_option_sources(), warnings);
}

}  // namespace brenmarlow::server
