/*
 * Sends input controls and applies remote clipboard payloads for both session roles.
 * send_input_control encodes its five text fields into one input_control frame and sends it with
 * control_send_timeout_ms on the send direction of the transport security.
 */
#include "stream/session_messages.h"

#include <stdexcept>

#include "protocol/control.h"

namespace brenmarlow::client {

using protocol::MessageType;

void send_input_control(net::TcpSocket& socket, const net::TransportSecurityContext& security,
                        std::string_view action, std::string_view host, std::string_view viewer,
                        std::string_view request_id, std::string_view viewer_session_id) {
    const auto text =
        protocol::encode_input_control(action, host, viewer, request_id, viewer_session_id);
    net::send_secured_frame(socket, MessageType::input_control, protocol::as_bytes(text),
                            control_send_timeout_ms, security.send);
}

void apply_remote_clipboard(const std::string& role, ClipboardSink* clipboard,
                            std::mutex& clipboard_mutex, StreamLog& log,
                            protocol::ByteView payload) {
    // Every std::exception, including a missing sink and anything apply_remote throws, becomes one
    // error line naming the role and the payload size, so it never reaches the caller.
    try {
        if (clipboard == nullptr)
            throw std::runtime_error("clipboard synchronisation is not available");
        {
            // The lock covers only the apply, not the logging.
            std::lock_guard lock(clipboard_mutex);
            clipboard->apply_remote(payload);
        }
        log.info(role + " applied clipboard bytes=" + std::to_string(payload.size()));
    } catch (const std::exception& error) {
        log.error(role + " clipboard apply skipped bytes=" + std::to_string(payload.size()) + ": " +
                  error.what());
    }
}

}  // namespace brenmarlow::client
