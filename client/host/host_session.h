#pragma once
// run_host_session: one host connection from its registration to its end. It registers with
// the relay, starts the session's threads (heartbeat, optional LAN relay monitor, receive loop,
// clipboard, cursor, capture, the publisher's worker), runs the encode-and-send loop on the
// calling thread until some part stops the session (the first stop wins), takes everything down
// in a fixed order and tells the reconnect loop what happened.
//
// Threading: called on the session thread; returns after every thread it started is joined.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/host/capture_thread.h"
#include "client/host/host_session_hooks.h"
#include "protocol/authorization/agent_authorization_ipc.h"
#include "protocol/endpoint.h"
#include "protocol/net/tcp_socket.h"
#include "stream/client_options.h"
#include "stream/client_session_result.h"
#include "stream/relay_registration.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {

// What the LAN relay monitor shares with the session; it may stop the session (first stop
// wins) and then fills the switch slot and sets switched.
struct LanMonitorContext {
    SessionStopState& stop;
    StreamLog& log;
    const ClientOptions& options;
    protocol::Endpoint endpoint;
    const net::TransportSecurityContext& security;
    std::optional<protocol::Endpoint>* lan_switch_slot;
    std::atomic<bool>& switched;
};

// Lets another thread (a signal watcher, a test) stop a running session with a reason, under the
// first-stop-wins rule. A request made before the session runs stops it as soon as it starts.
// Threading: every member is safe from any thread.
class HostSessionStopper {
  public:
    void request(const std::string& reason);
    void attach(SessionStopState& state, StreamLog& log);
    void detach();

  private:
    std::mutex mutex_;
    SessionStopState* state_ = nullptr;
    StreamLog* log_ = nullptr;
    std::optional<std::string> pending_;
};

// The parts that plug into a host session. A missing factory leaves that part out, with the
// answers documented in host_session_hooks.h.
struct HostSessionServices {
    CapturePlatform capture = x11_capture_platform();
    RelayErrorTexts errors = default_relay_error_texts();
    // The lease authorizer for a role ("host" or "host-cursor") over the agent pipe. Required
    // when an agent client is given.
    std::function<std::unique_ptr<HostLeaseAuthorizer>(agent_authorization_ipc::Client& agent,
                                                       std::string_view role,
                                                       const ClientOptions& options)>
        make_authorizer;
    std::function<std::unique_ptr<RemoteInputSink>(const ClientOptions&)> make_input;
    // The session generation ties each consent request to this connection.
    std::function<std::unique_ptr<InputConsentSink>(
        const ClientOptions&, std::uint64_t session_generation, InputConsentDecision)>
        make_consent;
    // Both may log and may give null (the part is then left out); an exception ends the start.
    std::function<std::unique_ptr<ClipboardSink>(const ClientOptions&, StreamLog&)> make_clipboard;
    std::function<std::unique_ptr<FileReceiverSink>(const ClientOptions&, SharedCaptureBounds&,
                                                    StreamLog&)>
        make_file_receiver;
    std::function<std::unique_ptr<AgentActionRunner>(const ClientOptions&)> make_agent_runner;
    std::function<bool(const ClientOptions&, const protocol::Endpoint&)> should_monitor_lan_relay;
    std::function<void(LanMonitorContext&)> monitor_lan_relay;
    StreamLog* log = nullptr;  // null: standard output and standard error
    HostSessionStopper* stopper = nullptr;
};

// Exceptions before the threads start (registration, construction) leave the function; a relay
// refusal of the host registration with a terminal reason ends in TerminalClientError (exit
// code 1) once the session has been taken down.
ClientSessionResult run_host_session(const ClientOptions& options, net::WinsockRuntime& runtime,
                                     const protocol::Endpoint& endpoint,
                                     agent_authorization_ipc::Client* agent,
                                     std::optional<protocol::Endpoint>* lan_switch_slot);
ClientSessionResult run_host_session(const ClientOptions& options, net::WinsockRuntime& runtime,
                                     const protocol::Endpoint& endpoint,
                                     agent_authorization_ipc::Client* agent,
                                     std::optional<protocol::Endpoint>* lan_switch_slot,
                                     const HostSessionServices& services);

// The generation the next session of this process gets (the first is 1).
std::uint64_t take_session_generation();

}  // namespace brenmarlow::client
