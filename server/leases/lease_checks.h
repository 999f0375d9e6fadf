#pragma once
// Checks of the lease handshakes that need no relay state: the signed leases against the relay
// authorization keys and clock, the host and control proofs against the transcript of their
// connection, and the agent's signed challenge against its host connection. Also the fresh
// identifiers and nonces of a handshake. Pure functions of their arguments (apart from the
// random generator); safe from any thread. Nonces, digests and keys are compared in constant
// time.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/authorization/lease_checks.h"
#include "protocol/authorization/lease_messages.h"
#include "protocol/authorization/statements.h"
#include "server/core/client_session.h"
#include "server/server_options.h"

namespace brenmarlow::server {

using authorization::check_host_lease_binding;
using authorization::max_lease_future_seconds;
using authorization::max_lease_lifetime_seconds;
using authorization::trusted_authorization_key;
using authorization::verify_control_lease;

// The frame-22 reader: the statement with both nonces non-zero.
authorization::HostProof decode_host_proof(protocol::ByteView payload);

// True when every field of the proof repeats the hello, the challenge sent on this connection
// and the relay's own instance id. The signature is not looked at.
bool host_proof_matches_transcript(const authorization::HostProof& proof,
                                   const lease_protocol::HostHello& hello,
                                   const lease_protocol::HostChallenge& challenge,
                                   std::string_view relay_instance_id);

// True when the agent's answer belongs to this request and to the agent's accepted host lease
// and the challenge is signed with the key the agent proved at its own handshake.
bool check_agent_challenge_envelope(const ClientSession& agent,
                                    const lease_protocol::AgentChallengeRequest& request,
                                    const lease_protocol::AgentChallengeEnvelope& envelope,
                                    std::string_view relay_instance_id);

// True when the console's proof repeats the whole exchange (lease, agent connection, request,
// hello nonce, the exact signed agent challenge) and is signed with the lease's ephemeral key.
bool control_proof_matches_transcript(const authorization::ControlProof& proof,
                                      const ClientSession& agent,
                                      const lease_protocol::AgentChallengeRequest& request,
                                      const authorization::AgentChallenge& agent_challenge,
                                      std::string_view relay_instance_id);

// A fresh 32-byte nonce from the system's CSPRNG.
authorization::Bytes32 random_nonce32();

}  // namespace brenmarlow::server
