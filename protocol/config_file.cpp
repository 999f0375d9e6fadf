#include "protocol/config_file.h"

#include <filesystem>

#include "protocol/crypto/crypto.h"

namespace brenmarlow::protocol {

std::string_view trim_white_space(std::string_view text) {
    const std::size_t first = text.find_first_not_of(setting_white_space);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(setting_white_space) - first + 1);
}

std::string resolve_config_relative_path(std::string_view config_path, std::string_view path) {
    const std::filesystem::path value(path);
    if (value.is_absolute()) {
        return std::string(path);
    }
    const std::filesystem::path folder = std::filesystem::path(config_path).parent_path();
    if (folder.empty()) {
        return std::string(path);
    }
    return (folder / value).lexically_normal().string();
}

void wipe_text(std::string& text) noexcept {
    text.resize(text.capacity());
    secure_wipe(text);
}

}  // namespace brenmarlow::protocol
