/*
 * Runs one status probe against a relay: connect, send a StatusRequest carrying the token, receive
 * one frame, and classify it. Callers get a StatusProbeResult with a kind, a message, an optional
 * status and the raw detail instead of an exception. Each of the three network steps gets its own
 * time-out from step_ms, cut to whatever the shared deadline leaves. run_probe maps failures step
 * by step, and probe_relay_status_within catches what still escapes. The plain and verified
 * wrappers fill in default limits and a default security context.
 */
#include "stream/relay_probe.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/wait_time.h"

namespace brenmarlow::client {
namespace {

// Every failing path builds its result here. status is filled only for status_not_ok, and detail
// holds the raw exception text where there is one.
StatusProbeResult failure(StatusProbeKind kind, std::string message,
                          std::optional<protocol::ServerStatus> status = std::nullopt,
                          std::string detail = {}) {
    StatusProbeResult result;
    result.kind = kind;
    result.message = std::move(message);
    result.status = std::move(status);
    result.detail = std::move(detail);
    return result;
}

// The time one step may take; throws when the deadline left none.
std::int64_t step_ms(const StatusProbeLimits& limits) {
    std::int64_t step = limits.step_timeout_ms;
    // The max time point means no deadline, and then the step time-out alone applies. With a 3000
    // ms step and 1200 ms left before the deadline, the step is 1200.
    if (limits.deadline != std::chrono::steady_clock::time_point::max()) {
        step = std::min<std::int64_t>(
            step, protocol::wait_ms_until(limits.deadline, std::chrono::steady_clock::now()));
    }
    if (step <= 0) {
        throw std::runtime_error("the readiness deadline passed before the StatusRequest.");
    }
    return step;
}

// An error the probe did not expect at any particular step.
StatusProbeResult unexpected_failure(const std::string& text) {
    // Classified by the exception's text alone, since nothing tells which step threw.
    return failure(is_connect_failure_text(text) ? StatusProbeKind::connect_failed
                                                 : StatusProbeKind::transport_failed,
                   "status probe failed: " + text, std::nullopt, text);
}

std::string payload_text(const protocol::Frame& frame) {
    return std::string(frame.payload.begin(), frame.payload.end());
}

StatusProbeResult run_probe(const protocol::Endpoint& endpoint, std::string_view token,
                            const StatusProbeLimits& limits,
                            const net::TransportSecurityContext& security) {
    if (limits.step_timeout_ms <= 0) {
        // Refused where the request would be sent; nothing touches the network.
        return failure(StatusProbeKind::transport_failed,
                       "status request transport failed: Socket receive frame timeout must be "
                       "positive.");
    }
    // Declared outside the try so the later steps can use the connected socket.
    std::optional<net::TcpSocket> socket;
    try {
        // step_ms runs inside each step's try. A passed deadline is therefore reported as
        // connect_failed here and as transport_failed at the send or receive.
        socket.emplace(net::TcpSocket::connect(endpoint.host, endpoint.port, step_ms(limits)));
    } catch (const std::exception& error) {
        return failure(StatusProbeKind::connect_failed,
                       std::string("connect failed: ") + error.what(), std::nullopt, error.what());
    }

    try {
        const std::string request = protocol::encode_status_request(token);
        net::send_secured_frame(*socket, protocol::MessageType::status_request,
                                protocol::as_bytes(request), step_ms(limits), security.send);
    } catch (const std::exception& error) {
        return failure(StatusProbeKind::transport_failed,
                       std::string("status request transport failed: ") + error.what(),
                       std::nullopt, error.what());
    }

    protocol::Frame frame;
    try {
        frame = net::receive_secured_frame_within(*socket, step_ms(limits),
                                                  limits.answer_limit_bytes, security.receive);
    } catch (const std::invalid_argument& error) {
        return failure(StatusProbeKind::unexpected_response,
                       std::string("unexpected status response frame: ") + error.what(),
                       std::nullopt, error.what());
    } catch (const std::exception& error) {
        const std::string text = error.what();
        if (is_frame_format_failure_text(text)) {
            return failure(StatusProbeKind::unexpected_response,
                           "unexpected status response frame: " + text, std::nullopt, text);
        }
        return failure(StatusProbeKind::transport_failed,
                       "status response transport failed: " + text, std::nullopt, text);
    }
    // Closed as soon as the one answer is in; everything after works on the frame alone.
    socket->close();

    // Only the payload "auth_failed" maps to auth_failed. Any other code, for example
    // "server_busy", becomes unexpected_response with the code in the message.
    if (frame.message_type() == protocol::MessageType::error) {
        const std::string reason = payload_text(frame);
        return failure(reason == "auth_failed" ? StatusProbeKind::auth_failed
                                               : StatusProbeKind::unexpected_response,
                       "status request rejected: " + reason);
    }
    if (frame.message_type() != protocol::MessageType::status_response) {
        return failure(StatusProbeKind::unexpected_response,
                       "unexpected status response message type");
    }
    protocol::ServerStatus status;
    try {
        status = protocol::decode_status_response(payload_text(frame));
    } catch (const std::exception& error) {
        return failure(StatusProbeKind::invalid_status_payload,
                       std::string("invalid status response payload: ") + error.what(),
                       std::nullopt, error.what());
    }
    // Must equal "ok" exactly. Any other value returns status_not_ok with the decoded status
    // attached.
    if (status.status != "ok") {
        std::string message = "server status is not ok: " + status.status;
        return failure(StatusProbeKind::status_not_ok, std::move(message), std::move(status));
    }
    StatusProbeResult result;
    result.ok = true;
    result.kind = StatusProbeKind::ok;
    result.status = std::move(status);
    return result;
}

}  // namespace

std::string_view status_probe_kind_name(StatusProbeKind kind) {
    // Every enumerator has its own name. "unknown" covers a value outside the enumeration.
    switch (kind) {
        case StatusProbeKind::ok:
            return "ok";
        case StatusProbeKind::connect_failed:
            return "connect_failed";
        case StatusProbeKind::transport_failed:
            return "transport_failed";
        case StatusProbeKind::unexpected_response:
            return "unexpected_response";
        case StatusProbeKind::auth_failed:
            return "auth_failed";
        case StatusProbeKind::status_not_ok:
            return "status_not_ok";
        case StatusProbeKind::invalid_status_payload:
            return "invalid_status_payload";
    }
    return "unknown";
}

// Prefix checks on exception text, except "connect timed out", which may appear anywhere.
bool is_connect_failure_text(std::string_view text) {
    return text.starts_with("connect ") || text.starts_with("connect_") ||
           text.starts_with("getaddrinfo ") || text.find("connect timed out") != text.npos;
}

// Used only for receive errors that are not invalid_argument.
bool is_frame_format_failure_text(std::string_view text) {
    return text.starts_with("Brenmarlow frame ") ||
           text.starts_with("Unsupported Brenmarlow protocol") ||
           text.starts_with("Unknown Brenmarlow message") ||
           text.find("exceeds maximum payload size") != text.npos;
}

StatusProbeResult probe_relay_status_within(const protocol::Endpoint& endpoint,
                                            std::string_view token, const StatusProbeLimits& limits,
                                            const net::TransportSecurityContext& security) {
    try {
        return run_probe(endpoint, token, limits, security);
    } catch (const std::exception& error) {
        return unexpected_failure(error.what());
    } catch (...) {
        return failure(StatusProbeKind::transport_failed,
                       "status probe failed with an unknown transport error");
    }
}

StatusProbeResult probe_relay_status(const protocol::Endpoint& endpoint, std::string_view token,
                                     std::int32_t timeout_ms,
                                     const net::TransportSecurityContext& security) {
    StatusProbeLimits limits;
    // Only the step time-out is set; the deadline and the answer limit keep their
    // StatusProbeLimits defaults.
    limits.step_timeout_ms = timeout_ms;
    return probe_relay_status_within(endpoint, token, limits, security);
}

StatusProbeResult probe_relay_status_plain(const protocol::Endpoint& endpoint,
                                           std::string_view token, std::int32_t timeout_ms) {
    // A default context sends and accepts plain frames only.
    return probe_relay_status(endpoint, token, timeout_ms, net::TransportSecurityContext{});
}

std::optional<protocol::ServerStatus> probe_verified_status(const protocol::Endpoint& endpoint,
                                                            std::string_view token,
                                                            std::int32_t timeout_ms) {
    StatusProbeResult result = probe_relay_status_plain(endpoint, token, timeout_ms);
    // Every failure kind collapses to nullopt, including status_not_ok even though that result
    // carried a status.
    if (!result.ok) return std::nullopt;
    return std::move(result.status);
}

}  // namespace brenmarlow::client
