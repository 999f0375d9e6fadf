/*
 * Implements RunningAuthority on top of an AgentAuthorizationCoordinator built from the release
 * configuration, this machine's host name and the binding root. Start, stop, the state code, lease
 * queries and pairing redisplay are passed straight to the coordinator. Each call to
 * open_agent_channel makes a CoordinatorChannel: a fresh pipe pair whose server end is served by
 * an AgentAuthorizationServer with the coordinator's handlers, and whose child end is kept for the
 * front end.
 */
#include "agent_service/entry/coordinator_authority.h"

#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "agent_service/authorization/agent_authorization_coordinator.h"
#include "agent_service/authorization/agent_authorization_server.h"
#include "agent_service/binding/agent_binding_store.h"
#include "agent_service/device_api/agent_device_api_client.h"
#include "account/control_relay_authorization.h"
#include "account/http/release_config.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::agent_service {
namespace {

class CoordinatorChannel final : public AgentChannel {
  public:
    // The server end moves into the new server; the child end stays owned here until
    // release_child_end closes this process's copy.
    explicit CoordinatorChannel(const AgentAuthorizationCoordinator& coordinator) {
        AgentAuthorizationPipePair pair = create_authorization_pipe();
        child_ = std::move(pair.child);
        server_ = std::make_unique<AgentAuthorizationServer>(std::move(pair.server),
                                                             coordinator_handlers(coordinator));
    }
    // The server is stopped explicitly before server_ and child_ are destroyed.
    ~CoordinatorChannel() override { server_->stop(); }
    int child_end() const override { return child_.get(); }
    void release_child_end() override { child_.reset(); }

  private:
    platform::UniqueFd child_;
    std::unique_ptr<AgentAuthorizationServer> server_;
};

class CoordinatorAuthority final : public RunningAuthority {
  public:
    CoordinatorAuthority(identity::PersistentDeviceIdentity& identity, PairingDisplay display) {
        account::ReleaseConfig config = account::build_release_config();
        AgentAuthorizationCoordinatorOptions options;
        try {
            options.authorization_keys = account::release_authorization_keys(config);
        } catch (const std::invalid_argument&) {
            throw std::invalid_argument("Agent authorization verification keys are incomplete.");
        }
        // The keys and relay id are read from config before it is moved into the API client two
        // lines down; reading them after the move would use a moved-from object.
        options.relay_instance_id = config.central_relay_instance_id;
        options.device_name = agent_device_name();
        // The client takes the configuration and this build's identifier.
        auto api = std::make_shared<account::AgentDeviceApiClient>(
            std::move(config), std::string(account::agent_service_build));
        coordinator_ = std::make_unique<AgentAuthorizationCoordinator>(
            std::move(api), &identity, binding::binding_root(), std::move(display),
            std::move(options));
    }

    void start() override { coordinator_->start(); }
    void stop() override { coordinator_->stop(); }
    std::uint32_t state_code() override {
        return static_cast<std::uint32_t>(coordinator_->status().state);
    }
    std::optional<std::string> current_lease_id(std::chrono::milliseconds min_remaining) override {
        // The coordinator takes the minimum remaining time as a millisecond count; when no lease
        // with that much time left is held, the result is nullopt.
        const auto held = coordinator_->current_host_lease(min_remaining.count());
        if (!held) return std::nullopt;
        return held->lease.lease_id;
    }
    void redisplay_pairing_code() override { coordinator_->redisplay_pairing_code(); }
    std::unique_ptr<AgentChannel> open_agent_channel() override {
        // Each call makes a new pipe pair and a new server, so every front end gets its own
        // channel.
        return std::make_unique<CoordinatorChannel>(*coordinator_);
    }

  private:
    std::unique_ptr<AgentAuthorizationCoordinator> coordinator_;
};

}  // namespace

std::string agent_device_name() {
    // The buffer is zero-filled and gethostname gets one byte less than its size, so the last byte
    // stays zero and the name is terminated even if truncated.
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0')
        throw std::runtime_error("Could not read the Agent computer name.");
    const std::string name(buffer);
    // Names over 128 bytes are rejected with the UTF-8 message, even when they are valid UTF-8.
    if (name.size() > 128 || !strict_json::is_strict_utf8(name))
        throw std::runtime_error("Agent computer name is not valid UTF-8.");
    return name;
}

std::unique_ptr<RunningAuthority> make_coordinator_authority(
    identity::PersistentDeviceIdentity& identity, PairingDisplay display) {
    return std::make_unique<CoordinatorAuthority>(identity, std::move(display));
}

}  // namespace brenmarlow::agent_service
