#pragma once
// The launcher's long-lived children (the LAN relay, the fullscreen monitors and the supervised
// agent client) and the job that owns them: every one is started inside the job, which kills
// their process groups when the launcher closes it, and each child dies by itself when the
// launcher dies (the start helper's death signal). Also the non-blocking state reads that all
// supervision uses, the stop that every record shares, and the final shutdown.
//
// Threading: everything here belongs to the launcher window's thread, which is also the thread
// that forks (the children's death signal follows it). Nothing is touched from another thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/lan_address.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_records.h"
#include "platform/process_job.h"
#include "platform/tcp_port_owners.h"
#include "platform/unique_fd.h"

namespace brenmarlow::launcher {

inline constexpr std::int32_t fullscreen_monitor_slot_count = 100;
inline constexpr std::uint32_t process_wait_timeout_result = 258;
inline constexpr std::chrono::milliseconds child_stop_wait{5000};

// The answer of process_wait_state: running gives wait result 258, exited 0, and wait_failed the
// errno of the failed look.
struct ProcessWaitResult {
    ProcessWaitState state = ProcessWaitState::none;
    std::uint32_t wait_result = 0;
    std::uint32_t error = 0;
};

struct LanRelayChildRecord {
    platform::OwnedChild process;
    bool stop_pending = false;   // a stop was not confirmed; the handle is kept for a retry
    std::string connection_key;  // the settings the child was started with
};

struct AgentClientRecord {
    platform::OwnedChild process;
    std::uint32_t pid = 0;
    std::uint64_t started_ms = 0;      // boot-time clock; 0 when none
    std::uint64_t restart_due_ms = 0;  // 0 when no restart is scheduled
    std::int32_t consecutive_failures = 0;
    bool watchdog_started = false;
    bool probe_failure_reported = false;
};

struct FullscreenMonitorSlot {
    platform::OwnedChild process;
    std::uint32_t pid = 0;
    std::u16string target;
    std::u16string viewer_id;
    std::int32_t launched_route = 0;
    std::u16string title;
    std::u16string policy_path;
};

// What the relay child's readiness proof may wait; the tests shorten them.
struct LanRelayTiming {
    std::chrono::milliseconds readiness_deadline{10000};
    std::chrono::milliseconds poll_interval{100};
    std::chrono::milliseconds probe_timeout{1000};
};

// The job, the three kinds of child record and what they read around them.
struct LauncherChildren {
    LauncherContext context;
    LauncherLog log;  // the runtime log; may be empty
    std::unique_ptr<platform::ProcessJob> job;
    LanRelayChildRecord relay;
    AgentClientRecord agent_client;
    std::array<FullscreenMonitorSlot, fullscreen_monitor_slot_count> monitors;
    LanRelayTiming relay_timing;
    platform::ProcFiles proc_files;
};

// One runtime log line (UTF-8 text); free texts in it stand in double quotes.
void log_line(const LauncherChildren& children, std::string_view text);
std::string log_quoted(std::string_view text);

void create_owned_process_job(LauncherChildren& children);
// Logs "owned_process_job closing kill_on_close=1" and kills every owned group and whatever the
// owned children started. Never throws.
void close_owned_process_job(LauncherChildren& children) noexcept;

struct OwnedChildStart {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    int stdin_fd = -1;  // -1: /dev/null
    int stdout_fd = -1;
    int stderr_fd = -1;
    // The agent's host keeps the agent group; any other child gives it up.
    bool keep_effective_group = false;
    std::string kind;             // "lan_server", "fullscreen_viewer", "agent_client"
    std::string failure_message;  // the sentence that opens the error text
};

// Starts a child inside the job; std::runtime_error "Launcher child-process cleanup is
// unavailable; the child was not started." without a job, else the failure message followed by
// " Atomic Launcher Job assignment failed before the child could start (errno N)."
platform::OwnedChild create_owned_child_process(LauncherChildren& children,
                                                const OwnedChildStart& start);

// A child whose input is /dev/null and whose output and error go to a fresh log file; the
// texts name the open failures ("Could not open the ... process log ", "... null input ").
struct LoggedChildStart {
    std::filesystem::path executable;
    std::vector<std::string> arguments;
    std::filesystem::path log_path;
    std::string log_failure;
    std::string null_input_failure;
    std::string kind;
    std::string failure_message;
};
platform::OwnedChild create_logged_child_process(LauncherChildren& children,
                                                 const LoggedChildStart& start);

ProcessWaitResult process_wait_state(const platform::OwnedChild& child) noexcept;
// Throws "<context> process handle wait failed (errno N)." when the state cannot be read.
bool is_process_running(const platform::OwnedChild& child, std::string_view context);
// The exit code of an exited child (status, or 128 + signal); nothing while it runs.
std::optional<int> process_exit_code(const platform::OwnedChild& child) noexcept;

// The shared stop: SIGKILL to the child's group, up to `wait` for it to end, then reaped.
struct ChildStopResult {
    bool confirmed = false;
    ProcessWaitResult initial;     // the state before the stop
    std::uint32_t wait_error = 0;  // when not confirmed
    std::optional<int> exit_code;
};
ChildStopResult stop_owned_child(platform::OwnedChild& child,
                                 std::chrono::milliseconds wait = child_stop_wait) noexcept;

// Ends every child and releases every record; logs the released handles. Never throws.
void shutdown_owned_processes(LauncherChildren& children) noexcept;

// A child's log file: emptied at each start, never through a link, 0600, not inherited by
// anything but the child it is handed to. std::runtime_error `failure_prefix` + "(errno N).".
platform::UniqueFd open_process_log(const std::filesystem::path& path,
                                    std::string_view failure_prefix);
platform::UniqueFd open_null_input(std::string_view failure_prefix);

}  // namespace brenmarlow::launcher
