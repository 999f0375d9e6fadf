#pragma once
// Which of the agents an installation stopped must run again after a rollback: the Shares of the
// topology first seen, each taken when it or one of its Clients was killed. Pure; any thread.
// Failures are std::runtime_error with the texts in the source.

#include <vector>

#include "agent_installer/processes/agent_processes.h"

namespace brenmarlow::agent_installer {

// Empty when nothing was killed.
std::vector<AgentTopologyEntry> shares_to_restore(const AgentStopReport& report);

}  // namespace brenmarlow::agent_installer
