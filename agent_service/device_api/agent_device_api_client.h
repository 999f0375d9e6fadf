#pragma once
// The agent service's client of the account service: pairing start, pairing status and host
// lease, each one sealed POST (two after a "CLOCK_SKEW" answer, with a new request id, timestamp,
// nonce and signature). Every request carries agent_protocol 1 and the agent build last.
//
// Threading: any thread may call the operations; `call_mutex_` serialises whole calls (the retry
// included), so at most one request is on the wire and the clock offset is read and written
// under it. cancel() may come from any thread at any time: it takes only `transport_mutex_`
// (which guards the current transport and never waits on the network), ends the call in flight,
// and makes the next call start on a fresh transport, since a cancelled transport refuses every
// later request.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "agent_service/device_api/agent_device_api_messages.h"
#include "account/http/api_call.h"
#include "account/http/http_transport.h"
#include "account/http/release_config.h"

namespace brenmarlow::account {

inline constexpr std::string_view pairing_start_path = "/api/v1/devices/pairing/start";
inline constexpr std::string_view pairing_status_path = "/api/v1/devices/pairing/status";
inline constexpr std::string_view host_lease_path = "/api/v1/devices/host-lease";
inline constexpr std::string_view agent_service_build = "1.0.0";

class IAgentDeviceApi {
  public:
    virtual ~IAgentDeviceApi() = default;
    virtual PairingStartResult start_pairing(const identity::PersistentDeviceIdentity& identity,
                                             std::string device_name) = 0;
    // The pending handle is wiped before the call returns, on every path.
    virtual PairingStatusResult pairing_status(std::string device_id,
                                               std::string pending_handle) = 0;
    virtual HostLeaseResult host_lease(const identity::PersistentDeviceIdentity& identity,
                                       std::string binding_id) = 0;
    // Ends the call in flight, which then throws; later calls work again. Never blocks.
    virtual void cancel() noexcept = 0;
};

// Makes the transport of the next call; called again after each cancel.
using HttpTransportFactory = std::function<std::shared_ptr<IHttpTransport>()>;

class AgentDeviceApiClient final : public IAgentDeviceApi {
  public:
    // Request members for one attempt, given its request id and timestamp.
    using BodyBuilder =
        std::function<strict_json::Members(const std::string& request_id, std::int64_t timestamp)>;

    // CurlHttpTransports for the configuration's origin, trusting its CA file when set.
    AgentDeviceApiClient(ReleaseConfig config, std::string agent_build);
    // One transport for every call: once cancelled, later calls are refused by it.
    // std::invalid_argument "Agent API transport is required." / "Agent build is invalid.".
    AgentDeviceApiClient(ReleaseConfig config, std::shared_ptr<IHttpTransport> transport,
                         std::string agent_build, UnixClock clock = system_unix_seconds);
    AgentDeviceApiClient(ReleaseConfig config, HttpTransportFactory transports,
                         std::string agent_build, UnixClock clock = system_unix_seconds);
    AgentDeviceApiClient(const AgentDeviceApiClient&) = delete;
    AgentDeviceApiClient& operator=(const AgentDeviceApiClient&) = delete;

    PairingStartResult start_pairing(const identity::PersistentDeviceIdentity& identity,
                                     std::string device_name) override;
    PairingStatusResult pairing_status(std::string device_id, std::string pending_handle) override;
    HostLeaseResult host_lease(const identity::PersistentDeviceIdentity& identity,
                               std::string binding_id) override;
    void cancel() noexcept override;

    // The common path; the members the builder returns are wiped once sent.
    AccountApiResponse call(std::string_view path, const BodyBuilder& builder);
    std::int64_t clock_offset_seconds() const;

  private:
    std::shared_ptr<IHttpTransport> transport_for_call();

    const ReleaseConfig config_;
    const HttpTransportFactory transports_;
    const std::string agent_build_;
    const UnixClock clock_;
    mutable std::mutex call_mutex_;
    std::int64_t clock_offset_seconds_ = 0;  // guarded by call_mutex_
    std::mutex transport_mutex_;
    std::shared_ptr<IHttpTransport> transport_;  // guarded by transport_mutex_
    bool replace_transport_ = false;             // guarded by transport_mutex_
};

// Appends agent_protocol 1 and agent_build; std::invalid_argument "Agent API metadata cannot be
// overridden." (the members wiped) when either is present already.
strict_json::Members add_agent_api_metadata(strict_json::Members members,
                                            std::string_view agent_build);

}  // namespace brenmarlow::account
