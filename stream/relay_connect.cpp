#include "stream/relay_connect.h"

#include "protocol/registration.h"
#include "stream/registration_content.h"

namespace brenmarlow::client {

using protocol::MessageType;

void open_relay_connection(net::TcpSocket& socket, const std::string& host, std::uint16_t port,
                           const RelayConnectionPlan& plan, const net::TransportSecurity& send) {
    socket = net::TcpSocket::connect(host, port, plan.connect_timeout_ms);
    if (plan.connected) {
        plan.connected(socket);
    }
    if (plan.authorize) {
        plan.authorize(socket);
    }
    const std::string text = plan.registration();
    if (plan.send_timeout_ms) {
        net::send_secured_frame(socket, MessageType::registration, protocol::as_bytes(text),
                                *plan.send_timeout_ms, send);
    } else {
        send_secured_frame_untimed(socket, MessageType::registration, protocol::as_bytes(text),
                                   send);
    }
}

void send_secured_frame_untimed(net::TcpSocket& socket, MessageType type,
                                protocol::ByteView payload,
                                const net::TransportSecurity& security) {
    if (security.mode == net::TransportEncryptionMode::disabled) {
        net::send_frame_untimed(socket, static_cast<std::uint16_t>(type), payload);
        return;
    }
    const protocol::Bytes envelope = protocol::encrypt_frame(
        static_cast<std::uint16_t>(type), payload, security.secret, security.context);
    net::send_frame_untimed(socket, static_cast<std::uint16_t>(MessageType::encrypted), envelope);
}

std::string encode_identity_registration(std::string_view role, std::string_view device,
                                         std::string_view target, std::string_view token,
                                         std::span<const protocol::VideoCodec> codecs) {
    protocol::RegistrationInputs inputs = registration_identity(role, device, target, token);
    inputs.video_codecs = codecs;
    return protocol::encode_registration(inputs);
}

}  // namespace brenmarlow::client
