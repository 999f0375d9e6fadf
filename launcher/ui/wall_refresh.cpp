/*
 * Keeps the screen wall's device list and tile slots in step with what the relays and the account
 * report. Relay probe answers and account device lists are merged into the window's
 * WallDeviceList. Ids that fail the checks are logged, once per id, up to a cap. Both merge paths
 * end in refresh_screen_wall, which pages the visible devices, maps them onto slots and starts,
 * re-tunes or stops each slot's tile session. Timer and probe work runs through run_wall_step, so
 * an exception reaches only the status line. Relay tiles on the same route share one RouteSecrets
 * held by the driver.
 */
#include "launcher/ui/wall_refresh.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "account/account_api_records.h"
#include "account/control_relay_authorization.h"
#include "launcher/launcher_files.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/screen_wall.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/wall_input.h"
#include "launcher/ui/window_files.h"
#include "launcher/viewer_identities.h"
#include "launcher/wall/wall_tile_session.h"
#include "protocol/endpoint.h"
#include "protocol/json/strict_json.h"
#include "protocol/status.h"

namespace brenmarlow::launcher {
namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Returns the cached secrets in `held` while they still carry the route's token and transport
// secret, and otherwise replaces them with a new object. Tiles started on the same route therefore
// share one RouteSecrets until that route's credentials change.
std::shared_ptr<const RouteSecrets> route_secrets(std::shared_ptr<const RouteSecrets>& held,
                                                  const ScreenWallServerProbeRequest& route) {
    if (!held || held->token() != route.token ||
        held->transport_secret() != route.transport_secret) {
        held = std::make_shared<const RouteSecrets>(route.token, route.transport_secret);
    }
    return held;
}

}  // namespace

// Example: "host-1" passes. "a b" fails, because the space is 0x20. An id of 129 bytes fails on
// length before any byte is looked at.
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

// The escaped form is for the log line, where the id sits inside double quotes, so the quote and
// the backslash are escaped as well. Example: a"b becomes a\x22b.
std::string escape_device_id(std::string_view id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string escaped;
    // At most four times the relay id limit (512 bytes) is shown. Example: a 600-byte id logs its
    // first 512 bytes escaped, followed by "...".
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
    // Without a window port the controls cannot be read, so fixed defaults are used.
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
        // The failure goes to the status line and the caller gets a default-constructed result:
        // false for the bool steps and nothing for the void ones.
        set_status_text(
            port, u"画面墙刷新失败 / Screen wall refresh failed: " + exception_message(error));
        return decltype(step())();
    }
}

}  // namespace

void ScreenWall::on_wall_refresh_timer(WindowPort* port, bool account_mode,
                                       const std::shared_ptr<account::AccountSession>& session) {
    // Account mode re-reads the account's device list. Otherwise the relay probes are resubmitted,
    // and only while a LAN relay request is set.
    run_wall_step(port, [&] {
        if (account_mode) {
            start_device_refresh(session, port);
        } else if (lan_relay_request) {
            submit_probes(true);
        }
    });
}

bool ScreenWall::on_probe_results(WallWindow& window) {
    // Results are left in the probes while the wall is stopped or paused, and the caller is told
    // nothing changed.
    if (!wall_refresh_running || wall_paused) {
        return false;
    }
    return run_wall_step(window.port(), [this, &window] {
        bool changed = false;
        // The LAN probe is handled before the public one. Each probe's result is taken once, and
        // the controls are read again only for a probe that has a result.
        for (const bool public_relay : {false, true}) {
            ScreenWallServerProbe& probe = public_relay ? *public_probe : *lan_probe;
            std::optional<ScreenWallServerProbeResult> result = probe.take_result();
            if (!result) {
                continue;
            }
            const WallVideoSettings video = wall_video_settings(window.port());
            changed |= apply_probe_results(window, public_relay, result->status, video.codec,
                                           video.fps, video.preset);
        }
        if (changed) {
            repaint_screen_wall(window.port());
        }
        return changed;
    });
}

bool ScreenWall::apply_probe_results(WallWindow& window, bool public_relay,
                                     const std::optional<protocol::ServerStatus>& status,
                                     const std::string& codec, std::int32_t fps,
                                     const VideoQualityPreset& preset) {
    WallDeviceList& devices = window.devices();
    // The state from before the merge is kept so that the return value can report whether anything
    // the wall shows has moved.
    const std::vector<std::string> old_online = devices.online_device_ids;
    const std::unordered_map<std::string, std::int32_t> old_routes = agent_routes;
    const bool old_complete = devices.online_state_complete;
    const std::uint64_t old_online_count = devices.online_count;
    const std::uint64_t old_viewers = devices.relay_viewer_total;

    ProbeIntake intake =
        take_probe_answer(public_relay, status, [this, &window, public_relay](std::string_view id) {
            refuse_device_id(window.context(), public_relay ? "public_relay" : "lan_relay", id);
        });
    // The online list is replaced only when the answer was merged. Completeness, the count and the
    // viewer total are taken from every answer.
    if (intake.merged) {
        devices.online_device_ids = std::move(intake.online_ids);
    }
    devices.online_state_complete = intake.complete;
    devices.online_count = devices.online_device_ids.size();
    devices.relay_viewer_total = intake.viewer_total;

    bool appended = false;
    // Online ids not yet on the wall are appended in the order they were reported, until the wall
    // holds screen_wall_device_limit ids. Empty ids and ids already present are skipped, so a
    // repeated answer appends nothing.
    std::unordered_set<std::string> known(devices.device_ids.begin(), devices.device_ids.end());
    for (const std::string& id : devices.online_device_ids) {
        if (devices.device_ids.size() >= screen_wall_device_limit) {
            break;
        }
        if (!id.empty() && known.insert(id).second) {
            devices.device_ids.push_back(id);
            appended = true;
        }
    }
    // The workspace is saved only when the device list grew.
    if (appended) {
        save_screen_wall_workspace(devices, window.context());
    }
    update_refresh_interval(window.port(), devices.device_ids.size());
    refresh_screen_wall(window, codec, fps, preset);
    // agent_routes is compared too, so a route change made during this call counts as a change
    // even when the lists are equal.
    return appended || devices.online_device_ids != old_online || agent_routes != old_routes ||
           devices.online_state_complete != old_complete ||
           devices.online_count != old_online_count || devices.relay_viewer_total != old_viewers;
}

bool ScreenWall::apply_account_device_list(WallWindow& window,
                                           const account::AccountDeviceList& list,
                                           const std::string& codec, std::int32_t fps,
                                           const VideoQualityPreset& preset) {
    WallDeviceList& devices = window.devices();
    std::vector<std::string> all;
    std::vector<std::string> online;
    bool complete = true;
    // An invalid id is logged and skipped before the limit is checked, so it takes no place on the
    // wall. Example: A online, B offline, C unknown gives all = [A, B, C], online = [A] and
    // complete = false.
    for (const account::AccountDevice& device : list.devices) {
        if (!is_acceptable_account_device_id(device.device_id)) {
            refuse_device_id(window.context(), "account", device.device_id);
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
    // The comparison is made against the state before set_wall_device_ids replaces it.
    const bool changed = all != devices.device_ids || online != devices.online_device_ids ||
                         complete != devices.online_state_complete;
    set_wall_device_ids(devices, window.context(), std::move(all));
    devices.online_device_ids = std::move(online);
    devices.online_state_complete = complete;
    devices.online_count = devices.online_device_ids.size();
    // The account list carries no relay viewer counts, so the total is cleared.
    devices.relay_viewer_total = 0;
    // Checked devices no longer on the wall are dropped, so selection commands cannot target them.
    std::erase_if(devices.checked_devices,
                  [&devices](const std::string& id) { return !contains(devices.device_ids, id); });
    if (changed) {
        save_screen_wall_workspace(devices, window.context());
    }
    refresh_screen_wall(window, codec, fps, preset);
    return changed;
}

void ScreenWall::refresh_screen_wall(WallWindow& window, const std::string& codec, std::int32_t fps,
                                     const VideoQualityPreset& preset) {
    WallDeviceList& devices = window.devices();
    // visible holds indexes into device_ids, for the devices the current view shows. The page
    // computed from it may move scroll_position back into range.
    const std::vector<std::size_t> visible = build_visible_device_list(devices);
    const ScreenWallLayout layout = window.layout(screen_wall_slot_count);
    const ScreenWallPage page = compute_screen_wall_page(visible.size(), devices.scroll_position,
                                                         layout.columns, layout.rows);
    devices.tiles_per_page = layout.tiles_per_page;
    devices.grid_columns = layout.columns;
    devices.grid_rows = layout.rows;
    devices.first_visible_index = page.first_index;
    devices.scroll_position = page.scroll_row;
    devices.scroll_total = page.total_rows;
    devices.scroll_visible = page.page_rows;
    // The page number and page count are one-based counts of scroll rows. Example: a
    // max_scroll_row of 4 gives page_count 5.
    devices.page_number = page.scroll_row + 1;
    devices.page_count = page.max_scroll_row + 1;
    devices.search_match_count = visible.size();

    std::vector<std::size_t> page_indexes;
    std::vector<std::string> page_ids;
    // A negative tiles_per_page is treated as zero. The loop stops at the end of the visible list,
    // so the last page can hold fewer ids.
    for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(std::max(layout.tiles_per_page, 0)) &&
                              page.first_index + i < visible.size();
         ++i) {
        const std::size_t index = visible[static_cast<std::size_t>(page.first_index + i)];
        page_indexes.push_back(index);
        page_ids.push_back(devices.device_ids[index]);
    }
    devices.visible_tile_count = static_cast<std::int32_t>(page_ids.size());
    update_wall_scrollbar(window.port(), devices, window.settings_panel_open());

    visible_slot_order.fill(-1);
    std::vector<std::string> current;
    current.reserve(slot_records.size());
    for (const Slot& slot : slot_records) {
        current.push_back(slot.device_id);
    }
    // order[k] is the slot chosen for page_ids[k], with the current slot contents passed in so
    // that assign_screen_wall_slots can place page devices relative to the slots they hold now. An
    // order value outside the slot range leaves that id without a slot.
    const std::vector<std::int32_t> order =
        assign_screen_wall_slots(current, page_ids, screen_wall_slot_count);
    PerSlot<std::string> new_ids;
    // Every slot's device index is cleared first, so slots that get no page device keep none.
    clear_device_indexes();
    for (std::size_t k = 0; k < order.size(); ++k) {
        visible_slot_order[k] = order[k];
        const std::int32_t slot = order[k];
        if (slot >= 0 && slot < screen_wall_slot_count) {
            new_ids[static_cast<std::size_t>(slot)] = page_ids[k];
            slot_records[static_cast<std::size_t>(slot)].device_index = page_indexes[k];
        }
    }

    // While paused, every tile session is stopped and released, but the slots still record their
    // new ids so that resuming can start them in place.
    if (wall_paused) {
        for (std::size_t slot = 0; slot < slot_records.size(); ++slot) {
            if (slot_records[slot].session) {
                slot_records[slot].session->stop();
                slot_records[slot].session.reset();
            }
            slot_records[slot].device_id = new_ids[slot];
        }
        return;
    }

    reconcile_wall_monitors(window.monitor_view(), devices.device_ids);
    // Pass 1: every outgoing tile is told to stop, so that their waits overlap in pass 2.
    PerSlot<std::int32_t> routes{};
    for (std::size_t slot = 0; slot < slot_records.size(); ++slot) {
        // A free slot gets route_none. A tile is kept only if its slot shows the same device over
        // the same route kind. Any other tile only gets a stop request here.
        routes[slot] = new_ids[slot].empty()
                           ? route_none
                           : preferred_agent_route(window.account_mode(), new_ids[slot]);
        const bool keeps = !new_ids[slot].empty() && routes[slot] != route_none &&
                           slot_records[slot].device_id == new_ids[slot] &&
                           slot_records[slot].route_kind == routes[slot];
        if (!keeps && slot_records[slot].session) {
            slot_records[slot].session->request_stop();
        }
    }
    const std::unordered_set<std::string> online(devices.online_device_ids.begin(),
                                                 devices.online_device_ids.end());
    for (std::size_t slot = 0; slot < slot_records.size(); ++slot) {
        const auto slot_number = static_cast<std::int32_t>(slot);
        const std::string& id = new_ids[slot];
        const std::int32_t route = routes[slot];
        // A device counts as offline only when the online list is complete. While some states are
        // unknown, an unlisted device keeps its tile.
        const bool offline = !id.empty() && devices.online_state_complete && !online.contains(id);
        if (id.empty() || route == route_none || offline) {
            // An offline device's id stays on the slot so that the tile can still show which
            // device it is.
            stop_screen_wall_slot(window.port(), slot_number, !devices.checked_devices.empty());
            if (offline) {
                slot_records[slot].device_id = id;
            }
        } else if (slot_records[slot].device_id == id && slot_records[slot].route_kind == route) {
            if (slot_records[slot].session) {
                slot_records[slot].session->update_stream_policy(codec, fps, preset.jpeg_quality,
                                                                 preset.video_bitrate_kbps);
            } else {
                start_screen_wall_viewer_slot(window.port(), window.account_session(),
                                              window.release_config(), slot_number, id, codec, fps,
                                              preset);
            }
        } else {
            // A different device or route needs the old tile fully stopped before the new one
            // starts on that slot.
            stop_screen_wall_slot(window.port(), slot_number, !devices.checked_devices.empty());
            start_screen_wall_viewer_slot(window.port(), window.account_session(),
                                          window.release_config(), slot_number, id, codec, fps,
                                          preset);
        }
    }
}

void ScreenWall::refresh_wall_now(WallWindow& window, bool reprobe) {
    // A pending title edit is committed first, so that the relayout and the profile save below
    // include it.
    window.commit_title_edit();
    const WallVideoSettings video = wall_video_settings(window.port());
    refresh_screen_wall(window, video.codec, video.fps, video.preset);
    // New probes or a device refresh are requested only while the wall refresh is running.
    // Otherwise only the current data is re-laid.
    if (reprobe && wall_refresh_running) {
        if (window.account_mode()) {
            start_device_refresh(window.account_session(), window.port());
        } else if (lan_relay_request) {
            submit_probes(false);
        }
    }
    window.save_profile();
    repaint_screen_wall(window.port());
}

void ScreenWall::refuse_device_id(const LauncherContext& context, std::string_view source,
                                  std::string_view id) {
    // Each distinct refused id is logged once. Once screen_wall_device_limit ids have been
    // recorded, no further refusals are logged.
    if (driver.refused_ids_logged.size() >= screen_wall_device_limit ||
        !driver.refused_ids_logged.insert(std::string(id)).second) {
        return;
    }
    log_line(context.data_directory,
             utf8_to_wide("screen_wall device_id_refused source=" + std::string(source) + " id=\"" +
                          escape_device_id(id) + "\""));
}

void ScreenWall::start_screen_wall_viewer_slot(
    WindowPort* port, const std::shared_ptr<account::AccountSession>& session,
    const std::shared_ptr<const account::ReleaseConfig>& release, std::int32_t slot,
    const std::string& agent_id, const std::string& codec, std::int32_t fps,
    const VideoQualityPreset& preset) {
    // The slot number is checked before anything is built, because it indexes the per-slot
    // records.
    if (slot < 0 || slot >= screen_wall_slot_count) {
        throw std::invalid_argument("The screen wall slot is out of range.");
    }
    ScreenWallViewerConfig config;
    config.notices = port;
    config.publish_observer = publish_observer;
    std::int32_t route_kind = route_central;
    // With both an account session and a release config, the tile goes through the central relay.
    // The authorizer captures both shared pointers, so they stay alive as long as the tile can
    // call it.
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
        // Without an account, the agent's relay route must be known. Otherwise the start fails
        // with an exception naming the agent.
        const ScreenWallServerProbeRequest* route = relay_route_for_agent(agent_id);
        if (route == nullptr) {
            throw std::runtime_error("No active Relay route is available for Agent " + agent_id +
                                     ".");
        }
        config.host = route->endpoint.host;
        config.port = route->endpoint.port;
        // Whether the route is public is decided by identity: it must be the very object held in
        // public_relay_request. That choice picks which cached secrets the route uses.
        const bool public_route = public_relay_request && route == &*public_relay_request;
        config.secrets =
            route_secrets(public_route ? driver.public_secrets : driver.lan_secrets, *route);
        config.transport_encryption = route->transport_encryption;
        route_kind = table_route(agent_id);
    }
    // Each slot has its own viewer id.
    config.viewer_id = wide_to_utf8(scoped_wall_viewer_id(slot));
    config.target_id = agent_id;
    config.video_codec = codec;
    config.capture_fps = fps;
    config.jpeg_quality = preset.jpeg_quality;
    config.video_bitrate_kbps = preset.video_bitrate_kbps;
    start_tile(slot, agent_id, std::move(config), route_kind);
}

}  // namespace brenmarlow::launcher
