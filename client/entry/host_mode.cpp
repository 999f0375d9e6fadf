/*
 * Runs the host mode inside the reconnect loop. A HostMode object holds the shared state, and its
 * three callbacks pick the endpoint for each attempt, run one host session there, and log and wait
 * after a failed attempt. A verified LAN relay that a session offers through lan_switch_ is used
 * on the next attempt, and a failure on it sends the following attempt back to the configured
 * server. When the configured server does not answer, the mode may start a local relay; it stops
 * that relay when the relay has ended or when the mode ends.
 */
#include "client/entry/host_mode.h"

#include <exception>
#include <utility>

#include "stream/reconnect_loop.h"
#include "stream/client_timing.h"
#include "stream/relay_error_text.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {
namespace {

// How long the verified status probe of the configured server may take before the mode starts a
// local relay instead.
constexpr std::int32_t local_relay_probe_timeout_ms = 500;
// How long ensure_local_server may wait for a started relay to become ready.
constexpr std::int32_t local_relay_readiness_limit_ms = 5000;

// What run_host owns for the life of the mode and its three callbacks share.
class HostMode {
  public:
    HostMode(const ClientOptions& options, agent_authorization_ipc::Client* agent_client,
             const HostModeServices& services, ClientRuntime& runtime)
        : options_(options), agent_client_(agent_client), services_(services), runtime_(runtime) {}

    HostMode(const HostMode&) = delete;
    HostMode& operator=(const HostMode&) = delete;

    // The end steps, whichever way the mode ends.
    ~HostMode() { drop_local_relay(); }

    int run() {
        return run_with_reconnect(
            options_, "host", [this] { return select_host_endpoint(); },
            [this](const protocol::Endpoint& endpoint) {
                return run_host_session_attempt(endpoint);
            },
            [this](std::int32_t attempt, const std::string& reason) {
                report_host_reconnect(attempt, reason);
            },
            runtime_);
    }

  private:
    // Choices in this order: the configured server once after a failed LAN relay attempt; a
    // pending LAN switch; a running local relay; otherwise the configured or discovered server,
    // which may still lead to starting a local relay.
    protocol::Endpoint select_host_endpoint() {
        // Cleared here, so only the one attempt right after the failure is forced onto the
        // configured server.
        if (lan_relay_failed_) {
            lan_relay_failed_ = false;
            using_verified_lan_relay_ = false;
            runtime_.log.out(
                "verified LAN relay became unavailable; resuming the configured public relay");
            return options_.server;
        }
        if (lan_switch_) {
            protocol::Endpoint endpoint = std::move(*lan_switch_);
            lan_switch_.reset();
            using_verified_lan_relay_ = true;
            runtime_.log.out("using verified LAN relay " +
                             escape_control_characters(protocol::format_endpoint(endpoint)));
            return endpoint;
        }
        using_verified_lan_relay_ = false;
        // A relay process that has exited is stopped and released, so the checks below can start a
        // fresh one.
        if (local_relay_ && local_relay_->has_ended()) {
            runtime_.log.err(
                "local Brenmarlow server pid=" + std::to_string(local_relay_->process_id()) +
                " has ended; starting it again");
            drop_local_relay();
        }
        if (local_relay_) {
            return local_server_connect_endpoint(options_.auto_server_listen);
        }
        // With an explicit server and no LAN preference, discovery sends nothing and answers
        // the server itself.
        protocol::Endpoint endpoint = options_.server_explicit && !options_.prefer_lan
                                          ? options_.server
                                          : services_.discover_lan_server(options_);
        // A local relay is started only when all of these hold: the server is not explicit,
        // auto_server is set, discovery answered with the configured server itself, and that
        // server fails the verified probe within 500 ms. Example: no explicit server, no LAN relay
        // found and the public relay is down; discovery returns options_.server, the probe fails,
        // and this attempt goes to the local listen endpoint.
        if (!options_.server_explicit && options_.auto_server && endpoint == options_.server &&
            !services_.probe_verified_status(endpoint, options_.token,
                                             local_relay_probe_timeout_ms)) {
            std::unique_ptr<LocalRelay> started =
                services_.ensure_local_server(options_, local_relay_readiness_limit_ms);
            // Any earlier relay is stopped before the new handle replaces it. A null result means
            // a relay with the same token already answered; the mode connects to it but does not
            // own it.
            drop_local_relay();
            local_relay_ = std::move(started);
            endpoint = local_server_connect_endpoint(options_.auto_server_listen);
            if (local_relay_) {
                runtime_.log.out("started local Brenmarlow server pid=" +
                                 std::to_string(local_relay_->process_id()) +
                                 " endpoint=" + protocol::format_endpoint(endpoint));
            } else {
                runtime_.log.out("using existing local Brenmarlow server " +
                                 protocol::format_endpoint(endpoint));
            }
        }
        return endpoint;
    }

    ClientSessionResult run_host_session_attempt(const protocol::Endpoint& endpoint) {
        // Read and cleared in one step: the flag marks only the attempt that select_host_endpoint
        // just chose, and no later attempt may inherit it.
        const bool on_verified_lan_relay = std::exchange(using_verified_lan_relay_, false);
        try {
            return services_.run_host_session(options_, winsock_runtime_, endpoint, agent_client_,
                                              &lan_switch_, runtime_.stop);
        } catch (const TerminalClientError&) {
            throw;
        } catch (const std::exception& error) {
            if (!on_verified_lan_relay) {
                throw;
            }
            // A failing LAN relay never ends the mode: back to the public relay at once.
            lan_relay_failed_ = true;
            const std::string reason =
                std::string("verified LAN relay connection failed: ") + error.what();
            runtime_.log.err(escape_control_characters(reason));
            // Returned instead of thrown, so the loop retries and lan_relay_failed_ sends that
            // retry to the configured server.
            return ClientSessionResult{0, true, reason, 1};
        }
    }

    // Logs the attempt line, then waits the back-off for this attempt number before the loop tries
    // again.
    void report_host_reconnect(std::int32_t attempt, const std::string& reason) {
        runtime_.log.err(reconnect_attempt_line(options_, attempt, reason));
        runtime_.sleep_ms(reconnect_delay_ms(options_, attempt));
    }

    void drop_local_relay() {
        if (local_relay_) {
            local_relay_->stop();
            local_relay_.reset();
        }
    }

    const ClientOptions& options_;
    agent_authorization_ipc::Client* agent_client_;
    const HostModeServices& services_;
    ClientRuntime& runtime_;
    net::WinsockRuntime winsock_runtime_;
    bool lan_relay_failed_ = false;
    bool using_verified_lan_relay_ = false;
    // Filled by a session's LAN relay monitor when it finds a verified relay; select_host_endpoint
    // takes it on the next attempt.
    std::optional<protocol::Endpoint> lan_switch_;
    // Set only for a relay this mode started; null when it uses a relay that was already running.
    std::unique_ptr<LocalRelay> local_relay_;
};

}  // namespace

int run_host(const ClientOptions& options, agent_authorization_ipc::Client* agent_client,
             const HostModeServices& services, ClientRuntime& runtime) {
    std::unique_ptr<platform::KeepAwake> keep_awake;
    if (options.keep_awake) {
        keep_awake = services.keep_awake();
        // When there is no request object, or it does not hold, the failure line carries
        // first_error (0 when there is no object) and, if there is one, the problem text in
        // parentheses.
        if (keep_awake && keep_awake->holding()) {
            runtime.log.err(keep_awake_success_line);
        } else {
            const std::string problem = keep_awake ? keep_awake->problem() : std::string();
            runtime.log.err(std::string(keep_awake_failure_line) +
                            std::to_string(keep_awake ? keep_awake->first_error() : 0) +
                            (problem.empty() ? "" : " (" + problem + ")"));
        }
    }
    // Destroyed before the keep-awake request: the local relay is stopped first.
    HostMode mode(options, agent_client, services, runtime);
    return mode.run();
}

}  // namespace brenmarlow::client
