#pragma once
// The LAN relay monitor: while a host streams through its configured relay with --prefer-lan,
// a session thread looks for an authenticated relay on the LAN now and then and, when one
// answers, ends the session (first stop wins) and hands that relay to the reconnect loop, which
// switches to it at once.
//
// Threading: monitor_lan_relay is the body of the session's "host-lan-monitor" thread. It shares
// with the session only what LanMonitorContext names; it writes the switch slot and the switched
// flag only after winning the stop, so they are written once, before the session joins it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/host/host_session.h"
#include "client/host/lan_relay_discovery.h"

namespace brenmarlow::client {

inline constexpr std::int64_t lan_monitor_collect_ms = 800;
inline constexpr std::int32_t lan_monitor_probe_timeout_ms = 500;

// A host on its configured server that prefers a LAN relay.
bool should_monitor_lan_relay(const ClientOptions& options, const protocol::Endpoint& endpoint);

struct LanMonitorSettings {
    LanRelaySearch search;
    // Replaces the per-device interval, lan_monitor_interval_ms (tests).
    std::optional<std::int64_t> interval_ms;
};

void monitor_lan_relay(LanMonitorContext& context, const LanMonitorSettings& settings = {});

}  // namespace brenmarlow::client
