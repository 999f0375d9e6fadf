#pragma once
// The relay's own front ends on its sockets: the control-bundle download that shares the relay
// port, and the LAN discovery responder on its UDP port. The relay core calls these at fixed
// points of its lifecycle (constructor, run, connection worker, shut-down, destructor).
//
// Threading: `bundle_mutex` guards the bundle's path and ZIP, taken with no relay lock taken
// under it; the discovery thread's record belongs to the threads that start and stop it.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/endpoint.h"
#include "protocol/frame.h"
#include "server/connection/background_thread.h"
#include "server/server_options.h"

namespace brenmarlow::server {

class RelayFailures;
class RelayLog;
struct ClientSession;
struct RelayCounters;

struct LanFrontEnds {
    std::mutex bundle_mutex;
    protocol::Bytes control_bundle_zip;
    std::string control_bundle_path;

    std::unique_ptr<BackgroundThread> discovery_thread;
    std::shared_ptr<std::atomic<bool>> discovery_finished =
        std::make_shared<std::atomic<bool>>(true);
};

// Builds the bundle path and ZIP once when a download token is configured; otherwise leaves
// both empty. Called by the constructor after validation; its exceptions end construction.
void prepare_control_bundle(LanFrontEnds& front_ends, const ServerOptions& options);

// First step of every connection worker. False when the relay serves no bundle or the first
// four bytes are not an HTTP method (nothing is consumed then); true when one HTTP request
// was answered and the connection is done. Peek and send failures throw. `counters` gives the
// relay's start, from which the download lifetime runs.
bool serve_control_bundle_download(LanFrontEnds& front_ends, const RelayCounters& counters,
                                   const ServerOptions& options, RelayLog& log,
                                   ClientSession& session);

// Starts the "relay-discovery" thread after the listener is bound, or logs that discovery is
// disabled. `listening` is the listen host with the port actually bound. Throws only when the
// thread cannot be created. The thread reads `running`, logs to `log` and reports to
// `failures`; all three must live until stop_discovery has returned.
void start_discovery(LanFrontEnds& front_ends, const ServerOptions& options,
                     const std::atomic<bool>& running, RelayLog& log, RelayFailures& failures,
                     const protocol::Endpoint& listening);

// Waits for the responder to notice that `running` was cleared and releases its thread. Any
// number of calls from any thread but the responder's own.
void stop_discovery(LanFrontEnds& front_ends, RelayFailures& failures) noexcept;

}  // namespace brenmarlow::server
