/*
 * Opens the client's relay connections. open_client_connection builds a RelayConnectionPlan whose
 * authorize step runs the two-round lease exchange when an authorizer is given, and whose
 * registration step builds the registration for the role; open_relay_connection then carries the
 * plan out on a fresh socket. register_with_relay and register_side_channel differ in the exchange
 * texts and in how they treat the relay's first frame. The main connection may hand that frame to
 * the caller or throw TerminalClientError, while the side channel only checks it for an error.
 * Failures throw with the relay's reason, explained by the given RelayErrorTexts.
 */
#include "stream/relay_registration.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>
#include <utility>

#include "stream/client_session_result.h"
#include "stream/registration_content.h"
#include "stream/relay_connect.h"
#include "stream/relay_error_text.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {
namespace {

using protocol::MessageType;

// The four failure messages of one lease exchange. The two ending in ": " are prefixes for the
// relay's explained reason, and the other two stand alone.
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
// A cursor side channel gets its own texts, so a failure names which connection it came from.
constexpr ExchangeTexts side_exchange{
    "Host side-channel lease authorization rejected: ",
    "Relay did not return HostChallenge for the Host side channel.",
    "Host side-channel proof rejected: ",
    "Relay did not return LeaseAccepted for the Host side channel."};

// Runs on the connected socket before the registration frame, in this order: hello, challenge,
// proof, acceptance. Each receive is bounded by registration_io_timeout_ms and
// lease_answer_limit_bytes. An error frame at either answer throws with the relay's explained
// reason, and any other unexpected type throws the fixed text.
void run_lease_exchange(net::TcpSocket& socket, const net::TransportSecurityContext& security,
                        HostLeaseAuthorizer& authorizer, const ExchangeTexts& texts,
                        const RelayErrorTexts& errors) {
    const auto hello = lease_protocol::encode_host_hello(authorizer.host_hello());
    net::send_secured_frame(socket, MessageType::host_hello, hello, registration_io_timeout_ms,
                            security.send);
    auto answer = net::receive_secured_frame_within(socket, registration_io_timeout_ms,
                                                    lease_answer_limit_bytes, security.receive);
    // The error frame is checked first, so the relay's reason reaches the message instead of the
    // generic missing-challenge text.
    if (answer.message_type() == MessageType::error) {
        throw std::runtime_error(texts.hello_rejected +
                                 errors.describe(protocol::as_text(answer.payload)));
    }
    if (answer.message_type() != MessageType::host_challenge) {
        throw std::runtime_error(texts.no_challenge);
    }
    const auto challenge = lease_protocol::decode_host_challenge(answer.payload);
    // The authorizer may block here on the agent. Nothing is in flight on the socket, since the
    // hello was sent and its answer already read.
    const auto proof = authorizer.answer_host_challenge(challenge);
    const auto proof_payload =
        lease_protocol::encode_payload(lease_protocol::host_proof_members(proof));
    net::send_secured_frame(socket, MessageType::host_proof, proof_payload,
                            registration_io_timeout_ms, security.send);
    // The second round reuses the same timeout and the same size limit as the first.
    answer = net::receive_secured_frame_within(socket, registration_io_timeout_ms,
                                               lease_answer_limit_bytes, security.receive);
    if (answer.message_type() == MessageType::error) {
        throw std::runtime_error(texts.proof_rejected +
                                 errors.describe(protocol::as_text(answer.payload)));
    }
    if (answer.message_type() != MessageType::lease_accepted) {
        throw std::runtime_error(texts.no_acceptance);
    }
    // Reached only when both rounds succeeded, so accept_lease is never called for a refused or
    // malformed exchange.
    authorizer.accept_lease(lease_protocol::decode_lease_accepted(answer.payload));
}

// Connect, the lease exchange when the host proves a lease, and the registration for `role`.
net::TcpSocket open_client_connection(const ClientOptions& options,
                                      const HostCodecCapabilities& capabilities,
                                      const protocol::Endpoint& endpoint,
                                      const net::TransportSecurityContext& security,
                                      std::string_view role, HostLeaseAuthorizer* authorizer,
                                      const ExchangeTexts& texts, const RelayErrorTexts& errors) {
    // The plan is a local of this call, so the lambdas' captures by reference stay valid for as
    // long as open_relay_connection can run them.
    RelayConnectionPlan plan;
    plan.connect_timeout_ms = registration_io_timeout_ms;
    // Without an authorizer no authorize step is set, and the registration is built with false as
    // its lease flag.
    if (authorizer != nullptr) {
        plan.authorize = [&](net::TcpSocket& socket) {
            run_lease_exchange(socket, security, *authorizer, texts, errors);
        };
    }
    plan.registration = [&] {
        return make_client_registration(options, role, authorizer != nullptr, capabilities);
    };
    plan.send_timeout_ms = registration_io_timeout_ms;
    // The socket closes itself when an exception leaves.
    net::TcpSocket socket;
    // The connect, the optional authorize step and the registration send all happen inside this
    // call, with the send direction of the transport security.
    open_relay_connection(socket, endpoint.host, endpoint.port, plan, security.send);
    return socket;
}

}  // namespace

// A function-local static built once on first use. The reference stays valid for the program's
// life, which the default arguments of the registration functions rely on.
const RelayErrorTexts& default_relay_error_texts() {
    static const RelayErrorTexts texts{describe_relay_error, is_terminal_relay_reason};
    return texts;
}

// Polls once for readability, restarting when a signal interrupts the wait; each restart waits the
// full timeout again. The timeout is clamped into int's range: a negative value becomes 0 (an
// immediate check), and 5000000000 becomes 2147483647.
bool wait_for_registration_response(net::TcpSocket& socket, std::int64_t timeout_ms) {
    pollfd descriptor{socket.native_handle(), POLLIN, 0};
    const int timeout = static_cast<int>(std::clamp<std::int64_t>(timeout_ms, 0, 0x7FFFFFFF));
    int ready = 0;
    do {
        ready = ::poll(&descriptor, 1, timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        throw std::runtime_error("select failed while waiting for registration response.");
    // A hang-up or error on the socket also makes poll report it ready, so the caller's receive is
    // what tells a closed connection from data.
    return ready > 0;
}

net::TcpSocket register_with_relay(const ClientOptions& options,
                                   const HostCodecCapabilities& capabilities,
                                   const protocol::Endpoint& endpoint,
                                   const net::TransportSecurityContext& security,
                                   std::optional<protocol::Frame>* response_slot,
                                   HostLeaseAuthorizer* authorizer, const RelayErrorTexts& errors) {
    // A viewer registers as "viewer"; every other mode registers as "host".
    const std::string_view role = options.mode == ClientMode::viewer ? "viewer" : "host";
    auto socket = open_client_connection(options, capabilities, endpoint, security, role,
                                         authorizer, main_exchange, errors);
    // Without a slot, the first answer is left unread for the caller's own receive loop. With a
    // slot, silence for 500 ms is not an error, and the slot stays empty.
    if (response_slot != nullptr && wait_for_registration_response(socket, 500)) {
        // The first answer may be far larger (first_answer_limit_bytes) than the lease answers are
        // allowed to be.
        auto frame = net::receive_secured_frame_within(socket, registration_io_timeout_ms,
                                                       first_answer_limit_bytes, security.receive);
        // Only a terminal reason throws here. Any other error frame is stored in the slot like a
        // normal answer, for the caller to handle.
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
                                     const HostCodecCapabilities& capabilities,
                                     const protocol::Endpoint& endpoint,
                                     const net::TransportSecurityContext& security,
                                     std::string_view role, HostLeaseAuthorizer* authorizer,
                                     const RelayErrorTexts& errors) {
    auto socket = open_client_connection(options, capabilities, endpoint, security, role,
                                         authorizer, side_exchange, errors);
    // Side channels always take this short look. A frame that is not an error is read and dropped,
    // so the caller's first receive sees what follows it.
    if (wait_for_registration_response(socket, 500)) {
        const auto frame = net::receive_secured_frame_within(
            socket, registration_io_timeout_ms, first_answer_limit_bytes, security.receive);
        // Unlike the main connection, every error reason throws here, terminal or not, and as a
        // plain std::runtime_error.
        if (frame.message_type() == MessageType::error) {
            throw std::runtime_error("side channel registration rejected: " +
                                     errors.describe(protocol::as_text(frame.payload)));
        }
    }
    return socket;
}

}  // namespace brenmarlow::client
