#include "launcher/wall/tile_wake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace brenmarlow::launcher {

TileWake::TileWake() noexcept : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TileWake::~TileWake() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void TileWake::signal() noexcept {
    if (fd_ < 0) {
        return;
    }
    const std::uint64_t one = 1;
    // EAGAIN only when the counter is about to overflow: it is signalled already.
    while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void TileWake::clear() noexcept {
    if (fd_ < 0) {
        return;
    }
    std::uint64_t count = 0;
    while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

TileWaitResult wait_socket_or_wake(int socket_fd, TileWake& wake, std::int64_t timeout_ms) {
    timeout_ms = std::max<std::int64_t>(timeout_ms, 0);
    if (!wake.usable()) {
        timeout_ms = std::min(timeout_ms, tile_wake_fallback_ms);
    }
    pollfd entries[2] = {{socket_fd, POLLIN, 0}, {wake.native_handle(), POLLIN, 0}};
    const int ready =
        ::poll(entries, 2, static_cast<int>(std::min<std::int64_t>(timeout_ms, INT_MAX)));
    TileWaitResult result;
    if (ready < 0) {
        // Interrupted: the caller looks at its work and the socket again, as after a wake.
        result.socket_ready = true;
        return result;
    }
    result.socket_ready = entries[0].revents != 0;
    result.woken = entries[1].revents != 0;
    if (result.woken) {
        wake.clear();
    }
    return result;
}

}  // namespace brenmarlow::launcher
