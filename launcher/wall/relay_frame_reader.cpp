/*
 * Assembles relay frames over repeated non-blocking calls in RelayFrameReader's buffer. Each call
 * first reads exactly the header, which check_header validates once to learn expected_size. It
 * then reads payload bytes up to that size. take_frame moves the buffer into the frame, resets the
 * reader and opens the frame with the transport security. Two helpers turn peer-supplied bytes
 * into display text and into a single escaped log line.
 */
#include "launcher/wall/relay_frame_reader.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "protocol/crypto/encoding.h"

namespace brenmarlow::launcher {

namespace {

using protocol::read_u32_le;

[[noreturn]] void fail_closed() {
    throw std::runtime_error("socket closed while receiving frame.");
}

[[noreturn]] void fail_too_large() {
    throw std::runtime_error("Brenmarlow frame exceeds maximum payload size.");
}

// Checks a whole header: the announced length against the mode's limit, then magic, version and
// type, so a stream that is not ours is refused before any payload is taken in.
void check_header(RelayFrameReader& reader) {
    const std::uint32_t length = read_u32_le(reader.buffer.data() + 8);
    // With encryption on, the sealed payload carries envelope overhead, so the allowed
    // announcement is larger. The opened payload is checked against the plain limit in take_frame.
    const std::uint64_t limit =
        reader.security.mode == net::TransportEncryptionMode::disabled
            ? net::max_secured_payload_bytes
            : net::max_secured_payload_bytes + protocol::envelope_overhead_bytes;
    if (length > limit) {
        fail_too_large();
    }
    protocol::decode_frame_header(reader.buffer);
    // expected_size counts the header too; an announced length of 1000 gives 1012.
    reader.expected_size = protocol::frame_header_bytes + length;
    reader.header_complete = true;
}

protocol::Frame take_frame(RelayFrameReader& reader) {
    protocol::Frame frame;
    // The header is decoded again here because check_header keeps only the size, not the type.
    frame.type = protocol::decode_frame_header(
                     protocol::ByteView(reader.buffer.data(), protocol::frame_header_bytes))
                     .type;
    // The assembled bytes become the payload in place: no second copy of a large picture.
    frame.payload = std::move(reader.buffer);
    frame.payload.erase(frame.payload.begin(),
                        frame.payload.begin() + protocol::frame_header_bytes);
    // The reader is reset before opening, so it starts a fresh frame whether or not opening
    // succeeds.
    reader.buffer = {};
    reader.header_complete = false;
    reader.expected_size = 0;
    frame = net::open_received_frame(std::move(frame), reader.security);
    if (frame.payload.size() > net::max_secured_payload_bytes) {
        fail_too_large();
    }
    return frame;
}

}  // namespace

std::optional<protocol::Frame> receive_probe_frame(RelayFrameReader& reader,
                                                   net::TcpSocket& socket) {
    for (;;) {
        // The header is checked exactly once, when the buffer holds exactly the header bytes.
        // Reads are capped at the header size until then, so the buffer cannot skip past it.
        if (!reader.header_complete && reader.buffer.size() == protocol::frame_header_bytes) {
            check_header(reader);
        }
        // An empty payload makes expected_size equal to the header size, so the frame returns at
        // once without another read.
        if (reader.header_complete && reader.buffer.size() == reader.expected_size) {
            return take_frame(reader);
        }
        const int descriptor = socket.native_handle();
        if (descriptor < 0) {
            throw std::runtime_error(net::socket_error_message("ioctlsocket FIONREAD", EBADF));
        }
        int available = 0;
        // FIONREAD gives the number of bytes readable without blocking; each read is sized from
        // it.
        if (::ioctl(descriptor, FIONREAD, &available) != 0) {
            throw std::runtime_error(net::socket_error_message("ioctlsocket FIONREAD", errno));
        }
        // With nothing queued, a zero time-out poll separates an idle socket from a closed or
        // failed one. A one-byte peek returning 0 means the peer has shut down.
        if (available <= 0) {
            pollfd entry{descriptor, POLLIN, 0};
            const int ready = ::poll(&entry, 1, 0);
            if (ready < 0) {
                if (errno == EINTR) {
                    // An interrupted poll counts as no frame yet; the caller simply calls again.
                    return std::nullopt;
                }
                throw std::runtime_error(net::socket_error_message("select", errno));
            }
            if (ready == 1 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                std::uint8_t probe = 0;
                const ssize_t peeked = ::recv(descriptor, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
                if (peeked == 0) {
                    fail_closed();
                }
                if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    throw std::runtime_error(net::socket_error_message("recv MSG_PEEK", errno));
                }
            }
            return std::nullopt;
        }
        const std::uint64_t target =
            reader.header_complete ? reader.expected_size : protocol::frame_header_bytes;
        // Reading stops at the end of the current header or frame, so the next frame's bytes stay
        // in the socket. Take expected 1012, buffered 500 and 4000 available: 512 bytes are read.
        const std::size_t wanted = static_cast<std::size_t>(target - reader.buffer.size());
        const std::size_t count = std::min(wanted, static_cast<std::size_t>(available));
        // The buffer grows by what has arrived, never by what the header announced.
        const std::size_t before = reader.buffer.size();
        reader.buffer.resize(before + count);
        const ssize_t received =
            ::recv(descriptor, reader.buffer.data() + before, count, MSG_DONTWAIT);
        if (received <= 0) {
            const int code = errno;
            // The unfilled tail is dropped before any throw or return, so no bytes that never
            // arrived remain in the buffer.
            reader.buffer.resize(before);
            if (received == 0) {
                fail_closed();
            }
            if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) {
                return std::nullopt;
            }
            throw std::runtime_error(net::socket_error_message("recv", code));
        }
        // A short read keeps only what arrived, and the loop asks again.
        reader.buffer.resize(before + static_cast<std::size_t>(received));
    }
}

std::u16string widen_ascii_lossy(std::string_view bytes) {
    std::u16string wide;
    wide.reserve(bytes.size());
    for (char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        // Exactly one unit is produced per byte, so the text keeps the byte count and every
        // position.
        wide.push_back(value < 0x80 ? static_cast<char16_t>(value) : u'?');
    }
    return wide;
}

std::string escape_for_log(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size());
    for (char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        // Backslash is escaped as well, so a literal "\x1b" in peer text cannot be mistaken for an
        // escaped byte 0x1b.
        if (value >= 0x20 && value < 0x7f && value != '\\') {
            out.push_back(byte);
        } else {
            out += "\\x";
            out.push_back(digits[value >> 4]);
            out.push_back(digits[value & 0x0f]);
        }
    }
    return out;
}

}  // namespace brenmarlow::launcher
