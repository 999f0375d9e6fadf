#pragma once
// A launcher window record with tiles that have no connection thread: each tile is a session
// prepared, connected, showing a picture of the chosen size and, when asked, granted control.

#include <memory>
#include <string>

#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/wall/wall_tile_control.h"
#include "launcher/wall/wall_tile_session.h"
#include "protocol/control.h"

namespace brenmarlow::launcher::testing {

struct TileWallWindow {
    FakeWindowPort port;
    LauncherWindow window;

    TileWallWindow() {
        port.client = LayoutRect{0, 0, 1600, 900};
        window.port = &port;
    }
    ~TileWallWindow() {
        for (Slot& slot : window.wall.slot_records) {
            if (slot.session) slot.session->stop();
        }
    }
    ScreenWallViewerConfig config_of(int slot) {
        ScreenWallViewerConfig config;
        config.notices = &port;
        config.slot = slot;
        config.viewer_id = "viewer-wall-" + std::to_string(slot);
        config.target_id = "agent-" + std::to_string(slot);
        return config;
    }
    // A connected tile; a picture of width x height unless 0; control granted when asked.
    ScreenWallSession& tile(int slot, std::uint32_t width, std::uint32_t height, bool granted) {
        const auto index = static_cast<std::size_t>(slot);
        window.wall.slot_records[index].device_id = "agent-" + std::to_string(slot);
        window.wall.slot_records[index].session = std::make_unique<ScreenWallSession>();
        ScreenWallSession& session = *window.wall.slot_records[index].session;
        session.prepare_start(config_of(slot));
        session.set_status(u"up", true);
        if (width != 0) {
            session.publish_frame(width, height, 1, 0, {}, 0, client::PixelBuffer(16, 7), 2, 2);
        }
        if (granted) grant(slot);
        return session;
    }
    void grant(int slot) {
        ScreenWallSession& session =
            *window.wall.slot_records[static_cast<std::size_t>(slot)].session;
        const ScreenWallViewerConfig config = config_of(slot);
        request_remote_control(session);
        session.take_control_work();
        handle_input_control(config, session,
                             protocol::as_bytes(protocol::encode_input_control(
                                 "grant", config.target_id, config.viewer_id, "r", "bms-1")));
    }
    // The events queued on a tile since the last look, parsed.
    std::vector<client::ViewerInputEvent> queued(int slot) {
        std::vector<client::ViewerInputEvent> events;
        TileControlWork work;
        do {
            work = window.wall.slot_records[static_cast<std::size_t>(slot)]
                       .session->take_control_work();
            for (const std::string& text : work.events)
                events.push_back(client::parse_viewer_input_event(text));
        } while (!work.events.empty());
        return events;
    }
};

}  // namespace brenmarlow::launcher::testing
