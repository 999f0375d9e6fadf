#pragma once
// One frame on its way out of a socket that its writer never waits for: the header (or, on an
// encrypted connection, the header and the sealed envelope) and the payload leave in gathered
// writes, as many bytes as the socket takes each time, so a writer can serve other sockets
// while this one drains and pick the frame up where it stopped.
//
// Threading: a PendingFrameWrite belongs to one thread at a time; the payload it refers to
// must stay alive and unchanged until it is done (`keep_alive` holds it).

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "protocol/frame.h"
#include "protocol/net/transport_security.h"

namespace brenmarlow::server {

class PendingFrameWrite {
  public:
    enum class Progress { done, blocked };

    // Throws as the framed send does for a payload that no frame can carry.
    PendingFrameWrite(std::uint16_t type, protocol::ByteView payload,
                      std::shared_ptr<const void> keep_alive,
                      const net::KeyedTransportSecurity& security);
    PendingFrameWrite(PendingFrameWrite&& other) noexcept;
    PendingFrameWrite& operator=(PendingFrameWrite&&) = delete;
    PendingFrameWrite(const PendingFrameWrite&) = delete;
    PendingFrameWrite& operator=(const PendingFrameWrite&) = delete;

    // Writes without waiting until the frame is out or the socket is full. A failed write
    // throws std::runtime_error with the framed send's text; the connection's byte stream
    // cannot be trusted afterwards.
    Progress write_some(int descriptor);

    // Some but not all of the frame has left: the stream is inside this frame.
    bool started() const { return written_ > 0 && left_ > 0; }
    std::uint64_t wire_bytes() const { return written_ + left_; }

  private:
    void point_parts();

    std::shared_ptr<const void> keep_alive_;
    protocol::Bytes head_;
    protocol::Bytes sealed_;
    bool sealed_body_ = false;
    protocol::ByteView body_;
    iovec parts_[2]{};
    int first_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t left_ = 0;
};

}  // namespace brenmarlow::server
