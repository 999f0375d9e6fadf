#pragma once
// Installs or upgrades the agent from a checked package in one call, holding the installer's lock:
// prepare (installation_preparation.h), stop what runs, publish the candidate, register the
// service, load the identity, personalise, start, wait for healthy agents, write the receipt and
// commit. A failure before the commit point puts back the previous folder, autostart entry,
// service and agents, and removes an identity this run created; a failure after it keeps the new
// installation and is a success. Single-threaded.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent_installer/orchestration/installation_preparation.h"
#include "agent_installer/processes/agent_processes.h"
#include "agent_common/identity/persistent_device_identity.h"

namespace brenmarlow::agent_installer {

struct InstallationResult {
    std::filesystem::path install_root;
    pid_t started_share_pid = 0;  // 0 while the new identity's pairing is pending
    std::string device_id;
};

inline constexpr std::string_view health_failure_text =
    "The LocalSystem BrenmarlowShare and BrenmarlowClient topology did not remain stable in the "
    "active console session for five seconds.";

// What the installation needs beyond the preparation's context.
struct InstallationServices {
    InstallationContext context;
    identity::DeviceIdentityOptions identity;
    // The Share's pid once the agents of `root` stayed healthy (0 while pairing is pending);
    // nothing when they did not.
    std::function<std::optional<pid_t>(const std::filesystem::path& root)> wait_for_healthy_topology;
    // Starts again the agents the stop report recorded.
    std::function<void(const std::filesystem::path& root, const AgentStopReport& report)>
        restore_previous_topology;
};

InstallationResult install_validated_agent_package(
    const std::vector<agent_package::PackageFile>& files, const InstallationServices& services);

}  // namespace brenmarlow::agent_installer
