/*
 * Builds the session tables from the server options, creating the proof replay cache first so that
 * the registry can be handed it along with the option tokens.
 */
#include "server/sessions/session_tables.h"

#include "server/sessions/device_routes.h"

namespace brenmarlow::server {

SessionTables::SessionTables(const ServerOptions& options)
    : proof_replay_cache(
          std::make_shared<auth::ProofReplayCache>(nullptr, auth::relay_proof_replay_policy)),
      registry(options.token, options.device_tokens, proof_replay_cache, 0),
      device_route_states(DeviceRouteStateStore::create()) {}

}  // namespace brenmarlow::server
