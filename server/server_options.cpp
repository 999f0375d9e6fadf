/*
 * Builds the server's settings in three layers: the configuration file named by the first
 * --config, then each command-line option in argv order, then the environment, with validation
 * last. Secrets are replaced through wipe_text and replace_secret, so an old value's bytes are
 * overwritten before its buffer is dropped. ServerOptions' move and assignment operators wipe the
 * target's secrets before overwriting them, and a moved-from source's secrets afterwards. Numeric
 * options are found through two tables of pointers-to-member, so a new u32 or u64 option needs
 * only a table row.
 */
#include "server/server_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::server {
namespace {

// Overwrites the whole buffer, including bytes past the end that an earlier, longer value or a
// move left behind, then empties the text.
void wipe_text(std::string& text) noexcept {
    // Growing to capacity() never reallocates, so the wipe reaches the same allocation that the
    // old bytes live in.
    text.resize(text.capacity());
    protocol::secure_wipe(text);
}

// Returns a view into `text`, so the input must outlive the result; "  yes\n" gives "yes", and an
// empty or all-blank input gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    constexpr std::string_view white_space = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(white_space);
    if (first == std::string_view::npos) {
        return {};
    }
    const std::size_t last = text.find_last_not_of(white_space);
    return text.substr(first, last - first + 1);
}

// Accepts only ASCII digits: no sign, no blanks (this parser does not trim) and no empty text.
// Leading zeros are allowed, so "007" gives 7.
std::uint64_t parse_positive_integer(std::string_view name, std::string_view value,
                                     std::uint64_t max_value) {
    const auto refuse = [name] {
        return std::invalid_argument("Invalid positive integer value for " + std::string(name) +
                                     ".");
    };
    if (value.empty()) {
        throw refuse();
    }
    std::uint64_t result = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') {
            throw refuse();
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks for overflow before multiplying. With the u32 maximum 4294967295 and result
        // 429496729: digit 5 gives (4294967295-5)/10 = 429496729, which is not smaller than
        // result, so it is accepted; digit 6 gives 429496728, which is smaller, so it is refused.
        if (result > (max_value - digit) / 10) {
            throw refuse();
        }
        result = result * 10 + digit;
    }
    // "0" and "000" are both refused, so every accepted value is at least 1.
    if (result == 0) {
        throw refuse();
    }
    return result;
}

// The swap gives the field the new secret's buffer without copying its bytes. `value` is left
// holding the field's former, already wiped buffer, which is wiped again before the caller's
// string is destroyed.
void replace_secret(std::string& field, std::string&& value) {
    wipe_text(field);
    field.swap(value);
    wipe_text(value);
}

// Duplicates are matched by exact text, so giving --token twice still adds one warning line.
void warn_once(std::vector<std::string>& warnings, std::string line) {
    if (std::find(warnings.begin(), warnings.end(), line) == warnings.end()) {
        warnings.push_back(std::move(line));
    }
}

using U32Field = std::uint32_t ServerOptionFields::*;
using U64Field = std::uint64_t ServerOptionFields::*;

// This table is consulted only after every named option in the parse loop, so a name that the
// if-chain also handles never reaches it.
constexpr std::pair<std::string_view, U32Field> u32_options[] = {
    {"--first-frame-timeout-ms", &ServerOptionFields::first_frame_timeout_ms},
    {"--idle-timeout-ms", &ServerOptionFields::idle_timeout_ms},
    {"--heartbeat-ttl-ms", &ServerOptionFields::heartbeat_ttl_ms},
    {"--relay-send-timeout-ms", &ServerOptionFields::relay_send_timeout_ms},
    {"--file-transfer-route-idle-timeout-ms",
     &ServerOptionFields::file_transfer_route_idle_timeout_ms},
};

constexpr std::pair<std::string_view, U64Field> u64_options[] = {
    {"--max-sessions", &ServerOptionFields::max_sessions},
    {"--max-pending-first-frames", &ServerOptionFields::max_pending_first_frames},
    {"--max-connection-workers", &ServerOptionFields::max_connection_workers},
    {"--max-active-file-transfers-per-viewer",
     &ServerOptionFields::max_active_file_transfers_per_viewer},
    {"--log-max-bytes", &ServerOptionFields::log_max_bytes},
    {"--log-retained-files", &ServerOptionFields::log_retained_files},
};

// Returns the address of the entry in the static table, or nullptr, so that it can drive the
// if-initialisers in the parse loop.
template <typename Field, std::size_t N>
const Field* find_field(const std::pair<std::string_view, Field> (&table)[N],
                        std::string_view option) {
    for (const auto& [name, field] : table) {
        if (name == option) {
            return &field;
        }
    }
    return nullptr;
}

// Every callback is checked before any argument is read, so an incomplete set fails at once with
// logic_error rather than partway through parsing.
void require_sources(const ServerOptionSources& sources) {
    if (!sources.load_config || !sources.read_secret_file || !sources.read_device_tokens_file ||
        !sources.apply_environment || !sources.validate) {
        throw std::logic_error("Server option sources are incomplete.");
    }
}

}  // namespace

// The base is moved first, then whatever secret text the moved-from strings and map still hold is
// wiped.
ServerOptions::ServerOptions(ServerOptions&& other) : ServerOptionFields(std::move(other)) {
    other.wipe_secrets();
}

// The self-check keeps the object from wiping the very values it would copy from.
ServerOptions& ServerOptions::operator=(const ServerOptions& other) {
    if (this != &other) {
        wipe_secrets();
        ServerOptionFields::operator=(other);
    }
    return *this;
}

// The target's old secrets are wiped before they are replaced, and the source's leftovers are
// wiped after the move.
ServerOptions& ServerOptions::operator=(ServerOptions&& other) {
    if (this != &other) {
        wipe_secrets();
        ServerOptionFields::operator=(std::move(other));
        other.wipe_secrets();
    }
    return *this;
}

ServerOptions::~ServerOptions() { wipe_secrets(); }

// Only the token values in device_tokens are wiped; the device-id keys and every path field are
// left as they are.
void ServerOptions::wipe_secrets() noexcept {
    wipe_text(token);
    wipe_text(transport_secret);
    wipe_text(control_bundle_download_token);
    for (auto& entry : device_tokens) {
        wipe_text(entry.second);
    }
}

// The first pass only loads the configuration, so that command-line options override it whatever
// their position. The second pass records config_path again without reloading it. With two
// --config options, only the first is loaded, but config_path ends up as the last.
ServerOptions parse_server_options(int argc, const char* const* argv,
                                   const ServerOptionSources& sources,
                                   std::vector<std::string>& warnings) {
    require_sources(sources);
    ServerOptions options;
    for (int index = 1; index < argc; ++index) {
        if (std::string_view(argv[index]) == "--config") {
            const std::string path = require_option_value(index, argc, argv, "--config");
            options = sources.load_config(path);
            break;
        }
    }
    // The configuration file may name a secret inline or by file; the command line must not
    // mix the other form in.
    const bool config_inline_transport_secret =
        !options.transport_secret.empty() && options.transport_secret_file.empty();
    // These flags cover only command-line forms. Repeating the same form is allowed, and the last
    // value wins.
    bool seen_token = false;
    bool seen_token_file = false;
    bool seen_transport_secret = false;
    bool seen_transport_secret_file = false;

    for (int index = 1; index < argc; ++index) {
        const std::string_view option = argv[index];
        if (option == "--listen") {
            options.listen = parse_listen_endpoint(require_option_value(index, argc, argv, option));
        } else if (option == "--config") {
            options.config_path = require_option_value(index, argc, argv, option);
        } else if (option == "--service") {
            options.run_as_service = true;
        } else if (option == "--service-name") {
            options.service_name = require_option_value(index, argc, argv, option);
        } else if (option == "--token") {
            std::string value = require_option_value(index, argc, argv, option);
            if (seen_token_file) {
                // The rejected secret is wiped before the throw destroys the string.
                wipe_text(value);
                throw std::invalid_argument("--token cannot be combined with --token-file.");
            }
            replace_secret(options.token, std::move(value));
            seen_token = true;
            warn_once(warnings,
                      "--token is visible to other local users in the process arguments; "
                      "prefer --token-file.");
        } else if (option == "--token-file") {
            std::string path = require_option_value(index, argc, argv, option);
            if (seen_token) {
                throw std::invalid_argument("--token-file cannot be combined with --token.");
            }
            // The file is read only after the conflict check passes.
            replace_secret(options.token, sources.read_secret_file(path, "token_file"));
            options.token_file = std::move(path);
            seen_token_file = true;
        } else if (option == "--device-tokens-file") {
            std::string path = require_option_value(index, argc, argv, option);
            // The new map is read before the old one is wiped, so if reading throws, the previous
            // tokens stay intact. A later --device-tokens-file replaces the earlier map rather
            // than merging with it.
            DeviceTokenMap tokens = sources.read_device_tokens_file(path);
            for (auto& entry : options.device_tokens) {
                wipe_text(entry.second);
            }
            // After the swap, `tokens` holds the old map with its values wiped, and it is
            // destroyed at the end of this branch.
            options.device_tokens.swap(tokens);
            options.device_tokens_file = std::move(path);
        } else if (option == "--transport-encryption") {
            options.transport_encryption = parse_transport_encryption_setting(
                option, require_option_value(index, argc, argv, option));
        } else if (option == "--transport-secret") {
            std::string value = require_option_value(index, argc, argv, option);
            // Refused when the configuration or an earlier option set a secret file.
            if (seen_transport_secret_file || !options.transport_secret_file.empty()) {
                wipe_text(value);
                throw std::invalid_argument(
                    "--transport-secret cannot be combined with --transport-secret-file.");
            }
            replace_secret(options.transport_secret, std::move(value));
            seen_transport_secret = true;
            warn_once(warnings,
                      "--transport-secret is visible to other local users in the process "
                      "arguments; prefer --transport-secret-file.");
        } else if (option == "--transport-secret-file") {
            std::string path = require_option_value(index, argc, argv, option);
            // Refused when the secret was given inline, either earlier on the command line or in
            // the configuration.
            if (seen_transport_secret || config_inline_transport_secret) {
                throw std::invalid_argument(
                    "--transport-secret-file cannot be combined with --transport-secret.");
            }
            replace_secret(options.transport_secret,
                           sources.read_secret_file(path, "transport_secret_file"));
            options.transport_secret_file = std::move(path);
            seen_transport_secret_file = true;
        } else if (option == "--no-discovery") {
            options.discovery_enabled = false;
        } else if (option == "--discovery-listen") {
            options.discovery_listen =
                protocol::parse_endpoint(require_option_value(index, argc, argv, option));
        } else if (option == "--advertise") {
            options.advertise =
                protocol::parse_endpoint(require_option_value(index, argc, argv, option));
        } else if (option == "--allow-unsafe-public-relay") {
            options.allow_unsafe_public_relay = true;
        } else if (option == "--lease-required") {
            options.lease_required = true;
        } else if (option == "--relay-instance-id") {
            options.relay_instance_id = require_option_value(index, argc, argv, option);
        } else if (option == "--authorization-current-kid") {
            options.authorization_keys.current.kid =
                require_option_value(index, argc, argv, option);
        } else if (option == "--authorization-current-public-key") {
            options.authorization_keys.current.public_key =
                parse_p256_key_setting(option, require_option_value(index, argc, argv, option));
        } else if (option == "--authorization-next-kid") {
            options.authorization_keys.next.kid = require_option_value(index, argc, argv, option);
        } else if (option == "--authorization-next-public-key") {
            options.authorization_keys.next.public_key =
                parse_p256_key_setting(option, require_option_value(index, argc, argv, option));
        } else if (option == "--log-file") {
            options.log_file = require_option_value(index, argc, argv, option);
        } else if (const U32Field* field = find_field(u32_options, option)) {
            // `*field` is the pointer-to-member, and `options.*` selects that member in this
            // object.
            options.*(*field) =
                parse_positive_u32_setting(option, require_option_value(index, argc, argv, option));
        } else if (const U64Field* wide_field = find_field(u64_options, option)) {
            options.*(*wide_field) =
                parse_positive_u64_setting(option, require_option_value(index, argc, argv, option));
        } else {
            // Stray positional arguments also end up here.
            throw std::invalid_argument("Unknown option: " + std::string(option));
        }
    }

    // The environment is applied after argv, so it can override the command line; validation sees
    // the final result.
    sources.apply_environment(options);
    sources.validate(options);
    return options;
}

std::string require_option_value(int& index, int argc, const char* const* argv,
                                 std::string_view option) {
    // The next argument is consumed even when it looks like an option: "--log-file --service" sets
    // log_file to "--service".
    if (index + 1 >= argc || argv[index + 1] == nullptr || argv[index + 1][0] == '\0') {
        throw std::invalid_argument(std::string(option) + " requires a value");
    }
    ++index;
    return argv[index];
}

bool parse_bool_setting(std::string_view name, std::string_view value) {
    const std::string_view word = trim_white_space(value);
    // Matching is case-sensitive after trimming, so "TRUE" and "Yes" are refused.
    if (word == "true" || word == "1" || word == "yes") {
        return true;
    }
    if (word == "false" || word == "0" || word == "no") {
        return false;
    }
    throw std::invalid_argument("Invalid boolean value for " + std::string(name) + ".");
}

P256PublicKey parse_p256_key_setting(std::string_view name, std::string_view value) {
    const auto refuse = [name] {
        return std::invalid_argument(std::string(name) +
                                     " must be canonical base64url for a 65-byte P-256 SEC1 key.");
    };
    protocol::Bytes decoded;
    // Any decode failure is reported with the same refusal, so the caller cannot tell a bad
    // character from a wrong length.
    try {
        decoded = protocol::decode_base64url_fixed(trim_white_space(value), p256_public_key_bytes);
    } catch (const std::exception&) {
        throw refuse();
    }
    // 0x04 is the SEC1 prefix for an uncompressed point, which is what the 65-byte size implies.
    if (decoded.size() != p256_public_key_bytes || decoded[0] != 0x04) {
        throw refuse();
    }
    P256PublicKey key{};
    std::copy(decoded.begin(), decoded.end(), key.begin());
    return key;
}

net::TransportEncryptionMode parse_transport_encryption_setting(std::string_view name,
                                                                std::string_view value) {
    // Blanks around the word are trimmed before the lookup; an unknown word yields nullopt and the
    // refusal below.
    const std::optional<net::TransportEncryptionMode> mode =
        net::parse_transport_encryption_word(trim_white_space(value));
    if (!mode) {
        throw std::invalid_argument("Invalid transport_encryption value for " + std::string(name) +
                                    ": expected disabled, optional, or required.");
    }
    return *mode;
}

std::uint32_t parse_positive_u32_setting(std::string_view name, std::string_view value) {
    // The cast cannot truncate, because the parser was already bounded by the u32 maximum.
    return static_cast<std::uint32_t>(
        parse_positive_integer(name, value, std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t parse_positive_u64_setting(std::string_view name, std::string_view value) {
    return parse_positive_integer(name, value, std::numeric_limits<std::uint64_t>::max());
}

protocol::Endpoint parse_listen_endpoint(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon != std::string_view::npos && text.substr(colon + 1) == "0") {
        std::string with_port_one(text.substr(0, colon + 1));
        with_port_one += '1';
        protocol::Endpoint endpoint = protocol::parse_endpoint(with_port_one);
        endpoint.port = 0;
        return endpoint;
    }
    return protocol::parse_endpoint(text);
}

}  // namespace brenmarlow::server
