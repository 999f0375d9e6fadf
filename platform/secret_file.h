#pragma once
// Small secret files (tokens, shared secrets) kept private to the user: folders 0700, files
// 0600, never read or written through a symbolic link, replaced atomically so that a reader sees
// the old or the new content and never half of it. Secret texts are overwritten before their
// memory is released. Safe from any thread; concurrent writers of one path end with one whole
// file from one of them.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenmarlow::platform {

// Overwrites the bytes of a text (its whole allocation) so a released secret leaves no copy.
void wipe_secret(std::string& text) noexcept;

// Creates every missing folder of `folder` with mode 0700; existing folders are left alone.
// Throws std::filesystem::filesystem_error.
void create_private_directories(const std::filesystem::path& folder);

// The whole file, trimmed of ASCII white space at both ends. A missing file, a symbolic link
// and anything but a regular file read as empty (a link is never followed). Read errors throw
// std::runtime_error "Cannot open the <noun> file." / "Cannot read the <noun> file.".
std::string read_secret_file(const std::filesystem::path& path, std::string_view noun);

// Writes `content` as the whole file: a fresh 0600 file beside `path` (exclusive create, no
// link followed), synced, then renamed over `path`, whose parents are created 0700. A link at
// `path` is replaced, its target untouched. Throws std::runtime_error "Cannot create the <noun>
// file." / "Cannot write the <noun> file." and leaves no temporary file behind.
void replace_secret_file(const std::filesystem::path& path, std::string_view content,
                         std::string_view noun);

}  // namespace brenmarlow::platform
