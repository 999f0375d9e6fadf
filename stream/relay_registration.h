#pragma once
// The client's relay connections, opened by the road of relay_connect.h: connect, the
// host-lease exchange when the host proves a lease through its agent, the registration frame,
// and a short look for the relay's first answer. Runs on the calling thread and keeps nothing;
// the connected socket goes to the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/authorization/lease_messages.h"
#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "stream/client_options.h"
#include "stream/registration_content.h"

namespace brenmarlow::client {

// The host side of the relay lease handshakes for one connection role, backed by the agent
// authorization pipe. Implementations may block on the agent; callers never hold the send
// gate meanwhile. Every check failure throws.
class HostLeaseAuthorizer {
  public:
    virtual ~HostLeaseAuthorizer() = default;
    virtual lease_protocol::HostHello host_hello() const = 0;
    virtual authorization::HostProof answer_host_challenge(
        const lease_protocol::HostChallenge& challenge) = 0;
    virtual void accept_lease(const lease_protocol::LeaseAccepted& accepted) = 0;
    virtual lease_protocol::AgentChallengeEnvelope answer_agent_challenge(
        const lease_protocol::AgentChallengeRequest& request) = 0;
    virtual lease_protocol::LeaseAccepted verify_control_proof(
        const authorization::ControlProof& proof) = 0;
};

// How relay reason codes are explained and which of them end a registration for good.
struct RelayErrorTexts {
    // The English explanation followed by " (diagnostic: " + code + ")".
    std::function<std::string(std::string_view code)> describe;
    std::function<bool(std::string_view code)> is_terminal;
};
// The client's explanation table and its nine terminal registration reasons; the code in the
// diagnostic suffix has its control characters escaped.
const RelayErrorTexts& default_relay_error_texts();

inline constexpr std::int64_t registration_io_timeout_ms = 3000;
inline constexpr std::uint32_t lease_answer_limit_bytes = 16384;
inline constexpr std::uint32_t first_answer_limit_bytes = 0x4000000;

// The main connection of a host ("host") or viewer ("viewer") session. With a response slot,
// the relay's first answer within 500 ms is stored there; a terminal refusal of a viewer throws
// TerminalClientError (exit code 1). The capabilities are what the registration reports.
net::TcpSocket register_with_relay(const ClientOptions& options,
                                   const HostCodecCapabilities& capabilities,
                                   const protocol::Endpoint& endpoint,
                                   const net::TransportSecurityContext& security,
                                   std::optional<protocol::Frame>* response_slot,
                                   HostLeaseAuthorizer* authorizer,
                                   const RelayErrorTexts& errors = default_relay_error_texts());

// A cursor side channel ("host-cursor" or "viewer-cursor"); any frame within 500 ms is read and
// discarded, an error frame throws "side channel registration rejected: " + explanation.
net::TcpSocket register_side_channel(const ClientOptions& options,
                                     const HostCodecCapabilities& capabilities,
                                     const protocol::Endpoint& endpoint,
                                     const net::TransportSecurityContext& security,
                                     std::string_view role, HostLeaseAuthorizer* authorizer,
                                     const RelayErrorTexts& errors = default_relay_error_texts());

// Whether the socket becomes readable within timeout_ms; std::runtime_error "select failed
// while waiting for registration response." when the wait itself fails.
bool wait_for_registration_response(net::TcpSocket& socket, std::int64_t timeout_ms);

}  // namespace brenmarlow::client
