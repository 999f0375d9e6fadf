/*
 * Pushes the video policy chosen in the window's controls to whatever is running, and swaps the
 * relays the wall is connected to. sync_live_video_policy reads codec, FPS and quality from the
 * port and saves the config. It then updates each slot's session, restarts a running refresh,
 * writes the monitors' policy files and folds the outcome into the status text.
 * apply_relay_connection_change stops the monitors unless a LAN request is already set and both
 * requests match, then tears down the tiles, installs the new requests, forgets routes and
 * resubmits probes. restore_wall_connection calls it after ensuring the LAN server, but only when
 * should_restore_wall holds.
 */
#include "launcher/ui/live_policy_sync.h"

#include <exception>
#include <filesystem>
#include <stdexcept>

#include "launcher/build_flavor.h"
#include "launcher/client_launch_config.h"
#include "launcher/fullscreen_monitors.h"
#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/account_device_refresh.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/video_policy.h"
#include "launcher/ui/wall_command_support.h"
#include "launcher/ui/wall_connection.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/ui/window_files.h"

namespace brenmarlow::launcher {
namespace {

// Reason passed with every monitor stop issued by a relay change.
constexpr std::string_view relay_change_reason = "relay_connection_changed";

std::u16string control_text(const LauncherWindow& window, ControlId id) {
    // Empty text when the window has no port, so the restore checks treat a portless window as
    // having blank fields.
    return window.port == nullptr ? std::u16string{} : window.port->text(id);
}

// A slot holds a monitor while it has a process, a process id, a target or a viewer id.
bool window_monitor_slot_in_use(const LauncherWindow& window, std::size_t slot) {
    // slot must be below slot_records.size(); operator[] does no range check.
    return window.wall.slot_records[slot].monitor.process != nullptr ||
           window.wall.slot_records[slot].monitor.pid != 0 ||
           !window.wall.slot_records[slot].monitor.target.empty() ||
           !window.wall.slot_records[slot].monitor.viewer_id.empty();
}

// The monitors live in the launcher core's children when the window program gave them, and in
// the window's own slots otherwise; both are stopped through the hook when it is set.
void stop_monitors_for_relay_change(LauncherWindow& window) {
    LauncherChildren* children = window.wall.driver.children;
    for (std::size_t slot = 0; slot < window.wall.slot_records.size(); ++slot) {
        // A slot is busy when either the window's own record or the children's monitor at the same
        // index is in use, so children->monitors is indexed with the same slot numbers as
        // slot_records.
        const bool in_use =
            window_monitor_slot_in_use(window, slot) ||
            (children != nullptr && is_monitor_slot_in_use(children->monitors[slot]));
        if (!in_use) {
            continue;
        }
        const auto index = static_cast<std::int32_t>(slot);
        // The hook wins over the children. A throw from the last branch ends the loop, so the
        // slots after this one are not stopped.
        if (window.stop_fullscreen_monitor) {
            window.stop_fullscreen_monitor(index, relay_change_reason);
        } else if (children != nullptr) {
            stop_previous_fullscreen_monitor(*children, index, relay_change_reason);
        } else {
            throw std::runtime_error(
                "The previous fullscreen viewer did not exit, so a replacement viewer was not "
                "started.");
        }
    }
}

// The running monitors among the children get the policy as the window's own slots do.
std::int32_t write_children_monitor_policies(LauncherWindow& window, const std::string& codec,
                                             std::int32_t fps, const VideoQualityPreset& preset) {
    LauncherChildren* children = window.wall.driver.children;
    if (children == nullptr) {
        return 0;
    }
    std::int32_t written = 0;
    // Only monitors with a target and a running process are written; stopped or never-started
    // entries are skipped without a count.
    for (FullscreenMonitorSlot& monitor : children->monitors) {
        if (monitor.target.empty() || !monitor.process.valid() ||
            !is_process_running(monitor.process, "fullscreen viewer policy update")) {
            continue;
        }
        // A running monitor without its identity throws. The caller catches this and reports it,
        // and policies already written to earlier monitors stay written.
        if (monitor.viewer_id.empty() || monitor.policy_path.empty()) {
            throw std::runtime_error(
                "Fullscreen viewer process state is missing its fixed identity or policy path.");
        }
        // Path and target are held as wide strings and converted to UTF-8 for the policy file.
        write_viewer_stream_policy(std::filesystem::path(wide_to_utf8(monitor.policy_path)),
                                   wide_to_utf8(monitor.target), monitor.viewer_id, codec, fps,
                                   preset);
        ++written;
    }
    return written;
}

}  // namespace

bool same_relay_request(const ScreenWallServerProbeRequest& a,
                        const ScreenWallServerProbeRequest& b) {
    return a.endpoint == b.endpoint && a.token == b.token &&
           a.transport_encryption == b.transport_encryption &&
           a.transport_secret == b.transport_secret;
}

bool same_relay_request(const std::optional<ScreenWallServerProbeRequest>& a,
                        const std::optional<ScreenWallServerProbeRequest>& b) {
    // One present and one absent compares unequal.
    if (!a || !b) {
        return !a && !b;
    }
    return same_relay_request(*a, *b);
}

void sync_live_video_policy(LauncherWindow& window) {
    // Without a port there are no controls to read, so nothing is saved or pushed.
    if (window.port == nullptr) {
        return;
    }
    const std::string codec = selected_video_codec(*window.port, ControlId::video_codec_combo);
    const std::int32_t fps = read_capture_fps(*window.port, ControlId::capture_fps_edit);
    const VideoQualityPreset preset =
        selected_quality_preset(*window.port, ControlId::video_quality_combo);
    // The config is saved before anything live is touched, so the chosen policy persists even when
    // a later monitor write fails.
    save_client_config_and_profile(window);

    // Records whether anything running received the policy; it picks the status wording below.
    bool live = false;
    for (Slot& slot : window.wall.slot_records) {
        // Only slots with a session receive the policy.
        if (const auto& session = slot.session) {
            session->update_stream_policy(codec, fps, preset.jpeg_quality,
                                          preset.video_bitrate_kbps);
            live = true;
        }
    }
    // With the wall refresh running, account mode restarts the device refresh and LAN mode
    // resubmits probes, but only when a LAN relay request is set; either counts as live.
    if (window.wall.wall_refresh_running) {
        if (is_account_mode(window)) {
            window.wall.start_device_refresh(window.account_session, window.port);
            live = true;
        } else if (window.wall.lan_relay_request) {
            window.wall.submit_probes(false);
            live = true;
        }
    }

    std::u16string suffix;
    // Both writers share one try. A throw from either one drops the synced count and replaces the
    // suffix with the failure message, whichever order the two operands are evaluated in.
    try {
        const std::int32_t synced = write_monitor_stream_policies(window, codec, fps, preset) +
                                    write_children_monitor_policies(window, codec, fps, preset);
        if (synced > 0) {
            live = true;
            suffix = u" / 操作窗口已同步 / control monitors synced: " +
                     utf8_to_wide(std::to_string(synced));
        }
    } catch (const std::exception& error) {
        suffix = u" / 操作窗口策略写入失败 / control monitor policy write failed: " +
                 exception_message(error);
    }

    // For example, with two synced monitors: the live prefix, the codec label, "30 FPS", the
    // preset label, then the synced suffix ending in 2.
    std::u16string text = live ? u"视频策略已实时更新 / Live video policy updated: "
                               : u"视频策略已保存 / Video policy saved: ";
    text += codec_label(codec) + u" / " + utf8_to_wide(std::to_string(fps)) + u" FPS / " +
            preset_label(preset) + suffix;
    set_status_text(window, text);
    // Repaints the whole window so that the new status shows.
    window.port->invalidate(ControlId::window, false);
}

bool apply_relay_connection_change(LauncherWindow& window,
                                   const LauncherConnectionSettings& settings) {
    // An unchanged state requires an existing LAN request, so a first connection always counts as
    // a change and stops any monitor in use.
    const bool unchanged =
        window.wall.lan_relay_request.has_value() &&
        same_relay_request(*window.wall.lan_relay_request, settings.local_probe) &&
        same_relay_request(window.wall.public_relay_request, settings.public_probe);
    if (!unchanged) {
        stop_monitors_for_relay_change(window);
    }
    // Tiles are stopped whether or not the relays changed, passing whether any devices are
    // checked.
    window.wall.stop_all_screen_wall_tiles(window.port, !window.devices.checked_devices.empty());
    window.wall.lan_relay_request = settings.local_probe;
    window.wall.public_relay_request = settings.public_probe;
    // Routes and presence learnt from the old relays mean nothing for the new ones; the device
    // list and the slots' devices stay until the next probe results replace them.
    window.wall.forget_routes();
    // Online state is marked incomplete until the probes against the new relays report back.
    window.devices.online_state_complete = false;
    window.wall.start_refresh_timer(window.port);
    return window.wall.submit_probes(false);
}

bool should_restore_wall(const LauncherWindow& window) {
    // The server field is trimmed of ASCII whitespace before the emptiness test, so a field of
    // spaces blocks the restore; the token file field is tested untrimmed.
    return is_legacy_lan_mode(is_account_mode(window)) && is_control_build(window.context.flavor) &&
           !window.wall.wall_refresh_running && !window.wall.has_live_tile() &&
           !trim_ascii_whitespace(wide_to_utf8(control_text(window, ControlId::server_edit)))
                .empty() &&
           !control_text(window, ControlId::token_file_edit).empty();
}

bool restore_wall_connection(LauncherWindow& window) {
    if (!should_restore_wall(window)) {
        return false;
    }
    const LauncherConnectionSettings settings =
        window.wall.connection_settings(window.port, window.context);
    // With the LAN relay token in use, the server field is rewritten to the advertised LAN
    // endpoint and the config saved, but only when the field differs.
    if (settings.uses_lan_relay_token &&
        control_text(window, ControlId::server_edit) != settings.lan_advertise_endpoint) {
        window.port->set_text(ControlId::server_edit, settings.lan_advertise_endpoint);
        save_client_config_and_profile(window);
    }
    std::string failure;
    // failure receives the reason when the local server is not ready. The change is applied either
    // way, so the wall reconnects with whatever the settings hold.
    const bool ready =
        window.wall.ensure_lan_server(settings, LanOperation::automatic_restore, &failure);
    apply_relay_connection_change(window, settings);
    if (ready) {
        set_status_text(window, u"已自动恢复画面墙连接 / Screen wall restored automatically.");
    } else {
        set_status_text(window,
                        u"本地 Relay 未启动，已自动使用公网 Relay / Local Relay unavailable; "
                        u"restored through public Relay. " +
                            utf8_to_wide(failure));
    }
    window.port->invalidate(ControlId::window, false);
    // True means a restore was attempted, not that the local relay started.
    return true;
}

}  // namespace brenmarlow::launcher
