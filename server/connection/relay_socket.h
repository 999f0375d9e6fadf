#pragma once
// Socket operations only the relay needs: the frame receive that checks size and envelope
// head before reading a payload, and the byte-level reads and writes of the HTTP download
// on the relay port. Failures are exceptions; none of these closes the caller's socket.

#include <atomic>
#include <cstdint>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "server/connection/payload_recycler.h"

namespace brenmarlow::server {

inline constexpr std::uint32_t max_relay_payload_bytes = 67108864;
inline constexpr std::uint32_t max_video_frame_payload_bytes = 16777216;
inline constexpr std::size_t max_delimited_input_bytes = 8192;

// Bytes the whole relay holds in frames still being received, so that no set of peers can
// make it hold more than the capacity by announcing large frames and sending little.
// Threading: safe from any thread.
class PartialFrameBudget {
  public:
    explicit PartialFrameBudget(std::uint64_t capacity_bytes) : capacity_bytes_(capacity_bytes) {}
    PartialFrameBudget(const PartialFrameBudget&) = delete;
    PartialFrameBudget& operator=(const PartialFrameBudget&) = delete;

    // False, and nothing taken, when the bytes do not fit.
    bool try_reserve(std::uint64_t bytes);
    void release(std::uint64_t bytes) noexcept;
    std::uint64_t held_bytes() const { return held_bytes_.load(); }
    std::uint64_t capacity_bytes() const { return capacity_bytes_; }

  private:
    const std::uint64_t capacity_bytes_;
    std::atomic<std::uint64_t> held_bytes_{0};
};

inline constexpr std::uint64_t relay_partial_frame_budget_bytes = 256ULL * 1024 * 1024;

struct FrameReceiveLimits {
    // Payload room is taken from here as bytes arrive; none: unbounded.
    PartialFrameBudget* budget = nullptr;
    // Once the first header byte is in, the whole frame must follow within this time;
    // 0: only the socket's receive timeout bounds each wait.
    std::int64_t frame_timeout_ms = 0;
    // The payload goes into a buffer from here when there is one: memory the connection
    // already holds from frames it received whole, so it does not count against arrival.
    PayloadRecycler* recycler = nullptr;
};

// One frame exactly as received (an encrypted frame stays encrypted). Waits for the first
// byte as long as the socket's receive timeout allows; the payload buffer grows as its bytes
// arrive, never ahead of them by more than what already came (or 64 KiB).
protocol::Frame receive_frame_with_policy(net::TcpSocket& socket,
                                          net::TransportEncryptionMode receive_mode,
                                          const FrameReceiveLimits& limits = {});

// The first four waiting bytes, left unconsumed.
protocol::Bytes peek_socket_bytes(net::TcpSocket& socket, std::int64_t timeout_ms);

// Bytes up to and including the delimiter, at most 8192 of them.
protocol::Bytes read_until_delimiter(net::TcpSocket& socket, std::string_view delimiter,
                                     std::int64_t timeout_ms);

void send_bytes_with_timeout(net::TcpSocket& socket, protocol::ByteView bytes,
                             std::int64_t timeout_ms);

// SO_RCVTIMEO of the connection, for the blocking receives of its frame loop.
void set_receive_timeout(net::TcpSocket& socket, std::uint32_t timeout_ms);

}  // namespace brenmarlow::server
