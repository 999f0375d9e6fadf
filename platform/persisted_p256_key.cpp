/*
 * Guards the key file by checking owner and mode on descriptors opened with O_NOFOLLOW. The file
 * is reached only relative to a pinned folder descriptor, so the object checked is the object
 * used. create writes the DER bytes to a randomly named file in that folder and syncs it. It then
 * renames the file into place only if the name is free, and syncs the folder. open reads a small
 * file whole and parses it; both pass the DER buffer to secure_wipe before returning or throwing.
 * is_private checks by path and never throws, and remove unlinks by path.
 */
#include "platform/persisted_p256_key.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/fd_io.h"
#include "platform/secret_file.h"
#include "platform/unique_fd.h"

namespace brenmarlow::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

struct Descriptor {
    int fd = -1;
    // A negative fd means nothing is open, so nothing is closed.
    ~Descriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// The type must match, the owner must be the effective user, and there must be no group or other
// bits: 0700 and 0600 pass, while 0750 fails.
bool is_private_status(const struct stat& status, bool folder) {
    return (folder ? S_ISDIR(status.st_mode) : S_ISREG(status.st_mode)) &&
           status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
}

// The folder, opened without following a link, when it is ours and private; else no descriptor
// (errno ENOENT when it is missing).
UniqueFd open_private_folder(const fs::path& folder) {
    // O_NOFOLLOW fails the open when the last component is a link, and O_DIRECTORY fails it for a
    // non-folder; errno stays as open set it, such as ENOENT for a missing folder.
    UniqueFd pinned(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    // A folder that opens but fails fstat or the checks is closed and reported as EPERM.
    if (pinned && (::fstat(pinned.get(), &status) != 0 || !is_private_status(status, true))) {
        pinned.reset();
        errno = EPERM;
    }
    return pinned;
}

std::string random_suffix() {
    unsigned char random[6];
    // A short read counts as failure.
    if (::getrandom(random, sizeof random, 0) != sizeof random) {
        fail(errno, "Cannot name the key file");
    }
    std::string text;
    // Each byte becomes two hex digits, high half first, so 0x3f gives "3f" and six bytes give
    // twelve characters.
    for (const unsigned char byte : random) {
        text += "0123456789abcdef"[byte >> 4];
        text += "0123456789abcdef"[byte & 15];
    }
    return text;
}

fs::path folder_of(const fs::path& path) {
    // A bare name has an empty parent, so "key.der" resolves to ".".
    return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

}  // namespace

bool PersistedP256Key::is_private(const fs::path& path) noexcept {
    struct stat folder {
    }, file{};
    // lstat does not follow links, so a linked folder or file fails the folder and regular-file
    // tests; a missing one gives false.
    return ::lstat(folder_of(path).c_str(), &folder) == 0 && is_private_status(folder, true) &&
           ::lstat(path.c_str(), &file) == 0 && is_private_status(file, false);
}

PersistedP256Key PersistedP256Key::create(const fs::path& path) {
    const fs::path folder = folder_of(path);
    create_private_directories(folder);
    // The folder is pinned and checked before the key is written into it: whoever can enter it
    // or has linked it elsewhere could take the key as it lands.
    const UniqueFd pinned = open_private_folder(folder);
    if (!pinned) {
        throw UnsafeKeyFolder();
    }
    // The key is generated only after the folder has passed its checks.
    protocol::P256SigningKey key = protocol::P256SigningKey::generate();
    protocol::Bytes der = key.to_pkcs8();

    // Written under a fresh name and moved into place without replacing: a crash leaves either no
    // key or a whole one, and two creators cannot both win.
    const std::string name = path.filename().string();
    const std::string temporary = name + "." + random_suffix();
    // O_EXCL with O_NOFOLLOW fails when anything already has the temporary name, including a
    // planted link.
    Descriptor file{::openat(pinned.get(), temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (file.fd < 0) {
        protocol::secure_wipe(der);
        fail(errno, "Cannot create the key file");
    }
    try {
        // The mode given to openat is reduced by the umask; fchmod sets 0600 exactly.
        if (::fchmod(file.fd, 0600) != 0) {
            fail(errno, "Cannot protect the key file");
        }
        if (!write_fully(file.fd, std::as_bytes(std::span(der)))) {
            fail(errno, "Cannot write the key file");
        }
        if (::fsync(file.fd) != 0) {
            fail(errno, "Cannot sync the key file");
        }
        // RENAME_NOREPLACE fails with EEXIST when a key already has the final name.
        if (::syscall(SYS_renameat2, pinned.get(), temporary.c_str(), pinned.get(), name.c_str(),
                      RENAME_NOREPLACE) != 0) {
            fail(errno, "Cannot place the key file");
        }
    } catch (...) {
        protocol::secure_wipe(der);
        ::unlinkat(pinned.get(), temporary.c_str(), 0);
        throw;
    }
    protocol::secure_wipe(der);
    // Syncing the folder makes the new name itself durable.
    if (::fsync(pinned.get()) != 0) {
        fail(errno, "Cannot sync the key folder");
    }
    return PersistedP256Key(std::move(key));
}

std::optional<PersistedP256Key> PersistedP256Key::open(const fs::path& path) {
    // The folder is pinned first, so the file checked below is the one in the checked folder.
    const UniqueFd folder = open_private_folder(folder_of(path));
    // A missing folder means there is no key.
    if (!folder && errno == ENOENT) {
        return std::nullopt;
    }
    if (!folder) {
        throw UnsafeKeyFolder();
    }
    Descriptor file{::openat(folder.get(), path.filename().c_str(),
                             O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (file.fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        // ELOOP is what O_NOFOLLOW gives for a link, so a link falls through to the not-private
        // error instead of a system_error.
        if (errno != ELOOP) {
            fail(errno, "Cannot open the key file");
        }
    }
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0 || !is_private_status(status, false)) {
        throw std::runtime_error("The key file is not a private regular file of this user.");
    }
    constexpr off_t key_file_limit = 4096;
    // An empty file or one over 4096 bytes is rejected before any buffer is allocated.
    if (status.st_size <= 0 || status.st_size > key_file_limit) {
        throw std::invalid_argument("P-256 private key is invalid.");
    }
    protocol::Bytes der(static_cast<std::size_t>(status.st_size));
    std::size_t filled = 0;
    // Short reads are continued and EINTR retried; a read of 0 before the buffer fills is reported
    // as EIO.
    while (filled < der.size()) {
        const ssize_t got = ::read(file.fd, der.data() + filled, der.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            protocol::secure_wipe(der);
            fail(got < 0 ? errno : EIO, "Cannot read the key file");
        }
        filled += static_cast<std::size_t>(got);
    }
    try {
        // The buffer is wiped whether parsing succeeds or throws.
        PersistedP256Key key(protocol::P256SigningKey::from_pkcs8(der));
        protocol::secure_wipe(der);
        return key;
    } catch (...) {
        protocol::secure_wipe(der);
        throw;
    }
}

bool PersistedP256Key::remove(const fs::path& path) {
    // Works by path with no folder checks; only a missing file returns false, and any other error
    // throws.
    if (::unlink(path.c_str()) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    fail(errno, "Cannot delete the key file");
}

}  // namespace brenmarlow::platform
