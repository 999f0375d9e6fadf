#pragma once
// How the installer looks at files: a symbolic link anywhere it looks is refused, never
// followed, and an object that changed between two looks is refused. Paths are classified with
// lstat semantics, objects are identified through O_PATH|O_NOFOLLOW descriptors, and removals go
// through a descriptor of the pinned directory, re-identified at each step.
//
// An identity is (volume, index, creation): volume = major << 20 | minor of the device, index =
// the inode, creation = the birth time where the file system keeps one, else 0 (the change time
// would not do: every rename changes it). Times are 100 ns ticks since 1970.
//
// Single-threaded. Failures are std::runtime_error with the texts in the source; the number after
// "errno " is the errno of the failed call.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brenmarlow::agent_installer {

struct PathInspection {
    bool exists = false;
    bool is_directory = false;
    bool is_regular_file = false;
    bool operator==(const PathInspection&) const = default;
};

struct PathIdentity {
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    std::uint64_t creation_time = 0;
    std::uint64_t last_write_time = 0;
    std::uint64_t size = 0;  // 0 for a directory
    bool is_directory = false;
    bool operator==(const PathIdentity&) const = default;
};

struct DirectoryObjectIdentity {
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    std::uint64_t creation_time = 0;
    bool operator==(const DirectoryObjectIdentity&) const = default;
};

DirectoryObjectIdentity object_identity_of(const PathIdentity& identity);

// Every look at a file goes through this statx; tests replace it to take the birth time away or
// to act between two looks, as another process could.
struct FileProbe {
    std::function<int(int directory_fd, const char* path, int flags, unsigned mask,
                      struct statx* result)>
        statx =
            [](int directory_fd, const char* path, int flags, unsigned mask, struct statx* result) {
                return ::statx(directory_fd, path, flags, mask, result);
            };
};

// The identity of what `fd` holds (an O_PATH descriptor will do); nothing when it cannot be read.
std::optional<PathIdentity> descriptor_identity(int fd, const FileProbe& probe = {});

PathInspection inspect_install_path(const std::filesystem::path& path, const FileProbe& probe = {});
PathIdentity capture_path_identity(const std::filesystem::path& path, PathInspection expected,
                                   const FileProbe& probe = {});
// Removes the directory and everything below it, entry by entry through the pinned directory;
// returns once the path no longer exists (at once when it never did).
void remove_pinned_transaction_tree(const std::filesystem::path& path,
                                    std::optional<DirectoryObjectIdentity> expected,
                                    const FileProbe& probe = {});
// The whole file, which must be a regular file before and after the read.
std::string read_installation_file_bytes(const std::filesystem::path& path,
                                         const FileProbe& probe = {});

}  // namespace brenmarlow::agent_installer
