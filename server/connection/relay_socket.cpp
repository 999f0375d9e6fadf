/*
 * Receives relay frames, checking size and envelope head before any payload byte is read, and
 * provides the peek, delimited read, timed send and receive-timeout helpers of the relay port.
 * receive_frame_with_policy reads the header, checks its length against the relay and video
 * limits, and for an encrypted frame reads and validates the envelope head. It then grows the
 * payload in steps, each charged to a shared PartialFrameBudget through BudgetHold, which gives
 * back all it took when the function returns or throws. peek_socket_bytes changes SO_RCVTIMEO per
 * attempt, and ReceiveTimeoutRestorer puts the caller's value back on every exit.
 */
#include "server/connection/relay_socket.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include "protocol/crypto/encoding.h"
#include "protocol/wait_time.h"

namespace brenmarlow::server {
namespace {

using protocol::read_u16_le;
using protocol::read_u32_le;

using Clock = std::chrono::steady_clock;

// An encrypted frame may exceed max_relay_payload_bytes by exactly this overhead, and its
// ciphertext length plus this overhead must equal the outer payload length.
constexpr auto envelope_overhead = static_cast<std::uint32_t>(protocol::envelope_overhead_bytes);
constexpr std::size_t envelope_head_bytes = protocol::envelope_header_bytes;

[[noreturn]] void throw_frame_too_large() {
    throw std::runtime_error("Brenmarlow frame exceeds maximum payload size.");
}

[[noreturn]] void throw_invalid_envelope() {
    throw std::invalid_argument("Invalid encrypted Brenmarlow payload.");
}

// Smallest payload step, so the first steps of a frame are not tiny even when only the header has
// arrived.
constexpr std::size_t first_payload_chunk_bytes = 65536;

// Room taken from the relay-wide budget for one frame, given back on every way out.
class BudgetHold {
  public:
    // A null budget makes grow and the destructor do nothing, so the frame is then not bounded by
    // arrival.
    explicit BudgetHold(PartialFrameBudget* budget) : budget_(budget) {}
    ~BudgetHold() {
        if (budget_ != nullptr) budget_->release(held_);
    }
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;

    // Reserves before counting: when try_reserve refuses, held_ is unchanged and the destructor
    // releases only what was really taken; the refusal surfaces as the same "too large" error as
    // an oversized header.
    void grow(std::uint64_t bytes) {
        if (budget_ == nullptr) return;
        if (!budget_->try_reserve(bytes)) throw_frame_too_large();
        held_ += bytes;
    }

  private:
    PartialFrameBudget* budget_;
    std::uint64_t held_ = 0;
};

// Reads exactly `length` bytes, by the deadline when there is one.
void receive_exact(net::TcpSocket& socket, std::uint8_t* buffer, std::size_t length,
                   const std::optional<net::Deadline>& deadline) {
    if (deadline) {
        net::recv_exact_until(socket, buffer, length, *deadline);
    } else {
        net::recv_exact(socket, buffer, length);
    }
}

// Splits milliseconds into seconds and microseconds, e.g. 2500 gives tv_sec 2 and tv_usec 500000.
timeval to_timeval(std::int64_t ms) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return value;
}

// Restores SO_RCVTIMEO on every way out of a peek.
class ReceiveTimeoutRestorer {
  public:
    // If reading the current timeout fails, this throws before peek_socket_bytes changes anything,
    // so there is nothing to restore.
    explicit ReceiveTimeoutRestorer(int descriptor) : descriptor_(descriptor) {
        socklen_t length = sizeof saved_;
        if (::getsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &saved_, &length) != 0) {
            throw std::runtime_error(net::socket_error_message("getsockopt SO_RCVTIMEO", errno));
        }
    }
    ~ReceiveTimeoutRestorer() {
        ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &saved_, sizeof saved_);
    }
    ReceiveTimeoutRestorer(const ReceiveTimeoutRestorer&) = delete;
    ReceiveTimeoutRestorer& operator=(const ReceiveTimeoutRestorer&) = delete;

  private:
    int descriptor_;
    timeval saved_{};
};

}  // namespace

// On a lost race compare_exchange_weak reloads `held` and the fit check runs again, so concurrent
// reservers never push the total past capacity. The check never forms held + bytes before it is
// known to fit: capacity 256 MiB, held 200 MiB, bytes 64 MiB gives 192 < 200, refused.
bool PartialFrameBudget::try_reserve(std::uint64_t bytes) {
    std::uint64_t held = held_bytes_.load();
    do {
        if (bytes > capacity_bytes_ || held > capacity_bytes_ - bytes) return false;
    } while (!held_bytes_.compare_exchange_weak(held, held + bytes));
    return true;
}

// Callers release only what they reserved, as BudgetHold does.
void PartialFrameBudget::release(std::uint64_t bytes) noexcept { held_bytes_.fetch_sub(bytes); }

protocol::Frame receive_frame_with_policy(net::TcpSocket& socket,
                                          net::TransportEncryptionMode receive_mode,
                                          const FrameReceiveLimits& limits) {
    std::uint8_t header_bytes[protocol::frame_header_bytes];
    // The wait for a frame to begin is the connection's idle wait; from its first byte on,
    // the frame has its own deadline, so a peer that trickles cannot hold the relay.
    const std::size_t first = net::recv_some(socket, header_bytes, sizeof header_bytes);
    std::optional<net::Deadline> deadline;
    if (limits.frame_timeout_ms > 0) deadline = net::deadline_after_ms(limits.frame_timeout_ms);
    receive_exact(socket, header_bytes + first, sizeof header_bytes - first, deadline);

    // Validated as a header with no payload yet: magic, version and type.
    protocol::FrameHeader header =
        protocol::decode_frame_header(protocol::ByteView(header_bytes, sizeof header_bytes));
    bool encryption_disabled = receive_mode == net::TransportEncryptionMode::disabled;
    // With encryption the envelope wraps a plaintext that may itself reach the relay maximum,
    // hence the added overhead.
    std::uint32_t limit =
        encryption_disabled ? max_relay_payload_bytes : max_relay_payload_bytes + envelope_overhead;
    if (header.payload_length > limit) {
        throw_frame_too_large();
    }
    // For an encrypted frame the outer type is `encrypted`, so the video limit is applied to the
    // inner type further down.
    if (header.type == static_cast<std::uint16_t>(protocol::MessageType::video_frame) &&
        header.payload_length > max_video_frame_payload_bytes) {
        throw_frame_too_large();
    }
    // The payload is read straight into the frame that is handed on: no second buffer.
    protocol::Frame frame;
    frame.type = header.type;
    protocol::Bytes& payload = frame.payload;
    if (limits.recycler != nullptr) payload = limits.recycler->take(header.payload_length);
    if (header.type == static_cast<std::uint16_t>(protocol::MessageType::encrypted)) {
        if (encryption_disabled) {
            throw std::runtime_error(
                "Brenmarlow transport encryption is disabled but received encrypted frame.");
        }
        // A payload shorter than the envelope head could not hold it, and reading the head would
        // consume bytes of the next frame.
        if (header.payload_length < envelope_head_bytes) {
            throw_invalid_envelope();
        }
        std::uint8_t head[envelope_head_bytes];
        receive_exact(socket, head, sizeof head, deadline);
        // The head is little-endian at fixed offsets: magic, version at 4, inner type at 6, nonce
        // size at 8, tag size at 10, ciphertext length at 12.
        std::uint16_t inner_type = read_u16_le(head + 6);
        std::uint32_t ciphertext_length = read_u32_le(head + 12);
        // The length sum is formed in 64 bits, so a huge ciphertext length cannot wrap into a
        // match; a nested encrypted type is refused.
        if (std::memcmp(head, protocol::envelope_magic, sizeof protocol::envelope_magic) != 0 ||
            read_u16_le(head + 4) != protocol::envelope_version ||
            read_u16_le(head + 8) != protocol::envelope_nonce_bytes ||
            read_u16_le(head + 10) != protocol::envelope_tag_bytes ||
            inner_type == static_cast<std::uint16_t>(protocol::MessageType::encrypted) ||
            std::uint64_t{ciphertext_length} + envelope_overhead != header.payload_length) {
            throw_invalid_envelope();
        }
        if ((inner_type == static_cast<std::uint16_t>(protocol::MessageType::video_frame) &&
             ciphertext_length > max_video_frame_payload_bytes) ||
            ciphertext_length > max_relay_payload_bytes) {
            throw_frame_too_large();
        }
        // The head stays the first bytes of the payload, so the frame is handed on exactly as
        // received and the loop below counts it as already received.
        payload.assign(head, head + sizeof head);
    }
    // Room for the payload follows the bytes that arrive: it at most doubles what came so far.
    const std::size_t total = header.payload_length;
    std::size_t received = payload.size();
    BudgetHold hold(limits.budget);
    // The header and the bytes already read are charged before the first payload step.
    hold.grow(protocol::frame_header_bytes + received);
    while (received < total) {
        // For a plain 1 MiB payload the first step is 65536 bytes and each later step is the
        // header plus what came so far, so the buffer about doubles per step until one step
        // reaches the total.
        std::size_t chunk =
            std::max(first_payload_chunk_bytes, protocol::frame_header_bytes + received);
        // Comparing the remainder with the chunk avoids forming received + chunk past the total.
        std::size_t next = total - received < chunk ? total : received + chunk;
        hold.grow(next - received);
        // The room the budget granted, never a growth factor on top while bytes are missing (a
        // recycled buffer may already have more). The last step adds a sixteenth: the next key
        // frame, a few bytes longer, then still fits this buffer when it comes back.
        if (payload.capacity() < next) payload.reserve(next == total ? total + total / 16 : next);
        payload.resize(next);
        // Each step is charged to the budget before its bytes are read; a throw here leaves
        // BudgetHold to release all of it.
        receive_exact(socket, payload.data() + received, next - received, deadline);
        received = next;
    }
    // BudgetHold releases its charge here as well: the budget counts only frames still arriving.
    return frame;
}

protocol::Bytes peek_socket_bytes(net::TcpSocket& socket, std::int64_t timeout_ms) {
    int descriptor = socket.native_handle();
    if (descriptor < 0) {
        throw std::runtime_error("Cannot receive on an invalid socket.");
    }
    ReceiveTimeoutRestorer restorer(descriptor);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    std::uint8_t buffer[4];
    bool partial_prefix = false;
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        // At least 1 ms, because a zero SO_RCVTIMEO means no timeout and the recv would then block
        // without end.
        timeval wait = to_timeval(std::max(protocol::wait_ms_until(deadline, now), 1));
        if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            throw std::runtime_error(net::socket_error_message("setsockopt SO_RCVTIMEO", errno));
        }
        // MSG_PEEK leaves the bytes in the socket; a short count means the prefix is still
        // arriving.
        ssize_t received = ::recv(descriptor, buffer, sizeof buffer, MSG_PEEK);
        if (received == static_cast<ssize_t>(sizeof buffer)) {
            return protocol::Bytes(buffer, buffer + sizeof buffer);
        }
        if (received < 0) {
            int code = errno;
            if (code == EINTR) {
                continue;
            }
            if (code == EAGAIN || code == EWOULDBLOCK || code == EINPROGRESS) {
                throw std::runtime_error("recv timed out while peeking socket bytes.");
            }
            throw std::runtime_error(net::socket_error_message("recv MSG_PEEK", code));
        }
        if (received == 0) {
            throw std::runtime_error("socket closed while peeking bytes.");
        }
        // A peek with some data waiting returns at once, so without the sleep of at most 2 ms this
        // loop would spin until the fourth byte came.
        partial_prefix = true;
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(
            std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(2)));
    }
    if (partial_prefix) {
        throw std::runtime_error("socket closed or timed out after a partial prefix.");
    }
    throw std::runtime_error("recv timed out while peeking socket bytes.");
}

protocol::Bytes read_until_delimiter(net::TcpSocket& socket, std::string_view delimiter,
                                     std::int64_t timeout_ms) {
    if (delimiter.empty()) {
        throw std::invalid_argument("Socket receive delimiter cannot be empty.");
    }
    if (delimiter.size() > max_delimited_input_bytes) {
        throw std::invalid_argument("Socket receive maximum is smaller than its delimiter.");
    }
    // One deadline bounds the whole read, not each byte.
    const net::Deadline deadline = net::deadline_after_ms(timeout_ms);
    protocol::Bytes data;
    data.reserve(512);
    // One byte per receive, so nothing past the delimiter is consumed and the caller reads the
    // rest from the socket; after 8192 bytes without a match this throws.
    while (data.size() < max_delimited_input_bytes) {
        std::uint8_t byte = 0;
        net::recv_exact_until(socket, &byte, 1, deadline);
        data.push_back(byte);
        // Only the tail is compared after each byte: with delimiter "\r\n\r\n" the data is
        // returned as soon as its last four bytes equal it.
        if (data.size() >= delimiter.size() &&
            std::equal(delimiter.begin(), delimiter.end(), data.end() - delimiter.size(),
                       [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; })) {
            return data;
        }
    }
    throw std::runtime_error("Delimited socket input exceeds maximum size.");
}

void send_bytes_with_timeout(net::TcpSocket& socket, protocol::ByteView bytes,
                             std::int64_t timeout_ms) {
    // Returns before touching the socket, so an empty send succeeds even on an invalid socket.
    if (bytes.empty()) {
        return;
    }
    net::send_all(socket, bytes.data(), bytes.size(), net::deadline_after_ms(timeout_ms));
}

void set_receive_timeout(net::TcpSocket& socket, std::uint32_t timeout_ms) {
    int descriptor = socket.native_handle();
    if (descriptor < 0) {
        throw std::runtime_error("Cannot set receive timeout on an invalid socket.");
    }
    // Zero is refused because SO_RCVTIMEO of zero means no timeout at all.
    if (timeout_ms == 0) {
        throw std::invalid_argument("Socket receive timeout is out of range.");
    }
    timeval wait = to_timeval(timeout_ms);
    if (::setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        throw std::runtime_error(net::socket_error_message("setsockopt SO_RCVTIMEO", errno));
    }
}

}  // namespace brenmarlow::server
