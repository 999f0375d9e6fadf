/*
 * Keeps the launcher's children (agent client, relay and fullscreen monitors) under one
 * platform::ProcessJob held in LauncherChildren. create_owned_process_job must run first, because
 * every start goes through create_owned_child_process, which refuses without an open job.
 * create_logged_child_process opens the log and /dev/null descriptors, then delegates. The wait
 * helpers turn the platform's ChildWait into ProcessWaitResult or an exit code. stop_owned_child
 * ends one child's group. shutdown_owned_processes closes the job first and then releases every
 * handle and resets the slots. Each step reports through the optional log callback.
 */
#include "launcher/owned_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "launcher/text_utilities.h"
#include "platform/process_tree.h"

namespace brenmarlow::launcher {
namespace {

// Formats an error number as, for example, "(errno 13).", to be appended to a message.
std::string errno_suffix(int error) { return "(errno " + std::to_string(error) + ")."; }

}  // namespace

void log_line(const LauncherChildren& children, std::string_view text) {
    // Logging is optional: nothing happens without a callback, and the text is converted to UTF-16
    // for it.
    if (children.log) children.log(utf8_to_wide(text));
}

std::string log_quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

void create_owned_process_job(LauncherChildren& children) {
    children.job = std::make_unique<platform::ProcessJob>();
    log_line(children, "owned_process_job created kill_on_close=1");
}

void close_owned_process_job(LauncherChildren& children) noexcept {
    if (!children.job) return;
    log_line(children, "owned_process_job closing kill_on_close=1");
    // What the children started in sessions of their own (the host's own relay) ends with them:
    // the job owns all they start. Each child's group is stopped first so that nothing new is
    // started between the look and the kill; an unreaped child's pid is still its own.
    std::vector<platform::UniqueFd> descendants;
    // Skips children that are invalid or no longer running. The negative pid sends SIGSTOP to the
    // child's whole process group before its descendants are listed.
    const auto take = [&descendants](const platform::OwnedChild& child) {
        if (!child.valid() || child.wait_state().state != platform::ChildWaitState::running) {
            return;
        }
        ::kill(-child.pid(), SIGSTOP);
        for (platform::UniqueFd& process : platform::descendant_pidfds(child.pid())) {
            descendants.push_back(std::move(process));
        }
    };
    // The function is noexcept, so a failure while listing descendants is logged, not thrown; the
    // job close below still runs.
    try {
        take(children.agent_client.process);
        take(children.relay.process);
        for (const FullscreenMonitorSlot& slot : children.monitors) take(slot.process);
    } catch (const std::exception& failure) {
        // The children themselves still end below.
        log_line(children, "owned_process_job descendants_unread reason=" +
                               log_quoted(failure.what()));
    }
    // Descendants found above are killed before the job itself is closed.
    platform::kill_through_pidfds(descendants);
    children.job->close();
    children.job.reset();
}

platform::OwnedChild create_owned_child_process(LauncherChildren& children,
                                                const OwnedChildStart& start) {
    // Refuses to start anything once the job is gone or closed, so no child can outlive the
    // cleanup.
    if (!children.job || children.job->closed()) {
        throw std::runtime_error(
            "Launcher child-process cleanup is unavailable; the child was not started.");
    }
    platform::ChildStart child_start;
    child_start.executable = start.executable.string();
    child_start.arguments = start.arguments;
    child_start.stdin_fd = start.stdin_fd;
    child_start.stdout_fd = start.stdout_fd;
    child_start.stderr_fd = start.stderr_fd;
    child_start.keep_effective_group = start.keep_effective_group;
    platform::OwnedChild child;
    try {
        child = children.job->start(child_start);
    } catch (const std::system_error& failure) {
        throw std::runtime_error(
            start.failure_message +
            " Atomic Launcher Job assignment failed before the child could start " +
            errno_suffix(failure.code().value()));
    }
    log_line(children, "owned_process_job created_atomic kind=" + start.kind +
                           " child_pid=" + std::to_string(child.pid()));
    return child;
}

platform::OwnedChild create_logged_child_process(LauncherChildren& children,
                                                 const LoggedChildStart& start) {
    // Both descriptors stay open until create_owned_child_process returns and close when this
    // function leaves. stdout and stderr share the log descriptor.
    const platform::UniqueFd log = open_process_log(start.log_path, start.log_failure);
    const platform::UniqueFd null_input = open_null_input(start.null_input_failure);
    OwnedChildStart owned;
    owned.executable = start.executable;
    owned.arguments = start.arguments;
    owned.stdin_fd = null_input.get();
    owned.stdout_fd = log.get();
    owned.stderr_fd = log.get();
    owned.kind = start.kind;
    owned.failure_message = start.failure_message;
    return create_owned_child_process(children, owned);
}

ProcessWaitResult process_wait_state(const platform::OwnedChild& child) noexcept {
    if (!child.valid()) return {};
    const platform::ChildWait wait = child.wait_state();
    switch (wait.state) {
        case platform::ChildWaitState::running:
            // A running child carries process_wait_timeout_result and no error.
            return {ProcessWaitState::running, process_wait_timeout_result, 0};
        case platform::ChildWaitState::exited:
            return {ProcessWaitState::exited, 0, 0};
        case platform::ChildWaitState::wait_failed:
            break;
    }
    // A failed wait sets the second field to all ones (4294967295) and passes the wait's error
    // number in the third.
    return {ProcessWaitState::wait_failed, static_cast<std::uint32_t>(-1),
            static_cast<std::uint32_t>(wait.error)};
}

bool is_process_running(const platform::OwnedChild& child, std::string_view context) {
    const ProcessWaitResult result = process_wait_state(child);
    // A failed wait throws rather than being mistaken for a stopped process.
    if (result.state == ProcessWaitState::wait_failed) {
        throw std::runtime_error(std::string(context) + " process handle wait failed " +
                                 errno_suffix(static_cast<int>(result.error)));
    }
    return result.state == ProcessWaitState::running;
}

std::optional<int> process_exit_code(const platform::OwnedChild& child) noexcept {
    if (!child.valid()) return std::nullopt;
    const platform::ChildWait wait = child.wait_state();
    // Only an exited child has an exit code; a running or failed wait gives nullopt.
    if (wait.state != platform::ChildWaitState::exited) return std::nullopt;
    return wait.exit_code;
}

ChildStopResult stop_owned_child(platform::OwnedChild& child,
                                 std::chrono::milliseconds wait) noexcept {
    ChildStopResult result;
    result.initial = process_wait_state(child);
    // With no handle there is nothing to stop, so the stop counts as confirmed.
    if (!child.valid()) {
        result.confirmed = true;
        return result;
    }
    if (result.initial.state != ProcessWaitState::exited) {
        child.kill_group();
        if (!child.wait_exit(wait)) {
            const ProcessWaitResult now = process_wait_state(child);
            // Still not exited after the wait: the handle stays open and confirmed stays false, so
            // the caller can try again.
            if (now.state != ProcessWaitState::exited) {
                result.wait_error = now.error;
                return result;
            }
        }
    } else {
        // Whatever it left in its group goes with it.
        child.kill_group();
    }
    // The exit code is read before close, because process_exit_code gives nullopt for an invalid
    // handle.
    result.exit_code = process_exit_code(child);
    child.close();
    result.confirmed = true;
    return result;
}

void shutdown_owned_processes(LauncherChildren& children) noexcept {
    // The job is closed first; the handles below are only released and their slots reset.
    close_owned_process_job(children);
    const bool server_released = children.relay.process.valid();
    const bool client_released = children.agent_client.process.valid();
    children.agent_client.process.close();
    children.agent_client.pid = 0;
    children.agent_client.started_ms = 0;
    children.agent_client.restart_due_ms = 0;
    children.agent_client.watchdog_started = false;
    // Counts the monitor slots that still held a handle, for the log line, before each slot is
    // reset to default.
    int monitors_released = 0;
    for (FullscreenMonitorSlot& slot : children.monitors) {
        if (slot.process.valid()) ++monitors_released;
        slot = FullscreenMonitorSlot{};
    }
    children.relay.process.close();
    children.relay.stop_pending = false;
    children.relay.connection_key.clear();
    log_line(children,
             "owned_process_job shutdown_complete wait_ms=0 released_server_handle=" +
                 std::to_string(server_released ? 1 : 0) +
                 " released_agent_client_handle=" + std::to_string(client_released ? 1 : 0) +
                 " released_monitor_handles=" + std::to_string(monitors_released));
}

platform::UniqueFd open_process_log(const std::filesystem::path& path,
                                    std::string_view failure_prefix) {
    std::error_code ignored;
    // Errors are ignored here; a directory that cannot be made shows up as the open failure below.
    std::filesystem::create_directories(path.parent_path(), ignored);
    platform::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw std::runtime_error(std::string(failure_prefix) + errno_suffix(errno));
    return fd;
}

platform::UniqueFd open_null_input(std::string_view failure_prefix) {
    // The child's stdin reads from /dev/null, so it sees end of input at once.
    platform::UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) throw std::runtime_error(std::string(failure_prefix) + errno_suffix(errno));
    return fd;
}

}  // namespace brenmarlow::launcher
