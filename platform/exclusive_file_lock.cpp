/*
 * Opens a lock file, then takes a non-blocking exclusive flock on it. try_exclusive_file_lock does
 * both and returns the descriptor that holds the lock, or an empty one when the lock is held
 * elsewhere.
 */
#include "platform/exclusive_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <system_error>

namespace brenmarlow::platform {

UniqueFd open_lock_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) {
        throw std::system_error(errno, std::generic_category(),
                                "Could not open the lock " + path.string());
    }
    return file;
}

bool try_lock_exclusive(int lock_file) {
    int result;
    do {
        result = ::flock(lock_file, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    // Only EWOULDBLOCK, meaning the lock is held elsewhere, becomes false. EINTR was already
    // retried in the loop above.
    if (result != 0 && errno != EWOULDBLOCK) {
        throw std::system_error(errno, std::generic_category(), "Could not lock the file");
    }
    return result == 0;
}

UniqueFd try_exclusive_file_lock(const std::filesystem::path& path) {
    UniqueFd file = open_lock_file(path);
    return try_lock_exclusive(file.get()) ? std::move(file) : UniqueFd();
}

}  // namespace brenmarlow::platform
