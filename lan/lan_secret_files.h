#pragma once
// The LAN relay's token and transport secret files, shared by the relay's LAN window and the
// launcher: both use <lan-wall>/server.token and transport.secret beside it, and each reuses what
// the other wrote. Safe from any thread (see platform/secret_file.h).

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/endpoint.h"

namespace brenmarlow::lan {

inline constexpr std::string_view lan_token_prefix = "brenmarlow-lan-";

std::filesystem::path lan_token_path(const std::filesystem::path& lan_wall_folder);
std::filesystem::path transport_secret_path_beside(const std::filesystem::path& token_path);

// A trimmed file content that may be used as it stands: not empty and one line; a token also
// not the built-in default.
bool is_reusable_lan_token(std::string_view trimmed);
bool is_reusable_transport_secret(std::string_view trimmed);

struct SecretFileRule {
    std::string_view noun;  // "LAN server token", in error texts
    bool (*reusable)(std::string_view trimmed);
    std::function<std::string()> generate;  // a fresh value, without line end
};

// The reusable value in the file, else a generated one written as value + LF (0600, folders
// 0700, atomic replace, no link followed) and read back. Throws std::runtime_error; a read-back
// that differs is "<noun> file verification failed.".
std::string ensure_secret_file(const std::filesystem::path& path, const SecretFileRule& rule);

}  // namespace brenmarlow::lan
