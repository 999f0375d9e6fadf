#pragma once
// The agents' topology after a start: waiting until the service's front end and its host client
// run stably in the active session, and, after a rollback, bringing back the Shares a stop ended.
//
// Healthy means one running BrenmarlowShare of the root, a child of the service's main process,
// with exactly one BrenmarlowClient of the root as its child, both running as the user of the
// active session, and the same pair seen for the stable time. A device whose pairing is pending
// runs no front end: its service answering "pairing pending" for the stable time is healthy too,
// with no Share (pid 0). Each wait ends at its deadline, counted from its start.
//
// A Share the rollback must bring back is started as the startup user on that user's display,
// detached from the installer, and then held to the same stability: one Client of its own.
//
// Single-threaded; time comes from the injected clock. Failures are std::runtime_error with the
// texts in the source.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "agent_installer/filesystem/install_locations.h"
#include "agent_installer/processes/agent_processes.h"
#include "platform/active_session.h"
#include "platform/process_job.h"
#include "platform/unique_fd.h"

namespace brenmarlow::agent_installer {

struct RetainedAgentProcess {
    AgentProcessIdentity identity;
    platform::UniqueFd process;  // pidfd
};

struct TopologyHealth {
    AgentProcessIdentity share;  // pid 0 when healthy with the pairing pending
    bool healthy = false;
};

struct TopologyTiming {
    std::chrono::milliseconds deadline{20000};
    std::chrono::milliseconds stable{5000};
    std::chrono::milliseconds pause{100};
};

// The waits as written; test builds divide the deadline and the stable time by the whole number
// in BRENMARLOW_TEST_TIME_SCALE.
TopologyTiming topology_timing();

struct TopologyClock {
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    std::function<void(std::chrono::milliseconds)> sleep;  // default: this thread sleeps
};

// What the health wait learns beyond the process table.
struct TopologyProbe {
    // The active session's user; nothing without a session.
    std::function<std::optional<uid_t>()> session_user;
    // The service's main process; 0 when it does not run.
    std::function<pid_t()> service_main_pid;
    // The service's authorization state (control code 2); nothing when it does not answer.
    std::function<std::optional<std::uint32_t>()> authorization_state;
};

inline constexpr std::uint32_t authorization_pairing_pending = 3;

TopologyHealth wait_for_healthy_topology(const std::filesystem::path& root,
                                         const TopologyProbe& probe,
                                         const TopologyTiming& timing = topology_timing(),
                                         const TopologyClock& clock = {});

// True once `share` has run with exactly one Client of its own for the stable time; false when
// it exits or the deadline passes first.
bool validate_restarted_share(const std::filesystem::path& root, const RetainedAgentProcess& share,
                              const TopologyTiming& timing = topology_timing(),
                              const TopologyClock& clock = {});

// How a legacy agent is started: as `user`, on the display of the active session, which must be
// that user's.
struct LegacyAgentStarter {
    StartupUser user;
    std::function<std::optional<platform::ActiveSession>()> session;
    std::function<pid_t(const platform::ChildStart&)> start = platform::start_detached;
};

// <root>/BrenmarlowShare --agent, detached, held by a pidfd.
RetainedAgentProcess start_legacy_agent(const std::filesystem::path& root,
                                        const LegacyAgentStarter& starter);

// For each Share the stop report says was ended (shares_to_restore): the same process still
// running is validated, else a legacy agent is started and validated.
void restore_previous_topology(const std::filesystem::path& root, const AgentStopReport& report,
                               const LegacyAgentStarter& starter,
                               const TopologyTiming& timing = topology_timing(),
                               const TopologyClock& clock = {});

// The real and effective user of a process; nothing when it is gone.
std::optional<uid_t> process_user(pid_t pid);

}  // namespace brenmarlow::agent_installer
