/*
 * Opens a relay connection for the main channel or a side channel. It connects, then runs a lease
 * exchange (HostHello, HostChallenge, HostProof, LeaseAccepted) when an authorizer is given, then
 * sends the registration frame, then waits up to 500 ms for a first answer. Relay error codes
 * become text through RelayErrorTexts. The defaults pair explain, which adds an English hint, with
 * terminal, which picks the codes that make main registration throw TerminalClientError. The
 * authorizer holds the lease state, and run_lease_exchange calls it in hello, challenge, accept
 * order.
 */
#include "client/host/relay_registration.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "client/host/client_session_result.h"
#include "client/host/host_log.h"
#include "client/host/registration_content.h"

namespace brenmarlow::client {
namespace {

using protocol::MessageType;

struct ExplanationRow {
    std::string_view code;
    std::string_view english;
};

constexpr std::array<ExplanationRow, 10> explanation_rows{{
    {"auth_failed",
     "Authentication failed. Check that the host, viewer, and server are using the same token or "
     "token file."},
    {"host_offline",
     "Target host is offline or not registered. Start the host client, check the target device "
     "id, and confirm both clients use the same server address."},
    {"viewer_not_authorized",
     "Viewer is not authorized for this host. Add the viewer device id with --allow-viewer or "
     "-AllowViewer on the host."},
    {"input_not_authorized",
     "Remote input is not authorized. Grant control from the host with --grant-input-to or "
     "-GrantInputTo for this viewer."},
    {"agent_control_not_authorized",
     "Agent command requires an active remote-control grant for this exact Viewer session. "
     "Request control again, then retry the command."},
    {"viewer_not_attached",
     "Viewer is connected to a different host or has not reattached yet. Keep the shared Agent "
     "running, refresh the screen wall, and wait for the viewer tile to reconnect."},
    {"server_busy",
     "Server is at its connection limit. Try again after another client disconnects, or ask the "
     "server operator to increase max_sessions."},
    {"video_stream_disconnected",
     "Video stream disconnected. Check that the host is still sharing the screen, then reconnect "
     "the viewer."},
    {"input_channel_disconnected",
     "Input channel disconnected. Reconnect the viewer, then ask the host to grant remote input "
     "again if control is needed."},
    {"heartbeat_failed",
     "Connection heartbeat failed. Check the network path to the server and reconnect."},
}};

// The exact lookup comes first, so a code in the table wins over the agent_control_ prefix rule
// below. For example, "agent_control_not_authorized" gets its own row, an unlisted
// "agent_control_stale" gets the generic Agent text, and anything else gets the unrecognized text.
std::string explain(std::string_view code) {
    std::string_view english = "Server returned an unrecognized error.";
    bool found = false;
    for (const auto& row : explanation_rows) {
        if (row.code == code) {
            english = row.english;
            found = true;
            break;
        }
    }
    if (!found && code.size() >= 14 && code.starts_with("agent_control_")) {
        english =
            "Agent command was rejected because the target or Viewer session changed. Refresh the "
            "screen wall, select the device again, and retry.";
    }
    // The code comes from the relay, so it is escaped before it goes into log text.
    return std::string(english) + " (diagnostic: " + escape_control_characters(code) + ")";
}

// Only these nine codes are terminal; every other code, including heartbeat_failed, returns false.
bool terminal(std::string_view code) {
    static constexpr std::array<std::string_view, 9> reasons{"auth_failed",
                                                             "device_required",
                                                             "first_frame_not_register",
                                                             "host_offline",
                                                             "role_invalid",
                                                             "server_busy",
                                                             "session_replaced",
                                                             "video_codec_not_supported",
                                                             "viewer_not_authorized"};
    for (const auto reason : reasons) {
        if (reason == code) return true;
    }
    return false;
}

// Message prefixes for each failing step of a lease exchange, one set per channel kind so logs
// tell main and side channel apart.
struct ExchangeTexts {
    const char* hello_rejected;
    const char* no_challenge;
    const char* proof_rejected;
    const char* no_acceptance;
};

constexpr ExchangeTexts main_exchange{
    "Host lease authorization rejected: ",
    "Relay did not return HostChallenge before Host registration.",
    "Host proof authorization rejected: ",
    "Relay did not return LeaseAccepted before Host registration."};
constexpr ExchangeTexts side_exchange{
    "Host side-channel lease authorization rejected: ",
    "Relay did not return HostChallenge for the Host side channel.",
    "Host side-channel proof rejected: ",
    "Relay did not return LeaseAccepted for the Host side channel."};

void run_lease_exchange(net::TcpSocket& socket, const net::TransportSecurityContext& security,
                        HostLeaseAuthorizer& authorizer, const ExchangeTexts& texts,
                        const RelayErrorTexts& errors) {
    // Each receive is bounded by registration_io_timeout_ms and lease_answer_limit_bytes. An error
    // frame becomes an exception carrying the described code, and any other unexpected type throws
    // with the fixed text.
    const auto hello = lease_protocol::encode_host_hello(authorizer.host_hello());
    net::send_secured_frame(socket, MessageType::host_hello, hello, registration_io_timeout_ms,
                            security.send);
    auto answer = net::receive_secured_frame_within(socket, registration_io_timeout_ms,
                                                    lease_answer_limit_bytes, security.receive);
    if (answer.message_type() == MessageType::error) {
        throw std::runtime_error(texts.hello_rejected +
                                 errors.describe(protocol::as_text(answer.payload)));
    }
    if (answer.message_type() != MessageType::host_challenge) {
        throw std::runtime_error(texts.no_challenge);
    }
    const auto challenge = lease_protocol::decode_host_challenge(answer.payload);
    const auto proof = authorizer.answer_host_challenge(challenge);
    const auto proof_payload =
        lease_protocol::encode_payload(lease_protocol::host_proof_members(proof));
    net::send_secured_frame(socket, MessageType::host_proof, proof_payload,
                            registration_io_timeout_ms, security.send);
    answer = net::receive_secured_frame_within(socket, registration_io_timeout_ms,
                                               lease_answer_limit_bytes, security.receive);
    if (answer.message_type() == MessageType::error) {
        throw std::runtime_error(texts.proof_rejected +
                                 errors.describe(protocol::as_text(answer.payload)));
    }
    if (answer.message_type() != MessageType::lease_accepted) {
        throw std::runtime_error(texts.no_acceptance);
    }
    // accept_lease runs only after LeaseAccepted arrives, so a rejected proof leaves the
    // authorizer without a lease.
    authorizer.accept_lease(lease_protocol::decode_lease_accepted(answer.payload));
}

void send_registration(net::TcpSocket& socket, const ClientOptions& options,
                       const net::TransportSecurityContext& security, std::string_view role,
                       bool lease_mode) {
    // lease_mode is true exactly when an authorizer ran the exchange, so the registration then
    // carries neither token.
    const auto text = make_client_registration(options, role, lease_mode);
    net::send_secured_frame(socket, MessageType::registration, protocol::as_bytes(text),
                            registration_io_timeout_ms, security.send);
}

}  // namespace

const RelayErrorTexts& default_relay_error_texts() {
    // Built once on first call and shared by every caller.
    static const RelayErrorTexts texts{explain, terminal};
    return texts;
}

bool wait_for_registration_response(net::TcpSocket& socket, std::int64_t timeout_ms) {
    pollfd descriptor{socket.native_handle(), POLLIN, 0};
    // The clamp keeps the cast to int from overflowing and turns a negative timeout into zero,
    // which polls without waiting.
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(timeout_ms, 0, 0x7FFFFFFF));
    int ready = 0;
    // EINTR restarts poll with the whole timeout again.
    do {
        ready = ::poll(&descriptor, 1, timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        throw std::runtime_error("select failed while waiting for registration response.");
    // False means the relay stayed silent; true also covers a hang-up or error on the socket,
    // which poll reports as ready too.
    return ready > 0;
}

net::TcpSocket register_with_relay(const ClientOptions& options, const protocol::Endpoint& endpoint,
                                   const net::TransportSecurityContext& security,
                                   std::optional<protocol::Frame>* response_slot,
                                   HostLeaseAuthorizer* authorizer, const RelayErrorTexts& errors) {
    // The socket closes itself when an exception leaves.
    auto socket = net::TcpSocket::connect(endpoint.host, endpoint.port, registration_io_timeout_ms);
    // The lease exchange must finish before registration, since registration is sent in lease mode
    // whenever an authorizer is given.
    if (authorizer != nullptr)
        run_lease_exchange(socket, security, *authorizer, main_exchange, errors);
    const std::string_view role = options.mode == ClientMode::viewer ? "viewer" : "host";
    send_registration(socket, options, security, role, authorizer != nullptr);
    // With no response_slot nothing is read. Silence for 500 ms is not a failure: the socket is
    // returned and the slot is left as it was.
    if (response_slot != nullptr && wait_for_registration_response(socket, 500)) {
        auto frame = net::receive_secured_frame_within(socket, registration_io_timeout_ms,
                                                       first_answer_limit_bytes, security.receive);
        // Only an error with a terminal code throws here; a non-terminal error or any other first
        // frame goes into the slot for the caller to handle.
        if (frame.message_type() == MessageType::error &&
            errors.is_terminal(protocol::as_text(frame.payload))) {
            throw TerminalClientError("viewer registration rejected: " +
                                          errors.describe(protocol::as_text(frame.payload)),
                                      1);
        }
        *response_slot = std::move(frame);
    }
    return socket;
}

net::TcpSocket register_side_channel(const ClientOptions& options,
                                     const protocol::Endpoint& endpoint,
                                     const net::TransportSecurityContext& security,
                                     std::string_view role, HostLeaseAuthorizer* authorizer,
                                     const RelayErrorTexts& errors) {
    auto socket = net::TcpSocket::connect(endpoint.host, endpoint.port, registration_io_timeout_ms);
    if (authorizer != nullptr)
        run_lease_exchange(socket, security, *authorizer, side_exchange, errors);
    send_registration(socket, options, security, role, authorizer != nullptr);
    // Unlike the main channel, this always waits, and every error frame throws whether or not its
    // code is terminal. A non-error first answer is consumed here and not passed on.
    if (wait_for_registration_response(socket, 500)) {
        const auto frame = net::receive_secured_frame_within(
            socket, registration_io_timeout_ms, first_answer_limit_bytes, security.receive);
        if (frame.message_type() == MessageType::error) {
            throw std::runtime_error("side channel registration rejected: " +
                                     errors.describe(protocol::as_text(frame.payload)));
        }
    }
    return socket;
}

}  // namespace brenmarlow::client
