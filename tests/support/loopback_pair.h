/*
 * Opens a listener on a loopback port the system picks, connects a client to it and accepts the
 * server end, returning all three sockets together.
 */
#pragma once
// A connected TCP pair on loopback for socket tests.

#include <optional>
#include <stdexcept>

#include "protocol/net/tcp_socket.h"

namespace brenmarlow::test_support {

struct ConnectedPair {
    net::TcpListener listener;
    net::TcpSocket client;
    net::TcpSocket server;
};

inline ConnectedPair connect_pair() {
    ConnectedPair pair;
    // Port 0 lets the system choose a free port, which the connect below reads back through
    // port().
    pair.listener = net::TcpListener::listen({"127.0.0.1", 0});
    pair.client = net::TcpSocket::connect("127.0.0.1", pair.listener.port(), 2000);
    std::optional<net::TcpSocket> accepted = pair.listener.accept(2000);
    // A failed accept throws instead of returning a pair with an unusable server socket.
    if (!accepted) {
        throw std::runtime_error("test listener accepted nothing");
    }
    pair.server = std::move(*accepted);
    return pair;
}

}  // namespace brenmarlow::test_support
