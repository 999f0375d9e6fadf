#pragma once
// Socket operations only the relay needs: the frame receive that checks size and envelope
// head before reading a payload, and the byte-level reads and writes of the HTTP download
// on the relay port. Failures are exceptions; none of these closes the caller's socket.

#include <cstdint>
#include <string_view>

#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"

namespace brenmarlow::server {

inline constexpr std::uint32_t max_relay_payload_bytes = 67108864;
inline constexpr std::uint32_t max_video_frame_payload_bytes = 16777216;
inline constexpr std::size_t max_delimited_input_bytes = 8192;

// One frame exactly as received (an encrypted frame stays encrypted). Blocks as long as the
// socket's receive timeout allows.
protocol::Frame receive_frame_with_policy(net::TcpSocket& socket,
                                          net::TransportEncryptionMode receive_mode);

// The first four waiting bytes, left unconsumed.
protocol::Bytes peek_socket_bytes(net::TcpSocket& socket, std::int64_t timeout_ms);

// Bytes up to and including the delimiter, at most 8192 of them.
protocol::Bytes read_until_delimiter(net::TcpSocket& socket, std::string_view delimiter,
                                     std::int64_t timeout_ms);

void send_bytes_with_timeout(net::TcpSocket& socket, protocol::ByteView bytes,
                             std::int64_t timeout_ms);

// SO_RCVTIMEO of the connection, for the blocking receives of its frame loop.
void set_receive_timeout(net::TcpSocket& socket, std::uint32_t timeout_ms);

}  // namespace brenmarlow::server
