/*
 * Prepares one frame for non-blocking gathered sends. The constructor builds the header and either
 * views the caller's payload or owns a sealed envelope, then aims two iovecs at the unsent bytes.
 * write_some calls sendmsg until the frame is out or the socket would block, and advances
 * written_, left_ and the iovecs, so a later call resumes at the exact byte. The move constructor
 * re-aims the iovecs, because they point into buffers that move with the object.
 */
#include "server/connection/frame_write.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "protocol/net/tcp_socket.h"

namespace brenmarlow::server {
namespace {

// Builds the header with encode_frame and an empty payload, then overwrites its last four bytes
// with the length.
protocol::Bytes frame_header(std::uint16_t type, std::size_t payload_bytes) {
    // Checked before the narrowing cast to 32 bits below.
    if (payload_bytes > protocol::max_frame_payload_bytes) {
        throw std::length_error("Brenmarlow frame payload is too large.");
    }
    protocol::Bytes header = protocol::encode_frame(type, {});
    const auto length = static_cast<std::uint32_t>(payload_bytes);
    // Little-endian: byte i takes bits 8i to 8i+7, so a length of 300 (0x12C) is written as 2C 01
    // 00 00.
    for (std::size_t i = 0; i < 4; ++i) {
        header[protocol::frame_header_bytes - 4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    return header;
}

}  // namespace

PendingFrameWrite::PendingFrameWrite(std::uint16_t type, protocol::ByteView payload,
                                     std::shared_ptr<const void> keep_alive,
                                     const net::KeyedTransportSecurity& security)
    : keep_alive_(std::move(keep_alive)) {
    // Without encryption, body_ views the caller's payload without copying it; keep_alive_ must
    // keep that payload alive.
    if (security.mode == net::TransportEncryptionMode::disabled) {
        body_ = payload;
        head_ = frame_header(type, body_.size());
    } else {
        // With encryption, sealed_ owns the envelope and the outer header carries the encrypted
        // type and the envelope's size; a key must be present whenever the mode is not disabled.
        sealed_ = protocol::encrypt_frame(type, payload, *security.key);
        sealed_body_ = true;
        body_ = sealed_;
        head_ = frame_header(static_cast<std::uint16_t>(protocol::MessageType::encrypted),
                             body_.size());
    }
    // Counts wire bytes (header plus body), not payload bytes.
    left_ = head_.size() + body_.size();
    point_parts();
}

PendingFrameWrite::PendingFrameWrite(PendingFrameWrite&& other) noexcept
    : keep_alive_(std::move(other.keep_alive_)),
      head_(std::move(other.head_)),
      sealed_(std::move(other.sealed_)),
      sealed_body_(other.sealed_body_),
      body_(sealed_body_ ? protocol::ByteView(sealed_) : other.body_),
      written_(other.written_),
      left_(other.left_) {
    // The parts point into the buffers, which moved: point them again at the same offsets.
    point_parts();
    // A moved-from object has nothing left, so a stray write_some on it returns done without
    // sending.
    other.left_ = 0;
}

// Re-aims both iovecs after skipping written_ bytes across the header and then the body. For a
// 10-byte header, a 100-byte body and written_ 14, part 0 is empty, part 1 starts at offset 4 with
// 96 bytes, and first_ is 1.
void PendingFrameWrite::point_parts() {
    std::uint64_t skip = written_;
    auto part = [&skip](const std::uint8_t* data, std::size_t size) {
        std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(skip, size));
        skip -= from;
        // iovec takes a non-const pointer; sendmsg only reads through it.
        return iovec{const_cast<std::uint8_t*>(data) + from, size - from};
    };
    parts_[0] = part(head_.data(), head_.size());
    parts_[1] = part(body_.data(), body_.size());
    first_ = parts_[0].iov_len == 0 ? 1 : 0;
}

PendingFrameWrite::Progress PendingFrameWrite::write_some(int descriptor) {
    if (descriptor < 0) {
        throw std::runtime_error("Cannot send on an invalid socket.");
    }
    while (left_ > 0) {
        msghdr message{};
        message.msg_iov = parts_ + first_;
        message.msg_iovlen = static_cast<std::size_t>(2 - first_);
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; MSG_DONTWAIT
        // keeps even a blocking socket from waiting.
        ssize_t count = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            auto done = static_cast<std::size_t>(count);
            written_ += done;
            left_ -= done;
            // One send can drain the header and part of the body. With 10 header bytes left and
            // count 25, the header empties, first_ becomes 1 and the body advances 15.
            while (done > 0 && first_ < 2) {
                std::size_t step = std::min(done, parts_[first_].iov_len);
                parts_[first_].iov_base =
                    static_cast<std::uint8_t*>(parts_[first_].iov_base) + step;
                parts_[first_].iov_len -= step;
                done -= step;
                if (parts_[first_].iov_len == 0) ++first_;
            }
            while (first_ < 2 && parts_[first_].iov_len == 0) ++first_;
            continue;
        }
        if (count == 0) {
            // A zero return for a non-empty send is treated as a failure, so the loop cannot spin
            // on it.
            throw std::runtime_error("send returned zero bytes.");
        }
        // errno is read at once, before anything else can overwrite it.
        const int code = errno;
        // The state is kept for a later call once the socket is writable again.
        if (code == EAGAIN || code == EWOULDBLOCK) return Progress::blocked;
        // EINTR retries the same send; any other error throws and may leave the frame partly
        // written.
        if (code != EINTR) throw std::runtime_error(net::socket_error_message("send", code));
    }
    return Progress::done;
}

}  // namespace brenmarlow::server
