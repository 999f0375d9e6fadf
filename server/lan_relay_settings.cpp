/*
 * Resolves the LAN relay's data directory and secret-file paths, creates or reuses its token and
 * transport secret, and picks its IPv4 address. Each secret is handed to lan::ensure_secret_file
 * with three things: a noun for messages, a reuse check, and a generator built on generate_secret.
 * Failures of the directory lookup and the address choice become runtime_error with a message for
 * the user.
 */
#include "server/lan_relay_settings.h"

#include <stdexcept>

#include "lan/lan_secret_files.h"
#include "platform/data_directories.h"
#include "platform/secret_file.h"
#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::server {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t secret_random_bytes = 32;
constexpr std::string_view token_noun = "LAN server token";
constexpr std::string_view secret_noun = "LAN transport secret";

// 64 random hex digits after `prefix`.
std::string generate_secret(std::string_view prefix, std::string_view noun) {
    protocol::Bytes random;
    try {
        // Any exception from the random source becomes one runtime_error naming the secret being
        // created.
        random = protocol::random_bytes(secret_random_bytes);
    } catch (const std::exception&) {
        throw std::runtime_error("RAND_bytes failed while creating the " + std::string(noun) + ".");
    }
    // The 32 random bytes give 64 hex digits, so a token is the prefix plus 64 digits; the raw
    // bytes are wiped once encoded.
    std::string value = std::string(prefix) + protocol::to_hex(random);
    protocol::secure_wipe(random);
    return value;
}

}  // namespace

fs::path user_data_directory() {
    try {
        // Any runtime_error from the platform lookup is replaced by a message about the token
        // file.
        return platform::user_data_directory();
    } catch (const std::runtime_error&) {
        throw std::runtime_error("HOME is unavailable; cannot create the LAN server token file.");
    }
}

fs::path relay_lan_token_path() { return lan::lan_token_path(user_data_directory() / "lan-wall"); }

fs::path relay_lan_transport_secret_path(const fs::path& token_path) {
    return lan::transport_secret_path_beside(token_path);
}

std::string read_relay_lan_token(const fs::path& path) {
    return platform::read_secret_file(path, token_noun);
}

std::string ensure_relay_lan_token(const fs::path& path) {
    return lan::ensure_secret_file(
        path, {token_noun, lan::is_reusable_lan_token,
               [] { return generate_secret(lan_relay_token_prefix, token_noun); }});
}

std::string ensure_relay_lan_transport_secret(const fs::path& path) {
    // The transport secret has an empty prefix, so it is the 64 hex digits alone.
    return lan::ensure_secret_file(path, {secret_noun, lan::is_reusable_transport_secret,
                                          [] { return generate_secret("", secret_noun); }});
}

std::string choose_relay_lan_ipv4() {
    std::optional<std::string> chosen = choose_lan_ipv4(list_network_interfaces());
    if (!chosen) {
        throw std::runtime_error("No usable IPv4 address was found on an active LAN adapter.");
    }
    return *chosen;
}

}  // namespace brenmarlow::server
