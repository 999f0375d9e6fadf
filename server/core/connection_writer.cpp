/*
 * Stops the relay's per-connection writers, so that a failure to stop one stops the relay instead
 * of escaping as an exception.
 */
#include <memory>

#include "server/core/relay_failures.h"
#include "server/core/relay_impl.h"

namespace brenmarlow::server {

// Because this is noexcept, any exception from stopping the writer is logged and stops the whole
// relay through failures.
void RelayServer::Impl::stop_connection_writer(const SessionPtr& session) noexcept {
    try {
        connection_writers.stop(session);
    } catch (...) {
        failures.stop_after_background_failure("connection_writer_stop", session,
                                               std::current_exception());
    }
}

void RelayServer::Impl::stop_all_connection_writers() noexcept {
    // The running writers are copied first, and each connection is shut down in both directions
    // before its writer is stopped.
    std::vector<std::shared_ptr<RelayConnection>> connections = connection_writers.running();
    for (const std::shared_ptr<RelayConnection>& connection : connections) {
        shutdown_session_both(*connection);
        // Every connection the relay writes to is one of its sessions.
        stop_connection_writer(std::static_pointer_cast<ClientSession>(connection));
    }
}

}  // namespace brenmarlow::server
