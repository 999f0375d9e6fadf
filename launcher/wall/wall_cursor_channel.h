#pragma once
// The tile's second relay connection, role "viewer-cursor", that carries only the host's cursor
// updates so the pointer moves at the host's rate whatever the video does. It reconnects by
// itself two seconds after every failure; its failures never show on the tile.
//
// Threading: CursorChannel is owned by the tile's connection thread, which starts it after its
// own registration and stops it (join) before closing its own socket. The channel thread
// ("wall-cursor") shares with it only the session (locked per operation), the running flag with
// its wake and the read-only security settings.

#include <atomic>
#include <thread>

#include "launcher/wall/tile_wake.h"
#include "launcher/wall/wall_tile_session.h"
#include "protocol/net/transport_security.h"

namespace brenmarlow::launcher {

struct CursorChannelArgs {
    ScreenWallViewerConfig config;  // a copy made by copy_construct_viewer_config
    const std::atomic<bool>* running = nullptr;
    TileWake* wake = nullptr;  // signalled when `running` clears
    ScreenWallSession* session = nullptr;
    const net::TransportSecurity* send_security = nullptr;
    const net::TransportSecurity* receive_security = nullptr;
};

void run_cursor_channel(CursorChannelArgs args);

class CursorChannel {
  public:
    CursorChannel(ScreenWallSession& session, const ScreenWallViewerConfig& config,
                  const net::TransportSecurity& send_security,
                  const net::TransportSecurity& receive_security);
    CursorChannel(const CursorChannel&) = delete;
    CursorChannel& operator=(const CursorChannel&) = delete;
    ~CursorChannel() { stop(); }

    // Clears the running flag and joins the thread; later calls do nothing.
    void stop();

  private:
    std::atomic<bool> running_{true};
    TileWake wake_;
    std::thread thread_;
};

}  // namespace brenmarlow::launcher
