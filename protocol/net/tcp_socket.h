#pragma once
// Framed TCP connections of the relay protocol on POSIX sockets (IPv4 only): the socket-layer
// start-up scope, the connection class, a listener, and whole-frame reads and writes under
// deadlines and payload limits. Every deadline is waited for with poll(); every send passes
// MSG_NOSIGNAL. Failures are std::runtime_error "<step> failed with errno <n>" or a fixed
// sentence; bad arguments are std::invalid_argument.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/crypto/crypto.h"
#include "protocol/endpoint.h"
#include "protocol/frame.h"

struct addrinfo;

namespace brenmarlow::net {

using Deadline = std::chrono::steady_clock::time_point;

// Now plus timeout_ms on the monotonic clock, saturating instead of overflowing.
Deadline deadline_after_ms(std::int64_t timeout_ms);

// operation + " failed with errno " + code + " (" + the system's text for it + ")".
std::string socket_error_message(std::string_view operation, int code);
// The same with the calling thread's current errno.
std::string wsa_error_message(std::string_view operation);

// One-time, thread-safe process set-up of the socket layer: SIGPIPE is ignored, so that a
// write to a peer that has gone away is an error and never ends the process.
void ensure_winsock_started();

// Start-up scope that programs create before socket work and hand to their sessions by
// reference. Nothing needs starting or cleaning up on Linux beyond ensure_winsock_started.
class WinsockRuntime {
  public:
    WinsockRuntime();
    WinsockRuntime(const WinsockRuntime&) = delete;
    WinsockRuntime& operator=(const WinsockRuntime&) = delete;
};

// One TCP connection (or, inside TcpListener, one listening socket).
//
// Threading: close(), is_open() and native_handle() are safe from any thread at any time.
// One thread reads at a time, and writes are serialised by the connection's send gate.
// Moving and destroying require that no other thread uses the object.
//
// Descriptor lifetime: close() only shuts the connection down (shutdown(SHUT_RDWR), which
// wakes a reader or writer blocked on another thread) and marks the socket closed; the
// descriptor itself is released by close(2) exactly once, in the destructor. Owners share
// the socket through std::shared_ptr, so that happens when the last owner lets go, and no
// thread inside a read or write can ever reach a descriptor number the kernel reused.
class TcpSocket {
  public:
    TcpSocket() noexcept = default;
    // Adopts a descriptor, for example one returned by accept().
    explicit TcpSocket(int descriptor) noexcept;
    TcpSocket(TcpSocket&& other) noexcept;
    TcpSocket& operator=(TcpSocket&& other) noexcept;
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;
    ~TcpSocket();

    // A connected, blocking socket with TCP_NODELAY, from a source port that differs from
    // `port`, refusing a connection to itself.
    static TcpSocket connect(const std::string& host, std::uint16_t port, std::int64_t timeout_ms);

    // Shuts the connection down once; later calls do nothing. Never throws.
    void close() noexcept;
    bool is_open() const noexcept { return open_.load(std::memory_order_acquire); }
    // The descriptor for socket options, or -1 once closed. Valid while this object lives.
    int native_handle() const noexcept { return is_open() ? descriptor_ : -1; }

    protocol::Endpoint peer_endpoint() const;
    protocol::Endpoint local_endpoint() const;

  private:
    int descriptor_ = -1;
    std::atomic<bool> open_{false};
};

// A listening IPv4 TCP socket with SO_REUSEADDR.
//
// Threading: close() may run on any thread and makes a pending accept() fail; accept() runs
// on one thread at a time.
class TcpListener {
  public:
    TcpListener() noexcept = default;

    static TcpListener listen(const protocol::Endpoint& endpoint, int backlog = SOMAXCONN);

    // The bound port (the kernel's choice when port 0 was asked for).
    std::uint16_t port() const noexcept { return port_; }
    bool is_open() const noexcept { return socket_.is_open(); }
    // Waits up to timeout_ms for one connection; empty when none arrived. Accepted sockets
    // have TCP_NODELAY set.
    std::optional<TcpSocket> accept(std::int64_t timeout_ms);
    void close() noexcept { socket_.close(); }

  private:
    TcpSocket socket_;
    std::uint16_t port_ = 0;
};

// Steps of TcpSocket::connect.
struct AddressListFree {
    void operator()(addrinfo* list) const noexcept;
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;
AddressList resolve_host(const std::string& host, std::uint16_t port);
// A socket bound to 0.0.0.0 on a local port other than destination_port (16 draws at most).
TcpSocket open_outbound_socket(const addrinfo& address, std::uint16_t destination_port);
void reject_self_connection(int descriptor);
void set_nonblocking(int descriptor, bool enabled);
void set_tcp_nodelay(int descriptor);

// Byte-level I/O. A closed socket sends "Cannot send on an invalid socket." and receives as
// a descriptor that is no longer valid (errno EBADF).
void send_all(TcpSocket& socket, const std::uint8_t* bytes, std::size_t length, Deadline deadline);
void recv_exact(TcpSocket& socket, std::uint8_t* buffer, std::size_t length);
// At least one and at most `length` bytes (length > 0), waiting as long as the socket's receive
// timeout allows; the same errors as recv_exact.
std::size_t recv_some(TcpSocket& socket, std::uint8_t* buffer, std::size_t length);
void recv_exact_until(TcpSocket& socket, std::uint8_t* buffer, std::size_t length,
                      Deadline deadline);

// Whole frames. The payload limit is checked on the header's length field before any
// payload byte is read or any room for it is allocated.
void send_frame(TcpSocket& socket, std::uint16_t type, protocol::ByteView payload,
                std::int64_t timeout_ms);
inline void send_frame(TcpSocket& socket, protocol::MessageType type, protocol::ByteView payload,
                       std::int64_t timeout_ms) {
    send_frame(socket, static_cast<std::uint16_t>(type), payload, timeout_ms);
}
// Blocking write of one frame without a deadline.
void send_frame_untimed(TcpSocket& socket, std::uint16_t type, protocol::ByteView payload);

protocol::Frame receive_frame(TcpSocket& socket, std::uint32_t payload_limit);
// One deadline, formed at the call, covers header and payload.
protocol::Frame receive_frame_until(TcpSocket& socket, std::int64_t timeout_ms,
                                    std::uint32_t payload_limit);

// Without blocking or consuming anything: the payload length when one whole frame is
// already buffered, otherwise empty. receive_frame then reads it without waiting.
std::optional<std::uint32_t> poll_frame(TcpSocket& socket, std::uint32_t payload_limit);

}  // namespace brenmarlow::net
