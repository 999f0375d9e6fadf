#include "launcher/ui/wall_refresh.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "account/account_api_records.h"
#include "account/control_relay_authorization.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_profile.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/account_device_refresh.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/wall_connection.h"
#include "launcher/ui/wall_input.h"
#include "launcher/ui/window_files.h"
#include "launcher/viewer_identities.h"
#include "protocol/endpoint.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::launcher {
namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Logs a refused id once per window, escaped so it cannot forge or break a log line.
void refuse_device_id(LauncherWindow& window, std::string_view source, std::string_view id) {
    WallDriverState& driver = window.wall.driver;
    if (driver.refused_ids_logged.size() >= screen_wall_device_limit ||
        !driver.refused_ids_logged.insert(std::string(id)).second) {
        return;
    }
    window.wall.log_line(
        window.context.data_directory,
        utf8_to_wide("screen_wall device_id_refused source=" + std::string(source) + " id=\"" +
                     escape_device_id(id) + "\""));
}

std::shared_ptr<const RouteSecrets> route_secrets(std::shared_ptr<const RouteSecrets>& held,
                                                  const ScreenWallServerProbeRequest& route) {
    if (!held || held->token() != route.token ||
        held->transport_secret() != route.transport_secret) {
        held = std::make_shared<const RouteSecrets>(route.token, route.transport_secret);
    }
    return held;
}

void repaint_wall(LauncherWindow& window) {
    if (window.port != nullptr) {
        window.port->invalidate(ControlId::window, false);
    }
}

}  // namespace

bool is_acceptable_relay_device_id(std::string_view id) {
    if (id.empty() || id.size() > relay_device_id_max_bytes) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x21 && byte <= 0x7E;
    });
}

bool is_acceptable_account_device_id(std::string_view id) {
    return strict_json::is_canonical_uuid_v4(id);
}

std::string escape_device_id(std::string_view id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string escaped;
    const std::string_view shown = id.substr(0, 4 * relay_device_id_max_bytes);
    for (const char c : shown) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x21 && byte <= 0x7E && c != '\\' && c != '"') {
            escaped.push_back(c);
        } else {
            escaped += "\\x";
            escaped.push_back(digits[byte >> 4]);
            escaped.push_back(digits[byte & 0x0F]);
        }
    }
    if (shown.size() < id.size()) {
        escaped += "...";
    }
    return escaped;
}

WallVideoSettings wall_video_settings(WindowPort* port) {
    WallVideoSettings settings;
    if (port == nullptr) {
        settings.codec = "auto";
        settings.fps = default_capture_fps;
        settings.preset = find_video_quality_preset("");
        return settings;
    }
    settings.codec = selected_video_codec(*port, ControlId::video_codec_combo);
    settings.fps = read_capture_fps(*port, ControlId::capture_fps_edit);
    settings.preset = selected_quality_preset(*port, ControlId::video_quality_combo);
    return settings;
}

namespace {

// Periodic work reports its failure on the status line only.
template <typename Step>
auto run_wall_step(WindowPort* port, Step step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::exception& error) {
        if (port != nullptr) {
            port->set_text(
                ControlId::status_label,
                u"画面墙刷新失败 / Screen wall refresh failed: " + exception_message(error));
        }
        return decltype(step())();
    }
}

}  // namespace

void ScreenWall::on_wall_refresh_timer(WindowPort* port, bool account_mode,
                                       const std::shared_ptr<account::AccountSession>& session) {
    run_wall_step(port, [&] {
        if (account_mode) {
            start_device_refresh(session, port);
        } else if (lan_relay_request) {
            submit_probes(true);
        }
    });
}

bool on_probe_results(LauncherWindow& window) {
    if (!window.wall.wall_refresh_running || window.wall.wall_paused) {
        return false;
    }
    return run_wall_step(window.port, [&window] {
        bool changed = false;
        for (const bool public_relay : {false, true}) {
            ScreenWallServerProbe& probe =
                public_relay ? *window.wall.public_probe : *window.wall.lan_probe;
            std::optional<ScreenWallServerProbeResult> result = probe.take_result();
            if (!result) {
                continue;
            }
            const WallVideoSettings video = wall_video_settings(window.port);
            changed |= apply_probe_results(window, public_relay, result->status, video.codec,
                                           video.fps, video.preset);
        }
        if (changed) {
            repaint_wall(window);
        }
        return changed;
    });
}

bool apply_probe_results(LauncherWindow& window, bool public_relay,
                         const std::optional<protocol::ServerStatus>& status,
                         const std::string& codec, std::int32_t fps,
                         const VideoQualityPreset& preset) {
    const std::vector<std::string> old_online = window.devices.online_device_ids;
    const std::unordered_map<std::string, std::int32_t> old_routes = window.wall.agent_routes;
    const bool old_complete = window.devices.online_state_complete;
    const std::uint64_t old_online_count = window.devices.online_count;
    const std::uint64_t old_viewers = window.devices.relay_viewer_total;

    ProbeIntake intake =
        window.wall.take_probe_answer(public_relay, status, [&window, public_relay](std::string_view id) {
            refuse_device_id(window, public_relay ? "public_relay" : "lan_relay", id);
        });
    if (intake.merged) {
        window.devices.online_device_ids = std::move(intake.online_ids);
    }
    window.devices.online_state_complete = intake.complete;
    window.devices.online_count = window.devices.online_device_ids.size();
    window.devices.relay_viewer_total = intake.viewer_total;

    bool appended = false;
    std::unordered_set<std::string> known(window.devices.device_ids.begin(),
                                          window.devices.device_ids.end());
    for (const std::string& id : window.devices.online_device_ids) {
        if (window.devices.device_ids.size() >= screen_wall_device_limit) {
            break;
        }
        if (!id.empty() && known.insert(id).second) {
            window.devices.device_ids.push_back(id);
            appended = true;
        }
    }
    if (appended) {
        save_screen_wall_workspace(window);
    }
    window.wall.update_refresh_interval(window.port, window.devices.device_ids.size());
    refresh_screen_wall(window, codec, fps, preset);
    return appended || window.devices.online_device_ids != old_online ||
           window.wall.agent_routes != old_routes ||
           window.devices.online_state_complete != old_complete ||
           window.devices.online_count != old_online_count ||
           window.devices.relay_viewer_total != old_viewers;
}

bool apply_account_device_list(LauncherWindow& window, const account::AccountDeviceList& list,
                               const std::string& codec, std::int32_t fps,
                               const VideoQualityPreset& preset) {
    std::vector<std::string> all;
    std::vector<std::string> online;
    bool complete = true;
    for (const account::AccountDevice& device : list.devices) {
        if (!is_acceptable_account_device_id(device.device_id)) {
            refuse_device_id(window, "account", device.device_id);
            continue;
        }
        if (all.size() >= screen_wall_device_limit) {
            break;
        }
        all.push_back(device.device_id);
        if (device.online == "online") {
            online.push_back(device.device_id);
        }
        if (device.online == "unknown") {
            complete = false;
        }
    }
    const bool changed = all != window.devices.device_ids ||
                         online != window.devices.online_device_ids ||
                         complete != window.devices.online_state_complete;
    set_wall_device_ids(window, std::move(all));
    window.devices.online_device_ids = std::move(online);
    window.devices.online_state_complete = complete;
    window.devices.online_count = window.devices.online_device_ids.size();
    window.devices.relay_viewer_total = 0;
    std::erase_if(window.devices.checked_devices, [&window](const std::string& id) {
        return !contains(window.devices.device_ids, id);
    });
    if (changed) {
        save_screen_wall_workspace(window);
    }
    refresh_screen_wall(window, codec, fps, preset);
    return changed;
}

void refresh_screen_wall(LauncherWindow& window, const std::string& codec, std::int32_t fps,
                         const VideoQualityPreset& preset) {
    const std::vector<std::size_t> visible = build_visible_device_list(window);
    const ScreenWallLayout layout = compute_wall_layout(window, screen_wall_slot_count);
    const ScreenWallPage page = compute_screen_wall_page(
        visible.size(), window.devices.scroll_position, layout.columns, layout.rows);
    window.devices.tiles_per_page = layout.tiles_per_page;
    window.devices.grid_columns = layout.columns;
    window.devices.grid_rows = layout.rows;
    window.devices.first_visible_index = page.first_index;
    window.devices.scroll_position = page.scroll_row;
    window.devices.scroll_total = page.total_rows;
    window.devices.scroll_visible = page.page_rows;
    window.devices.page_number = page.scroll_row + 1;
    window.devices.page_count = page.max_scroll_row + 1;
    window.devices.search_match_count = visible.size();

    std::vector<std::size_t> page_indexes;
    std::vector<std::string> page_ids;
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(std::max(layout.tiles_per_page, 0)) &&
                              page.first_index + i < visible.size();
         ++i) {
        const std::size_t index = visible[static_cast<std::size_t>(page.first_index + i)];
        page_indexes.push_back(index);
        page_ids.push_back(window.devices.device_ids[index]);
    }
    window.devices.visible_tile_count = static_cast<std::int32_t>(page_ids.size());
    update_wall_scrollbar(window);

    window.wall.visible_slot_order.fill(-1);
    std::vector<std::string> current;
    current.reserve(window.wall.slot_records.size());
    for (const Slot& slot : window.wall.slot_records) {
        current.push_back(slot.device_id);
    }
    const std::vector<std::int32_t> order =
        assign_screen_wall_slots(current, page_ids, screen_wall_slot_count);
    PerSlot<std::string> new_ids;
    window.wall.clear_device_indexes();
    for (std::size_t k = 0; k < order.size(); ++k) {
        window.wall.visible_slot_order[k] = order[k];
        const std::int32_t slot = order[k];
        if (slot >= 0 && slot < screen_wall_slot_count) {
            new_ids[static_cast<std::size_t>(slot)] = page_ids[k];
            window.wall.slot_records[static_cast<std::size_t>(slot)].device_index = page_indexes[k];
        }
    }

    if (window.wall.wall_paused) {
        for (std::size_t slot = 0; slot < window.wall.slot_records.size(); ++slot) {
            if (window.wall.slot_records[slot].session) {
                window.wall.slot_records[slot].session->stop();
                window.wall.slot_records[slot].session.reset();
            }
            window.wall.slot_records[slot].device_id = new_ids[slot];
        }
        return;
    }

    window.wall.reconcile_wall_monitors(wall_monitor_view(window), window.devices.device_ids);
    // Pass 1: every outgoing tile is told to stop, so that their waits overlap in pass 2.
    PerSlot<std::int32_t> routes{};
    for (std::size_t slot = 0; slot < window.wall.slot_records.size(); ++slot) {
        routes[slot] = new_ids[slot].empty() ? route_none
                                             : window.wall.preferred_agent_route(
                                                   is_account_mode(window), new_ids[slot]);
        const bool keeps = !new_ids[slot].empty() && routes[slot] != route_none &&
                           window.wall.slot_records[slot].device_id == new_ids[slot] &&
                           window.wall.slot_records[slot].route_kind == routes[slot];
        if (!keeps && window.wall.slot_records[slot].session) {
            window.wall.slot_records[slot].session->request_stop();
        }
    }
    const std::unordered_set<std::string> online(window.devices.online_device_ids.begin(),
                                                 window.devices.online_device_ids.end());
    for (std::size_t slot = 0; slot < window.wall.slot_records.size(); ++slot) {
        const auto slot_number = static_cast<std::int32_t>(slot);
        const std::string& id = new_ids[slot];
        const std::int32_t route = routes[slot];
        const bool offline =
            !id.empty() && window.devices.online_state_complete && !online.contains(id);
        if (id.empty() || route == route_none || offline) {
            window.wall.stop_screen_wall_slot(window.port, slot_number,
                                              !window.devices.checked_devices.empty());
            if (offline) {
                window.wall.slot_records[slot].device_id = id;
            }
        } else if (window.wall.slot_records[slot].device_id == id &&
                   window.wall.slot_records[slot].route_kind == route) {
            if (window.wall.slot_records[slot].session) {
                window.wall.slot_records[slot].session->update_stream_policy(
                    codec, fps, preset.jpeg_quality, preset.video_bitrate_kbps);
            } else {
                window.wall.start_screen_wall_viewer_slot(window.port, window.account_session,
                                                          window.release_config, slot_number, id,
                                                          codec, fps, preset);
            }
        } else {
            window.wall.stop_screen_wall_slot(window.port, slot_number,
                                              !window.devices.checked_devices.empty());
            window.wall.start_screen_wall_viewer_slot(window.port, window.account_session,
                                                      window.release_config, slot_number, id, codec,
                                                      fps, preset);
        }
    }
}

void refresh_wall_now(LauncherWindow& window, bool reprobe) {
    commit_screen_title_edit(window);
    const WallVideoSettings video = wall_video_settings(window.port);
    refresh_screen_wall(window, video.codec, video.fps, video.preset);
    if (reprobe && window.wall.wall_refresh_running) {
        if (is_account_mode(window)) {
            window.wall.start_device_refresh(window.account_session, window.port);
        } else if (window.wall.lan_relay_request) {
            window.wall.submit_probes(false);
        }
    }
    write_launcher_profile(window.context, launcher_profile_from_controls(window));
    repaint_wall(window);
}

void ScreenWall::start_screen_wall_viewer_slot(
    WindowPort* port, const std::shared_ptr<account::AccountSession>& session,
    const std::shared_ptr<const account::ReleaseConfig>& release, std::int32_t slot,
    const std::string& agent_id, const std::string& codec, std::int32_t fps,
    const VideoQualityPreset& preset) {
    if (slot < 0 || slot >= screen_wall_slot_count) {
        throw std::invalid_argument("The screen wall slot is out of range.");
    }
    ScreenWallViewerConfig config;
    config.notices = port;
    config.publish_observer = publish_observer;
    std::int32_t route_kind = route_central;
    if (session != nullptr && release != nullptr) {
        const protocol::Endpoint central =
            protocol::parse_endpoint(release->central_relay_endpoint);
        config.host = central.host;
        config.port = central.port;
        config.relay_authorizer =
            [session, release](net::TcpSocket& socket, std::string_view role,
                               std::string_view viewer_id, std::string_view target_id,
                               std::uint64_t capability_mask) {
                account::authorize_control_relay_connection(socket, *session, *release, role,
                                                            viewer_id, target_id, capability_mask);
            };
    } else {
        const ScreenWallServerProbeRequest* route = relay_route_for_agent(agent_id);
        if (route == nullptr) {
            throw std::runtime_error("No active Relay route is available for Agent " + agent_id +
                                     ".");
        }
        config.host = route->endpoint.host;
        config.port = route->endpoint.port;
        const bool public_route = public_relay_request && route == &*public_relay_request;
        config.secrets =
            route_secrets(public_route ? driver.public_secrets : driver.lan_secrets, *route);
        config.transport_encryption = route->transport_encryption;
        route_kind = table_route(agent_id);
    }
    config.viewer_id = wide_to_utf8(scoped_wall_viewer_id(slot));
    config.target_id = agent_id;
    config.video_codec = codec;
    config.capture_fps = fps;
    config.jpeg_quality = preset.jpeg_quality;
    config.video_bitrate_kbps = preset.video_bitrate_kbps;
    start_tile(slot, agent_id, std::move(config), route_kind);
}

}  // namespace brenmarlow::launcher
