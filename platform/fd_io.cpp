/*
 * Loops of write and read that restart on EINTR and resume after a short transfer, so the whole
 * span is moved in one call.
 */
#include "platform/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace brenmarlow::platform {

bool write_fully(int fd, std::span<const std::byte> bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            // A zero-byte write would make the loop spin forever, so it ends the call with errno
            // set to EIO.
            if (put == 0) errno = EIO;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(put));
    }
    return true;
}

std::size_t read_fully(int fd, std::span<std::byte> buffer) noexcept {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file and an error both stop here. A count below the buffer size is the only sign
        // of either.
        if (got <= 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

}  // namespace brenmarlow::platform
