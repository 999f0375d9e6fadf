/*
 * Wires the generic validated-package installation to this machine. It creates the service manager
 * and session provider, builds the health probe over them, and passes callbacks that wait for a
 * healthy topology or restore the previous one on rollback. The probe's lambdas and the starter
 * capture the manager and sessions by reference, so both must outlive every call;
 * install_on_this_machine keeps them alive until the installation returns.
 */
#include "agent_installer/orchestration/machine_installation.h"

#include <system_error>

#include "agent_installer/transaction/transaction_recovery.h"
#include "agent_common/identity/persistent_device_identity.h"
#include "platform/agent_control_socket.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::agent_installer {

TopologyProbe machine_topology_probe(platform::ServiceManager& manager,
                                     platform::SessionProvider& sessions) {
    return {
        .session_user = [&sessions]() -> std::optional<uid_t> {
            if (const auto session = sessions.active_session()) return session->uid;
            return std::nullopt;
        },
        .service_main_pid = [&manager]() -> pid_t {
            const platform::ServiceStatus status =
                manager.query_status(agent_service_settings.unit_name);
            // Any activity other than running gives 0 instead of a stale main pid, so the probe
            // sees no service process.
            return status.activity == platform::ServiceActivity::running ? status.main_pid : 0;
        },
        .authorization_state = []() -> std::optional<std::uint32_t> {
            try {
                return platform::agent_control_exchange(platform::agent_control_socket_path(),
                                                        platform::agent_control_authorization_code);
            } catch (const std::system_error&) {
                return std::nullopt;  // not listening yet, or not the root-owned service
            }
        },
    };
}

std::optional<InstallationResult> install_on_this_machine(
    const std::vector<agent_package::PackageFile>& files) {
    const std::unique_ptr<platform::ServiceManager> manager = platform::make_service_manager();
    const std::unique_ptr<platform::SessionProvider> sessions = platform::make_session_provider();
    AgentServiceControl control{*manager};
    const RecoverySettings recovery = default_recovery_settings();
    const TopologyProbe probe = machine_topology_probe(*manager, *sessions);
    // The starter asks for the active session only when it is called, so a rollback uses the
    // session active at that moment, not at setup.
    const LegacyAgentStarter starter{recovery.autostart_owner,
                                     [&sessions] { return sessions->active_session(); }};
    const InstallationServices services{
        {control, recovery, [] { return protocol::random_hex_nonce(); }},
        identity::agent_identity_options(),
        [&probe](const std::filesystem::path& root) -> std::optional<pid_t> {
            const TopologyHealth health = wait_for_healthy_topology(root, probe);
            // An unhealthy wait gives no pid; a healthy one gives the Share's pid.
            if (!health.healthy) return std::nullopt;
            return health.share.pid;
        },
        [&starter](const std::filesystem::path& root, const AgentStopReport& report) {
            restore_previous_topology(root, report, starter);
        },
    };
    return install_validated_agent_package(files, services);
}

}  // namespace brenmarlow::agent_installer
