#pragma once
// The installation as the setup program runs it on this machine: the machine's service manager,
// install root and startup user, the agents' topology watched through the process table, the
// active session and the service's control socket, and Shares a rollback brings back started as
// the startup user. Single-threaded.

#include <optional>
#include <vector>

#include "agent_installer/orchestration/agent_installation.h"
#include "agent_installer/processes/agent_topology.h"
#include "platform/active_session.h"
#include "platform/service_manager.h"

namespace brenmarlow::agent_installer {

// The health wait's probe: the session's user, the service's main process while it runs, and the
// service's authorization state over the control socket (as root, from a root-owned server).
TopologyProbe machine_topology_probe(platform::ServiceManager& manager,
                                     platform::SessionProvider& sessions);

std::optional<InstallationResult> install_on_this_machine(
    const std::vector<agent_package::PackageFile>& files);

}  // namespace brenmarlow::agent_installer
