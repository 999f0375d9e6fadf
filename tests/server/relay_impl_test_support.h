#pragma once
// Helpers for tests that drive a relay's internals directly.

#include <memory>

#include "server/core/relay_impl.h"

namespace brenmarlow::server::testing {

// Returns once every connection writer has run what was queued for it before the call.
inline void drain_connection_writers(RelayServer::Impl& relay) {
    for (const std::shared_ptr<RelayConnection>& connection : relay.connection_writers.running()) {
        relay.boundary.run_send_on_writer(
            std::static_pointer_cast<ClientSession>(connection),
            [] { return RouteSendResult::sent; }, 0);
    }
}

}  // namespace brenmarlow::server::testing
