/*
 * Picks the relay endpoint for a client. One discovery exchange yields answers, which become a
 * duplicate-free probe list with the configured server appended last unless it is already present.
 * Each entry gets a status probe in order until accept_result approves one. The search's discover
 * and probe callables are the only network access, so tests can script both. Any discovery failure
 * collapses the list to the configured server, and a run where nothing is accepted also returns
 * the configured server after logging every failed probe.
 */
#include "client/host/lan_relay_discovery.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "stream/client_transport.h"

namespace brenmarlow::client {
namespace {

std::string endpoint_text(const protocol::Endpoint& endpoint) {
    // Hosts may come from answers on the network.
    return escape_control_characters(endpoint.host) + ":" + std::to_string(endpoint.port);
}

// Whether a probe result makes the endpoint usable; a viewer's ok result without its target is
// turned into the kind-5 record it is logged with.
bool accept_result(const ClientOptions& options, StatusProbeResult& result) {
    if (!options.prefer_lan) {
        // Without prefer_lan the probe is sent with an empty token and plain transport security,
        // so a relay that refuses it with auth_failed still shows it is a relay of this system and
        // is accepted.
        return result.ok || result.kind == StatusProbeKind::auth_failed;
    }
    if (!result.ok) return false;
    // Relies on status being set whenever ok is true. A viewer's target must appear in
    // host_devices exactly as given; a relay that answers but lacks it is rejected like a failed
    // probe.
    if (options.mode == ClientMode::viewer) {
        const auto& hosts = result.status->host_devices;
        if (std::find(hosts.begin(), hosts.end(), options.target) == hosts.end()) {
            result.ok = false;
            result.kind = StatusProbeKind::status_not_ok;
            result.message =
                "Relay does not currently contain requested target Host " + options.target;
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<net::LanDiscoveryCandidate> broadcast_lan_discovery(std::int64_t collect_ms,
                                                                std::string_view token) {
    return net::discover_lan_servers(collect_ms, "255.255.255.255", token);
}

bool same_endpoint(const protocol::Endpoint& a, const protocol::Endpoint& b) {
    return a.host == b.host && a.port == b.port;
}

void append_endpoint_if_absent(std::vector<protocol::Endpoint>& list,
                               const protocol::Endpoint& endpoint) {
    const bool present = std::any_of(list.begin(), list.end(), [&](const protocol::Endpoint& e) {
        return same_endpoint(e, endpoint);
    });
    if (!present) list.push_back(endpoint);
}

protocol::Endpoint candidate_endpoint(const net::LanDiscoveryCandidate& candidate) {
    protocol::Endpoint endpoint = protocol::parse_endpoint(candidate.endpoint);
    if (endpoint.host.empty() || endpoint.host == "0.0.0.0" || endpoint.host == "::") {
        endpoint.host = candidate.address;
    }
    return endpoint;
}

std::vector<protocol::Endpoint> lan_probe_list(
    const std::vector<net::LanDiscoveryCandidate>& candidates) {
    std::vector<protocol::Endpoint> list;
    for (const net::LanDiscoveryCandidate& candidate : candidates) {
        append_endpoint_if_absent(list, candidate_endpoint(candidate));
    }
    return list;
}

protocol::Endpoint discover_lan_server(const ClientOptions& options, StreamLog& log,
                                       const LanRelaySearch& search) {
    const protocol::Endpoint& configured = options.server;
    // An explicit server without prefer_lan is used as given, with no broadcast and no probe.
    if (options.server_explicit && !options.prefer_lan) {
        return configured;
    }

    std::vector<protocol::Endpoint> list;
    try {
        // A single malformed answer makes lan_probe_list throw, which discards every answer and
        // leads to the catch below.
        list = lan_probe_list(search.discover(lan_discovery_collect_ms, options.token));
        append_endpoint_if_absent(list, configured);
        // The configured server is always in the list, so size minus one counts the other entries;
        // a list of three reports two candidates.
        if (list.size() >= 2) {
            log.info("discovered " + std::to_string(list.size() - 1) + " LAN server candidate(s)");
        }
    } catch (const std::exception& error) {
        log.error("LAN discovery failed: " + escape_control_characters(error.what()) +
                  "; falling back to " + endpoint_text(configured));
        list = {configured};
    }

    const net::TransportSecurityContext own_security = make_client_transport_security(options);
    const net::TransportSecurityContext plain_security;
    // Failures are kept and logged only when no endpoint is accepted, so a successful selection
    // logs just the chosen relay.
    std::vector<std::pair<protocol::Endpoint, StatusProbeResult>> failures;
    for (const protocol::Endpoint& endpoint : list) {
        StatusProbeResult result =
            options.prefer_lan
                ? search.probe(endpoint, options.token, lan_candidate_probe_timeout_ms,
                               own_security)
                : search.probe(endpoint, "", lan_candidate_probe_timeout_ms, plain_security);
        if (accept_result(options, result)) {
            log.info("using Brenmarlow server " + endpoint_text(endpoint));
            return endpoint;
        }
        failures.emplace_back(endpoint, std::move(result));
    }

    for (const auto& [endpoint, result] : failures) {
        std::string line = "candidate " + endpoint_text(endpoint) + " failed identity probe: " +
                           std::string(status_probe_kind_name(result.kind));
        if (!result.message.empty()) line += " - " + escape_control_characters(result.message);
        log.error(line);
    }
    log.info("no discovered Brenmarlow server answered status; falling back to " +
             endpoint_text(configured));
    return configured;
}

}  // namespace brenmarlow::client
