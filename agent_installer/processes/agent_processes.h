#pragma once
// Agent processes as the installer sees them: the front end `BrenmarlowShare` and the host client
// `BrenmarlowClient` it starts, identified exactly and stopped safely before their folder changes.
//
// An identity is the pid, the start time (field 22 of /proc/<pid>/stat, clock ticks since boot)
// and the image: the text of /proc/<pid>/exe and the device and inode of the file it runs, which
// must be those of <root>/BrenmarlowShare or <root>/BrenmarlowClient (so a copy of the same
// program run from another folder is never touched). Names compare case-sensitively; the kernel
// keeps only 15 bytes of a process name, so "BrenmarlowClient" is looked for as "BrenmarlowClien"
// before its image decides.
//
// Each kept process is held by a pidfd: it cannot be confused with a later process of the same
// pid, is killed with pidfd_send_signal(SIGKILL) and waited for by polling it. A process that
// exits while it is examined is skipped (one whose identity cannot be read is given a second to
// show its exit).
//
// Single-threaded. Failures are std::runtime_error with the texts in the source; the number after
// "Windows error " or "Win32 error " is the errno.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace brenmarlow::agent_installer {

inline constexpr std::string_view share_program_name = "BrenmarlowShare";
inline constexpr std::string_view client_program_name = "BrenmarlowClient";

struct AgentProcessIdentity {
    pid_t pid = 0;
    std::uint64_t creation_time = 0;
    std::string image_path;
    dev_t image_device = 0;
    ino_t image_inode = 0;
    bool operator==(const AgentProcessIdentity&) const = default;
};

enum class AgentProcessKind { share = 0, client = 1 };

struct AgentProcessInfo {
    AgentProcessIdentity identity;
    pid_t parent_pid = 0;
    platform::UniqueFd process;  // pidfd
    bool preflight_done = false;
    bool running_at_preflight = false;
    std::size_t record_index = SIZE_MAX;
};

struct AgentTopologyEntry {
    AgentProcessIdentity identity;
    pid_t parent_pid = 0;
    AgentProcessKind kind = AgentProcessKind::share;
    bool operator==(const AgentTopologyEntry&) const = default;
};

struct AgentTerminationRecord {
    AgentProcessIdentity identity;
    pid_t parent_pid = 0;
    AgentProcessKind kind = AgentProcessKind::share;
    bool terminated = false;
};

struct AgentStopReport {
    std::optional<std::vector<AgentTopologyEntry>> original_topology;
    std::vector<AgentTerminationRecord> records;
    bool has_terminated_process() const;
};

// The pause between stop passes; tests replace it.
struct AgentStopPacing {
    std::function<void(std::chrono::milliseconds)> pause = [](std::chrono::milliseconds time) {
        std::this_thread::sleep_for(time);
    };
};

inline constexpr int agent_stop_max_passes = 40;
inline constexpr std::chrono::milliseconds agent_stop_pass_pause{100};
inline constexpr std::chrono::milliseconds agent_termination_wait{5000};

// The identity of `pid` as /proc shows it now.
AgentProcessIdentity read_process_identity(pid_t pid);
// False once the process of the pidfd has exited.
bool is_process_running(int pidfd);

std::vector<AgentProcessInfo> enumerate_agent_processes(const std::filesystem::path& root);
// Which of the root's two programs the identity's image is; nothing for neither.
std::optional<AgentProcessKind> agent_process_kind(const std::filesystem::path& root,
                                                   const AgentProcessIdentity& identity);

// Passes of enumerate, identity preflight and SIGKILL until two passes in a row find nothing;
// fails after 40 passes. Each stop appends a line to `log_path` (a failed line fails the stop
// only when `strict`).
void stop_existing_agent_processes(const std::filesystem::path& root,
                                   const std::filesystem::path& log_path, AgentStopReport& report,
                                   bool strict, const AgentStopPacing& pacing = {});
void stop_agent_process(AgentProcessInfo& info, AgentTerminationRecord& record,
                        const std::filesystem::path& log_path, bool strict);
void terminate_retained_process(pid_t pid, AgentTerminationRecord& record, AgentProcessInfo& info);

}  // namespace brenmarlow::agent_installer
