/*
 * Builds and checks the UDP datagrams of LAN discovery and runs the seeker's side of it.
 * discover_lan_servers makes a fresh nonce and request, and exchange_lan_discovery broadcasts that
 * request from its own socket and collects answers until one deadline passes. With a token, an
 * answer counts only through verify_lan_discovery_answer: a reachable advertised endpoint, the
 * echoed nonce and an HMAC-SHA256 proof keyed by the token over nonce and endpoint. Without a
 * token, the answer's first line alone decides. The responder reads requests with
 * parse_lan_discovery_request and answers with lan_discovery_answer, which computes the same
 * proof.
 */
#include "protocol/net/discovery.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <stdexcept>

#include "protocol/crypto/crypto.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/wait_time.h"

namespace brenmarlow::net {
namespace {

// A request's first line must equal this exactly, after first_line has dropped one trailing CR.
constexpr std::string_view request_line = "brenmarlow.discover";
constexpr std::string_view answer_prefix = "brenmarlow.server=";

// Reads errno as it throws, so it must follow the failing call before anything else can overwrite
// errno.
[[noreturn]] void throw_errno(std::string_view operation) {
    throw std::runtime_error(socket_error_message(operation, errno));
}

// Closes its descriptor on every way out of the exchange.
class OwnedSocket {
  public:
    explicit OwnedSocket(int fd) : fd_(fd) {}
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    ~OwnedSocket() { ::close(fd_); }

    int get() const { return fd_; }

  private:
    int fd_;
};

// Text before the first LF, or all of it when there is none, since find then gives npos and substr
// takes the rest; "x\r\ny" gives "x".
std::string_view first_line(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

bool is_loopback(const in_addr& address) { return (ntohl(address.s_addr) >> 24) == 127; }

// Negative waits become 0, so poll returns at once; waits beyond INT_MAX are capped to fit poll's
// int argument.
int poll_timeout(std::int64_t timeout_ms) {
    return static_cast<int>(std::clamp<std::int64_t>(timeout_ms, 0, INT_MAX));
}

std::int64_t remaining_ms(Deadline deadline) {
    return protocol::wait_ms_until(deadline, std::chrono::steady_clock::now());
}

}  // namespace

std::string lan_discovery_request(std::string_view nonce) {
    if (nonce.empty()) {
        throw std::invalid_argument("LAN discovery nonce cannot be empty.");
    }
    std::string request(request_line);
    request += "\nnonce=";
    request += nonce;
    return request;
}

std::optional<std::string> parse_lan_discovery_request(std::string_view datagram) {
    if (first_line(datagram) != request_line) {
        return std::nullopt;
    }
    return find_line_value(datagram, "nonce=");
}

// Binding nonce and endpoint under the token means a proof made for one request, or for another
// endpoint, does not verify for this one.
std::string lan_discovery_proof(std::string_view token, std::string_view nonce,
                                std::string_view endpoint_text) {
    std::string text = "brenmarlow.lan-discovery.v1\n";
    text += nonce;
    text += '\n';
    text += endpoint_text;
    return protocol::hmac_sha256_hex(protocol::as_bytes(token), protocol::as_bytes(text));
}

// Answer lines are "brenmarlow.server=E", "nonce=N" and "proof=P", with P the proof of the same
// token, nonce and endpoint; the checks below keep each field a seeker reads non-empty.
std::string lan_discovery_answer(std::string_view endpoint_text, std::string_view nonce,
                                 std::string_view token) {
    if (endpoint_text.empty()) {
        throw std::invalid_argument("LAN discovery server address cannot be empty.");
    }
    if (nonce.empty()) {
        throw std::invalid_argument("LAN discovery nonce cannot be empty.");
    }
    if (token.empty()) {
        throw std::invalid_argument("LAN discovery token cannot be empty.");
    }
    std::string answer(answer_prefix);
    answer += endpoint_text;
    answer += "\nnonce=";
    answer += nonce;
    answer += "\nproof=";
    answer += lan_discovery_proof(token, nonce, endpoint_text);
    return answer;
}

std::optional<std::string> parse_lan_discovery_answer(std::string_view datagram) {
    const std::string_view line = first_line(datagram);
    // A first line that is only the prefix is refused, so the endpoint text returned is never
    // empty.
    if (line.size() <= answer_prefix.size() || !line.starts_with(answer_prefix)) {
        return std::nullopt;
    }
    return std::string(line.substr(answer_prefix.size()));
}

std::optional<std::string> find_line_value(std::string_view text, std::string_view key) {
    std::size_t start = 0;
    // The loop runs while start is at most the size, so a last line without an LF is examined too;
    // there end is text.size() and start moves past it. With key "k=" and text "k=\nk=7", the
    // first line is skipped for its empty rest and "7" is returned.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.size() > key.size() && line.starts_with(key)) {
            return std::string(line.substr(key.size()));
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<protocol::Endpoint> parse_advertised_endpoint(std::string_view endpoint_text) {
    // Only std::invalid_argument from parse_endpoint becomes nothing; other exceptions pass
    // through.
    try {
        protocol::Endpoint endpoint = protocol::parse_endpoint(endpoint_text);
        if (endpoint.host.empty() || endpoint.host == "0.0.0.0" || endpoint.host == "::" ||
            endpoint.host == "*") {
            return std::nullopt;
        }
        return endpoint;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

std::optional<std::string> verify_lan_discovery_answer(std::string_view datagram,
                                                       std::string_view expected_nonce,
                                                       std::string_view token) {
    std::optional<std::string> endpoint_text = parse_lan_discovery_answer(datagram);
    if (!endpoint_text || !parse_advertised_endpoint(*endpoint_text)) {
        return std::nullopt;
    }
    // Nonce and proof come from the first non-empty lines with those keys, so later duplicates are
    // ignored.
    const std::optional<std::string> nonce = find_line_value(datagram, "nonce=");
    const std::optional<std::string> proof = find_line_value(datagram, "proof=");
    if (!nonce || !proof || *nonce != expected_nonce) {
        return std::nullopt;
    }
    // Unlike the refusals above, an empty token throws, and only for a datagram that passed the
    // structural checks.
    if (token.empty()) {
        throw std::invalid_argument("LAN discovery token cannot be empty.");
    }
    const std::string expected = lan_discovery_proof(token, expected_nonce, *endpoint_text);
    // The proof is built from expected_nonce, equal to the echoed one at this point, and compared
    // in constant time so the time taken does not depend on how many leading characters match.
    if (!protocol::constant_time_equal(expected, *proof)) {
        return std::nullopt;
    }
    return endpoint_text;
}

sockaddr_in lan_discovery_address(std::string_view ipv4_text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(lan_discovery_port);
    // inet_pton stops at a NUL byte, which would let "1.2.3.4\0junk" through.
    const std::string text(ipv4_text);
    if (text.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
        throw std::invalid_argument("LAN discovery address must be an IPv4 literal: " + text);
    }
    return address;
}

bool wait_socket_readable(int socket_fd, std::int64_t timeout_ms) {
    const Deadline deadline = deadline_after_ms(timeout_ms);
    // The deadline is fixed once, so a poll interrupted by a signal resumes with only the time
    // left, not the full timeout_ms again.
    std::int64_t wait_ms = timeout_ms;
    for (;;) {
        pollfd entry{socket_fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, poll_timeout(wait_ms));
        if (ready >= 0) {
            // Any ready descriptor counts, even one reporting only an error condition.
            return ready > 0;
        }
        if (errno != EINTR) {
            throw_errno("poll");
        }
        wait_ms = remaining_ms(deadline);
    }
}

std::vector<LanDiscoveryCandidate> exchange_lan_discovery(std::int64_t timeout_ms,
                                                          std::string_view address,
                                                          std::string_view request,
                                                          std::string_view nonce,
                                                          std::string_view token) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) {
        throw_errno("socket");
    }
    const OwnedSocket socket(fd);
    const int enable = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &enable, sizeof(enable)) != 0) {
        throw_errno("setsockopt SO_BROADCAST");
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding to the wildcard address with port 0 lets the system pick the local port from which
    // the request leaves and on which answers are read.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        throw_errno("bind");
    }
    const sockaddr_in destination = lan_discovery_address(address);
    if (::sendto(fd, request.data(), request.size(), 0,
                 reinterpret_cast<const sockaddr*>(&destination), sizeof(destination)) < 0) {
        throw_errno("sendto");
    }

    // The built-in token is known to every relay, so its proof says nothing about a remote one.
    const bool default_token =
        !token.empty() && protocol::constant_time_equal(token, default_relay_token);
    const Deadline deadline = deadline_after_ms(timeout_ms);
    std::vector<LanDiscoveryCandidate> candidates;
    for (;;) {
        const std::int64_t left_ms = remaining_ms(deadline);
        // Less than a millisecond left, or a wait that saw no datagram, ends the collection.
        if (left_ms < 1 || !wait_socket_readable(fd, left_ms)) {
            break;
        }
        char buffer[lan_discovery_buffer_bytes];
        sockaddr_in source{};
        socklen_t source_size = sizeof(source);
        // MSG_TRUNC reports the full datagram length, so an oversize one can be skipped
        // instead of being read cut short.
        const ssize_t received = ::recvfrom(fd, buffer, sizeof(buffer), MSG_TRUNC | MSG_DONTWAIT,
                                            reinterpret_cast<sockaddr*>(&source), &source_size);
        if (received < 0) {
            // The read does not block, so a readiness with nothing to read or an interrupted call
            // just returns to the deadline check.
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            throw_errno("recvfrom");
        }
        // MSG_TRUNC makes received exceed the buffer only for a datagram too large for it, such as
        // 1500 bytes against 1024; those and non-IPv4 sources are dropped.
        if (static_cast<std::size_t>(received) > sizeof(buffer) || source.sin_family != AF_INET) {
            continue;
        }
        const std::string_view datagram(buffer, static_cast<std::size_t>(received));
        const std::optional<std::string> endpoint =
            token.empty() ? parse_lan_discovery_answer(datagram)
                          : verify_lan_discovery_answer(datagram, nonce, token);
        // With an empty token any "brenmarlow.server=" first line is accepted; with the default
        // token only answers from a 127.x source survive.
        if (!endpoint || (default_token && !is_loopback(source.sin_addr))) {
            continue;
        }
        char address_text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &source.sin_addr, address_text, sizeof(address_text)) == nullptr) {
            throw_errno("inet_ntop");
        }
        LanDiscoveryCandidate candidate{*endpoint, address_text, ntohs(source.sin_port)};
        // An answer equal in endpoint, address and port to an earlier one is dropped, so repeats
        // keep the position of their first arrival.
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
            candidates.push_back(std::move(candidate));
        }
    }
    return candidates;
}

std::vector<LanDiscoveryCandidate> discover_lan_servers(std::int64_t timeout_ms,
                                                        std::string_view broadcast_address,
                                                        std::string_view token) {
    // A fresh nonce per call makes answers meant for an earlier call fail the nonce comparison
    // when a token is given.
    const std::string nonce = protocol::random_hex_nonce();
    const std::string request = lan_discovery_request(nonce);
    ensure_winsock_started();
    return exchange_lan_discovery(timeout_ms, broadcast_address, request, nonce, token);
}

}  // namespace brenmarlow::net
