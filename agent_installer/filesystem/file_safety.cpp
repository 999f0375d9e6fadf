/*
 * Classifies, identifies, removes and reads installer paths through statx calls that never follow
 * a final symbolic link, and refuses anything that changed between two looks. inspect_at sorts a
 * name into missing, directory or regular file; status_of and identity_from turn a descriptor into
 * an identity; name_is checks that a name still refers to the object a descriptor holds. Tree
 * removal opens the root once, then empties it recursively through descriptors, re-identifying
 * each directory before its rmdir. The file-local counter is reset by each tree removal so the
 * crash kill point fires after its first file unlink.
 */
#include "agent_installer/filesystem/file_safety.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "agent_installer/filesystem/kill_point.h"
#include "platform/files_at.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_installer {
namespace {

using platform::UniqueFd;

// Every field identity_from reads, so a statx with this mask can fill a whole PathIdentity; the
// birth time may still come back unset.
constexpr unsigned identity_mask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_BTIME;
// An entry created during removal makes another listing pass necessary; after this many passes the
// directory is treated as never settling.
constexpr int max_removal_passes = 32;
// Files removed by the current tree removal (the crash harness stops after the first).
thread_local int files_removed_from_tree = 0;

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

[[noreturn]] void refuse_with(const std::string& text, int code) {
    refuse(text + "; errno " + std::to_string(code) + ".");
}

// Seconds times 10,000,000 plus nanoseconds divided by 100: tv_sec 2, tv_nsec 350 gives 20,000,003
// ticks.
std::uint64_t ticks(const statx_timestamp& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 10'000'000ULL + time.tv_nsec / 100;
}

PathIdentity identity_from(const struct statx& status) {
    PathIdentity identity;
    // The major number sits above the low 20 bits that hold the minor: major 8, minor 1 gives
    // 8,388,609.
    identity.volume_serial = (status.stx_dev_major << 20) | (status.stx_dev_minor & 0xFFFFF);
    identity.file_index = status.stx_ino;
    // When the file system reports no birth time the creation part is 0, so identities on such a
    // file system differ only by volume and inode.
    identity.creation_time = (status.stx_mask & STATX_BTIME) != 0 ? ticks(status.stx_btime) : 0;
    identity.last_write_time = ticks(status.stx_mtime);
    identity.is_directory = S_ISDIR(status.stx_mode);
    identity.size = identity.is_directory ? 0 : status.stx_size;
    return identity;
}

// `name` relative to `directory_fd` (AT_FDCWD for a whole path), never following a final link.
PathInspection inspect_at(int directory_fd, const char* name, const FileProbe& probe) {
    struct statx status {};
    if (probe.statx(directory_fd, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE, &status) != 0) {
        // A missing parent is as missing as a missing name.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        refuse("Could not inspect an Agent installation path with Win32 attributes.");
    }
    if (S_ISLNK(status.stx_mode)) {
        struct statx target {};
        // The second statx follows the link only to choose the message: a missing target gets the
        // dangling-link text, and any other link, or a failed lookup for another reason, gets the
        // generic one.
        if (probe.statx(directory_fd, name, 0, STATX_TYPE, &target) != 0 && errno == ENOENT) {
            refuse("Agent installation paths must not contain dangling symlinks.");
        }
        refuse("Agent installation paths must not contain reparse points or symlinks.");
    }
    if (S_ISDIR(status.stx_mode)) return {true, true, false};
    if (S_ISREG(status.stx_mode)) return {true, false, true};
    // FIFOs, sockets and device nodes land here.
    refuse("Agent installation path has an unsupported file type.");
}

std::optional<struct statx> status_of(int fd, const FileProbe& probe) {
    struct statx status {};
    // The empty name with AT_EMPTY_PATH makes statx describe the descriptor itself, including an
    // O_PATH descriptor, rather than any name.
    if (probe.statx(fd, "", AT_EMPTY_PATH, identity_mask, &status) != 0) return std::nullopt;
    return status;
}

DirectoryObjectIdentity pinned_identity(int fd, const FileProbe& probe, const char* failure) {
    const auto status = status_of(fd, probe);
    // A failed statx and a non-directory give the same caller-chosen text.
    if (!status || !S_ISDIR(status->stx_mode)) refuse(failure);
    return object_identity_of(identity_from(*status));
}

// Same object as `fd` under `name` in `directory_fd`, looked at without following links.
bool name_is(int directory_fd, const char* name, int fd, const FileProbe& probe) {
    struct statx named {};
    const auto held = status_of(fd, probe);
    return held &&
           probe.statx(directory_fd, name, AT_SYMLINK_NOFOLLOW, identity_mask, &named) == 0 &&
           object_identity_of(identity_from(named)) == object_identity_of(identity_from(*held)) &&
           (named.stx_mode & S_IFMT) == (held->stx_mode & S_IFMT);
}

void remove_file_at(int directory_fd, const char* name, const FileProbe& probe) {
    // O_PATH with O_NOFOLLOW opens a link as itself, so a link swapped in after inspection shows
    // up as non-regular below instead of being followed.
    const UniqueFd file(::openat(directory_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!file) refuse("Could not open an Agent transaction file for removal.");
    const auto status = status_of(file.get(), probe);
    if (!status || !S_ISREG(status->stx_mode)) {
        refuse("Refusing to remove a non-regular Agent transaction file.");
    }
    // unlink works on names, so the name must still be the file just checked.
    if (!name_is(directory_fd, name, file.get(), probe) || ::unlinkat(directory_fd, name, 0) != 0) {
        refuse("Could not remove an Agent transaction file safely.");
    }
    // Only the first removal in a tree triggers the kill point, giving the crash tests one
    // interruption with a partly removed tree.
    if (++files_removed_from_tree == 1) BRENMARLOW_KILL_POINT("tree-removal-first-file");
    // Confirms the name is gone, so an entry recreated under the same name right after the unlink
    // is refused.
    if (inspect_at(directory_fd, name, probe).exists) {
        refuse("Agent installation transaction path unexpectedly exists.");
    }
}

// Empties the pinned directory `fd`, in passes until a listing finds nothing.
void empty_pinned_directory(int fd, const FileProbe& probe) {
    for (int pass = 0; pass < max_removal_passes; ++pass) {
        const platform::DirectoryListing listing = platform::list_directory_at(fd);
        if (listing.failure == platform::ListingFailure::open) {
            refuse("Could not enumerate the pinned Agent transaction directory.");
        }
        if (listing.failure == platform::ListingFailure::read) {
            refuse("Pinned Agent transaction directory enumeration failed.");
        }
        const std::vector<std::string>& names = listing.names;
        if (names.empty()) return;
        for (const std::string& name : names) {
            // A name listed but gone by the time it is inspected is skipped; the next pass lists
            // again anyway.
            const PathInspection found = inspect_at(fd, name.c_str(), probe);
            if (!found.exists) continue;
            if (!found.is_directory) {
                remove_file_at(fd, name.c_str(), probe);
                continue;
            }
            const UniqueFd child(
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) refuse("Could not pin the Agent transaction directory for removal.");
            const DirectoryObjectIdentity pinned = pinned_identity(
                child.get(), probe, "Pinned Agent transaction removal root is unsafe.");
            empty_pinned_directory(child.get(), probe);
            // Both the pinned object and the name's binding to it must still hold before rmdir,
            // otherwise the rmdir could act on a directory that replaced it.
            if (pinned_identity(child.get(), probe,
                                "Pinned Agent transaction directory identity changed.") != pinned ||
                !name_is(fd, name.c_str(), child.get(), probe)) {
                refuse("Pinned Agent transaction directory identity changed.");
            }
            // rmdir refuses a directory that is not empty, so nothing swapped in is lost.
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
                refuse("Could not remove an Agent transaction directory safely.");
            }
        }
    }
    refuse("Agent transaction directory could not reach a stable empty state.");
}

}  // namespace

// Drops write time, size and type so a directory whose contents changed during removal still
// matches its pinned identity.
DirectoryObjectIdentity object_identity_of(const PathIdentity& identity) {
    return {identity.volume_serial, identity.file_index, identity.creation_time};
}

std::optional<PathIdentity> descriptor_identity(int fd, const FileProbe& probe) {
    const auto status = status_of(fd, probe);
    if (!status) return std::nullopt;
    return identity_from(*status);
}

PathInspection inspect_install_path(const std::filesystem::path& path, const FileProbe& probe) {
    return inspect_at(AT_FDCWD, path.c_str(), probe);
}

PathIdentity capture_path_identity(const std::filesystem::path& path, PathInspection expected,
                                   const FileProbe& probe) {
    // Both flags false or both true fail this test, so only a plain directory or a plain regular
    // file is accepted.
    if (!expected.exists || expected.is_directory == expected.is_regular_file) {
        refuse("Cannot identify a missing or unsupported Agent installation path.");
    }
    const UniqueFd held(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!held) {
        refuse_with("Could not open an Agent installation path for identity validation", errno);
    }
    const auto status = status_of(held.get(), probe);
    if (!status) refuse_with("Could not query an Agent installation path identity", errno);
    // O_PATH with O_NOFOLLOW opens a link itself, so a link placed at the path since the
    // inspection is caught here.
    if (S_ISLNK(status->stx_mode))
        refuse("Agent installation path identity resolved to a reparse point.");
    if (S_ISDIR(status->stx_mode) != expected.is_directory) {
        refuse("Agent installation path type changed during identity validation.");
    }
    // The path is inspected again and bound to the held descriptor after the descriptor's status
    // was read, so the returned identity belongs to the object still at that path.
    if (inspect_install_path(path, probe) != expected ||
        !name_is(AT_FDCWD, path.c_str(), held.get(), probe)) {
        refuse("Agent installation path changed during identity validation.");
    }
    return identity_from(*status);
}

void remove_pinned_transaction_tree(const std::filesystem::path& path,
                                    std::optional<DirectoryObjectIdentity> expected,
                                    const FileProbe& probe) {
    const PathInspection found = inspect_install_path(path, probe);
    if (!found.exists) return;
    if (!found.is_directory) refuse("Refusing to remove a non-directory Agent transaction path.");
    const UniqueFd pin(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!pin) refuse("Could not pin the Agent transaction directory for removal.");
    const DirectoryObjectIdentity pinned =
        pinned_identity(pin.get(), probe, "Pinned Agent transaction removal root is unsafe.");
    if (expected && *expected != pinned) {
        refuse("Refusing to remove a replaced Agent transaction directory identity.");
    }
    // Reset before emptying so the kill point fires on the first file of this tree, not of an
    // earlier one.
    files_removed_from_tree = 0;
    empty_pinned_directory(pin.get(), probe);

    const auto parent_path =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = path.filename().string();
    // Emptying may take several passes; the pinned identity and the parent entry are rechecked
    // after it, immediately before the final rmdir.
    if (!parent ||
        pinned_identity(pin.get(), probe, "Pinned Agent transaction directory identity changed.") !=
            pinned ||
        !name_is(parent.get(), name.c_str(), pin.get(), probe)) {
        refuse("Pinned Agent transaction directory identity changed.");
    }
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        refuse("Could not remove an Agent transaction directory safely.");
    }
    if (inspect_install_path(path, probe).exists) {
        refuse("Agent installation transaction path unexpectedly exists.");
    }
}

std::string read_installation_file_bytes(const std::filesystem::path& path,
                                         const FileProbe& probe) {
    // Only an existing regular file matches this inspection exactly.
    const PathInspection regular{true, false, true};
    if (inspect_install_path(path, probe) != regular) {
        refuse("Agent installation file is missing or invalid.");
    }
    // Non-blocking, so a FIFO swapped in after the look cannot hold the installer.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) refuse("Could not read Agent installer package.");
    const auto status = status_of(file.get(), probe);
    if (!status) refuse("Could not read Agent installer package size.");
    if (!S_ISREG(status->stx_mode)) refuse("Agent installation file is missing or invalid.");
    // The buffer is sized from the opened descriptor's statx, so a file that grows after this
    // point is read only up to that size.
    std::string bytes(status->stx_size, '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) continue;
        // End of file before the expected size (a file that shrank) and any read error other than
        // EINTR both refuse.
        if (got <= 0) refuse("Could not read Agent installer package bytes.");
        done += static_cast<std::size_t>(got);
    }
    // The second inspection refuses a path that became a link or other type while the bytes were
    // read.
    if (inspect_install_path(path, probe) != regular) {
        refuse("Agent installation file is missing or invalid.");
    }
    return bytes;
}

}  // namespace brenmarlow::agent_installer
