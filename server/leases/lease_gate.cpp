/*
 * Fixes each connection's transport encryption from its first frame, reads later handshake frames
 * under that choice, sends a first frame to the host or control lease handshake, and checks a
 * registration against the lease recorded on the session. check_first_frame_encryption must come
 * first on a connection, because it sets the transport_mode and receive_security that
 * receive_authorization_frame reads. When leases are not required, the first frame passes through
 * as the registration and only registration_matches_lease's early return applies.
 */
#include "server/leases/lease_gate.h"

#include <chrono>
#include <stdexcept>

#include "protocol/net/transport_security.h"
#include "server/connection/relay_socket.h"
#include "server/routing/send_boundary.h"

namespace brenmarlow::server {
namespace {

constexpr std::uint32_t first_frame_payload_limit = 65536;
// Handshake frames are held to 16384 opened payload bytes, a quarter of the first frame's limit.
constexpr std::uint32_t authorization_payload_limit = 16384;
constexpr auto envelope_overhead = static_cast<std::uint32_t>(protocol::envelope_overhead_bytes);

}  // namespace

std::uint64_t relay_unix_seconds() {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // A clock at or before the epoch gives zero or a negative count, and casting a negative count
    // to unsigned would turn it into a huge value, so it is refused here.
    if (seconds < 1) {
        throw std::runtime_error("Relay authorization clock is invalid.");
    }
    return static_cast<std::uint64_t>(seconds);
}

protocol::Frame check_first_frame_encryption(const ServerOptions& options, ClientSession& session) {
    if (options.first_frame_timeout_ms == 0) {
        throw std::invalid_argument("Socket receive frame timeout must be positive.");
    }
    // The raw frame may carry the envelope's 44 bytes on top of the opened payload limit.
    protocol::Frame frame = net::receive_frame_until(session.socket, options.first_frame_timeout_ms,
                                                     first_frame_payload_limit + envelope_overhead);
    using Mode = net::TransportEncryptionMode;
    if (frame.message_type() != protocol::MessageType::encrypted) {
        if (options.transport_encryption == Mode::required) {
            throw std::runtime_error(
                "Brenmarlow transport encryption required but received plaintext frame.");
        }
        // The receive limit allowed room for the envelope, so a plaintext frame is held to the
        // payload limit here. Example: a 65560-byte plaintext payload gets through the receive but
        // is refused at this point.
        if (frame.payload.size() > first_frame_payload_limit) {
            throw std::runtime_error("Brenmarlow frame exceeds maximum payload size.");
        }
        // Clearing both securities means every later frame on this connection is read and sent
        // without encryption.
        session.transport_mode = Mode::disabled;
        session.send_security = {};
        session.receive_security = {};
        return frame;
    }
    if (options.transport_encryption == Mode::disabled) {
        throw std::runtime_error(
            "Brenmarlow transport encryption is disabled but received encrypted frame.");
    }
    // An encrypted first frame fixes the session to encrypted mode even when the options allow
    // either form.
    session.transport_mode = Mode::required;
    // Each direction's key is derived here once and lives as long as the connection.
    session.send_security = net::KeyedTransportSecurity(net::TransportSecurity(
        Mode::required, options.transport_secret, std::string(net::server_to_client_context)));
    session.receive_security = net::KeyedTransportSecurity(net::TransportSecurity(
        Mode::required, options.transport_secret, std::string(net::client_to_server_context)));
    return protocol::decrypt_frame(frame.payload, *session.receive_security.key);
}

protocol::Frame receive_authorization_frame(const ServerOptions& options, ClientSession& session) {
    if (options.first_frame_timeout_ms == 0) {
        throw std::invalid_argument("Socket receive frame timeout must be positive.");
    }
    // The envelope overhead is added only for an encrypted session, so a plaintext frame is held
    // to exactly the payload limit when it is received.
    bool encrypted = session.transport_mode != net::TransportEncryptionMode::disabled;
    protocol::Frame frame =
        net::receive_frame_until(session.socket, options.first_frame_timeout_ms,
                                 authorization_payload_limit + (encrypted ? envelope_overhead : 0));
    frame = net::open_received_frame(std::move(frame), session.receive_security);
    // The payload is checked again after opening, because the receive limit included the envelope
    // overhead.
    if (frame.payload.size() > authorization_payload_limit) {
        throw std::runtime_error("Brenmarlow frame exceeds maximum payload size.");
    }
    return frame;
}

std::pair<protocol::Frame, bool> LeaseGate::authorize_registration(const SessionPtr& session,
                                                                   protocol::Frame first) {
    if (!options_.lease_required) {
        return {std::move(first), true};
    }
    bool accepted = false;
    if (first.message_type() == protocol::MessageType::host_hello) {
        accepted = authorize_host_lease(session, first);
    } else if (first.message_type() == protocol::MessageType::control_lease) {
        accepted = authorize_control_lease(session, first);
    } else {
        boundary_.reject_registration(*session, "lease_required");
        return {protocol::Frame{}, false};
    }
    if (!accepted) {
        return {protocol::Frame{}, false};
    }
    // After a successful handshake, the next frame must be the registration itself, and it is
    // returned in place of the handshake frame.
    protocol::Frame next = receive_authorization_frame(options_, *session);
    if (next.message_type() != protocol::MessageType::registration) {
        boundary_.reject_registration(*session, "authorization_register_required");
        return {protocol::Frame{}, false};
    }
    return {std::move(next), true};
}

bool registration_matches_lease(const ServerOptions& options, const ClientSession& session,
                                const RelayRegistration& registration) {
    if (!options.lease_required) {
        return true;
    }
    if (!session.lease_accepted) {
        return false;
    }
    std::uint64_t now_ms = relay_unix_seconds() * 1000;
    // Both sides are scaled by 1000, so this is the same test as in seconds. Example: with
    // expires_at 1000, a clock reading 999 passes and 1000 fails.
    if (now_ms >= session.lease_expires_at * 1000) {
        return false;
    }
    // With a lease standing in, the registration may carry no token, no device token and no
    // optional fields.
    if (registration.role != session.lease_role || registration.device != session.device_id ||
        has_optional_registration_fields(registration) || !registration.token.empty() ||
        !registration.device_token.empty()) {
        return false;
    }
    // Viewer roles must target the leased device and host roles must name no target. Any other
    // role passes once the checks above hold.
    if (registration.role == "viewer" || registration.role == "viewer-cursor") {
        return registration.target == session.target_device_id;
    }
    if (registration.role == "host" || registration.role == "host-cursor") {
        return registration.target.empty();
    }
    return true;
}

bool verify_registration_token(const ServerOptions& options,
                               const RelayRegistration& registration) {
    // The qualified call selects the three-argument function, passing it the relay's shared token
    // and its per-device tokens.
    return server::verify_registration_token(options.token, options.device_tokens, registration);
}

}  // namespace brenmarlow::server
