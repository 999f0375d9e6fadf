#pragma once
// Small file steps relative to an open folder descriptor, so that a path cannot be redirected
// between steps: a whole file read without following a link, a file replaced whole and durably,
// and a folder's entry names. Any thread; the descriptors stay the caller's.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenmarlow::platform {

// The file's bytes; nothing when it does not exist. A link or another failure throws
// std::system_error.
std::optional<std::string> read_file_at(int directory_fd, const std::string& name);

// Writes a temporary beside the file, flushes it, renames it over the file and flushes the
// folder: a crash leaves the old or the new text, never part of one. Throws std::system_error.
void replace_file_at(int directory_fd, const std::string& name, std::string_view text, mode_t mode);

enum class ListingFailure { none, open, read };
struct DirectoryListing {
    std::vector<std::string> names;  // without "." and ".."
    ListingFailure failure = ListingFailure::none;
};
// The entries of the folder `directory_fd` holds.
DirectoryListing list_directory_at(int directory_fd);

}  // namespace brenmarlow::platform
