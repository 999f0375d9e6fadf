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
#include "server/relay_server.h"

namespace brenmarlow::server {

struct ClientSession;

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
void prepare_control_bundle(RelayServer::Impl& relay);

// First step of every connection worker. False when the relay serves no bundle or the first
// four bytes are not an HTTP method (nothing is consumed then); true when one HTTP request
// was answered and the connection is done. Peek and send failures throw.
bool serve_control_bundle_download(RelayServer::Impl& relay, ClientSession& session);

// Starts the "relay-discovery" thread after the listener is bound, or logs that discovery is
// disabled. `listening` is the listen host with the port actually bound. Throws only when the
// thread cannot be created.
void start_discovery(RelayServer::Impl& relay, const protocol::Endpoint& listening);

// Waits for the responder to notice that `running` was cleared and releases its thread. Any
// number of calls from any thread but the responder's own.
void stop_discovery(RelayServer::Impl& relay) noexcept;

}  // namespace brenmarlow::server
