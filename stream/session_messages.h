#pragma once
// What host and viewer sessions both send or apply on their relay connection: input controls
// and remote clipboard payloads. Runs on the caller's thread.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "stream/clipboard_sink.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {

inline constexpr std::int64_t control_send_timeout_ms = 3000;

// Sends one input control (type 13); the caller holds the send gate; send errors throw.
void send_input_control(net::TcpSocket& socket, const net::TransportSecurityContext& security,
                        std::string_view action, std::string_view host, std::string_view viewer,
                        std::string_view request_id, std::string_view viewer_session_id);

// Applies a clipboard payload under the clipboard mutex and logs the outcome; never throws.
void apply_remote_clipboard(const std::string& role, ClipboardSink* clipboard,
                            std::mutex& clipboard_mutex, StreamLog& log,
                            protocol::ByteView payload);

}  // namespace brenmarlow::client
