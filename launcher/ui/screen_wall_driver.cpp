#include <stdexcept>
#include <string>

#include "launcher/ui/screen_wall.h"

namespace brenmarlow::launcher {

void ScreenWall::start_refresh_timer(WindowPort* port) {
    if (wall_refresh_running) {
        return;
    }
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
    wall_refresh_interval_ms = wall_refresh_interval_fast_ms;
}

void ScreenWall::update_refresh_interval(WindowPort* port, std::size_t device_count) {
    if (!wall_refresh_running) {
        return;
    }
    const std::uint32_t interval = device_count < wall_refresh_slow_device_count
                                       ? wall_refresh_interval_fast_ms
                                       : wall_refresh_interval_slow_ms;
    if (interval == wall_refresh_interval_ms) {
        return;
    }
    if (port == nullptr || !port->set_timer(WindowTimer::wall_refresh, interval)) {
        throw std::runtime_error("Could not update the screen wall refresh timer.");
    }
    wall_refresh_interval_ms = interval;
}

bool ScreenWall::submit_probes(bool skip_busy) {
    if (!lan_relay_request) {
        throw std::runtime_error("The local screen-wall Relay connection is not configured.");
    }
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

const ScreenWallServerProbeRequest* ScreenWall::relay_route_for_agent(
    std::string_view agent_id) const {
    const auto found = agent_routes.find(std::string(agent_id));
    if (found == agent_routes.end()) {
        return nullptr;
    }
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

}  // namespace brenmarlow::launcher
