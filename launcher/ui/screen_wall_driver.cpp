/*
 * Runs the connection side of the screen wall: a LAN probe and a public probe report relay status,
 * a window timer drives refreshes, and each probe answer is merged into a per-agent route table.
 * start_refresh_timer must run first, because update_refresh_interval does nothing until it has
 * set wall_refresh_running. take_probe_answer keeps each relay's host list and viewer count and
 * rebuilds agent_routes, which relay_route_for_agent and table_route read. forget_routes and
 * disconnect_screen_wall reset this state. Any hook set in driver.hooks is used in place of the
 * built-in logging, LAN address source and LAN server start.
 */
#include <stdexcept>
#include <string>
#include <utility>

#include "launcher/lan_relay_child.h"
#include "launcher/launcher_files.h"
#include "launcher/ui/screen_wall.h"
#include "launcher/ui/wall_input.h"
#include "launcher/ui/wall_refresh.h"

namespace brenmarlow::launcher {

// A second call while running does nothing. The probes start before the timer, so if the timer
// cannot be set they are stopped again before throwing, and no probe is left running without a
// timer.
void ScreenWall::start_refresh_timer(WindowPort* port) {
    if (wall_refresh_running) {
        return;
    }
    // Captures port by value and reports false when there is no port or the post fails.
    const auto notifier = [port] {
        return port != nullptr && port->post(WindowMessage::probe_results);
    };
    lan_probe->start(notifier);
    public_probe->start(notifier);
    if (port == nullptr ||
        !port->set_timer(WindowTimer::wall_refresh, wall_refresh_interval_fast_ms)) {
        stop_probes();
        throw std::runtime_error("Could not start the screen wall refresh timer.");
    }
    wall_refresh_running = true;
    // Starts in the fast band so update_refresh_interval has a value to compare against.
    wall_refresh_interval_ms = wall_refresh_interval_fast_ms;
}

void ScreenWall::update_refresh_interval(WindowPort* port, std::size_t device_count) {
    if (!wall_refresh_running) {
        return;
    }
    // A count equal to wall_refresh_slow_device_count already takes the slow interval; only
    // smaller counts stay fast.
    const std::uint32_t interval = device_count < wall_refresh_slow_device_count
                                       ? wall_refresh_interval_fast_ms
                                       : wall_refresh_interval_slow_ms;
    // Leaves the timer alone when the band has not changed, so repeated calls do not reset it.
    if (interval == wall_refresh_interval_ms) {
        return;
    }
    if (port == nullptr || !port->set_timer(WindowTimer::wall_refresh, interval)) {
        throw std::runtime_error("Could not update the screen wall refresh timer.");
    }
    // Stored only after set_timer succeeds, so after a failure the next call tries the change
    // again.
    wall_refresh_interval_ms = interval;
}

// The LAN request is required and the public one is optional. The return value is true only when a
// public probe was submitted and says nothing about the LAN probe.
bool ScreenWall::submit_probes(bool skip_busy) {
    if (!lan_relay_request) {
        throw std::runtime_error("The local screen-wall Relay connection is not configured.");
    }
    // With skip_busy set, a busy LAN probe is skipped without error and the public probe is still
    // tried. Otherwise a failed submit throws.
    if (!(skip_busy && lan_probe->busy()) && !lan_probe->submit(*lan_relay_request)) {
        throw std::runtime_error("Local screen-wall Relay probe is not running.");
    }
    if (!public_relay_request) {
        return false;
    }
    if (skip_busy && public_probe->busy()) {
        return false;
    }
    if (!public_probe->submit(*public_relay_request)) {
        throw std::runtime_error("Public screen-wall Relay probe is not running.");
    }
    return true;
}

ProbeIntake ScreenWall::take_probe_answer(bool public_relay,
                                          const std::optional<protocol::ServerStatus>& status,
                                          const std::function<void(std::string_view id)>& refuse) {
    std::vector<std::string>& hosts = public_relay ? public_relay_hosts : lan_relay_hosts;
    bool& answered = public_relay ? public_probe_answered : lan_probe_answered;
    std::uint64_t& viewers = public_relay ? public_relay_viewers : lan_relay_viewers;
    // A missing status marks this relay unanswered but keeps its old hosts and viewer count.
    if (status) {
        hosts.clear();
        for (const std::string& id : status->host_devices) {
            // The limit counts accepted ids only. Empty ids are dropped silently; unacceptable ids
            // go to refuse and take no place.
            if (hosts.size() >= screen_wall_device_limit) {
                break;
            }
            if (id.empty()) {
                continue;
            }
            if (!is_acceptable_relay_device_id(id)) {
                refuse(id);
                continue;
            }
            hosts.push_back(id);
        }
        answered = true;
        viewers = status->viewers;
    } else {
        answered = false;
    }

    ProbeIntake intake;
    const bool public_configured = public_relay_request.has_value();
    // Routes are rebuilt only when at least one relay has answered; otherwise agent_routes keeps
    // its old contents and merged stays false.
    if (lan_probe_answered || public_probe_answered) {
        AgentRouteTable table =
            merge_agent_routes(lan_probe_answered ? &lan_relay_hosts : nullptr,
                               public_configured ? &public_relay_hosts : nullptr);
        intake.merged = true;
        intake.online_ids = std::move(table.agent_ids);
        agent_routes = std::move(table.routes);
    }
    // Complete means the LAN probe answered and, if a public relay is configured, so did the
    // public probe.
    intake.complete = lan_probe_answered && (!public_configured || public_probe_answered);
    intake.viewer_total = lan_relay_viewers + (public_configured ? public_relay_viewers : 0);
    return intake;
}

void ScreenWall::forget_routes() {
    lan_relay_hosts.clear();
    public_relay_hosts.clear();
    agent_routes.clear();
    lan_probe_answered = false;
    public_probe_answered = false;
    lan_relay_viewers = 0;
    public_relay_viewers = 0;
}

const ScreenWallServerProbeRequest* ScreenWall::relay_route_for_agent(
    std::string_view agent_id) const {
    const auto found = agent_routes.find(std::string(agent_id));
    if (found == agent_routes.end()) {
        return nullptr;
    }
    // Any stored value other than public_relay maps to the LAN request. The result is null when
    // the agent is unknown or the chosen request is not configured.
    const std::optional<ScreenWallServerProbeRequest>& relay =
        found->second == static_cast<std::int32_t>(RelaySource::public_relay) ? public_relay_request
                                                                              : lan_relay_request;
    return relay ? &*relay : nullptr;
}

std::int32_t ScreenWall::table_route(std::string_view agent_id) const {
    const auto found = agent_routes.find(std::string(agent_id));
    if (found == agent_routes.end()) {
        return route_none;
    }
    return found->second == static_cast<std::int32_t>(RelaySource::public_relay) ? route_public
                                                                                 : route_lan;
}

std::int32_t ScreenWall::preferred_agent_route(bool account_mode, std::string_view agent_id) const {
    // Account mode always gives route_central, whatever the table holds.
    return account_mode ? route_central : table_route(agent_id);
}

void ScreenWall::log_line(const std::filesystem::path& data_directory,
                          std::u16string_view line) const {
    if (driver.hooks.log) {
        driver.hooks.log(line);
    } else {
        append_launcher_log(data_directory, line);
    }
}

LauncherConnectionSettings ScreenWall::connection_settings(WindowPort* port,
                                                           const LauncherContext& context) const {
    // Without a port every field reads as empty text.
    const auto text = [port](ControlId id) {
        return port == nullptr ? std::u16string{} : port->text(id);
    };
    const ConnectionFieldTexts fields{
        text(ControlId::config_path_edit), text(ControlId::server_edit),
        text(ControlId::token_file_edit), text(ControlId::transport_secret_edit)};
    const LanAddressSource source = driver.hooks.lan_address_source
                                        ? *driver.hooks.lan_address_source
                                        : system_lan_address_source(context);
    return validate_connection_settings(fields, context, source, LanAddressPurpose::lan_operation);
}

bool ScreenWall::ensure_lan_server(const LauncherConnectionSettings& settings,
                                   LanOperation operation, std::string* failure) {
    // A hook replaces the built-in path completely; the child processes are needed only when no
    // hook is set.
    if (driver.hooks.ensure_lan_server_for_operation) {
        return driver.hooks.ensure_lan_server_for_operation(settings, operation, failure);
    }
    if (driver.children == nullptr) {
        throw std::logic_error("The launcher's child processes are not available.");
    }
    return ensure_lan_server_for_operation(*driver.children, settings, operation, failure);
}

void ScreenWall::disconnect_screen_wall(WindowPort* port) {
    // Input is released first, so held keys and buttons get their release events before the tiles
    // are stopped.
    release_input(port);
    if (port != nullptr) port->kill_timer(WindowTimer::wall_refresh);
    stop_probes();
    wall_refresh_running = false;
    wall_refresh_interval_ms = 0;
    stop_tiles();
    focused_slot = -1;
    if (port != nullptr) port->enable(ControlId::send_files_button, false);
    // wall_paused keeps the send-files button disabled through update_send_files_button until it
    // is cleared.
    wall_paused = true;
    set_status_text(port,
                    u"画面墙连接已暂停，分组和设备列表保留 / Screen wall disconnected; groups "
                    u"and devices are preserved.");
    repaint_screen_wall(port);
}

void ScreenWall::stop_screen_wall_slot(WindowPort* port, std::int32_t slot, bool devices_checked) {
    // Out-of-range slots are ignored.
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return;
    }
    // Stopping the focused slot drops focus and the cached pointer position, so no later input or
    // release uses this slot.
    if (slot == focused_slot) {
        release_input(port);
        focused_slot = -1;
        pointer_valid = false;
        if (port != nullptr) {
            port->enable(ControlId::send_files_button, false);
        }
    }
    clear_slot(slot);
    update_send_files_button(port, devices_checked, false);
}

void ScreenWall::stop_all_screen_wall_tiles(WindowPort* port, bool devices_checked) {
    // Every session is asked to stop before any slot is cleared by the second loop.
    for (Slot& slot : slot_records) {
        if (slot.session) {
            slot.session->request_stop();
        }
    }
    for (std::int32_t slot = 0; slot < screen_wall_slot_count; ++slot) {
        stop_screen_wall_slot(port, slot, devices_checked);
    }
}

void ScreenWall::update_send_files_button(WindowPort* port, bool devices_checked,
                                          bool file_batch_running) const {
    // The button is enabled only when there is a focused slot or checked devices, the wall is not
    // paused and no file batch is running.
    const bool nothing_targeted = focused_slot < 0 && !devices_checked;
    set_button_enabled(port, ControlId::send_files_button,
                       !(nothing_targeted || wall_paused || file_batch_running));
}

}  // namespace brenmarlow::launcher
