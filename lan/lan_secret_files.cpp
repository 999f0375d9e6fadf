/*
 * Finds or creates the LAN token and transport secret files and returns their value, wiping the
 * secret strings it makes along the way.
 */
#include "lan/lan_secret_files.h"

#include <stdexcept>

#include "platform/secret_file.h"

namespace brenmarlow::lan {
namespace {

bool is_one_line(std::string_view text) {
    return !text.empty() && text.find_first_of("\r\n") == std::string_view::npos;
}

// Wipes its text whenever it leaves scope, including through an exception, so a temporary copy of
// a secret is wiped before its memory is freed.
struct WipedString {
    std::string text;
    ~WipedString() { platform::wipe_secret(text); }
};

}  // namespace

std::filesystem::path lan_token_path(const std::filesystem::path& lan_wall_folder) {
    return lan_wall_folder / "server.token";
}

std::filesystem::path transport_secret_path_beside(const std::filesystem::path& token_path) {
    return token_path.parent_path() / "transport.secret";
}

bool is_reusable_lan_token(std::string_view trimmed) {
    return is_one_line(trimmed) && trimmed != protocol::default_relay_token;
}

bool is_reusable_transport_secret(std::string_view trimmed) { return is_one_line(trimmed); }

std::string ensure_secret_file(const std::filesystem::path& path, const SecretFileRule& rule) {
    {
        std::string existing = platform::read_secret_file(path, rule.noun);
        if (rule.reusable(existing)) {
            return existing;
        }
        platform::wipe_secret(existing);
    }
    std::string value = rule.generate();
    try {
        {
            WipedString line{value + "\n"};
            platform::replace_secret_file(path, line.text, rule.noun);
        }
        WipedString written{platform::read_secret_file(path, rule.noun)};
        // The file is read back and compared, so the caller never gets a value that differs from
        // what the file holds.
        if (written.text != value) {
            throw std::runtime_error(std::string(rule.noun) + " file verification failed.");
        }
    } catch (...) {
        platform::wipe_secret(value);
        throw;
    }
    return value;
}

}  // namespace brenmarlow::lan
