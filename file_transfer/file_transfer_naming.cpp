/*
 * Checks file names for well-formed UTF-8, rewrites a path's last element into a portable file
 * name, and resolves a received name to a path that must stay inside a receive directory. Both
 * sanitize_file_name and resolve_received_file_path call require_utf8_file_name first, so
 * ill-formed names fail with EILSEQ before any rewriting. Containment is tested element by element
 * through path_is_within, not by string prefix.
 */
#include "file_transfer/file_transfer_naming.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "protocol/file_transfer.h"
#include "protocol/frame.h"

namespace brenmarlow::client {
namespace {

// Length of the UTF-8 sequence that starts at text[index], or 0 when it is not well formed
// (overlong forms, surrogates and values above U+10FFFF included).
std::size_t utf8_sequence_length(std::string_view text, std::size_t index) {
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(index);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // With lead E0 the second byte must be at least A0, otherwise the three bytes would encode
        // a value below U+0800, an overlong form.
        if (lead == 0xE0) low = 0xA0;
        // With lead ED a second byte above 9F would encode the surrogates U+D800 to U+DFFF.
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 needs a second byte of at least 90 to avoid overlong forms, and F4 at most 8F to stay
        // at or below U+10FFFF.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as ill-formed.
    if (index + length > text.size()) return 0;
    if (byte(index + 1) < low || byte(index + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(index + i) < 0x80 || byte(index + i) > 0xBF) return 0;
    }
    return length;
}

bool is_forbidden_name_byte(unsigned char c) {
    // Control bytes 0x00 to 0x1F and the characters below all become '_' in sanitize_file_name.
    if (c <= 0x1F) return true;
    switch (c) {
        case '"':
        case '*':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '\\':
        case '|':
            return true;
        default:
            return false;
    }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

void require_utf8_file_name(std::string_view name) {
    if (!is_valid_utf8(name)) {
        throw std::system_error(EILSEQ, std::generic_category(), "File name is not valid UTF-8");
    }
}

bool is_reserved_device_name(std::string_view name) {
    return file_transfer::is_reserved_device_name(name);
}

std::string sanitize_file_name(const std::filesystem::path& path) {
    std::string name = path.filename().native();
    if (name.empty() && path.has_relative_path()) {
        // "dir/" has an empty file name; the folder's own name is the one the user meant.
        name = path.parent_path().filename().native();
    }
    require_utf8_file_name(name);
    if (name.empty() || name == ".") return "file";
    for (char& c : name) {
        if (is_forbidden_name_byte(static_cast<unsigned char>(c))) c = '_';
    }
    // Each ".." pair is broken by replacing its second dot and skipping past it: "a...b" becomes
    // "a._.b".
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (name[i] == '.' && name[i - 1] == '.') {
            name[i] = '_';
            ++i;
        }
    }
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    // A name made only of dots or spaces ends empty here, and device names rejected by the
    // protocol check also fall back to "file".
    if (name.empty() || name == "." || is_reserved_device_name(name)) return "file";
    return name;
}

// A path equal to the directory counts as within it; a directory with more elements than the path
// does not.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& directory) {
    auto path_it = path.begin();
    for (auto dir_it = directory.begin(); dir_it != directory.end(); ++dir_it, ++path_it) {
        // A trailing separator shows up as an empty last element; it adds nothing.
        if (dir_it->empty() && std::next(dir_it) == directory.end()) break;
        if (path_it == path.end() || *path_it != *dir_it) return false;
    }
    return true;
}

std::filesystem::path resolve_received_file_path(const std::filesystem::path& directory,
                                                 std::string_view name) {
    require_utf8_file_name(name);
    // Normalised without a trailing separator, so "dir/." compares equal to "dir".
    const auto normal = [](const std::filesystem::path& path) {
        // weakly_canonical resolves the existing part of the path, and lexically_normal folds any
        // remaining "." and "..", so a name like "../x" lands outside base.
        std::filesystem::path result = std::filesystem::weakly_canonical(path).lexically_normal();
        if (!result.has_filename() && result.has_relative_path()) result = result.parent_path();
        return result;
    };
    const std::filesystem::path result =
        normal(directory / std::filesystem::path(std::string(name)));
    const std::filesystem::path base = normal(directory);
    // Rejecting result == base stops a name such as "." from naming the receive directory itself.
    if (!path_is_within(result, base) || result == base) {
        throw std::invalid_argument("File transfer final path is outside receive directory.");
    }
    return result;
}

std::string file_transfer_message_name(std::uint16_t message_type) {
    // Message types without a known name map to "file-unknown".
    return std::string(file_transfer::file_message_name(message_type).value_or("file-unknown"));
}

}  // namespace brenmarlow::client
