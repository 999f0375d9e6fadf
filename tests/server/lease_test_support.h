#pragma once
// The shared lease helpers (tests/support/lease_test_support.h) with what only relay tests
// need: the authority's key set as relay options, relay options that require leases, and an
// agent host connection that has proved its lease and registered.

#include <memory>
#include <string>
#include <vector>

#include "protocol/authorization/lease_messages.h"
#include "protocol/authorization/statements.h"
#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/registration.h"
#include "server/leases/lease_checks.h"
#include "server/server_options.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/lease_test_support.h"

namespace brenmarlow::server::testing {

using namespace brenmarlow::test_support;

struct LeaseAuthority : test_support::LeaseAuthority {
    AuthorizationKeySet key_set() const {
        AuthorizationKeySet keys;
        keys.current = {current_kid, current.public_key()};
        keys.next = {next_kid, next.public_key()};
        return keys;
    }
};

inline ServerOptions lease_relay_options(const LeaseAuthority& authority) {
    ServerOptions options = loopback_relay_options();
    options.lease_required = true;
    options.relay_instance_id = authority.relay_instance_id;
    options.authorization_keys = authority.key_set();
    return options;
}

// An agent's host connection that proved its lease and registered, waiting for consoles.
inline std::unique_ptr<ScriptedAgentHost> connect_registered_agent(
    RunningRelay& relay, const LeaseAuthority& authority, const AgentIdentity& agent,
    const std::vector<std::string>& grant_input = {}) {
    auto host = std::make_unique<ScriptedAgentHost>(relay.port(), agent,
                                                    signed_host_lease(authority, agent));
    if (!host->authenticate()) return nullptr;
    host->peer.register_as("host", agent.device_id, {}, grant_input);
    if (!eventually(
            [&] { return relay.log_contains("registered role=host device=" + agent.device_id); })) {
        return nullptr;
    }
    return host;
}

}  // namespace brenmarlow::server::testing
