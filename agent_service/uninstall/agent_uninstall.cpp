/*
 * Carries out the agent's uninstall as a hand-off between processes. run_uninstall confirms with
 * the user and, when not root, re-runs the installed program through pkexec. The root instance
 * starts a detached helper with its own pid and returns. The helper waits for that pid to end,
 * stops and deletes the service unit, then removes desktop and autostart entries, install targets,
 * the control socket and any emptied parent folders. A record file in the data directory, written
 * before each desktop entry, lets the helper find entries made under another $XDG_DATA_DIRS.
 */
#include "agent_service/uninstall/agent_uninstall.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "agent_common/autostart/run_value.h"
#include "agent_common/service/agent_service_registration.h"
#include "agent_service/context/service_log.h"
#include "agent_service/context/service_paths.h"
#include "platform/agent_control_socket.h"
#include "platform/exec_support.h"
#include "platform/process_job.h"
#include "platform/secret_file.h"
#include "platform/unique_fd.h"
#include "protocol/wait_time.h"

namespace brenmarlow::agent_service {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

std::string error_text(int code) { return windows_error_text(code); }

constexpr std::string_view record_noun = "Agent uninstall entry record";

// A desktop entry's Exec= word: double quotes, with the characters the spec reserves escaped;
// "%" doubled as a field code would be.
std::string desktop_exec_word(const std::string& word) {
    // Each of the four reserved characters gets two backslashes, because the entry's own string
    // escaping turns them back into one, so `a$b` becomes `"a\\$b"` and `50%` becomes `"50%%"`.
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
        if (c == '%') quoted += '%';
        quoted += c;
    }
    return quoted + "\"";
}

// A user's autostart entry, removed with that user's rights and never through a link; any
// failure leaves it.
void remove_autostart_entry(uid_t uid, gid_t gid, const fs::path& home) noexcept {
    // An empty home, from a failed passwd lookup or a session without one, leaves nowhere to look,
    // so nothing is attempted.
    if (home.empty()) return;
    try {
        agent_installer::delete_run_value(agent_installer::StartupUser{uid, gid, home});
    } catch (const std::exception&) {
    }
}

fs::path home_of(uid_t uid) {
    // getpwuid_r writes the account's strings into this caller buffer; a failed lookup or an
    // unknown uid yields an empty path, which remove_autostart_entry then skips.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return {};
    return entry.pw_dir;
}

void wait_for_parent(pid_t parent_pid) {
    // A pidfd turns readable (POLLIN) when its process exits, so polling it waits for the parent
    // without reaping or signalling it; ESRCH means that pid is already gone.
    const platform::UniqueFd parent(platform::exec_support::open_pidfd(parent_pid));
    if (!parent) {
        if (errno == ESRCH) return;  // already gone
        fail("Could not wait for the Agent uninstaller parent process; " + error_text(errno) + ".");
    }
    const auto deadline = std::chrono::steady_clock::now() + uninstall_parent_wait;
    for (;;) {
        // Recomputed on every pass so EINTR retries share one deadline; poll returning 0 with time
        // left loops again, and only 0 with left == 0 counts as a timeout.
        const int left = protocol::wait_ms_until(deadline, std::chrono::steady_clock::now());
        pollfd ended{parent.get(), POLLIN, 0};
        const int ready = ::poll(&ended, 1, left);
        if (ready > 0) return;
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || left == 0)
            fail("Timed out waiting for the Agent uninstaller parent process to exit.");
    }
}

void stop_and_delete_agent_service(platform::ServiceManager& manager) {
    const std::string unit = agent_installer::agent_service_settings.unit_name;
    try {
        // An undefined unit means nothing to stop or remove; a running one is stopped and polled
        // every 100 ms up to uninstall_stop_wait before remove, so the unit is never deleted while
        // still active.
        if (!manager.query_definition(unit)) return;
        const platform::ServiceStatus status = manager.query_status(unit);
        if (status.activity != platform::ServiceActivity::stopped) {
            manager.stop(unit);
            const auto waited = platform::wait_for_service_activity(
                manager, unit, platform::ServiceActivity::stopped, uninstall_stop_wait,
                std::chrono::milliseconds(100));
            if (waited.outcome != platform::ServiceWaitOutcome::reached)
                fail("Timed out waiting for the Agent service to stop during uninstall.");
        }
        manager.remove(unit);
    } catch (const platform::ServiceManagerError& failure) {
        fail("Could not delete the Agent service; " + error_text(failure.code()) + ".");
    }
}

void remove_parent_directory(const fs::path& path) {
    struct stat entry {};
    // lstat rather than stat, so a link in a folder's place is inspected as a link and left; a
    // missing path counts as done.
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        fail("Could not inspect an Agent parent directory during uninstall; " + error_text(errno) +
             ".");
    }
    if (!S_ISDIR(entry.st_mode)) return;  // a file or a link stays
    // rmdir only removes an empty directory; ENOTEMPTY or EEXIST (both can mean not empty) leave
    // the folder without failing, and ENOENT means it is already gone.
    if (::rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT)
        fail("Could not remove an empty Agent parent directory; " + error_text(errno) + ".");
}

}  // namespace

UninstallContext installed_uninstall_context() {
    UninstallContext context;
    // Deferred into a lambda, so the active session is only asked for when the helper reaches its
    // autostart step.
    context.active_session = [] { return platform::make_session_provider()->active_session(); };
    context.executable = service_executable_path();
    context.data_directory = service_data_directory();
    context.control_socket = platform::agent_control_socket_path();
    // $HOME as the manager set it (relocated test roots too), else the account's.
    const char* home = std::getenv("HOME");
    // An unset or relative HOME is not used; the passwd entry of the effective uid supplies the
    // home instead.
    context.own_home = home != nullptr && *home == '/' ? fs::path(home) : home_of(::geteuid());
    context.elevated = ::geteuid() == 0;
    return context;
}

fs::path uninstall_desktop_entry_path() {
    // Only the first $XDG_DATA_DIRS folder counts: "/usr/share:/opt/share" gives
    // /usr/share/applications/<entry>, while a relative first folder such as "share:/usr/share"
    // falls back to /usr/local/share rather than trying the next one.
    std::string first = "/usr/local/share";
    if (const char* dirs = std::getenv("XDG_DATA_DIRS"); dirs != nullptr && *dirs != '\0') {
        const std::string all(dirs);
        const std::string candidate = all.substr(0, all.find(':'));
        if (!candidate.empty() && candidate.front() == '/') first = candidate;
    }
    return fs::path(first) / "applications" / uninstall_desktop_entry_name;
}

std::string uninstall_desktop_entry_text(const fs::path& executable) {
    // Exec runs the installed executable with --uninstall, Path makes its folder the working
    // directory, and Icon points at the executable itself.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=卸载Brenmarlow被控端 / Uninstall Brenmarlow Agent\n"
           "Comment=卸载Brenmarlow被控端 / Uninstall Brenmarlow Agent\n"
           "Exec=" +
           desktop_exec_word(executable.string()) +
           " --uninstall\n"
           "Path=" +
           executable.parent_path().string() +
           "\n"
           "Icon=" +
           executable.string() +
           "\n"
           "Terminal=false\n"
           "Categories=System;\n";
}

void verify_protected_service_executable(const fs::path& executable,
                                         const fs::path& data_directory) {
    std::error_code error;
    // The data directory is resolved through links in its existing prefix, while the executable is
    // only normalised lexically; with data /var/lib/x,
    // "/var/lib/x/Agent/../Agent/BrenmarlowAgentService" normalises to the expected path and
    // passes.
    const fs::path root = fs::weakly_canonical(fs::absolute(data_directory, error), error);
    const fs::path expected = (root / "Agent" / service_program_name).lexically_normal();
    const fs::path given = fs::absolute(executable, error).lexically_normal();
    // Compared byte for byte: Linux names are case-sensitive.
    if (error || given != expected)
        fail(
            "Agent uninstall was rejected because the service executable is outside the protected "
            "install directory.");
    struct stat entry {};
    // lstat rejects a link at the expected path as well as a missing file or a directory; only a
    // regular file passes.
    if (::lstat(given.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode))
        fail("The protected Agent service executable is missing or unsafe.");
}

std::vector<fs::path> recorded_uninstall_entries(const fs::path& data_directory) {
    const std::string text =
        platform::read_secret_file(data_directory / uninstall_entry_record_name, record_noun);
    std::vector<fs::path> entries;
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline ends at text.size(), so "a\nb" yields both lines; an empty
        // record yields no paths.
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const fs::path line(text.substr(at, end - at));
        at = end + 1;
        // Only the entry itself is ever removed by what the record says.
        if (line.is_absolute() && line == line.lexically_normal() &&
            line.filename() == uninstall_desktop_entry_name) {
            entries.push_back(line);
        }
    }
    return entries;
}

void register_uninstall_entry(const fs::path& executable, const fs::path& data_directory) {
    verify_protected_service_executable(executable, data_directory);
    const fs::path entry = uninstall_desktop_entry_path();
    // Recorded before it is written, so no entry exists that the uninstaller cannot find.
    std::vector<fs::path> recorded = recorded_uninstall_entries(data_directory);
    if (std::find(recorded.begin(), recorded.end(), entry.lexically_normal()) == recorded.end()) {
        recorded.push_back(entry.lexically_normal());
        std::string text;
        for (const fs::path& line : recorded) text += line.string() + "\n";
        try {
            platform::replace_secret_file(data_directory / uninstall_entry_record_name, text,
                                          record_noun);
        } catch (const std::exception& failure) {
            fail(std::string("Could not save the Agent uninstall shortcut; ") + failure.what());
        }
    }
    std::error_code error;
    fs::create_directories(entry.parent_path(), error);
    if (error)
        fail("Could not create the Agent uninstall shortcut folder; " + error_text(error.value()) +
             ".");
    // The temporary file sits in the same folder so rename swaps the entry in one step and readers
    // see the old or the new file, never a partial one. A leftover from a failed run is unlinked
    // first, since O_EXCL would refuse an existing name; O_EXCL with O_NOFOLLOW also stops open
    // from writing through a link at that name.
    const fs::path beside = entry.parent_path() / ("." + entry.filename().string() + ".new");
    ::unlink(beside.c_str());
    const platform::UniqueFd file(
        ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    const std::string text = uninstall_desktop_entry_text(executable);
    if (!file ||
        ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fchmod(file.get(), 0644) != 0 || ::fsync(file.get()) != 0 ||
        ::rename(beside.c_str(), entry.c_str()) != 0) {
        // errno is saved first because the following unlink may overwrite it.
        const int code = errno;
        ::unlink(beside.c_str());
        fail("Could not save the Agent uninstall shortcut; " + error_text(code) + ".");
    }
}

AgentUninstallPaths agent_uninstall_paths(const fs::path& data_directory) {
    const fs::path logs = data_directory / service_log_folder_name;
    const fs::path log = logs / service_log_file_name;
    // Targets are the Agent folder, the installer log, the service log and its previous copy; logs
    // precedes the data directory among the parents, since the data directory can only be empty
    // once logs is gone.
    return AgentUninstallPaths{
        {data_directory / "Agent", data_directory / "AgentInstaller.log", log,
         fs::path(log.string() + std::string(service_log_previous_suffix))},
        {logs, data_directory}};
}

void remove_uninstall_target(const fs::path& path) {
    struct stat entry {};
    // ENOENT or ENOTDIR means the target is already gone, which counts as removed.
    if (::lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        fail("Could not inspect an Agent directory during uninstall; " + error_text(errno) + ".");
    }
    if (S_ISLNK(entry.st_mode)) {
        // The link goes, never what it points at.
        if (::unlink(path.c_str()) != 0)
            fail("Could not remove an Agent reparse entry during uninstall; " + error_text(errno) +
                 ".");
        return;
    }
    std::error_code error;
    fs::remove_all(path, error);  // removes links inside as entries, never descends into them
    if (error)
        fail("Could not remove the Agent installation directory: " + path.string() + ": " +
             error.message());
}

std::optional<fs::path> find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    // Unset or empty PATH falls back to "/usr/bin:/bin"; empty and relative folders are skipped,
    // and folders are tried in order, so "/usr/local/bin:/usr/bin" checks /usr/local/bin/pkexec
    // first.
    std::string folders = path != nullptr && *path != '\0' ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    while (at <= folders.size()) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::string folder = folders.substr(at, end - at);
        if (!folder.empty() && folder.front() == '/') {
            const fs::path candidate = fs::path(folder) / program;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        at = end + 1;
    }
    return std::nullopt;
}

int run_uninstall(bool interactive, bool elevated_request, UninstallContext& context,
                  MessagePresenter& presenter) {
    // The elevated instance runs with elevated_request set after the user has already answered, so
    // it does not ask again; declining returns 0 with nothing changed.
    if (interactive && !elevated_request &&
        !presenter.ask_yes_no(uninstall_confirm_caption, uninstall_confirm_text)) {
        return 0;
    }
    // As root this process launches the helper with its own pid and returns at once; the helper
    // waits for this process to exit before removing anything.
    if (context.elevated) {
        launch_uninstall_helper(::getpid(), interactive, context);
        return 0;
    }
    // The path handed to pkexec is checked to be the protected install copy before approval is
    // requested.
    verify_protected_service_executable(context.executable, context.data_directory);
    const auto pkexec = find_on_path("pkexec");
    if (!pkexec)
        fail("Could not start the elevated Agent uninstaller; " + error_text(ENOENT) + ".");
    platform::ProcessJob job;
    platform::ChildStart start;
    start.executable = pkexec->string();
    // pkexec reruns the installed executable as root, with the quiet flag carrying a
    // non-interactive request through; the standard streams are passed on so pkexec's prompt and
    // the child's text reach this terminal.
    start.arguments = {context.executable.string(),
                       interactive ? "--uninstall-elevated" : "--uninstall-elevated-quiet"};
    start.working_directory = context.executable.parent_path().string();
    start.stdin_fd = STDIN_FILENO;
    start.stdout_fd = STDOUT_FILENO;
    start.stderr_fd = STDERR_FILENO;
    platform::OwnedChild child;
    try {
        child = job.start(start);
    } catch (const std::system_error& failure) {
        fail("Could not start the elevated Agent uninstaller; " +
             error_text(failure.code().value()) + ".");
    }
    // wait_exit is retried in 24-hour slices, so this waits for the child without a time limit.
    while (!child.wait_exit(std::chrono::hours(24))) {
    }
    const int code = child.wait_state().exit_code;
    // Exit code 126 is turned into a cancelled-approval message instead of being passed through.
    if (code == pkexec_dismissed)
        fail("Administrator approval was cancelled; the Agent was not uninstalled.");
    // The elevated instance showed its own failure; its code is ours.
    return code;
}

void launch_uninstall_helper(pid_t parent_pid, bool interactive, UninstallContext& context) {
    verify_protected_service_executable(context.executable, context.data_directory);
    try {
        // The helper gets its flag, the parent pid in decimal and "1" or "0" for interactive; both
        // failure kinds the manager can raise become the same message with their error code.
        context.service_manager()->start_detached({context.executable.string(),
                                                   "--uninstall-helper", std::to_string(parent_pid),
                                                   interactive ? "1" : "0"});
    } catch (const platform::ServiceManagerError& failure) {
        fail("Could not launch the Agent uninstall helper; " + error_text(failure.code()) + ".");
    } catch (const std::system_error& failure) {
        fail("Could not launch the Agent uninstall helper; " + error_text(failure.code().value()) +
             ".");
    }
}

void run_uninstall_helper(pid_t parent_pid, UninstallContext& context) {
    // Zero, negative or own pids name no parent that could be waited for, so they are rejected
    // before any waiting or removal.
    if (parent_pid <= 0 || parent_pid == ::getpid())
        fail("Agent uninstall helper received an invalid parent process id.");
    wait_for_parent(parent_pid);
    // The service is stopped and its unit deleted before any file is removed.
    stop_and_delete_agent_service(*context.service_manager());

    // Where the service wrote its entry, and where this caller's environment would put it.
    std::vector<fs::path> entries = recorded_uninstall_entries(context.data_directory);
    // The path from this process's environment is added too; a duplicate of a recorded path is
    // harmless because a missing file is not an error.
    entries.push_back(uninstall_desktop_entry_path());
    for (const fs::path& entry : entries) {
        std::error_code ignored;
        // fs::remove reports an absent file as false with no error, so only a real error other
        // than no_such_file_or_directory stops the uninstall.
        if (!fs::remove(entry, ignored) && ignored &&
            ignored != std::errc::no_such_file_or_directory)
            fail("Could not remove the Agent Start menu shortcut: " + ignored.message());
    }
    std::error_code ignored;
    // The record goes only after every listed entry has been removed; a failure here is ignored.
    fs::remove(context.data_directory / uninstall_entry_record_name, ignored);

    // Autostart entries are removed for the effective user and, when one is found, the active
    // session's user; each removal swallows its own failure.
    remove_autostart_entry(::geteuid(), ::getegid(), context.own_home);
    try {
        if (const auto session = context.active_session ? context.active_session() : std::nullopt)
            remove_autostart_entry(session->uid, session->gid, session->home);
    } catch (const std::exception&) {
        // No session to ask: nothing of a user's to remove.
    }

    const AgentUninstallPaths paths = agent_uninstall_paths(context.data_directory);
    for (const fs::path& target : paths.targets) remove_uninstall_target(target);
    struct stat socket {};
    // The control socket is unlinked only when lstat shows an actual socket there; anything else
    // at that path is left.
    if (!context.control_socket.empty() && ::lstat(context.control_socket.c_str(), &socket) == 0 &&
        S_ISSOCK(socket.st_mode)) {
        ::unlink(context.control_socket.c_str());
    }
    for (const fs::path& folder : paths.parent_directories) remove_parent_directory(folder);
}

}  // namespace brenmarlow::agent_service
