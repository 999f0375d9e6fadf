/*
 * Waits for and checks the agents' process topology after an install or rollback, and restarts
 * Shares that a stop ended. Both waits poll the process table through running_agents once per
 * pause and feed what they see into a StabilityWindow. They succeed only when the same Share and
 * Client pair, or for the health wait a pending-pairing answer, has held unchanged for the stable
 * time, and they fail once the injected clock passes the deadline. start_legacy_agent checks the
 * installed program twice, starts it as the startup user with an exact environment, and pins the
 * child with a pidfd before confirming its identity. restore_previous_topology combines these: for
 * each Share from shares_to_restore it validates the still-running process, or starts a new one
 * and validates that.
 */
#include "agent_installer/processes/agent_topology.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "agent_installer/filesystem/file_safety.h"
#include "agent_installer/filesystem/transaction_paths.h"
#include "agent_installer/processes/agent_topology_restore.h"
#include "platform/exec_support.h"
#include "platform/process_stat.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

const std::string start_failed = "Could not start Brenmarlow Agent after installation.";
const std::string file_invalid = "Agent installation file is missing or invalid.";

// Tests inject clock.sleep so the loops advance without real waiting; an empty function falls back
// to a real sleep on this thread.
void pause_for(const TopologyClock& clock, std::chrono::milliseconds time) {
    if (clock.sleep) {
        clock.sleep(time);
    } else {
        std::this_thread::sleep_for(time);
    }
}

// One live agent seen in a single enumeration. parent_pid is what ties a Share to the service and
// a Client to its Share.
struct RunningAgent {
    AgentProcessIdentity identity;
    pid_t parent_pid = 0;
    AgentProcessKind kind = AgentProcessKind::share;
};

// The root's agents that run now, with their kinds.
std::vector<RunningAgent> running_agents(const fs::path& root) {
    std::vector<RunningAgent> running;
    for (const AgentProcessInfo& info : enumerate_agent_processes(root)) {
        // Entries without a pidfd, or whose process has already exited, are dropped.
        if (!info.process || !is_process_running(info.process.get())) continue;
        // Processes that agent_process_kind cannot place return an empty optional and are left
        // out.
        if (const auto kind = agent_process_kind(root, info.identity)) {
            running.push_back({info.identity, info.parent_pid, *kind});
        }
    }
    return running;
}

using AgentPair = std::pair<AgentProcessIdentity, AgentProcessIdentity>;

// The service's Share and its one Client when this look finds them healthy.
std::optional<AgentPair> healthy_service_pair(const fs::path& root, const TopologyProbe& probe) {
    const std::optional<uid_t> session_user = probe.session_user();
    const pid_t service = probe.service_main_pid();
    // Without a session user, or with a service pid of 0 or below, there is nothing to match
    // against, so this look is unhealthy.
    if (!session_user || service <= 0) return std::nullopt;
    const std::vector<RunningAgent> running = running_agents(root);
    const RunningAgent* share = nullptr;
    for (const RunningAgent& agent : running) {
        if (agent.kind != AgentProcessKind::share) continue;
        // A second Share anywhere under the root makes the look unhealthy, not only a second child
        // of the service.
        if (share != nullptr) return std::nullopt;
        share = &agent;
    }
    // The single Share must be a direct child of the service's main process.
    if (share == nullptr || share->parent_pid != service) return std::nullopt;
    const RunningAgent* client = nullptr;
    for (const RunningAgent& agent : running) {
        // Only Clients whose parent is that Share count. Clients of other parents are ignored, but
        // a second matching Client makes the look unhealthy.
        if (agent.kind != AgentProcessKind::client || agent.parent_pid != share->identity.pid) {
            continue;
        }
        if (client != nullptr) return std::nullopt;
        client = &agent;
    }
    // Both processes must run with real and effective uid equal to the session user. An empty
    // process_user result, for a process that is gone or whose uids differ, fails the comparison.
    if (client == nullptr || process_user(share->identity.pid) != session_user ||
        process_user(client->identity.pid) != session_user) {
        return std::nullopt;
    }
    // Example: service 100 has Share 200 (parent 100), which has Client 300 (parent 200); with
    // both running as uid 1000 in a uid 1000 session, the result is the pair (200, 300).
    return AgentPair{share->identity, client->identity};
}

// The same thing seen again and again: true once it has been seen for `stable`.
template <typename Seen>
class StabilityWindow {
  public:
    // Returns true only after the same value has been seen on calls spanning at least `stable`.
    // Example with stable 5000 ms: A at t=0 gives false, A at t=4900 false, A at t=5000 true. B at
    // t=5000 would restart the window at 5000, and an empty value resets it.
    bool update(const std::optional<Seen>& seen, Clock::time_point now,
                std::chrono::milliseconds stable) {
        if (!seen) {
            tracked_.reset();
            return false;
        }
        if (tracked_ && *tracked_ == *seen) return now - since_ >= stable;
        // A new or changed value only starts a window, so a first sighting never reports stable,
        // even when stable is 0.
        tracked_ = seen;
        since_ = now;
        return false;
    }

  private:
    std::optional<Seen> tracked_;
    // Time the tracked value was first seen; it only has meaning while tracked_ holds a value.
    Clock::time_point since_{};
};

// Supplementary groups for the child's credentials. If the account cannot be looked up, or
// getgrouplist fails twice, the result is just the primary gid.
std::vector<gid_t> user_groups(uid_t uid, gid_t gid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return {gid};
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // getgrouplist returns -1 when 64 slots are too few and writes the needed count into `count`,
    // so the vector is grown to that count and the call is retried once.
    if (::getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(entry.pw_name, gid, groups.data(), &count) < 0) return {gid};
    }
    // Trims the vector to the number of groups actually written.
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// Login name for USER and LOGNAME. An unknown uid gives its decimal text, so 1000 becomes "1000".
std::string user_name(uid_t uid) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::to_string(uid);
    }
    return entry.pw_name;
}

// The legacy agent's whole environment: the user's own, its session's display, and the machine
// folders this installer was pointed at.
std::vector<std::string> legacy_agent_environment(const StartupUser& user,
                                                  const platform::ActiveSession& session) {
    const std::string name = user_name(user.uid);
    std::vector<std::string> environment{"HOME=" + user.home.string(), "USER=" + name,
                                         "LOGNAME=" + name, "PATH=/usr/local/bin:/usr/bin:/bin",
                                         "DISPLAY=" + session.display};
    // Optional session variables are added only when the session supplies a non-empty value.
    if (!session.xauthority.empty()) environment.push_back("XAUTHORITY=" + session.xauthority);
    if (!session.runtime_directory.empty()) {
        environment.push_back("XDG_RUNTIME_DIR=" + session.runtime_directory);
    }
    for (const char* relocation :
         {"BRENMARLOW_PROGRAM_DATA", "BRENMARLOW_AGENT_CONTROL_SOCKET", "BRENMARLOW_RELEASE_CONFIG"}) {
        // These three are copied from the installer's environment only when set and non-empty, so
        // relocated data, socket or config locations reach the started agent as well.
        if (const char* value = std::getenv(relocation); value != nullptr && *value != '\0') {
            environment.push_back(std::string(relocation) + "=" + value);
        }
    }
    return environment;
}

// Called once before the start request is built and again just before the start. Each call walks
// the root and requires the Share program to be a regular file.
fs::path checked_share_program(const fs::path& root) {
    enumerate_tree_safely(root);
    const fs::path program = root / share_program_name;
    if (!inspect_install_path(program).is_regular_file) refuse(file_invalid);
    return program;
}

// Kills a child whose identity check failed, then waits up to 5 seconds for its pidfd to turn
// readable, which happens once the process exits. Errors from either call are ignored.
void end_started_process(int pidfd) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0U);
    pollfd entry{pidfd, POLLIN, 0};
    (void)::poll(&entry, 1, 5000);
}

}  // namespace

// The defaults are a 20 s deadline, 5 s stable and 100 ms pause. Example: scale 4 makes the first
// two 5000 ms and 1250 ms, and the pause stays unchanged. Text such as "1" or "2x" is ignored.
TopologyTiming topology_timing() {
    TopologyTiming timing;
#ifdef BRENMARLOW_TEST_HOOKS
    if (const char* text = std::getenv("BRENMARLOW_TEST_TIME_SCALE")) {
        char* end = nullptr;
        const long scale = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && scale > 1) {
            timing.deadline /= scale;
            timing.stable /= scale;
        }
    }
#endif
    return timing;
}

std::optional<uid_t> process_user(pid_t pid) {
    // Reads the Uid: line of /proc/<pid>/status, whose first two fields are the real and effective
    // uids.
    const auto status = platform::read_process_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) return std::nullopt;
    std::istringstream lines(*status);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("Uid:")) continue;
        std::istringstream fields(line.substr(4));
        unsigned long real = 0, effective = 0;
        // A line that cannot be parsed, or real and effective uids that differ, reports no user,
        // which healthy_service_pair treats as unhealthy.
        if (!(fields >> real >> effective) || real != effective) return std::nullopt;
        return static_cast<uid_t>(real);
    }
    // A status file with no Uid: line also reports nothing.
    return std::nullopt;
}

TopologyHealth wait_for_healthy_topology(const fs::path& root, const TopologyProbe& probe,
                                         const TopologyTiming& timing, const TopologyClock& clock) {
    const Clock::time_point deadline = clock.now() + timing.deadline;
    // A deadline of zero or less returns unhealthy without probing at all.
    if (timing.deadline <= std::chrono::milliseconds(0)) return {};
    StabilityWindow<AgentPair> pair_window;
    StabilityWindow<bool> pending_window;
    for (;;) {
        const std::optional<std::uint32_t> state = probe.authorization_state();
        // Pending pairing is checked first in each round. Any answer other than pending, including
        // no answer, passes an empty value and resets that window.
        const bool pending = state == authorization_pairing_pending;
        if (pending_window.update(pending ? std::optional(true) : std::nullopt, clock.now(),
                                  timing.stable)) {
            return {{}, true};
        }
        const std::optional<AgentPair> pair = healthy_service_pair(root, probe);
        // pair is non-empty here, because update returns true only for a present value.
        if (pair_window.update(pair, clock.now(), timing.stable)) return {pair->first, true};
        pause_for(clock, timing.pause);
        // The deadline is checked after the pause, so at least one look always runs, and the last
        // look can come up to one pause before expiry.
        if (clock.now() > deadline) return {};
    }
}

bool validate_restarted_share(const fs::path& root, const RetainedAgentProcess& share,
                              const TopologyTiming& timing, const TopologyClock& clock) {
    const Clock::time_point deadline = clock.now() + timing.deadline;
    // A deadline of zero or less fails without looking.
    if (timing.deadline <= std::chrono::milliseconds(0)) return false;
    StabilityWindow<AgentPair> window;
    for (;;) {
        // A Share whose pidfd shows it has exited fails at once instead of waiting for the
        // deadline.
        if (!share.process || !is_process_running(share.process.get())) return false;
        std::optional<AgentProcessIdentity> now;
        try {
            now = read_process_identity(share.identity.pid);
        } catch (const std::runtime_error&) {
            if (!is_process_running(share.process.get())) return false;
            throw;
        }
        // A different identity under the same pid is a different process, and this is refused
        // rather than treated as unhealthy.
        if (*now != share.identity) {
            refuse("Started BrenmarlowShare identity changed during health validation.");
        }
        bool share_seen = false;
        std::vector<AgentProcessIdentity> clients;
        for (const RunningAgent& agent : running_agents(root)) {
            if (agent.kind == AgentProcessKind::share && agent.identity == share.identity) {
                share_seen = true;
            } else if (agent.kind == AgentProcessKind::client &&
                       agent.parent_pid == share.identity.pid &&
                       agent.identity.creation_time >= share.identity.creation_time) {
                clients.push_back(agent.identity);
            }
        }
        std::optional<AgentPair> pair;
        // Healthy only when the Share itself is in the table with exactly one such Client; zero or
        // two Clients reset the window.
        if (share_seen && clients.size() == 1) pair = AgentPair{share.identity, clients.front()};
        if (window.update(pair, clock.now(), timing.stable)) return true;
        pause_for(clock, timing.pause);
        if (clock.now() > deadline) return false;
    }
}

RetainedAgentProcess start_legacy_agent(const fs::path& root, const LegacyAgentStarter& starter) {
    const fs::path program = checked_share_program(root);
    const std::optional<platform::ActiveSession> session = starter.session();
    // A session of another user, or one without a display, is refused before anything is started.
    if (!session || session->uid != starter.user.uid || session->display.empty()) {
        refuse(start_failed + " The startup user has no active graphical session.");
    }
    platform::ChildStart start;
    // A pinned folder is entered through its descriptor; the program is named by the folder's
    // present name and run with the user's rights, and what started is then checked against the
    // pinned folder's own program below.
    start.executable = unpinned_path(program).string();
    start.arguments = {"--agent"};
    start.environment = legacy_agent_environment(starter.user, *session);
    // Only the variables built above reach the child.
    start.exact_environment = true;
    start.working_directory = root.string();
    // The child runs with the startup user's uid, primary gid and supplementary groups rather than
    // the installer's.
    start.credentials = platform::ChildCredentials{
        starter.user.uid, starter.user.gid, user_groups(starter.user.uid, starter.user.gid)};

    // Checked again just before the start, as the folder may have changed meanwhile.
    (void)checked_share_program(root);
    pid_t pid = 0;
    try {
        pid = starter.start(start);
    } catch (const std::exception&) {
        // Any start failure is reported with the generic start text, and its own message is
        // dropped.
        refuse(start_failed);
    }
    RetainedAgentProcess started;
    // The pidfd refers to this exact process, so the later checks and the kill act on it even if
    // the pid is reused.
    started.process = platform::UniqueFd(platform::exec_support::open_pidfd(pid));
    if (!started.process) refuse(start_failed);
    try {
        started.identity = read_process_identity(pid);
        // The identity must carry the same pid and classify as a Share of this root.
        if (started.identity.pid != pid ||
            agent_process_kind(root, started.identity) != AgentProcessKind::share) {
            refuse("Started BrenmarlowShare identity did not match the installed image.");
        }
    } catch (...) {
        // Any failure after the pidfd is open kills the child and waits briefly for it before
        // rethrowing.
        end_started_process(started.process.get());
        throw;
    }
    return started;
}

void restore_previous_topology(const fs::path& root, const AgentStopReport& report,
                               const LegacyAgentStarter& starter, const TopologyTiming& timing,
                               const TopologyClock& clock) {
    const std::vector<AgentTopologyEntry> shares = shares_to_restore(report);
    // When nothing was stopped, there is nothing to restore.
    if (shares.empty()) return;
    // The table is read once. Each match moves its pidfd out, so one process can be kept for only
    // one Share.
    std::vector<AgentProcessInfo> running = enumerate_agent_processes(root);
    for (const AgentTopologyEntry& share : shares) {
        RetainedAgentProcess kept;
        for (AgentProcessInfo& info : running) {
            if (info.identity == share.identity && info.process &&
                is_process_running(info.process.get())) {
                kept = {info.identity, std::move(info.process)};
                break;
            }
        }
        // A Share that still runs is not restarted, but it is held to the same health check.
        if (kept.process) {
            if (!validate_restarted_share(root, kept, timing, clock)) {
                refuse("The retained previous Brenmarlow Agent topology did not become healthy "
                       "after rollback.");
            }
            continue;
        }
        // Shares are handled in order, and the first failure throws, so later Shares are left
        // unhandled.
        const RetainedAgentProcess started = start_legacy_agent(root, starter);
        if (!validate_restarted_share(root, started, timing, clock)) {
            refuse("The previous Brenmarlow Agent topology could not be restarted after "
                   "rollback.");
        }
    }
}

}  // namespace brenmarlow::agent_installer
