#pragma once
// Relay addresses ("host:port") and the relay's built-in defaults. Pure functions, safe from any
// thread.

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmarlow::protocol {

inline constexpr std::uint16_t default_relay_port = 38580;
// The token every relay and client starts with. Every copy of the programs knows it, so it
// proves nothing: a relay takes it only on a loopback listener, and an answer proven with it is
// only believed from this machine.
inline constexpr std::string_view default_relay_token = "qx-pebble";

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const Endpoint&) const = default;
};

// Splits at the last ':'; a text without one is all host with default_relay_port. Throws
// std::invalid_argument for an empty text, a leading or trailing ':' or a port outside 1..65535.
Endpoint parse_endpoint(std::string_view text);
std::string format_endpoint(const Endpoint& endpoint);

// True only for a host that cannot leave this machine: "localhost", an IPv4 address literal in
// 127.0.0.0/8, or the IPv6 loopback literal, bare or in brackets as an endpoint carries it
// ("::1", "[::1]"). Case-sensitive; a name that merely begins with "127." may resolve anywhere
// and is not loopback.
bool is_loopback_host(std::string_view host);

// A listen host that means every address: empty, "0.0.0.0", "::" or "*".
bool is_unspecified_host(std::string_view host);

}  // namespace brenmarlow::protocol
