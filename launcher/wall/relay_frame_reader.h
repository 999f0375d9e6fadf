#pragma once
// Incremental, never-waiting receive of relay frames for the screen-wall tiles, whose connection
// thread must keep sending while video is on its way. Each call takes what the socket already
// holds, up to the end of the frame being assembled, and returns the frame once it is whole.
//
// Threading: a reader belongs to one connection and one thread; no lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"

namespace brenmarlow::launcher {

struct RelayFrameReader {
    net::TransportSecurity security;   // receive direction
    std::vector<std::uint8_t> buffer;  // bytes of the frame being assembled, header first
    std::uint64_t expected_size = 0;   // 12 + payload length once the header is checked
    bool header_complete = false;
};

// A complete, opened frame, or nothing while the frame is still incomplete. Never waits.
// Failures are std::runtime_error (or the frame decoder's std::invalid_argument for a bad header)
// and mean the connection is lost; a failed read leaves no partial bytes in the buffer.
std::optional<protocol::Frame> receive_probe_frame(RelayFrameReader& reader,
                                                   net::TcpSocket& socket);

// One UTF-16 unit per byte: ASCII as is, every byte from 0x80 up as '?'.
std::u16string widen_ascii_lossy(std::string_view bytes);

// Peer text made safe for one diagnostic line: control characters and bytes from 0x80 up become
// \xNN, so a relay or agent cannot forge extra lines or terminal sequences.
std::string escape_for_log(std::string_view bytes);

}  // namespace brenmarlow::launcher
