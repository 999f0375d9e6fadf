/*
 * Builds the production service tables: the plug-ins of each host session, and the host mode's
 * keep-awake, session and relay functions, plus the viewer's entries. Each host session gets a
 * fresh HostSessionServices and its own stopper, which is tied to the client's stop only for that
 * session. The viewer's window and session entries throw a runtime_error that names them. The
 * viewer's discovery is a copy of the host's.
 */
#include "client/entry/session_wiring.h"

#include <stdexcept>

#include "client/host/agent_actions.h"
#include "client/host/host_desktop_transfer.h"
#include "client/host/host_input_adapters.h"
#include "client/host/host_relay_authorization.h"
#include "client/host/host_session.h"
#include "client/host/lan_relay_discovery.h"
#include "client/host/lan_relay_monitor.h"
#include "platform/keep_awake.h"
#include "stream/local_relay.h"
#include "stream/relay_probe.h"

// The one place where the client's entry meets the host and viewer sessions and the relay
// services. Pieces that are not part of this build yet fail with a sentence that names them.

namespace brenmarlow::client {

HostSessionServices production_host_session_services() {
    HostSessionServices services;
    // Started for every session like the rest of its state; the X connection opens only when the
    // first granted event arrives.
    services.make_input = [](const ClientOptions&) { return make_dispatcher_input_sink(); };
    // The consent sink is built for the given session generation and takes the decision by move.
    services.make_consent = [](const ClientOptions&, std::uint64_t session_generation,
                               InputConsentDecision decision) {
        return make_coordinator_consent_sink(session_generation, std::move(decision));
    };
    add_desktop_transfer_services(services);
    // The authorizer gets the configured device id and its own copy of the role, because the
    // string_view argument need not outlive this call.
    services.make_authorizer = [](agent_authorization_ipc::Client& agent, std::string_view role,
                                  const ClientOptions& options) {
        return std::unique_ptr<HostLeaseAuthorizer>(std::make_unique<HostRelayAuthorizationSession>(
            agent, options.device_id, std::string(role)));
    };
    services.make_agent_runner = [](const ClientOptions&) { return make_agent_action_runner(); };
    services.should_monitor_lan_relay = should_monitor_lan_relay;
    services.monitor_lan_relay = [](LanMonitorContext& context) { monitor_lan_relay(context); };
    return services;
}

ClientServices production_client_services() {
    ClientServices services;
    services.agent_channel_usable = standard_input_is_agent_channel;

    services.host.keep_awake = [] { return platform::acquire_keep_awake(); };
    services.host.run_host_session = [](const ClientOptions& options, net::WinsockRuntime& runtime,
                                        const protocol::Endpoint& endpoint,
                                        agent_authorization_ipc::Client* agent,
                                        std::optional<protocol::Endpoint>* lan_switch_slot,
                                        ClientStop& stop) -> ClientSessionResult {
        // One stopper per session, living only as long as this call; the session services point to
        // it.
        HostSessionStopper stopper;
        HostSessionServices session_services = production_host_session_services();
        session_services.stopper = &stopper;
        // A signal that arrives before the session starts still stops it as soon as it runs.
        const ClientStop::Subscription subscription =
            stop.on_stop([&stopper] { stopper.request("client stop requested"); });
        // The subscription is declared after the stopper, so it is released before the stopper
        // when the session returns. The session's result is passed back unchanged.
        return run_host_session(options, runtime, endpoint, agent, lan_switch_slot,
                                session_services);
    };
    // Each discovery writes to a StreamLog of its own.
    services.host.discover_lan_server = [](const ClientOptions& options) {
        StreamLog log;
        return discover_lan_server(options, log);
    };
    services.host.probe_verified_status = [](const protocol::Endpoint& endpoint,
                                             const std::string& token, std::int32_t timeout_ms) {
        // The probe's optional result is reduced to whether there was one.
        return probe_verified_status(endpoint, token, timeout_ms).has_value();
    };
    services.host.ensure_local_server =
        [](const ClientOptions& options,
           std::int32_t readiness_limit_ms) -> std::unique_ptr<LocalRelay> {
        // The relay is started from the client's own module path, with the system platform.
        return ensure_local_server(options, client_module_path(), readiness_limit_ms,
                                   system_local_server_platform());
    };

    services.viewer.create_window =
        [](const ViewerWindowSettings&) -> std::unique_ptr<ViewerFront> {
        // Any attempt to open a viewer window fails here with a runtime_error.
        throw std::runtime_error("viewer window is not available in this build");
    };
    // A copy of the host's discovery function, so both modes discover relays the same way.
    services.viewer.discover_lan_server = services.host.discover_lan_server;
    services.viewer.run_viewer_session = [](const ClientOptions&, net::WinsockRuntime&,
                                            const protocol::Endpoint&, ViewerFront&,
                                            ClientStop&) -> ClientSessionResult {
        // Any viewer session attempt fails here with a runtime_error.
        throw std::runtime_error("viewer session is not available in this build");
    };
    return services;
}

}  // namespace brenmarlow::client
