#pragma once
// The connection thread of one screen-wall tile: an in-process viewer that connects to its relay
// (after the account-mode authorizer when there is one), registers, and then waits on its socket
// and the session's wake without ever blocking in a receive, sending queued work, policy changes
// and heartbeats from the same loop and handing video and cursor frames to the decoder. It
// reconnects one second after every loss until the session stops. Everything the operator sees goes
// through the session.
//
// Threading: run_screen_wall_slot is the body of the tile thread ("wall-tile") that
// start_screen_wall_session starts and ScreenWallSession::stop joins. It starts and joins the
// tile's cursor channel thread itself, once per connection. The tile thread lowers its own
// scheduling priority (nice +5) first; the cursor and decoder threads it starts inherit it.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "launcher/wall/wall_tile_decode.h"
#include "launcher/wall/wall_tile_session.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "protocol/video_codec.h"

namespace brenmarlow::launcher {

void run_screen_wall_slot(ScreenWallSession& session, ScreenWallViewerConfig config);

// Keeps one of the tile's sockets known to the session from its connect until this ends, so a
// stopping session shuts it down (ending a stuck send: the tile's sends have no deadline).
// Declared after the socket it watches.
class SessionSocketAttachment {
  public:
    explicit SessionSocketAttachment(ScreenWallSession& session) : session_(session) {}
    SessionSocketAttachment(const SessionSocketAttachment&) = delete;
    SessionSocketAttachment& operator=(const SessionSocketAttachment&) = delete;
    ~SessionSocketAttachment();

    void attach(net::TcpSocket& socket);

  private:
    ScreenWallSession& session_;
    net::TcpSocket* socket_ = nullptr;
};

// Connects and registers one of the tile's relay connections ("viewer" or "viewer-cursor"),
// attached to the session from its connect on, after the account-mode authorizer when there is
// one; the registration names the codecs the connection decodes and is sent without a deadline.
void open_wall_connection(net::TcpSocket& socket, SessionSocketAttachment& attachment,
                          const ScreenWallViewerConfig& config, std::string_view role,
                          std::uint64_t capability_mask,
                          std::span<const protocol::VideoCodec> codecs,
                          const net::TransportSecurity& send_security);

// The "video_policy" stream control: with a codec when the text names one, else without.
void send_wall_video_policy(const TileSend& send, std::string_view codec, std::int32_t fps,
                            std::int32_t jpeg_quality, std::int32_t video_bitrate_kbps,
                            std::string_view target_id, std::string_view viewer_id);

// Sends the session's policy when forced or when its revision moved since `last_sent_revision`.
void send_video_policy_if_changed(TileLink& link, std::uint64_t& last_sent_revision, bool force);

std::u16string relay_error_status_text(std::string_view reason, std::string_view target_id);

// An error frame on the main connection; true when the connection is to be dropped.
bool handle_relay_error(TileLink& link, std::string_view reason);

std::string next_wall_request_id(std::string_view action);

// The pause between connection attempts: whole 100 ms slices, left at once when the session
// stops (or `keep_going` turns false).
void pause_in_slices(const ScreenWallSession& session, std::int64_t total_ms,
                     const std::function<bool()>& keep_going);

}  // namespace brenmarlow::launcher
