/*
 * Opens and registers one relay connection in a fixed order. It connects with the plan's time-out,
 * runs the optional connected and authorize steps, then builds the registration and sends it as
 * one secured registration frame.
 */
#include "stream/relay_connect.h"

namespace brenmarlow::client {

using protocol::MessageType;

void open_relay_connection(net::TcpSocket& socket, const std::string& host, std::uint16_t port,
                           const RelayConnectionPlan& plan, const net::TransportSecurity& send) {
    // Move-assigns into the caller's socket, replacing whatever it held.
    socket = net::TcpSocket::connect(host, port, plan.connect_timeout_ms);
    if (plan.connected) {
        plan.connected(socket);
    }
    if (plan.authorize) {
        plan.authorize(socket);
    }
    const std::string text = plan.registration();
    // A set time-out, zero included, takes the timed send.
    if (plan.send_timeout_ms) {
        net::send_secured_frame(socket, MessageType::registration, protocol::as_bytes(text),
                                *plan.send_timeout_ms, send);
    } else {
        net::send_secured_frame_untimed(socket, MessageType::registration,
                                        protocol::as_bytes(text), send);
    }
}

}  // namespace brenmarlow::client
