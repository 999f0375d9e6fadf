#pragma once
// The road every relay connection takes before its session, for the client's host, viewer and
// cursor channels and the screen wall's tiles alike: connect, the caller's authorization step
// (the host lease exchange, the launcher's account authorizer), then the registration as the
// first frame of the connection's own, through its send security. What follows (a look for the
// relay's first answer, or none) stays with the caller. Runs on the calling thread; keeps
// nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"

namespace brenmarlow::client {

// What differs between the callers. `registration` and the connect time-out are required; an
// empty `connected` or `authorize` step is skipped.
struct RelayConnectionPlan {
    std::int64_t connect_timeout_ms = 0;
    // Right after the connect, before anything is sent: where a caller that shuts the socket
    // down from another thread starts watching it.
    std::function<void(net::TcpSocket&)> connected;
    // Before the registration; its failure ends the attempt.
    std::function<void(net::TcpSocket&)> authorize;
    // The registration text, built once the authorization passed (it carries a fresh nonce and
    // time).
    std::function<std::string()> registration;
    // The registration send's deadline; none sends without one (the caller's shutdown of the
    // socket ends a stuck send).
    std::optional<std::int64_t> send_timeout_ms;
};

// Connects `socket` to host:port and registers it by `plan`. The socket is the caller's and is
// never moved after `connected` ran, so guards declared after it may hold its address; on any
// failure the exception leaves and the caller's socket closes with its scope.
void open_relay_connection(net::TcpSocket& socket, const std::string& host, std::uint16_t port,
                           const RelayConnectionPlan& plan, const net::TransportSecurity& send);

}  // namespace brenmarlow::client
