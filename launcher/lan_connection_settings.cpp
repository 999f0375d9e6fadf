/*
 * Places the LAN relay's files under the active account's folders, or under the data directory
 * when no account is active, and reads or creates its token and transport secret.
 * validate_connection_settings turns the operator's field texts into connection settings. With an
 * empty server, or a token file that is the LAN relay's own, only the LAN relay is used. Otherwise
 * it reads the named token and optional secret files and adds a public probe to the parsed server.
 * Small pure helpers classify listener owners, compare process ids and name LAN operations.
 */
#include "launcher/lan_connection_settings.h"

#include <arpa/inet.h>

#include <stdexcept>

#include "lan/lan_secret_files.h"
#include "launcher/text_utilities.h"
#include "launcher/viewer_identities.h"
#include "platform/secret_file.h"
#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;

// Nouns passed to lan::ensure_secret_file with each file's reuse test and generator.
constexpr std::string_view token_noun = "LAN server token";
constexpr std::string_view secret_noun = "LAN transport secret";
// Random bytes for a new transport secret, stored as hex (64 characters).
constexpr std::size_t transport_secret_bytes = 32;

std::string generate_transport_secret() {
    protocol::Bytes random = protocol::random_bytes(transport_secret_bytes);
    std::string secret = protocol::to_hex(random);
    // Only the raw random buffer is wiped; the hex copy is returned.
    protocol::secure_wipe(random);
    return secret;
}

// Only the exact word "localhost", any 127.x.x.x literal and the IPv6 loopback, bracketed or not,
// count. Other host names are not resolved and give false.
bool is_loopback_host(const std::string& host) {
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    // The size check keeps "[]" from being stripped to an empty string.
    const std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']'
                                 ? host.substr(1, host.size() - 2)
                                 : host;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Only space, tab, CR and LF count as blank.
bool holds_non_blank(std::u16string_view text) {
    for (char16_t c : text) {
        if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') {
            return true;
        }
    }
    return false;
}

// The trimmed content of an operator-named secret file; empty when it cannot be read.
std::string read_named_secret(const fs::path& path) {
    // A missing or unreadable file becomes empty, and callers treat empty as failure. The
    // untrimmed copy is wiped once the trimmed one exists.
    std::string content = read_whole_file(path).value_or(std::string{});
    std::string trimmed = trim_ascii_whitespace(content);
    platform::wipe_secret(content);
    return trimmed;
}

}  // namespace

// An active account's folder takes precedence over the shared data directory; the token, the
// secret and the server log all follow this choice.
fs::path lan_wall_directory(const LauncherContext& context) {
    if (const auto& account = active_account_paths(context)) {
        return account->lan_wall_dir;
    }
    return context.data_directory / "lan-wall";
}

fs::path lan_agent_directory(const LauncherContext& context) {
    if (const auto& account = active_account_paths(context)) {
        return account->generated_dir / "lan-agent";
    }
    return context.data_directory / "lan-agent";
}

fs::path lan_server_token_path(const LauncherContext& context) {
    return lan::lan_token_path(lan_wall_directory(context));
}

fs::path lan_transport_secret_path(const LauncherContext& context) {
    return lan::transport_secret_path_beside(lan_server_token_path(context));
}

fs::path server_process_log_path(const LauncherContext& context) {
    return lan_wall_directory(context) / "server-process.log";
}

// The token is the LAN prefix followed by GUID hex; the sentence is the error used if the GUID
// cannot be made.
std::string generate_lan_server_token() {
    return std::string(lan::lan_token_prefix) +
           generate_guid_hex("Could not generate LAN server token.");
}

std::string ensure_lan_server_token(const LauncherContext& context) {
    return lan::ensure_secret_file(
        lan_server_token_path(context),
        {token_noun, lan::is_reusable_lan_token, generate_lan_server_token});
}

std::string ensure_lan_transport_secret(const LauncherContext& context) {
    return lan::ensure_secret_file(
        lan_transport_secret_path(context),
        {secret_noun, lan::is_reusable_transport_secret, generate_transport_secret});
}

// Compares normalized absolute paths as text, so a symbolic link or a different spelling of the
// same file is not recognized. A relative path resolves against the current directory, and an
// empty path is never the token file.
bool is_lan_server_token_file(const LauncherContext& context, const fs::path& path) {
    if (path.empty()) {
        return false;
    }
    return fs::absolute(path).lexically_normal() ==
           fs::absolute(lan_server_token_path(context)).lexically_normal();
}

// Collapses each whitespace run to one blank, drops leading whitespace and stops at 1024 UTF-16
// units. For example "  a\n\n b " gives "a b". Text that is not valid UTF-8 gives an empty
// excerpt.
std::u16string read_server_process_output(const LauncherContext& context) {
    constexpr std::size_t limit = 1024;
    const std::optional<std::u16string> text =
        try_utf8_to_wide(read_text_file_trimmed(server_process_log_path(context)));
    if (!text) {
        return {};
    }
    std::u16string excerpt;
    bool in_space = false;
    for (char16_t c : *text) {
        if (excerpt.size() >= limit) {
            break;
        }
        if (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n') {
            in_space = true;
            continue;
        }
        if (in_space && !excerpt.empty()) {
            excerpt += u' ';
            // The separator itself can reach the limit, so the loop stops here too.
            if (excerpt.size() >= limit) {
                break;
            }
        }
        in_space = false;
        excerpt += c;
    }
    return excerpt;
}

std::u16string lan_advertise_endpoint(const InterfaceLister& list_interfaces,
                                      const LauncherLog& log, LanAddressPurpose purpose) {
    return select_lan_ipv4_address(list_interfaces, log, purpose) + u":" +
           utf8_to_wide(std::to_string(lan_relay_port));
}

// An empty text means disabled; an unknown word throws the operator's sentence.
TransportEncryptionMode parse_transport_encryption(std::string_view text) {
    if (text.empty()) {
        return TransportEncryptionMode::disabled;
    }
    if (std::optional<TransportEncryptionMode> mode = net::parse_transport_encryption_word(text)) {
        return *mode;
    }
    throw std::invalid_argument("Transport encryption must be disabled, optional, or required.");
}

// A relative path is taken from the config file's folder: config "/etc/b/app.conf" and path
// "../keys/t" give "/etc/keys/t". Empty and absolute paths come back unchanged. A config path
// without a folder leaves the path relative.
fs::path resolve_config_relative_path(std::u16string_view config_path_field,
                                      std::u16string_view path) {
    const fs::path typed(wide_to_utf8(path));
    if (typed.empty() || typed.is_absolute()) {
        return typed;
    }
    const fs::path config(wide_to_utf8(config_path_field));
    if (config.has_parent_path()) {
        return (config.parent_path() / typed).lexically_normal();
    }
    return typed.lexically_normal();
}

LanAddressSource system_lan_address_source(const LauncherContext& context) {
    // The log lambda keeps its own copy of the data directory, so it outlives the context
    // reference.
    return {[] { return platform::list_network_interfaces(); },
            [folder = context.data_directory](std::u16string_view line) {
                append_launcher_log(folder, line);
            }};
}

LauncherConnectionSettings validate_connection_settings(const ConnectionFieldTexts& fields,
                                                        const LauncherContext& context,
                                                        const LanAddressSource& address_source,
                                                        LanAddressPurpose purpose) {
    const std::string server = trim_ascii_whitespace(wide_to_utf8(fields.server));
    // The server is trimmed before this test, so a blank-only server counts as empty, while the
    // token file is tested untrimmed.
    if (server.empty() != fields.token_file.empty()) {
        throw std::invalid_argument(
            "Server and Token file must either both be empty or both be filled.");
    }
    LauncherConnectionSettings settings;
    // Computed before anything else, so an address-selection failure throws even when both fields
    // are empty.
    settings.lan_advertise_endpoint =
        lan_advertise_endpoint(address_source.list_interfaces, address_source.log, purpose);
    // The local probe always targets the loopback relay port; the public probe copies it and swaps
    // the endpoint.
    settings.local_probe.endpoint = {"127.0.0.1", lan_relay_port};

    // The LAN relay's own token: reached with its token and its transport secret, always.
    const auto use_lan_relay = [&] {
        settings.token_file = fs::absolute(lan_server_token_path(context));
        settings.transport_secret_file = fs::absolute(lan_transport_secret_path(context));
        settings.local_probe.token = ensure_lan_server_token(context);
        settings.local_probe.transport_encryption = TransportEncryptionMode::required;
        settings.local_probe.transport_secret = ensure_lan_transport_secret(context);
        settings.uses_lan_relay_token = true;
    };
    // With no server, only the LAN relay is used and public_probe stays unset.
    if (server.empty()) {
        use_lan_relay();
        return settings;
    }

    // Children run in their own program folder, so every path handed on is absolute.
    const fs::path token_file =
        fs::absolute(resolve_config_relative_path(fields.config_path, fields.token_file))
            .lexically_normal();
    if (is_lan_server_token_file(context, token_file)) {
        // The server must still parse, but the result is discarded: naming the relay's own token
        // file means using the LAN relay.
        protocol::parse_endpoint(server);
        use_lan_relay();
        return settings;
    }
    settings.token_file = token_file;
    settings.local_probe.token = read_named_secret(token_file);
    // An unreadable or empty token file fails here, before the server text is parsed.
    if (settings.local_probe.token.empty()) {
        throw std::runtime_error("Token file could not be read or is empty: " +
                                 token_file.string());
    }
    // A blank secret field leaves the encryption mode and the secret at the settings' defaults.
    if (holds_non_blank(fields.transport_secret_file)) {
        settings.transport_secret_file =
            fs::absolute(
                resolve_config_relative_path(fields.config_path, fields.transport_secret_file))
                .lexically_normal();
        settings.local_probe.transport_encryption = TransportEncryptionMode::required;
        settings.local_probe.transport_secret = read_named_secret(settings.transport_secret_file);
        if (settings.local_probe.transport_secret.empty()) {
            throw std::runtime_error("Transport Secret file could not be read or is empty: " +
                                     settings.transport_secret_file.string());
        }
    }
    const protocol::Endpoint endpoint = protocol::parse_endpoint(server);
    // Every copy of the relay knows the built-in token; it proves nothing beyond this machine.
    if (settings.local_probe.token == protocol::default_relay_token &&
        !is_loopback_host(endpoint.host)) {
        throw std::runtime_error("Token file holds the built-in default token: " +
                                 token_file.string());
    }
    // Called only for its effect; anything it throws propagates before public_probe is set.
    plan_relay_connection(
        server, token_file.string(),
        std::string(transport_encryption_name(settings.local_probe.transport_encryption)),
        settings.transport_secret_file.string(), wide_to_utf8(settings.lan_advertise_endpoint),
        token_file.string(), lan_transport_secret_path(context).string());
    // The public probe keeps the token, the secret and the encryption mode, and differs only in
    // endpoint.
    settings.public_probe = settings.local_probe;
    settings.public_probe->endpoint = endpoint;
    return settings;
}

// The first pid that differs from the expected one gives foreign with that pid: {10, 10, 42} with
// 10 gives foreign 42. An empty list gives none, and an all-matching list gives expected with pid
// 0.
ListenerOwnership classify_listener_owners(const std::vector<std::uint32_t>& owner_pids,
                                           std::uint32_t expected_pid) {
    for (std::uint32_t pid : owner_pids) {
        if (pid != expected_pid) {
            return {ListenerOwnershipKind::foreign, pid};
        }
    }
    return {owner_pids.empty() ? ListenerOwnershipKind::none : ListenerOwnershipKind::expected, 0};
}

// An expected pid of 0 never matches, even if current_pid is also 0.
bool is_same_running_process(ProcessWaitState state, std::uint32_t expected_pid,
                             std::uint32_t current_pid) {
    return state == ProcessWaitState::running && expected_pid != 0 && current_pid == expected_pid;
}

// The same default policy for every operation.
LanServerStartupPolicy lan_server_startup_policy(LanOperation) { return {}; }

// Codes 0–3 name the operations; any other code gets the generic name.
std::string lan_operation_name(std::int32_t operation) {
    switch (operation) {
        case 0:
            return "manual screen-wall refresh";
        case 1:
            return "automatic screen-wall restore";
        case 2:
            return "fullscreen monitor launch";
        case 3:
            return "agent setup generation";
        default:
            return "LAN operation";
    }
}

}  // namespace brenmarlow::launcher
