#pragma once
// The relay's own front ends on its sockets: the control-bundle download that shares the relay
// port, and the LAN discovery responder on its UDP port. The relay core calls these at fixed
// points of its lifecycle (constructor, run, connection worker, shut-down, destructor).

#include "protocol/endpoint.h"
#include "server/core/relay_impl.h"

namespace brenmarlow::server {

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
