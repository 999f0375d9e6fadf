/*
 * Runs as a session thread that, every interval, discovers LAN relays other than the current
 * endpoint and probes each one with the session's token and security. The first ok answer requests
 * a session stop. Only if this thread wins that stop does it record the relay in the switch slot
 * and set switched.
 */
#include "client/host/lan_relay_monitor.h"

#include <exception>
#include <string>
#include <vector>

#include "stream/client_timing.h"
#include "stream/session_control.h"

namespace brenmarlow::client {

bool should_monitor_lan_relay(const ClientOptions& options, const protocol::Endpoint& endpoint) {
    // Requires the current endpoint to be the configured server, so after a switch to a LAN relay
    // the monitor keeps sleeping but probes nothing.
    return options.mode == ClientMode::host && options.server_explicit && options.prefer_lan &&
           same_endpoint(endpoint, options.server);
}

void monitor_lan_relay(LanMonitorContext& context, const LanMonitorSettings& settings) {
    const std::int64_t interval_ms =
        settings.interval_ms.value_or(lan_monitor_interval_ms(context.options.device_id));
    const auto running = [&] { return context.stop.running.load(); };
    for (;;) {
        if (!running()) return;
        // Sleeping before the first cycle means no discovery runs at session start; running is
        // rechecked afterwards because the session may have stopped during the sleep.
        interruptible_sleep_us(context.stop.running, interval_ms * 1000);
        if (!running()) return;
        try {
            if (!should_monitor_lan_relay(context.options, context.endpoint)) continue;
            std::vector<protocol::Endpoint> list;
            for (const protocol::Endpoint& endpoint : lan_probe_list(
                     settings.search.discover(lan_monitor_collect_ms, context.options.token))) {
                if (!same_endpoint(endpoint, context.endpoint)) list.push_back(endpoint);
            }
            for (const protocol::Endpoint& endpoint : list) {
                if (!running()) return;
                const StatusProbeResult result =
                    settings.search.probe(endpoint, context.options.token,
                                          lan_monitor_probe_timeout_ms, context.security);
                if (!result.ok) continue;
                const std::string reason = "authenticated LAN relay available at " +
                                           escape_control_characters(endpoint.host) + ":" +
                                           std::to_string(endpoint.port) +
                                           "; reconnecting over LAN";
                // The thread returns even when another stop won, leaving the slot and the flag
                // untouched.
                if (request_session_stop(context.stop, context.log, reason)) {
                    if (context.lan_switch_slot != nullptr) *context.lan_switch_slot = endpoint;
                    context.switched.store(true);
                }
                return;
            }
        } catch (const std::exception&) {
            // A failed cycle (discovery, a malformed answer) waits for the next interval.
        }
    }
}

}  // namespace brenmarlow::client
