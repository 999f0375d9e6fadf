#pragma once
// Status probes of a relay: one fresh TCP connection, one status request, one answer. Every
// relay check of the client goes through here (LAN relay choice, the LAN relay monitor, the
// local relay). Probes never throw: each failure is a result with a kind and a one-line message.
// Stateless; safe from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/endpoint.h"
#include "protocol/net/transport_security.h"
#include "protocol/status.h"

namespace brenmarlow::client {

enum class StatusProbeKind : std::int32_t {
    ok = 0,
    connect_failed = 1,
    transport_failed = 2,
    unexpected_response = 3,
    auth_failed = 4,
    status_not_ok = 5,
    invalid_status_payload = 6,
};

// The name written in log lines; "unknown" for a value outside the enumeration.
std::string_view status_probe_kind_name(StatusProbeKind kind);

struct StatusProbeResult {
    bool ok = false;
    // Present for an ok result and for a status whose text is not "ok".
    std::optional<protocol::ServerStatus> status;
    StatusProbeKind kind = StatusProbeKind::transport_failed;
    std::string message;  // empty for an ok result
    // The failing step's own error text, without the probe's words; empty when the answer
    // itself was wrong (an error frame, another message type, a status that is not "ok").
    std::string detail;
};

// Texts that name a failed connect ("connect ", "connect_", "getaddrinfo " at the start, or
// "connect timed out" anywhere) and texts of a malformed or oversize frame.
bool is_connect_failure_text(std::string_view text);
bool is_frame_format_failure_text(std::string_view text);

// The payload limit of a status answer, before the receive direction's envelope.
inline constexpr std::uint32_t status_response_limit_bytes = 65536;

// What one probe may spend. Each of connect, send and receive gets step_timeout_ms, cut to the
// whole milliseconds left before `deadline`; a step with none left fails with "the readiness
// deadline passed before the StatusRequest.".
struct StatusProbeLimits {
    std::int32_t step_timeout_ms = 0;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::uint32_t answer_limit_bytes = status_response_limit_bytes;
};

StatusProbeResult probe_relay_status_within(const protocol::Endpoint& endpoint,
                                            std::string_view token, const StatusProbeLimits& limits,
                                            const net::TransportSecurityContext& security);
// Connect, send and receive each within timeout_ms, with the given transport security.
StatusProbeResult probe_relay_status(const protocol::Endpoint& endpoint, std::string_view token,
                                     std::int32_t timeout_ms,
                                     const net::TransportSecurityContext& security);
// The same over plain frames.
StatusProbeResult probe_relay_status_plain(const protocol::Endpoint& endpoint,
                                           std::string_view token, std::int32_t timeout_ms);
// The plain probe's status, only when it answered "ok".
std::optional<protocol::ServerStatus> probe_verified_status(const protocol::Endpoint& endpoint,
                                                            std::string_view token,
                                                            std::int32_t timeout_ms);

}  // namespace brenmarlow::client
