/*
 * Reads, atomically replaces and lists files relative to a folder descriptor the caller keeps.
 * Failures come back as std::system_error or, for a listing, as a failure field.
 */
#include "platform/files_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/unique_fd.h"

namespace brenmarlow::platform {

std::optional<std::string> read_file_at(int directory_fd, const std::string& name) {
    // O_NONBLOCK keeps the open from waiting on a FIFO placed at the name. O_NOFOLLOW makes a link
    // fail with ELOOP, which is then thrown.
    const UniqueFd file(
        ::openat(directory_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "open " + name);
    }
    std::string text;
    char buffer[4096];
    // Reads in 4096-byte chunks until read returns 0. A 10000-byte file takes reads of 4096, 4096
    // and 1808, then one empty read.
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "read " + name);
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

void replace_file_at(int directory_fd, const std::string& name, std::string_view text,
                     mode_t mode) {
    // The temporary name is fixed per name: "config" uses ".config.tmp". A leftover from an
    // earlier failed run is removed first so that O_EXCL can create it.
    const std::string temporary = "." + name + ".tmp";
    ::unlinkat(directory_fd, temporary.c_str(), 0);
    const UniqueFd file(::openat(directory_fd, temporary.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) throw std::system_error(errno, std::generic_category(), "create " + temporary);
    std::size_t done = 0;
    int error = 0;
    // fchmod sets the exact mode, because the mode given to openat is reduced by the umask.
    if (::fchmod(file.get(), mode) != 0) error = errno;
    while (error == 0 && done < text.size()) {
        const ssize_t wrote = ::write(file.get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as EIO so that the loop cannot spin.
        if (wrote <= 0) error = wrote < 0 ? errno : EIO;
        if (wrote > 0) done += static_cast<std::size_t>(wrote);
    }
    if (error == 0 && ::fsync(file.get()) != 0) error = errno;
    // The rename comes only after fsync, so the name never points at data that has not yet been
    // flushed.
    if (error == 0 &&
        ::renameat(directory_fd, temporary.c_str(), directory_fd, name.c_str()) != 0) {
        error = errno;
    }
    // On any failure the temporary is removed and the old file stays as it was.
    if (error != 0) {
        ::unlinkat(directory_fd, temporary.c_str(), 0);
        throw std::system_error(error, std::generic_category(), "write " + name);
    }
    ::fsync(directory_fd);
}

DirectoryListing list_directory_at(int directory_fd) {
    DirectoryListing listing;
    // A second descriptor for the same folder is opened because fdopendir takes it over and
    // closedir closes it. The caller's descriptor stays open, and its read position is not moved.
    const int own = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = own >= 0 ? ::fdopendir(own) : nullptr;
    if (entries == nullptr) {
        if (own >= 0) ::close(own);
        listing.failure = ListingFailure::open;
        return listing;
    }
    for (;;) {
        // errno is cleared before each readdir because a null return means either the end or an
        // error, and only errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(entries);
        if (entry == nullptr) break;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") listing.names.emplace_back(name);
    }
    // After a read error the listing still holds the names gathered so far.
    if (errno != 0) listing.failure = ListingFailure::read;
    ::closedir(entries);
    return listing;
}

}  // namespace brenmarlow::platform
