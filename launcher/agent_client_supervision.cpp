/*
 * Starts BrenmarlowClient for the launcher window in host or viewer role, and keeps the owned host
 * alive. start_agent_client first builds a launch plan: agent-authorized starts get their relative
 * receive folder rewritten, and viewers get a stripped configuration written beside the original.
 * It then either creates an owned child whose pid and start time go into children.agent_client, or
 * starts a detached one. agent_client_watchdog_tick reads that record on every timer tick: it
 * restarts after an exit with a delay from schedule_agent_client_restart, starts again when the
 * record is empty and the restart is due, and resets the failure count after a stable run. All
 * failures are logged and rethrown to the caller, except those inside the tick, which are shown as
 * status text.
 */
#include "launcher/agent_client_supervision.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "launcher/client_launch_config.h"
#include "launcher/text_utilities.h"
#include "protocol/authorization/agent_authorization_ipc.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;

std::string number(std::uint64_t value) { return std::to_string(value); }

// F_GETFD returns -1 for a descriptor that is not open, so this tests the descriptor without
// changing its flags.
bool is_open_descriptor(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

// The client program: beside the launcher; the control product also looks in private-runtime.
fs::path client_program(const LauncherContext& context) {
    // Only a control build falls back to private-runtime. When neither path exists, the path
    // beside the launcher is returned and the later existence check reports it missing.
    const fs::path beside = context.executable_path.parent_path() / "BrenmarlowClient";
    if (is_control_build(context.flavor) && !fs::exists(beside)) {
        return runtime_sibling_path(context.executable_path, "BrenmarlowClient");
    }
    return beside;
}

// Counts one more failure and pushes the next attempt out; returns the delay.
std::int32_t schedule_failure(LauncherChildren& children, AgentClientWindow& window) {
    return schedule_agent_client_restart(children.agent_client, window.now_ms());
}

// Only the handle, pid and start time are reset. consecutive_failures and restart_due_ms survive,
// so the restart backoff continues across a cleared record. A started_ms of 0 means the start time
// is unknown.
void clear_client(AgentClientRecord& record) {
    record.process.close();
    record.pid = 0;
    record.started_ms = 0;
}

// The arguments of one start; a viewer gets its own configuration without the host-only keys.
ClientLaunchPlan plan_client_start(const LauncherContext& context, AgentClientWindow& window,
                                   const AgentClientFacts& facts, AgentClientRole role) {
    AgentClientLaunchSettings settings = window.launch_settings(role);
    // The requested role is written into the settings, so build_client_arguments always sees the
    // role that was asked for.
    settings.role = role;
    if (facts.agent_authorized) {
        // The agent service's front end runs as the session user, whose data folder (the
        // service's <data>/Sessions/<uid>) stands in for the package folder a relative receive
        // folder is read against: "../AgentReceived" lands in that user's folder, never beside
        // the root-owned install, where the user could not create it.
        const fs::path folder(wide_to_utf8(settings.receive_dir));
        // Empty or absolute folders are left as they are. Example: "../AgentReceived" becomes
        // data_directory/Agent/../AgentReceived, which lexically_normal turns into
        // data_directory/AgentReceived.
        if (!folder.empty() && folder.is_relative()) {
            settings.receive_dir = utf8_to_wide(
                (context.data_directory / "Agent" / folder).lexically_normal().string());
        }
    }
    if (role == AgentClientRole::viewer) {
        const fs::path viewer_config =
            viewer_client_config_path(wide_to_utf8(settings.config_path));
        // The viewer file is rewritten on every viewer start from the window's current controls,
        // and config_path is then pointed at it.
        write_whole_file(viewer_config, format_viewer_client_config(window.client_launch_config()),
                         "Could not write client config.", "Could not write client config.");
        settings.config_path = utf8_to_wide(viewer_config.string());
    }
    ClientLaunchPlan plan{client_program(context), build_client_arguments(settings)};
    // The flag is added after the built arguments, and only for agent-authorized starts.
    if (facts.agent_authorized) plan.arguments.emplace_back("--require-agent-authorization");
    return plan;
}

}  // namespace

std::uint64_t boot_time_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // Example: tv_sec 5 and tv_nsec 250000000 give 5000 + 250 = 5250 ms.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000U +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000U;
}

std::string format_viewer_client_config(const ClientLaunchConfig& config) {
    // Only the fields copied below reach the viewer; every other field keeps its
    // ClientLaunchConfig default.
    ClientLaunchConfig viewer;
    viewer.server = config.server;
    viewer.token_file = config.token_file;
    viewer.device_token_file = config.device_token_file;
    viewer.transport_encryption = config.transport_encryption;
    viewer.transport_secret_file = config.transport_secret_file;
    viewer.prefer_lan = config.prefer_lan;
    viewer.device_id = config.device_id;
    viewer.reconnect_attempts = config.reconnect_attempts;
    viewer.reconnect_delay_ms = config.reconnect_delay_ms;
    viewer.reconnect_max_delay_ms = config.reconnect_max_delay_ms;
    viewer.stream_backend = config.stream_backend;
    std::string text = format_client_launch_config(viewer);
    // The writer always states keep_awake, which viewer mode refuses.
    const std::string keep_awake_line = "keep_awake=true\n";
    // Only the first exact "keep_awake=true" line, together with its newline, is removed.
    if (const auto at = text.find(keep_awake_line); at != std::string::npos) {
        text.erase(at, keep_awake_line.size());
    }
    return text;
}

fs::path viewer_client_config_path(const fs::path& config_path) {
    // Example: dir/client.conf becomes dir/client.viewer.conf, in the same folder, so relative
    // paths keep their meaning.
    return config_path.parent_path() / (config_path.stem().string() + ".viewer.conf");
}

bool agent_client_autostart_allowed(const LauncherContext& context, const AgentClientFacts& facts,
                                    AgentClientRole role) {
    // Supervision is an owned host plus a packaged configuration. An owned host without one is
    // recorded but never restarted.
    return agent_client_owned(context, role) && facts.agent_configuration_detected;
}

bool agent_client_owned(const LauncherContext& context, AgentClientRole role) {
    return is_share_build(context.flavor) && role == AgentClientRole::host;
}

std::int32_t schedule_agent_client_restart(AgentClientRecord& record, std::uint64_t now_ms) {
    // The count stops at the cap, so the delay lookup gets a bounded input. Example: with now
    // 10000 and a returned delay of 2000, restart_due_ms becomes 12000.
    if (record.consecutive_failures < agent_client_failure_cap) ++record.consecutive_failures;
    const std::int32_t delay = agent_client_restart_delay_ms(record.consecutive_failures);
    record.restart_due_ms = now_ms + static_cast<std::uint64_t>(delay);
    return delay;
}

void start_agent_client_watchdog(LauncherChildren& children, AgentClientWindow& window) {
    AgentClientRecord& record = children.agent_client;
    // A second call does nothing. If the timer cannot start, the flag stays false, so a later
    // start tries again.
    if (record.watchdog_started) return;
    if (!window.start_watchdog_timer()) {
        throw std::runtime_error("Could not start the Agent Client watchdog timer.");
    }
    record.watchdog_started = true;
    log_line(children, "agent_client watchdog_started interval_ms=" +
                           number(agent_client_watchdog_interval_ms));
}

void start_agent_client(LauncherChildren& children, AgentClientWindow& window,
                        const AgentClientFacts& facts, AgentClientRole role) {
    const LauncherContext& context = children.context;
    AgentClientRecord& record = children.agent_client;
    // The window's controls are saved to disk on every start except a share build running with a
    // packaged configuration.
    if (!(is_share_build(context.flavor) && facts.agent_configuration_detected)) {
        window.save_client_config_and_profile();
    }
    const bool supervised = agent_client_autostart_allowed(context, facts, role);
    const bool owned = agent_client_owned(context, role);
    // The watchdog starts before the start attempt, so a start that fails below still leaves a
    // scheduled restart for the tick to pick up.
    if (supervised) start_agent_client_watchdog(children, window);
    if (owned) {
        // At most one owned client at a time. A running one only updates the status, an unreadable
        // one aborts the start, and an exited one is logged and cleared. A run of at least
        // agent_client_stable_run_ms also clears its failure count.
        if (record.process.valid()) {
            const ProcessWaitResult state = process_wait_state(record.process);
            if (state.state == ProcessWaitState::running) {
                window.set_status_text(u"共享服务已在运行 / Agent client is already running.");
                return;
            }
            if (state.state == ProcessWaitState::wait_failed) {
                throw std::runtime_error(
                    "Could not inspect the existing Agent Client process handle.");
            }
            // -1 is logged when no exit code is available.
            const int exit_code = process_exit_code(record.process).value_or(-1);
            log_line(children, "agent_client stale_handle_closed child_pid=" + number(record.pid) +
                                   " exit_code=" + std::to_string(exit_code));
            if (record.started_ms != 0 &&
                window.now_ms() - record.started_ms >= agent_client_stable_run_ms) {
                record.consecutive_failures = 0;
            }
            clear_client(record);
        }
    }

    ClientLaunchPlan plan;
    // A planning failure is counted toward the backoff only when supervised; it is always rethrown
    // so the caller can report it.
    try {
        plan = plan_client_start(context, window, facts, role);
    } catch (const std::exception& failure) {
        if (supervised) {
            const std::int32_t delay = schedule_failure(children, window);
            log_line(children, "agent_client plan_failed retry_delay_ms=" +
                                   number(static_cast<std::uint64_t>(delay)) +
                                   " reason=" + log_quoted(failure.what()));
        }
        throw;
    }
    if (!fs::exists(plan.executable)) {
        if (supervised) {
            const std::int32_t delay = schedule_failure(children, window);
            log_line(children,
                     "agent_client start_failed reason=missing_executable retry_delay_ms=" +
                         number(static_cast<std::uint64_t>(delay)));
        }
        throw std::runtime_error(
            "BrenmarlowClient was not found next to the launcher or in private-runtime.");
    }

    if (owned) {
        try {
            OwnedChildStart start;
            start.executable = plan.executable;
            start.arguments = plan.arguments;
            // A launcher started without a terminal may have no output: the child then gets
            // /dev/null rather than a failed start.
            start.stdout_fd = is_open_descriptor(facts.output_fd) ? facts.output_fd : -1;
            start.stderr_fd = is_open_descriptor(facts.error_fd) ? facts.error_fd : -1;
            if (facts.agent_authorized) {
                // The channel is checked again here: what the launcher hands on must still be
                // the agent service's socket.
                if (!agent_authorization_ipc::is_usable_channel(facts.authorization_fd,
                                                                ::getppid())) {
                    throw std::runtime_error("Agent authorization IPC channel is unavailable.");
                }
                // An authorized start refuses to fall back to -1 for output, unlike an ordinary
                // owned start.
                if (!is_open_descriptor(facts.output_fd) || !is_open_descriptor(facts.error_fd)) {
                    throw std::runtime_error(
                        "Agent authorization child output handles are unavailable.");
                }
                // The authorization channel becomes the child's standard input.
                start.stdin_fd = facts.authorization_fd;
                // The host reads the agent's secrets with the group the service gave us.
                start.keep_effective_group = true;
            }
            start.kind = "agent_client";
            start.failure_message = "Could not start BrenmarlowClient.";
            record.process = create_owned_child_process(children, start);
        } catch (const std::exception& failure) {
            if (supervised) {
                const std::int32_t delay = schedule_failure(children, window);
                log_line(children, "agent_client start_failed retry_delay_ms=" +
                                       number(static_cast<std::uint64_t>(delay)) +
                                       " reason=" + log_quoted(failure.what()));
            }
            throw;
        }
        // The bookkeeping is updated only after a successful creation. restart_due_ms returns to
        // 0, and the probe flag is cleared so that a new wait failure is reported again.
        record.pid = static_cast<std::uint32_t>(record.process.pid());
        record.started_ms = window.now_ms();
        record.restart_due_ms = 0;
        record.probe_failure_reported = false;
        log_line(children, "agent_client started child_pid=" + number(record.pid) +
                               " supervised=" + (supervised ? "1" : "0") +
                               " consecutive_failures=" +
                               std::to_string(record.consecutive_failures));
    } else {
        // Non-owned starts are detached and leave no record. A system_error is turned into one
        // fixed message for the window.
        platform::ChildStart start;
        start.executable = plan.executable.string();
        start.arguments = plan.arguments;
        start.stdout_fd = is_open_descriptor(facts.output_fd) ? facts.output_fd : -1;
        start.stderr_fd = is_open_descriptor(facts.error_fd) ? facts.error_fd : -1;
        try {
            platform::start_detached(start);
        } catch (const std::system_error&) {
            throw std::runtime_error("Could not start BrenmarlowClient.");
        }
    }
    window.set_status_text(role == AgentClientRole::viewer ? u"控制端已启动 / Viewer started."
                                                           : u"共享端已启动 / Host started.");
}

void agent_client_watchdog_tick(LauncherChildren& children, AgentClientWindow& window,
                                const AgentClientFacts& facts) {
    AgentClientRecord& record = children.agent_client;
    const std::uint64_t now = window.now_ms();
    const ProcessWaitResult state = process_wait_state(record.process);
    // Zero means no restart is scheduled, which counts as due right away.
    const bool due = record.restart_due_ms == 0 || now >= record.restart_due_ms;
    switch (state.state) {
        case ProcessWaitState::exited: {
            const int exit_code = process_exit_code(record.process).value_or(-1);
            // Example: started_ms 40000 and now 75000 give a runtime of 35000, which resets the
            // count before this exit is counted, so the next delay starts from the first step.
            const std::uint64_t runtime = record.started_ms == 0 ? 0 : now - record.started_ms;
            if (runtime >= agent_client_stable_run_ms) record.consecutive_failures = 0;
            const std::uint32_t pid = record.pid;
            clear_client(record);
            // Every exit is rescheduled, including a clean one, so the host is always brought
            // back.
            const std::int32_t delay = schedule_agent_client_restart(record, now);
            log_line(children,
                     "agent_client exited child_pid=" + number(pid) + " exit_code=" +
                         std::to_string(exit_code) + " runtime_ms=" + number(runtime) +
                         " retry_delay_ms=" + number(static_cast<std::uint64_t>(delay)) +
                         " consecutive_failures=" + std::to_string(record.consecutive_failures));
            // The delay is rounded up to whole seconds: 2500 ms shows as 3, and 1000 ms shows as
            // 1.
            const std::int32_t seconds = (delay + 999) / 1000;
            window.set_status_text(
                u"共享服务已退出，将在 " + utf8_to_wide(std::to_string(seconds)) +
                u" 秒后自动恢复 / Agent client exited; automatic restart pending.");
            return;
        }
        case ProcessWaitState::running:
            // Clearing the flag lets a later probe failure be reported again.
            record.probe_failure_reported = false;
            // The nonzero check means a stable run is logged only once, when the count is actually
            // reset.
            if (record.consecutive_failures != 0 && record.started_ms != 0 &&
                now - record.started_ms >= agent_client_stable_run_ms) {
                log_line(children,
                         "agent_client stable child_pid=" + number(record.pid) +
                             " failures_reset=" + std::to_string(record.consecutive_failures));
                record.consecutive_failures = 0;
            }
            return;
        case ProcessWaitState::wait_failed:
            // A wait failure is reported once and the process is kept; the tick does not restart
            // over a handle it cannot read.
            if (record.probe_failure_reported) return;
            log_line(children,
                     "agent_client watchdog_probe_failed child_pid=" + number(record.pid) +
                         " error=" + number(state.error) + " ownership_retained=1");
            window.set_status_text(
                u"共享服务状态检查失败，已保留当前进程 / Agent client status check failed; current "
                u"process retained.");
            record.probe_failure_reported = true;
            return;
        case ProcessWaitState::none:
            // With no process, the tick waits for restart_due_ms. A failed start has already
            // pushed that time out when supervised, so attempts follow the backoff.
            if (!due) return;
            try {
                start_agent_client(children, window, facts, AgentClientRole::host);
            } catch (const std::exception& failure) {
                window.set_status_text(
                    u"共享服务自动恢复失败，将继续重试 / Agent client automatic restart failed; "
                    u"retrying: " +
                    utf8_to_wide(failure.what()));
            }
            return;
    }
}

void launch_desktop_entry(LauncherChildren& children, AgentClientWindow& window,
                          std::string_view program_file_name, std::u16string_view status_text) {
    // The controls are saved first, so the opened product can read the current settings.
    window.save_client_config_and_profile();
    // The desktop entry is looked for only beside the launcher, with no private-runtime fallback.
    const fs::path program = children.context.executable_path.parent_path() / program_file_name;
    if (!fs::exists(program)) {
        throw std::runtime_error("Brenmarlow desktop entry was not found next to the launcher.");
    }
    platform::ChildStart start;
    start.executable = program.string();
    try {
        platform::start_detached(start);
    } catch (const std::system_error&) {
        throw std::runtime_error("Could not start Brenmarlow desktop entry.");
    }
    window.set_status_text(status_text);
}

void run_main_command(LauncherChildren& children, AgentClientWindow& window,
                      const AgentClientFacts& facts, AgentClientRole role) {
    // A product build starts the client itself; the generic launcher opens the share or control
    // product for the chosen role.
    if (is_product_build(children.context.flavor)) {
        start_agent_client(children, window, facts, role);
    } else if (role == AgentClientRole::host) {
        launch_desktop_entry(children, window,
                             wide_to_utf8(product_executable_name(BuildFlavor::share)),
                             u"已打开被控端 Agent / Controlled Agent opened.");
    } else {
        launch_desktop_entry(children, window,
                             wide_to_utf8(product_executable_name(BuildFlavor::control)),
                             u"已打开Brenmarlow群控台 / Group Console opened.");
    }
}

}  // namespace brenmarlow::launcher
