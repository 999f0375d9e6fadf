#pragma once
// The client's choice of a relay on its own network: one discovery broadcast, the answers
// turned into a probe list with the configured server last, and the first endpoint whose status
// probe proves a relay of this system. Runs on the thread that selects the endpoint; keeps no
// state between calls.

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "protocol/endpoint.h"
#include "protocol/net/discovery.h"
#include "stream/client_options.h"
#include "stream/relay_probe.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {

inline constexpr std::int64_t lan_discovery_collect_ms = 1200;
inline constexpr std::int32_t lan_candidate_probe_timeout_ms = 750;

// The discovery exchange and the status probe, replaceable so tests can count and script them.
using LanDiscoveryExchange = std::function<std::vector<net::LanDiscoveryCandidate>(
    std::int64_t collect_ms, std::string_view token)>;
using RelayStatusProbe = std::function<StatusProbeResult(
    const protocol::Endpoint& endpoint, std::string_view token, std::int32_t timeout_ms,
    const net::TransportSecurityContext& security)>;

// One broadcast to 255.255.255.255 on the discovery port.
std::vector<net::LanDiscoveryCandidate> broadcast_lan_discovery(std::int64_t collect_ms,
                                                                std::string_view token);

struct LanRelaySearch {
    LanDiscoveryExchange discover = broadcast_lan_discovery;
    RelayStatusProbe probe = probe_relay_status;
};

bool same_endpoint(const protocol::Endpoint& a, const protocol::Endpoint& b);
void append_endpoint_if_absent(std::vector<protocol::Endpoint>& list,
                               const protocol::Endpoint& endpoint);

// The endpoint an answer names; an unspecified host ("", "0.0.0.0", "::") becomes the
// responder's address. A malformed endpoint text throws std::invalid_argument.
protocol::Endpoint candidate_endpoint(const net::LanDiscoveryCandidate& candidate);

// Each answer's endpoint in answer order, without duplicates.
std::vector<protocol::Endpoint> lan_probe_list(
    const std::vector<net::LanDiscoveryCandidate>& candidates);

// The relay to use. Never throws for discovery or probe failures: they fall back to the
// configured server with a log line.
protocol::Endpoint discover_lan_server(const ClientOptions& options, StreamLog& log,
                                       const LanRelaySearch& search = {});

}  // namespace brenmarlow::client
