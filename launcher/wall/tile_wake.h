#pragma once
// Wakes a tile's connection thread (or its cursor channel) out of its idle wait when another
// thread gives it work, so the thread can block on its socket until the next timed duty instead
// of polling every few milliseconds. Built on an eventfd; when none can be made the waiter falls
// back to a short time-out, so no work is ever lost, only picked up later.
//
// Threading: signal() from any thread; wait_socket_or_wake and clear() only from the one thread
// that waits. The signal stays set until that thread clears it, so a signal sent between the
// thread's last look at its work and its wait ends the wait at once.

#include <cstdint>

namespace brenmarlow::launcher {

class TileWake {
  public:
    TileWake() noexcept;
    TileWake(const TileWake&) = delete;
    TileWake& operator=(const TileWake&) = delete;
    ~TileWake();

    void signal() noexcept;
    // Resets the signal; the waiter calls it before it looks at its work again.
    void clear() noexcept;
    bool usable() const noexcept { return fd_ >= 0; }
    int native_handle() const noexcept { return fd_; }

  private:
    int fd_ = -1;
};

struct TileWaitResult {
    bool socket_ready = false;  // bytes, end of stream or an error on the socket
    bool woken = false;         // the wake was signalled (and has been cleared)
};

// The waiter's ceiling when the wake could not be made: queued work still goes out this often.
inline constexpr std::int64_t tile_wake_fallback_ms = 8;

// Waits up to `timeout_ms` (0: just looks; negative counts as 0) for the socket to be readable or
// the wake to be signalled; clears the wake when it was.
TileWaitResult wait_socket_or_wake(int socket_fd, TileWake& wake, std::int64_t timeout_ms);

}  // namespace brenmarlow::launcher
