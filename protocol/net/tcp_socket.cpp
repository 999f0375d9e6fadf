/*
 * Wraps POSIX TCP sockets for the protocol: resolving and connecting with a time-out, listening
 * and accepting, and moving bytes and length-prefixed frames with or without deadlines. TcpSocket
 * owns a descriptor and an atomic open flag; close only shuts the connection down, and the
 * descriptor is closed by destruction or move assignment. Timed operations turn a millisecond
 * time-out into one steady-clock Deadline and loop on non-blocking calls, waiting with poll
 * between attempts and re-checking the deadline, so signals and partial transfers never extend the
 * total wait. Frame reads check the header's length against the caller's limit before allocating,
 * and poll_frame peeks whether a whole frame is already buffered without consuming it.
 */
#include "protocol/net/tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "protocol/crypto/encoding.h"
#include "protocol/wait_time.h"

namespace brenmarlow::net {
namespace {

using protocol::read_u32_le;

using Clock = std::chrono::steady_clock;

// Each send or recv call asks for at most this many bytes; larger transfers loop.
constexpr std::size_t max_io_chunk = 2147483647;
// Tries at finding a source port unlike the destination port before open_outbound_socket gives up.
constexpr int outbound_port_attempts = 16;
// Far enough to mean "no practical deadline" without overflowing the clock's nanoseconds.
constexpr std::int64_t max_timeout_ms = 100LL * 365 * 24 * 3600 * 1000;

[[noreturn]] void throw_socket_error(std::string_view operation, int code) {
    throw std::runtime_error(socket_error_message(operation, code));
}

[[noreturn]] void throw_frame_too_large() {
    throw std::runtime_error("Brenmarlow frame exceeds maximum payload size.");
}

[[noreturn]] void throw_peer_closed() {
    throw std::runtime_error("socket closed while receiving frame.");
}

// Milliseconds left until the deadline, as wait_ms_until computes them, for poll's time-out
// argument.
int poll_wait_ms(Deadline deadline) { return protocol::wait_ms_until(deadline, Clock::now()); }

// Waits for `events` until the deadline. Returns the reported events, or 0 when the wait
// ended without any (time-out or signal); the caller re-checks its deadline.
short wait_for(int descriptor, short events, Deadline deadline) {
    pollfd entry{descriptor, events, 0};
    int ready = ::poll(&entry, 1, poll_wait_ms(deadline));
    if (ready < 0) {
        int code = errno;
        if (code == EINTR) {
            return 0;
        }
        throw_socket_error("select", code);
    }
    // With a ready descriptor, revents may hold POLLERR or POLLHUP instead of the requested event;
    // wait_for_connect treats any non-zero value as the end of its wait.
    return ready == 0 ? short{0} : entry.revents;
}

// The host is the bare address text from inet_ntop, for IPv6 without brackets, and the port is
// converted from network byte order.
protocol::Endpoint endpoint_of(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    protocol::Endpoint endpoint;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        endpoint.port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        endpoint.port = ntohs(v6.sin6_port);
    } else {
        throw std::runtime_error("Socket address is not an IP address.");
    }
    endpoint.host = text;
    return endpoint;
}

protocol::Endpoint query_endpoint(int descriptor, bool peer, std::string_view operation) {
    // A negative descriptor is reported as EBADF under the caller's operation name instead of
    // reaching the system call.
    if (descriptor < 0) {
        throw_socket_error(operation, EBADF);
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    int result =
        peer ? ::getpeername(descriptor, raw, &length) : ::getsockname(descriptor, raw, &length);
    if (result != 0) {
        throw_socket_error(operation, errno);
    }
    return endpoint_of(address);
}

// Waits for a non-blocking connect to finish within timeout_ms; first_code is the error of
// the connect call, reported when the socket fails without a pending error of its own.
void wait_for_connect(int descriptor, std::int64_t timeout_ms, int first_code,
                      std::string_view operation) {
    Deadline deadline = deadline_after_ms(timeout_ms);
    short events = 0;
    while (events == 0) {
        if (Clock::now() >= deadline) {
            throw std::runtime_error("connect timed out.");
        }
        events = wait_for(descriptor, POLLOUT, deadline);
    }
    // Any event ends the wait above, an error or hang-up included; SO_ERROR then tells success
    // from failure.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
        throw_socket_error("getsockopt SO_ERROR", errno);
    }
    if (pending == 0 && (events & POLLOUT) != 0) {
        return;
    }
    // A socket that reports an event without POLLOUT and without a pending error fails with
    // first_code, the EINPROGRESS or EINTR of the connect call.
    throw_socket_error(operation, pending != 0 ? pending : first_code);
}

// Reads one frame with `read_exact` (header, limit check, payload, header checks).
template <typename ReadExact>
protocol::Frame read_frame(ReadExact read_exact, std::uint32_t payload_limit) {
    std::array<std::uint8_t, protocol::frame_header_bytes> header{};
    read_exact(header.data(), header.size());
    // The payload length is the little-endian 32-bit field at byte offset 8 of the header.
    std::uint32_t length = read_u32_le(header.data() + 8);
    // Decided on the length field alone, so a hostile length never reaches the allocator.
    if (length > payload_limit) {
        throw_frame_too_large();
    }
    protocol::Bytes payload(length);
    // A zero length makes no second read; such a frame is complete after its header.
    if (length != 0) {
        read_exact(payload.data(), payload.size());
    }
    // The header is decoded only after the payload is read, so when decode_frame_header refuses
    // it, the whole frame has already been taken off the stream.
    protocol::FrameHeader decoded = protocol::decode_frame_header(header);
    protocol::Frame frame;
    frame.type = decoded.type;
    frame.payload = std::move(payload);
    return frame;
}

}  // namespace

Deadline deadline_after_ms(std::int64_t timeout_ms) {
    // Negative time-outs clamp to 0, giving a deadline of now that every timed loop here treats as
    // already passed.
    std::int64_t bounded = std::clamp<std::int64_t>(timeout_ms, 0, max_timeout_ms);
    return Clock::now() + std::chrono::milliseconds(bounded);
}

std::string socket_error_message(std::string_view operation, int code) {
    // Gives "<operation> failed with errno <code> (<message>)", the message coming from the
    // generic error category.
    return std::string(operation) + " failed with errno " + std::to_string(code) + " (" +
           std::generic_category().message(code) + ")";
}

std::string wsa_error_message(std::string_view operation) {
    return socket_error_message(operation, errno);
}

void ensure_winsock_started() {
    // A function-local static runs its initializer once even with concurrent callers; if sigaction
    // fails the exception propagates and a later call tries again. Ignoring SIGPIPE process-wide
    // turns a write to a closed peer into an error return instead of process termination.
    static const bool started = [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        if (::sigaction(SIGPIPE, &action, nullptr) != 0) {
            throw std::runtime_error("WSAStartup failed.");
        }
        return true;
    }();
    (void)started;
}

WinsockRuntime::WinsockRuntime() { ensure_winsock_started(); }

// --- TcpSocket ----------------------------------------------------------------------------

TcpSocket::TcpSocket(int descriptor) noexcept : descriptor_(descriptor), open_(descriptor >= 0) {}

// The moved-from socket keeps descriptor -1 and a cleared open flag, so its destructor closes
// nothing.
TcpSocket::TcpSocket(TcpSocket&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      open_(other.open_.exchange(false, std::memory_order_acq_rel)) {}

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
    // The current descriptor is closed before the other's is taken, so assigning over an open
    // socket does not leak it.
    if (this != &other) {
        if (descriptor_ >= 0) {
            ::close(descriptor_);
        }
        descriptor_ = std::exchange(other.descriptor_, -1);
        open_.store(other.open_.exchange(false, std::memory_order_acq_rel),
                    std::memory_order_release);
    }
    return *this;
}

TcpSocket::~TcpSocket() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

void TcpSocket::close() noexcept {
    // The exchange lets only the first close call shut down; the descriptor stays allocated until
    // destruction, so its number cannot be reused by another open while a call is still using it.
    if (open_.exchange(false, std::memory_order_acq_rel)) {
        // Not close(2): another thread may still be inside a call on this descriptor.
        ::shutdown(descriptor_, SHUT_RDWR);
    }
}

protocol::Endpoint TcpSocket::peer_endpoint() const {
    return query_endpoint(native_handle(), true, "getpeername connected socket");
}

protocol::Endpoint TcpSocket::local_endpoint() const {
    return query_endpoint(native_handle(), false, "getsockname connected socket");
}

void AddressListFree::operator()(addrinfo* list) const noexcept {
    if (list != nullptr) {
        ::freeaddrinfo(list);
    }
}

namespace {

// "[::1]" is how an endpoint spells an IPv6 literal; the resolver wants it bare.
std::string unbracketed_host(const std::string& host) {
    // "[::1]" becomes "::1"; a host without brackets at both ends, such as "localhost", is
    // returned unchanged.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

int address_family_of(const std::string& bare_host) {
    // Names keep resolving to IPv4 as they always did; only an IPv6 literal asks for IPv6.
    return bare_host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
}

}  // namespace

AddressList resolve_host(const std::string& host, std::uint16_t port) {
    const std::string bare = unbracketed_host(host);
    addrinfo hints{};
    hints.ai_family = address_family_of(bare);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    std::string service = std::to_string(port);
    addrinfo* list = nullptr;
    if (::getaddrinfo(bare.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
        // A failed lookup may still leave a list; wrapping it in AddressList frees it before the
        // throw.
        AddressList release(list);
        throw std::runtime_error("getaddrinfo failed for " + host + ":" + service);
    }
    return AddressList(list);
}

TcpSocket open_outbound_socket(const addrinfo& address, std::uint16_t destination_port) {
    for (int attempt = 0; attempt < outbound_port_attempts; ++attempt) {
        TcpSocket socket(
            ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
        int descriptor = socket.native_handle();
        if (descriptor < 0) {
            throw_socket_error("socket", errno);
        }
        // The zeroed address has port 0, so bind makes the system pick the source port; when that
        // equals the destination port, the socket is closed by its destructor at the end of the
        // pass and a new one is tried, so the later connect cannot become a connection of the
        // socket to itself.
        sockaddr_storage any{};
        // The length starts at the IPv4 size and grows only for IPv6, so bind sees the size of the
        // address form it is given.
        socklen_t any_length = sizeof(sockaddr_in);
        if (address.ai_family == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(any);
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_any;
            any_length = sizeof(sockaddr_in6);
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(any);
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_ANY);
        }
        if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&any), any_length) != 0) {
            throw_socket_error("bind outbound socket", errno);
        }
        if (query_endpoint(descriptor, false, "getsockname outbound socket").port !=
            destination_port) {
            return socket;
        }
    }
    throw std::runtime_error(
        "Could not allocate an outbound TCP source port different from the destination port.");
}

void reject_self_connection(int descriptor) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
        throw_socket_error("getsockname connected socket", errno);
    }
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        throw_socket_error("getpeername connected socket", errno);
    }
    // Only IPv4 pairs are compared; any other family returns without a check.
    if (local.ss_family != AF_INET || peer.ss_family != AF_INET) {
        return;
    }
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    // Equal address and port on both ends means the socket connected to itself.
    if (l.sin_addr.s_addr == p.sin_addr.s_addr && l.sin_port == p.sin_port) {
        throw std::runtime_error(
            "TCP self-connection was rejected so it cannot occupy the server port.");
    }
}

void set_nonblocking(int descriptor, bool enabled) {
    int value = enabled ? 1 : 0;
    // FIONBIO changes the mode of the open file description, so it affects every user of the
    // descriptor.
    if (::ioctl(descriptor, FIONBIO, &value) != 0) {
        throw_socket_error("ioctlsocket FIONBIO", errno);
    }
}

void set_tcp_nodelay(int descriptor) {
    int value = 1;
    if (::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
        throw_socket_error("setsockopt TCP_NODELAY", errno);
    }
}

TcpSocket TcpSocket::connect(const std::string& host, std::uint16_t port, std::int64_t timeout_ms) {
    if (timeout_ms <= 0) {
        throw std::invalid_argument("TCP connect timeout must be positive.");
    }
    AddressList addresses = resolve_host(host, port);
    // Only the first resolved address is tried.
    const addrinfo& address = *addresses;
    TcpSocket socket = open_outbound_socket(address, port);
    int descriptor = socket.native_handle();
    // Non-blocking during connect keeps the wait within timeout_ms; blocking mode comes back
    // afterwards for the recv calls that rely on it.
    set_nonblocking(descriptor, true);
    if (::connect(descriptor, address.ai_addr, address.ai_addrlen) != 0) {
        int code = errno;
        // The refused address goes into the text: the user's settings may name several.
        const std::string operation = "connect to " + protocol::format_endpoint({host, port});
        // EINTR leaves the connection attempt running in the background, like EINPROGRESS.
        if (code != EINPROGRESS && code != EINTR) {
            throw_socket_error(operation, code);
        }
        wait_for_connect(descriptor, timeout_ms, code, operation);
    }
    set_nonblocking(descriptor, false);
    // The self-connection check needs a connected socket, so it follows the connect; TCP_NODELAY
    // is set only on a socket that passed it.
    reject_self_connection(descriptor);
    set_tcp_nodelay(descriptor);
    return socket;
}

// --- TcpListener --------------------------------------------------------------------------

TcpListener TcpListener::listen(const protocol::Endpoint& endpoint, int backlog) {
    const std::string bare = unbracketed_host(endpoint.host);
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = address_family_of(bare);
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    std::string service = std::to_string(endpoint.port);
    addrinfo* raw_list = nullptr;
    // An empty host passes no node name, so AI_PASSIVE yields the wildcard address;
    // address_family_of("") is AF_INET, so that is the IPv4 wildcard.
    const char* node = bare.empty() ? nullptr : bare.c_str();
    int resolved = ::getaddrinfo(node, service.c_str(), &hints, &raw_list);
    AddressList list(raw_list);
    if (resolved != 0 || !list) {
        throw std::runtime_error("getaddrinfo failed for " + endpoint.host + ":" + service);
    }
    TcpListener listener;
    listener.socket_ = TcpSocket(::socket(
        list->ai_family, list->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, list->ai_protocol));
    int descriptor = listener.socket_.native_handle();
    if (descriptor < 0) {
        throw_socket_error("socket", errno);
    }
    int reuse = 1;
    // SO_REUSEADDR lets bind succeed while old connections on the port are still in TIME_WAIT.
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        throw_socket_error("setsockopt SO_REUSEADDR", errno);
    }
    if (::bind(descriptor, list->ai_addr, list->ai_addrlen) != 0) {
        throw_socket_error("bind " + protocol::format_endpoint(endpoint), errno);
    }
    if (::listen(descriptor, backlog) != 0) {
        throw_socket_error("listen", errno);
    }
    // Reading the port back gives the system-chosen one when endpoint.port is 0.
    listener.port_ = query_endpoint(descriptor, false, "getsockname").port;
    return listener;
}

std::optional<TcpSocket> TcpListener::accept(std::int64_t timeout_ms) {
    if (timeout_ms <= 0) {
        throw std::invalid_argument("accept timeout must be positive.");
    }
    Deadline deadline = deadline_after_ms(timeout_ms);
    short events = 0;
    // Any event ends the wait; EINTR counts as no event, and the loop re-checks the listener and
    // the deadline.
    while (events == 0) {
        int descriptor = socket_.native_handle();
        if (descriptor < 0) {
            throw std::runtime_error("accept failed because the listener is closed.");
        }
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
        pollfd entry{descriptor, POLLIN, 0};
        int ready = ::poll(&entry, 1, poll_wait_ms(deadline));
        int code = errno;
        if (ready < 0 && code != EINTR) {
            throw_socket_error("select before accept", code);
        }
        events = ready > 0 ? entry.revents : short{0};
    }
    int descriptor = socket_.native_handle();
    if (descriptor < 0) {
        throw std::runtime_error("accept failed because the listener is closed.");
    }
    // SOCK_CLOEXEC is applied but not SOCK_NONBLOCK, so the accepted socket is blocking even
    // though the listener is not.
    TcpSocket accepted(::accept4(descriptor, nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted.is_open()) {
        int code = errno;
        // The connection went away between readiness and accept; nothing was accepted.
        if (code == EAGAIN || code == EWOULDBLOCK || code == ECONNABORTED || code == EINTR ||
            code == EPROTO) {
            return std::nullopt;
        }
        throw_socket_error("accept", code);
    }
    set_tcp_nodelay(accepted.native_handle());
    return accepted;
}

// --- byte and frame I/O -------------------------------------------------------------------

namespace {

// send_all for two buffers in order, without joining them first.
void send_gathered(TcpSocket& socket, protocol::ByteView head, protocol::ByteView body,
                   Deadline deadline) {
    int descriptor = socket.native_handle();
    if (descriptor < 0) {
        throw std::runtime_error("Cannot send on an invalid socket.");
    }
    // The const_cast only fits iovec's non-const pointer; sendmsg reads the buffers.
    iovec parts[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                      {const_cast<std::uint8_t*>(body.data()), body.size()}};
    std::size_t first = 0;  // the first part with bytes left
    // Parts already drained are skipped, so an empty head or body costs no system call.
    while (first < 2) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("send timed out while sending frame.");
        }
        msghdr message{};
        message.msg_iov = parts + first;
        message.msg_iovlen = 2 - first;
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a signal.
        ssize_t count = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            auto done = static_cast<std::size_t>(count);
            // The count is spread over the parts in order: with a 10-byte head and a 100-byte
            // body, 30 bytes sent drain the head and advance the body by 20, leaving 80.
            while (done > 0) {
                std::size_t step = std::min(done, parts[first].iov_len);
                parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + step;
                parts[first].iov_len -= step;
                done -= step;
                if (parts[first].iov_len == 0) ++first;
            }
            continue;
        }
        if (count == 0) {
            throw std::runtime_error("send returned zero bytes.");
        }
        int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            // Whatever the wait returns, the loop re-checks the deadline before trying again.
            wait_for(descriptor, POLLOUT, deadline);
        } else if (code != EINTR) {
            throw_socket_error("send", code);
        }
    }
}

}  // namespace

void send_all(TcpSocket& socket, const std::uint8_t* bytes, std::size_t length, Deadline deadline) {
    int descriptor = socket.native_handle();
    if (descriptor < 0) {
        throw std::runtime_error("Cannot send on an invalid socket.");
    }
    std::size_t sent = 0;
    while (sent < length) {
        if (Clock::now() >= deadline) {
            throw std::runtime_error("send timed out while sending frame.");
        }
        std::size_t chunk = std::min(length - sent, max_io_chunk);
        // MSG_DONTWAIT keeps the socket blocking for everyone else while this call waits
        // only as long as its own deadline allows.
        ssize_t count = ::send(descriptor, bytes + sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count == 0) {
            throw std::runtime_error("send returned zero bytes.");
        }
        int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            wait_for(descriptor, POLLOUT, deadline);
        } else if (code != EINTR) {
            throw_socket_error("send", code);
        }
    }
}

// No deadline: a peer that stops sending keeps this call waiting until data, close or shutdown
// arrives. A length of 0 succeeds even on an invalid descriptor.
void recv_exact(TcpSocket& socket, std::uint8_t* buffer, std::size_t length) {
    int descriptor = socket.native_handle();
    if (descriptor < 0 && length != 0) {
        throw_socket_error("recv", EBADF);
    }
    std::size_t received = 0;
    while (received < length) {
        std::size_t chunk = std::min(length - received, max_io_chunk);
        ssize_t count = ::recv(descriptor, buffer + received, chunk, 0);
        if (count > 0) {
            received += static_cast<std::size_t>(count);
        } else if (count == 0) {
            throw_peer_closed();
        } else if (int code = errno; code != EINTR) {
            throw_socket_error("recv", code);
        }
    }
}

void recv_exact_until(TcpSocket& socket, std::uint8_t* buffer, std::size_t length,
                      Deadline deadline) {
    int descriptor = socket.native_handle();
    if (descriptor < 0 && length != 0) {
        throw_socket_error("recv", EBADF);
    }
    std::size_t received = 0;
    while (received < length) {
        // The message says whether part of the frame was already consumed, since after a partial
        // read the stream is no longer at a frame boundary.
        if (Clock::now() >= deadline) {
            throw std::runtime_error(received != 0
                                         ? "recv timed out after receiving a partial frame; "
                                           "reconnect required."
                                         : "recv timed out while receiving frame.");
        }
        // Bytes already waiting are read without a poll first; only a short read waits.
        std::size_t chunk = std::min(length - received, max_io_chunk);
        ssize_t count = ::recv(descriptor, buffer + received, chunk, MSG_DONTWAIT);
        if (count > 0) {
            received += static_cast<std::size_t>(count);
        } else if (count == 0) {
            throw_peer_closed();
        } else if (int code = errno; code == EAGAIN || code == EWOULDBLOCK) {
            wait_for(descriptor, POLLIN, deadline);
        } else if (code != EINTR) {
            throw_socket_error("recv", code);
        }
    }
}

// Blocks until at least one byte is available and returns how many came, up to length; 0 is never
// returned, since an orderly close throws.
std::size_t recv_some(TcpSocket& socket, std::uint8_t* buffer, std::size_t length) {
    int descriptor = socket.native_handle();
    if (descriptor < 0) {
        throw_socket_error("recv", EBADF);
    }
    for (;;) {
        ssize_t count = ::recv(descriptor, buffer, std::min(length, max_io_chunk), 0);
        if (count > 0) {
            return static_cast<std::size_t>(count);
        }
        if (count == 0) {
            throw_peer_closed();
        }
        if (int code = errno; code != EINTR) {
            throw_socket_error("recv", code);
        }
    }
}

void send_frame(TcpSocket& socket, std::uint16_t type, protocol::ByteView payload,
                std::int64_t timeout_ms) {
    if (timeout_ms <= 0) {
        throw std::invalid_argument("Socket send frame timeout must be positive.");
    }
    // Header and payload leave in one gathered write: a video frame fanned out to many viewers
    // is never copied into a fresh buffer per send.
    protocol::Bytes header = protocol::encode_frame(type, {});
    // The size is checked before the cast below, so the 32-bit length cannot be truncated.
    if (payload.size() > protocol::max_frame_payload_bytes) {
        throw std::length_error("Brenmarlow frame payload is too large.");
    }
    const auto length = static_cast<std::uint32_t>(payload.size());
    // encode_frame with an empty payload supplied the header; this overwrites its last four bytes
    // with the length, little-endian: 300 is 0x0000012C, written as 2C 01 00 00.
    for (std::size_t i = 0; i < 4; ++i) {
        header[protocol::frame_header_bytes - 4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    // One deadline covers both parts.
    send_gathered(socket, header, payload, deadline_after_ms(timeout_ms));
}

void send_frame_untimed(TcpSocket& socket, std::uint16_t type, protocol::ByteView payload) {
    // Unlike send_frame, this copies header and payload into one buffer and blocks without a
    // deadline; MSG_NOSIGNAL still keeps a closed peer from raising SIGPIPE.
    protocol::Bytes encoded = protocol::encode_frame(type, payload);
    int descriptor = socket.native_handle();
    if (descriptor < 0) {
        throw_socket_error("send", EBADF);
    }
    std::size_t sent = 0;
    while (sent < encoded.size()) {
        std::size_t chunk = std::min(encoded.size() - sent, max_io_chunk);
        ssize_t count = ::send(descriptor, encoded.data() + sent, chunk, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
        } else if (count == 0) {
            throw std::runtime_error("send returned zero bytes.");
        } else if (int code = errno; code != EINTR) {
            throw_socket_error("send", code);
        }
    }
}

protocol::Frame receive_frame(TcpSocket& socket, std::uint32_t payload_limit) {
    return read_frame(
        [&](std::uint8_t* buffer, std::size_t length) { recv_exact(socket, buffer, length); },
        payload_limit);
}

protocol::Frame receive_frame_until(TcpSocket& socket, std::int64_t timeout_ms,
                                    std::uint32_t payload_limit) {
    if (timeout_ms <= 0) {
        throw std::invalid_argument("Socket receive frame timeout must be positive.");
    }
    // One deadline spans header and payload, so a frame must arrive whole within timeout_ms.
    Deadline deadline = deadline_after_ms(timeout_ms);
    return read_frame(
        [&](std::uint8_t* buffer, std::size_t length) {
            recv_exact_until(socket, buffer, length, deadline);
        },
        payload_limit);
}

std::optional<std::uint32_t> poll_frame(TcpSocket& socket, std::uint32_t payload_limit) {
    // Consumes nothing: the payload length comes back only when the whole frame is already
    // buffered, so a following receive_frame can read it from buffered bytes.
    int descriptor = socket.native_handle();
    if (descriptor < 0) {
        throw_socket_error("ioctlsocket FIONREAD", EBADF);
    }
    int available = 0;
    // FIONREAD gives the number of bytes ready to read.
    if (::ioctl(descriptor, FIONREAD, &available) != 0) {
        throw_socket_error("ioctlsocket FIONREAD", errno);
    }
    if (available < static_cast<int>(protocol::frame_header_bytes)) {
        return std::nullopt;
    }
    std::array<std::uint8_t, protocol::frame_header_bytes> header{};
    // MSG_PEEK leaves the header in the socket buffer.
    ssize_t count = ::recv(descriptor, header.data(), header.size(), MSG_PEEK | MSG_DONTWAIT);
    if (count < 0) {
        int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) {
            return std::nullopt;
        }
        throw_socket_error("recv MSG_PEEK", code);
    }
    if (count == 0) {
        throw_peer_closed();
    }
    if (static_cast<std::size_t>(count) < header.size()) {
        return std::nullopt;
    }
    std::uint32_t length = read_u32_le(header.data() + 8);
    // The limit is checked before the availability test, so an oversize frame throws as soon as
    // its header is buffered rather than after its payload arrives.
    if (length > payload_limit) {
        throw_frame_too_large();
    }
    // Widened to 64 bits so header size plus a length near 2^32 cannot wrap. With a payload length
    // of 500, availability one byte short of header plus 500 gives nothing.
    if (static_cast<std::uint64_t>(available) < protocol::frame_header_bytes + length) {
        return std::nullopt;
    }
    return length;
}

}  // namespace brenmarlow::net
