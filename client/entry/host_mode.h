#pragma once
// The host run mode: keep the machine awake, choose the relay for each attempt (a verified LAN
// relay the session found, the host's own local relay, or the configured or discovered
// server) and run host sessions in the reconnect loop; at the end stop a local relay it
// started and withdraw the keep-awake request. Runs on the entry's thread; only the LAN switch
// slot is written by a session thread (before the session returns).
//
// The session and the relay services reach this code through HostModeServices, so that tests
// replace them with fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/keep_awake.h"
#include "protocol/endpoint.h"
#include "protocol/net/tcp_socket.h"
#include "stream/client_options.h"
#include "stream/client_runtime.h"
#include "stream/client_session_result.h"
#include "stream/local_relay.h"

namespace brenmarlow::agent_authorization_ipc {
class Client;
}

namespace brenmarlow::client {

struct HostModeServices {
    // Takes the keep-awake request; it is withdrawn when the result is destroyed.
    std::function<std::unique_ptr<platform::KeepAwake>()> keep_awake;
    // One host session on `endpoint`. A LAN relay monitor of the session may fill
    // `lan_switch`; the session subscribes to `stop` for the first-stop-wins end.
    std::function<ClientSessionResult(
        const ClientOptions& options, net::WinsockRuntime& winsock_runtime,
        const protocol::Endpoint& endpoint, agent_authorization_ipc::Client* agent_client,
        std::optional<protocol::Endpoint>* lan_switch, ClientStop& stop)>
        run_host_session;
    // The relay to use: a verified LAN relay, else the configured server.
    std::function<protocol::Endpoint(const ClientOptions& options)> discover_lan_server;
    // True when an authenticated status request to `endpoint` answers "ok".
    std::function<bool(const protocol::Endpoint& endpoint, const std::string& token,
                       std::int32_t timeout_ms)>
        probe_verified_status;
    // Starts the local relay; none when one with the same token already answers.
    std::function<std::unique_ptr<LocalRelay>(const ClientOptions& options,
                                              std::int32_t readiness_limit_ms)>
        ensure_local_server;
};

// The bilingual keep-awake lines.
inline constexpr std::string_view keep_awake_success_line =
    "已防止远程主机自动休眠和熄屏 / Automatic host sleep and display-off are blocked.";
inline constexpr std::string_view keep_awake_failure_line =
    "无法启用防自动锁屏 / Could not enable the host keep-awake request. error=";

// Returns the exit code; exceptions the reconnect loop rethrows pass on, after the end steps.
int run_host(const ClientOptions& options, agent_authorization_ipc::Client* agent_client,
             const HostModeServices& services, ClientRuntime& runtime);

}  // namespace brenmarlow::client
