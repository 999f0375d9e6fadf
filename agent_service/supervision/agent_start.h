#pragma once
// Starting and stopping one agent front end as the active session's user.
//
// The front end is `<service folder>/BrenmarlowShare --agent-authorized`, started suspended to
// run as the session user (the user's groups, and the agent group, which reads the package's
// secrets, as its effective and saved group only; it takes them on only when resumed, right
// before exec, so that user cannot hold it at its gate), in a session of its own, with its
// authorization channel as descriptor 0, /dev/null as 1 and 2, exactly the environment below and
// `<data>/Sessions/<uid>/Agent` as folder; the lease is checked again before it may exec.
// Environment: DISPLAY, XAUTHORITY, HOME, USER, LOGNAME, a fixed PATH, logind's XDG_RUNTIME_DIR,
// BRENMARLOW_DATA_DIR = `<data>/Sessions/<uid>` and BRENMARLOW_AGENT_CONTROL_SOCKET naming the
// service's control socket.
//
// Threading: the service thread starts, watches and stops a front end (the death signal
// follows it).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_service/supervision/agent_authority.h"
#include "platform/active_session.h"
#include "platform/process_job.h"

namespace brenmarlow::agent_service {

inline constexpr char agent_front_end_name[] = "BrenmarlowShare";
inline constexpr char agent_group_name[] = "brenmarlow-agent";
inline constexpr char agent_child_path[] = "/usr/local/bin:/usr/bin:/bin";
inline constexpr std::chrono::milliseconds agent_start_lease_margin{5000};
inline constexpr std::chrono::milliseconds agent_stop_limit{5000};

struct AgentStartSettings {
    std::filesystem::path front_end;       // <service folder>/BrenmarlowShare
    std::filesystem::path data_directory;  // the machine data folder
    std::optional<gid_t> agent_group;      // brenmarlow-agent, when the machine has it
    // Extra "NAME=value" entries the service passes on (the control socket's path).
    std::vector<std::string> passed_environment;
};

// The agent group: $BRENMARLOW_AGENT_GID (relocated and test installs, as the installer reads
// it), else brenmarlow-agent when the machine has it. std::runtime_error "BRENMARLOW_AGENT_GID
// must be a group number." for any other value.
std::optional<gid_t> agent_group_id();

// The settings of the installed service: its own folder, the machine data folder, the group
// and the control socket variable when set.
AgentStartSettings installed_agent_start_settings();

struct SupervisedAgent {
    platform::ProcessJob job;
    platform::OwnedChild process;
    std::unique_ptr<AgentChannel> channel;
    pid_t process_id = 0;
    platform::ActiveSession session;
    std::string lease_id;
    std::chrono::steady_clock::time_point started_at{};
};

// Makes `<data>/Sessions` (root's, 0755), `<data>/Sessions/<uid>` and its `Agent` folder (the
// user's, 0700), never through a link; returns the user's data folder. Throws
// std::runtime_error naming the step.
std::filesystem::path prepare_session_folders(const std::filesystem::path& data_directory,
                                              uid_t uid, gid_t gid);

// The child's environment for `session` (see above).
std::vector<std::string> agent_environment(const platform::ActiveSession& session,
                                           const std::filesystem::path& user_data,
                                           const std::vector<std::string>& passed);

// Throws std::logic_error for the lease conditions, std::runtime_error (or std::system_error)
// otherwise; nothing is left running after a throw.
std::unique_ptr<SupervisedAgent> start_agent_in_session(
    const platform::ActiveSession& session, AgentAuthority& authority,
    const AgentStartSettings& settings, const std::function<void(std::string_view)>& log);

// Logs the stop with `reason`, ends every process of the front end's session (5 s at most),
// stops its channel and reaps it. Never throws; leaves `agent` empty.
void stop_supervised_agent(std::unique_ptr<SupervisedAgent>& agent, std::string_view reason,
                           const std::function<void(std::string_view)>& log) noexcept;

}  // namespace brenmarlow::agent_service
