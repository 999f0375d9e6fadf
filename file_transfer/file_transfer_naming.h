#pragma once
// How a transferred file gets its name: the sender's cleaning of a local name, the check that a
// received name stays inside its folder, and the names of the answered frames. Pure functions,
// safe from any thread.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brenmarlow::client {

// Well-formed UTF-8: no overlong forms, surrogates or values above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// File names travel as UTF-8. Throws std::system_error (EILSEQ) for bytes that are not UTF-8.
void require_utf8_file_name(std::string_view name);

// The last component of a local path, cleaned so that any receiver accepts it: control bytes
// and "*/:<>?\| become "_", the second of two adjacent dots becomes "_", trailing dots and
// blanks go, and an empty name or a reserved device stem gives "file". A name that is not UTF-8
// throws std::system_error (EILSEQ).
std::string sanitize_file_name(const std::filesystem::path& path);

// CON, PRN, AUX, NUL, COM1-9 and LPT1-9 as the part before the first dot, any case.
bool is_reserved_device_name(std::string_view name);

// Every element of `directory` equals the element at the same place of `path`.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& directory);

// directory / name in weakly canonical form; std::invalid_argument "File transfer final path is
// outside receive directory." when that leaves the directory or is the directory itself.
std::filesystem::path resolve_received_file_path(const std::filesystem::path& directory,
                                                 std::string_view name);

// "file-start", "file-chunk", "file-complete", "file-cancel", else "file-unknown".
std::string file_transfer_message_name(std::uint16_t message_type);

}  // namespace brenmarlow::client
