/*
 * Gives the wall driver tests one window whose tiles start from recorded configs. apply turns a
 * host list into a probe status and passes it, with the codec, frame rate and preset read from the
 * controls, to apply_probe_results. configure_relays should come first so the wall has relay
 * requests to apply. Each tile start lands in starts and each log line in log, both in call order.
 * slot_of, session_of and route_of look devices up across the slot records. The destructor stops
 * every tile before it deletes the data folder.
 */
#pragma once
// The launcher window of the wall driver's tests: a fake port with the settings controls filled, a
// data folder of its own, tiles started by a recording starter that runs no connection thread, and
// the runtime log kept in memory.

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/wall/wall_tile_session.h"
#include "protocol/status.h"

namespace brenmarlow::launcher::testing {

// One record per start_tile call, copied from the viewer config; session points at the wall's own
// session and is valid only while that session lives.
struct StartedTile {
    std::int32_t slot = -1;
    std::string target;
    std::string host;
    std::uint16_t port = 0;
    std::string token;
    // Only whether the config carried a relay authorizer is kept.
    bool has_authorizer = false;
    const ScreenWallSession* session = nullptr;
};

struct WallDriverFixture {
    std::filesystem::path data;
    FakeWindowPort port;
    LauncherWindow window;
    std::vector<StartedTile> starts;
    std::vector<std::u16string> log;

    WallDriverFixture() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "brenmarlow-wall-XXXXXX").string();
        // mkdtemp replaces the XXXXXX with a unique name and creates the folder, which the
        // destructor removes.
        data = ::mkdtemp(pattern.data());
        port.client = LayoutRect{0, 0, 1600, 1000};
        window.port = &port;
        window.context.flavor = BuildFlavor::control;
        window.context.data_directory = data;
        port.add_control(ControlId::video_codec_combo, true);
        fill_codec_combo(port, ControlId::video_codec_combo);
        // Known codec, preset and layout, so the settings apply reads back are fixed.
        select_video_codec(port, ControlId::video_codec_combo, "auto");
        port.add_control(ControlId::video_quality_combo, true);
        fill_quality_combo(port, ControlId::video_quality_combo);
        select_quality_preset(port, ControlId::video_quality_combo, "balanced");
        port.add_control(ControlId::layout_combo, true);
        fill_layout_combo(port, ControlId::layout_combo);
        set_layout("2x2");
        port.set_text(ControlId::capture_fps_edit, u"30");
        port.set_text(ControlId::config_path_edit, (data / "client.public.conf").u16string());
        WallDriverHooks& hooks = window.wall.driver.hooks;
        hooks.start_tile = [this](ScreenWallSession& session, ScreenWallViewerConfig config) {
            starts.push_back({config.slot, config.target_id, config.host, config.port,
                              std::string(config.token()), bool(config.relay_authorizer),
                              &session});
            // The session is prepared with the recorded config instead of being started.
            session.prepare_start(config);
        };
        hooks.log = [this](std::u16string_view line) { log.emplace_back(line); };
    }
    ~WallDriverFixture() {
        // Stops the tiles before the folder is removed; the second argument is true when any
        // device is checked.
        window.wall.stop_all_screen_wall_tiles(window.port,
                                               !window.devices.checked_devices.empty());
        std::filesystem::remove_all(data);
    }

    void set_layout(std::string_view id) {
        select_layout_option(port, ControlId::layout_combo, id);
    }

    // Both relays configured as the test's loopback ports (0: not configured).
    void configure_relays(std::uint16_t lan_port, std::uint16_t public_port,
                          const std::string& token = "qx-pebble") {
        // A port of 0 leaves that request as it was; both relays use loopback and the same token.
        if (lan_port != 0) {
            ScreenWallServerProbeRequest lan;
            lan.endpoint = {"127.0.0.1", lan_port};
            lan.token = token;
            window.wall.lan_relay_request = lan;
        }
        if (public_port != 0) {
            ScreenWallServerProbeRequest relay;
            relay.endpoint = {"127.0.0.1", public_port};
            relay.token = token;
            window.wall.public_relay_request = relay;
        }
    }

    bool apply(bool public_relay, std::optional<std::vector<std::string>> hosts,
               std::uint64_t viewers = 0) {
        // With no host list the status stays empty, standing for a probe that got no answer;
        // otherwise it is "ok" with the hosts and viewer count.
        std::optional<protocol::ServerStatus> status;
        if (hosts) {
            status.emplace();
            status->status = "ok";
            status->host_devices = *hosts;
            status->viewers = viewers;
        }
        // Read from the controls on each call, so changing the codec, quality or layout between
        // calls takes effect.
        const WallVideoSettings video = wall_video_settings(window.port);
        return window.wall.apply_probe_results(window.wall_window, public_relay, status,
                                               video.codec, video.fps, video.preset);
    }

    // The slot that shows the device, or -1.
    std::int32_t slot_of(std::string_view id) const {
        // Scans every slot in order; the first slot holding the device wins.
        for (std::int32_t slot = 0; slot < screen_wall_slot_count; ++slot) {
            if (window.wall.slot_records[static_cast<std::size_t>(slot)].device_id == id)
                return slot;
        }
        return -1;
    }
    ScreenWallSession* session_of(std::string_view id) const {
        const std::int32_t slot = slot_of(id);
        // Null when no slot shows the device; route_of likewise gives -1.
        return slot < 0 ? nullptr
                        : window.wall.slot_records[static_cast<std::size_t>(slot)].session.get();
    }
    std::int32_t route_of(std::string_view id) const {
        const std::int32_t slot = slot_of(id);
        return slot < 0 ? -1 : window.wall.slot_records[static_cast<std::size_t>(slot)].route_kind;
    }
};

}  // namespace brenmarlow::launcher::testing
