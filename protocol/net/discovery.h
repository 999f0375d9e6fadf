#pragma once
// LAN discovery: a seeker broadcasts one UDP request with a fresh nonce and collects, until its
// deadline, the answers of relays that prove endpoint and nonce with an HMAC under the relay
// token. Also the datagram formats of the relay's responder. One call owns its socket; calls
// may run on several threads at once.

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/endpoint.h"

namespace brenmarlow::net {

inline constexpr std::uint16_t lan_discovery_port = 38581;
inline constexpr std::size_t lan_discovery_buffer_bytes = 1024;
using protocol::default_relay_token;

struct LanDiscoveryCandidate {
    std::string endpoint;  // the advertised endpoint text, as sent
    std::string address;   // IPv4 source address of the answer, dotted decimal
    std::uint16_t port = 0;

    bool operator==(const LanDiscoveryCandidate&) const = default;
};

// Broadcasts one request to broadcast_address (an IPv4 literal) and returns the accepted
// answers in order of arrival. With a token only answers whose proof verifies are accepted;
// without one the first line alone decides. Socket failures throw std::runtime_error.
std::vector<LanDiscoveryCandidate> discover_lan_servers(std::int64_t timeout_ms,
                                                        std::string_view broadcast_address,
                                                        std::string_view token);

// The send-and-collect step of discover_lan_servers.
std::vector<LanDiscoveryCandidate> exchange_lan_discovery(std::int64_t timeout_ms,
                                                          std::string_view address,
                                                          std::string_view request,
                                                          std::string_view nonce,
                                                          std::string_view token);

std::string lan_discovery_request(std::string_view nonce);
// Responder side: the nonce of a request datagram, or nothing when the datagram is not one.
std::optional<std::string> parse_lan_discovery_request(std::string_view datagram);

std::string lan_discovery_proof(std::string_view token, std::string_view nonce,
                                std::string_view endpoint_text);
// Responder side; refuses an empty endpoint, nonce or token with std::invalid_argument.
std::string lan_discovery_answer(std::string_view endpoint_text, std::string_view nonce,
                                 std::string_view token);

// The endpoint text of an answer's first line, unchecked.
std::optional<std::string> parse_lan_discovery_answer(std::string_view datagram);
// The endpoint text when the answer echoes expected_nonce and its proof verifies under token.
std::optional<std::string> verify_lan_discovery_answer(std::string_view datagram,
                                                       std::string_view expected_nonce,
                                                       std::string_view token);

// The value of the first line starting with key (key includes its '=') that has a non-empty
// rest; one trailing CR of each line is removed.
std::optional<std::string> find_line_value(std::string_view text, std::string_view key);
// Nothing for an unparsable endpoint or one that names no reachable host (empty, 0.0.0.0, ::, *).
std::optional<protocol::Endpoint> parse_advertised_endpoint(std::string_view endpoint_text);

// std::invalid_argument "LAN discovery address must be an IPv4 literal: <text>" otherwise.
sockaddr_in lan_discovery_address(std::string_view ipv4_text);
// Whether the descriptor became readable within timeout_ms (negative counts as 0).
bool wait_socket_readable(int socket_fd, std::int64_t timeout_ms);

}  // namespace brenmarlow::net
