/*
 * Finds, identifies and kills the Share and Client processes running from an install root.
 * Enumeration walks /proc, keeps names matching either program, opens a pidfd and confirms the
 * image by device and inode against the root's files. Each stop pass enumerates, appends every
 * candidate to the caller's AgentStopReport, preflights each identity, then sends SIGKILL through
 * the held pidfd. A process is stopped only with the record whose index it got in the same pass
 * and whose identity matches its own.
 */
#include "agent_installer/processes/agent_processes.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "agent_installer/config/installation_files.h"
#include "agent_installer/filesystem/file_safety.h"
#include "agent_installer/filesystem/transaction_paths.h"
#include "platform/exec_support.h"
#include "platform/process_stat.h"

namespace brenmarlow::agent_installer {
namespace {

using platform::UniqueFd;

[[noreturn]] void refuse(const std::string& text) { throw std::runtime_error(text); }

std::string pid_text(pid_t pid) { return std::to_string(pid); }

// The root's two programs; a missing one can match no process (a process running a deleted
// image shows another inode), so it is left out rather than failing the stop.
struct ExpectedImages {
    std::optional<struct stat> share;
    std::optional<struct stat> client;
};

ExpectedImages expected_images(const std::filesystem::path& root) {
    ExpectedImages images;
    const auto take = [&root](std::string_view name, std::optional<struct stat>& image) {
        const std::filesystem::path path = root / name;
        const PathInspection found = inspect_install_path(path);
        if (!found.exists) return;
        struct stat status {};
        // A path that exists but is not a regular file, or that fails lstat, fails the whole
        // lookup rather than being skipped.
        if (!found.is_regular_file || ::lstat(path.c_str(), &status) != 0) {
            refuse("Could not canonicalize a Brenmarlow Agent process image path.");
        }
        image = status;
    };
    take(share_program_name, images.share);
    take(client_program_name, images.client);
    return images;
}

bool image_is(const AgentProcessIdentity& identity, const std::optional<struct stat>& image) {
    // Device and inode must both match; an empty image matches nothing, which is how a missing
    // program is left out.
    return image && identity.image_device == image->st_dev && identity.image_inode == image->st_ino;
}

std::optional<AgentProcessKind> kind_of(const AgentProcessIdentity& identity,
                                        const ExpectedImages& images) {
    if (image_is(identity, images.share)) return AgentProcessKind::share;
    if (image_is(identity, images.client)) return AgentProcessKind::client;
    return std::nullopt;
}

pid_t parent_pid_of(pid_t pid) {
    const auto stat = platform::read_process_stat(pid);
    return stat ? stat->parent : 0;
}

// The process name as the kernel keeps it (15 bytes at most).
std::optional<std::string> command_name(pid_t pid) {
    auto text = platform::read_process_file("/proc/" + pid_text(pid) + "/comm");
    if (!text) return std::nullopt;
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

bool may_be_agent(const std::string& name) {
    for (const std::string_view program : {share_program_name, client_program_name}) {
        // BrenmarlowShare is exactly 15 bytes and compares whole; BrenmarlowClient compares by its
        // first 15.
        if (name == program.substr(0, 15)) return true;
    }
    return false;
}

// Waits up to `timeout` for the pidfd's process to exit: 1 exited, 0 still running, -1 failed.
int wait_for_exit(int pidfd, std::chrono::milliseconds timeout) {
    pollfd entry{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The remaining time is recomputed each round and rounded up, so a poll interrupted by a
        // signal does not restart the full timeout. A passed deadline is clamped to 0, a single
        // non-blocking check.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int answer =
            ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (answer > 0) return 1;
        if (answer == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return 0;
            continue;
        }
        // EINTR retries with the remaining time; any other error returns -1 with errno left for
        // the caller's message.
        if (errno != EINTR) return -1;
    }
}

// A process whose identity cannot be read is usually exiting: the kernel drops its image before
// it tells the pidfd, so the exit is given a moment to show before the failure counts.
bool exits_soon(int pidfd) { return wait_for_exit(pidfd, std::chrono::milliseconds(1000)) == 1; }

void record_stop_candidates(const std::filesystem::path& root, std::vector<AgentProcessInfo>& list,
                            AgentStopReport& report) {
    // Every listed process must still match one of the root's images; a mismatch fails the stop
    // rather than recording an unknown kind.
    const ExpectedImages images = expected_images(root);
    std::vector<AgentTopologyEntry> entries;
    for (const AgentProcessInfo& info : list) {
        const auto kind = kind_of(info.identity, images);
        if (!kind) refuse("Enumerated Brenmarlow Agent identity has an unexpected image path.");
        entries.push_back({info.identity, info.parent_pid, *kind});
    }
    // Only the first pass that finds processes sets the original topology; later passes add
    // records but never replace it.
    if (!report.original_topology) report.original_topology = entries;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Records are only appended, so earlier indexes stay valid, and a process found again in a
        // later pass gets a second record.
        list[i].record_index = report.records.size();
        report.records.push_back(
            {entries[i].identity, entries[i].parent_pid, entries[i].kind, false});
    }
}

void preflight(AgentProcessInfo& info) {
    if (!info.process) refuse("Enumerated Brenmarlow Agent process has no retained handle.");
    if (info.preflight_done) refuse("Brenmarlow Agent process termination preflight was reused.");
    std::optional<AgentProcessIdentity> now;
    try {
        now = read_process_identity(info.identity.pid);
    } catch (const std::runtime_error&) {
        // Gone since the enumeration: nothing to stop.
        if (!exits_soon(info.process.get())) throw;
    }
    // Only a running process is compared: one that has exited passes with running_at_preflight
    // false and is skipped at stop, while a running one whose identity changed since enumeration
    // fails the stop.
    const bool running = is_process_running(info.process.get());
    if (running && now != info.identity) {
        refuse("Brenmarlow Agent process identity changed before termination.");
    }
    info.running_at_preflight = running;
    info.preflight_done = true;
}

}  // namespace

bool AgentStopReport::has_terminated_process() const {
    for (const AgentTerminationRecord& record : records) {
        if (record.terminated) return true;
    }
    return false;
}

AgentProcessIdentity read_process_identity(pid_t pid) {
    if (pid <= 0) refuse("Could not query a Brenmarlow Agent process id.");
    const auto stat = platform::read_process_stat(pid);
    if (!stat || stat->fields.size() < 20) {
        refuse("Could not query a Brenmarlow Agent process creation time.");
    }
    AgentProcessIdentity identity;
    identity.pid = pid;
    identity.creation_time = std::stoull(stat->fields[19]);
    const std::string exe = "/proc/" + pid_text(pid) + "/exe";
    std::error_code error;
    // The link text is kept for logs and equality; device and inode come from stat through the
    // same link, which reaches the running image even when its path no longer resolves.
    identity.image_path = std::filesystem::read_symlink(exe, error).string();
    struct stat image {};
    // A failed readlink, empty link text or failed stat all count as unreadable, which callers
    // treat as a process that may be exiting.
    if (error || identity.image_path.empty() || ::stat(exe.c_str(), &image) != 0) {
        refuse("Could not query a Brenmarlow Agent process image path.");
    }
    identity.image_device = image.st_dev;
    identity.image_inode = image.st_ino;
    return identity;
}

bool is_process_running(int pidfd) {
    // A zero timeout polls once: 0 means still running, 1 exited, -1 an error reported with errno.
    const int answer = wait_for_exit(pidfd, std::chrono::milliseconds(0));
    if (answer < 0) {
        refuse(
            "Could not query Brenmarlow Agent process liveness; WaitForSingleObject failed with "
            "Win32 error " +
            std::to_string(errno) + ".");
    }
    return answer == 0;
}

std::optional<AgentProcessKind> agent_process_kind(const std::filesystem::path& root,
                                                   const AgentProcessIdentity& identity) {
    return kind_of(identity, expected_images(root));
}

namespace {

// The identity of an agent process that `pidfd` holds, or nothing when it is no agent process or
// has ended. Read twice, since a pid reused before the pidfd was opened shows only in the second
// read. A process that replaced its program in between (a Share's child between fork and exec:
// same pid, same start) is looked at anew as what it now runs.
std::optional<AgentProcessIdentity> held_agent_identity(pid_t pid, int pidfd,
                                                        const ExpectedImages& images) {
    const auto read = [&]() -> std::optional<AgentProcessIdentity> {
        try {
            return read_process_identity(pid);
        } catch (const std::runtime_error&) {
            if (!exits_soon(pidfd)) throw;
            return std::nullopt;
        }
    };
    std::optional<AgentProcessIdentity> identity = read();
    // Loops only while the read identity is an agent; a non-agent or vanished process ends the
    // search with nothing.
    for (int look = 0; identity && kind_of(*identity, images); ++look) {
        const std::optional<AgentProcessIdentity> again = read();
        // Two equal reads confirm the identity; a second read that finds the process gone gives
        // nothing.
        if (!again || *again == *identity) return again;
        const bool same_process =
            again->pid == identity->pid && again->creation_time == identity->creation_time;
        // A different pid or start time means another process, and a process still changing on the
        // fourth reread is given up. In either case only a process that has also exited is skipped
        // quietly.
        if (!same_process || look == 3) {
            if (is_process_running(pidfd)) {
                refuse(
                    "Brenmarlow Agent process identity changed while acquiring requested access.");
            }
            return std::nullopt;
        }
        // Same pid and start but a new image means the process ran exec, so the new image is
        // checked against the root's programs again.
        identity = again;
    }
    return std::nullopt;
}

}  // namespace

std::vector<AgentProcessInfo> enumerate_agent_processes(const std::filesystem::path& root) {
    const PathInspection found = inspect_install_path(root);
    if (!found.exists) return {};
    if (!found.is_directory) refuse("Brenmarlow Agent process root is not a safe directory.");
    enumerate_tree_safely(root);
    const ExpectedImages images = expected_images(root);
    // With neither program present no process can match, so /proc is not walked.
    if (!images.share && !images.client) return {};

    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) refuse("Could not snapshot running processes before Agent installation.");
    std::vector<AgentProcessInfo> list;
    const pid_t self = ::getpid();
    for (;;) {
        // A null readdir means both end and failure, told apart only by errno, so errno is cleared
        // before each call.
        errno = 0;
        const dirent* entry = ::readdir(proc.get());
        if (entry == nullptr) {
            if (errno != 0) refuse("Process enumeration failed before Agent installation.");
            break;
        }
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        const auto command = command_name(pid);
        // The name test rules out most processes before a pidfd is opened; the image check decides
        // later.
        if (!command || !may_be_agent(*command)) continue;

        UniqueFd pidfd(platform::exec_support::open_pidfd(pid));
        if (!pidfd) {
            // ESRCH means the pid exited between reading /proc and opening the pidfd.
            if (errno == ESRCH) continue;  // gone
            refuse("Could not inspect Brenmarlow Agent process candidate pid=" + pid_text(pid) +
                   "; Windows error " + std::to_string(errno) + ".");
        }
        if (!is_process_running(pidfd.get())) continue;
        const std::optional<AgentProcessIdentity> identity =
            held_agent_identity(pid, pidfd.get(), images);
        // Checked again after the identity reads, so a process that exited while being read is not
        // kept.
        if (!identity || !is_process_running(pidfd.get())) continue;
        AgentProcessInfo info;
        info.identity = *identity;
        info.parent_pid = parent_pid_of(pid);
        info.process = std::move(pidfd);
        list.push_back(std::move(info));
    }
    return list;
}

void stop_existing_agent_processes(const std::filesystem::path& root,
                                   const std::filesystem::path& log_path, AgentStopReport& report,
                                   bool strict, const AgentStopPacing& pacing) {
    int empty_passes = 0;
    // pass counts up after each pause, so empty and busy passes alike use up the 40-pass limit.
    for (int pass = 0; pass < agent_stop_max_passes;) {
        std::vector<AgentProcessInfo> list = enumerate_agent_processes(root);
        if (list.empty()) {
            // Two empty enumerations in a row end the stop, so a process started just after one
            // pass is still caught; any pass that finds something resets the count.
            if (++empty_passes == 2) return;
        } else {
            record_stop_candidates(root, list, report);
            empty_passes = 0;
            // Every process of a pass is preflighted before any is killed, so a changed identity
            // fails the pass before anything is stopped.
            for (AgentProcessInfo& info : list) preflight(info);
            for (AgentProcessInfo& info : list) {
                if (info.record_index >= report.records.size()) {
                    refuse("Brenmarlow Agent process has no retained termination record.");
                }
                stop_agent_process(info, report.records[info.record_index], log_path, strict);
            }
        }
        pacing.pause(agent_stop_pass_pause);
        ++pass;
    }
    // Reached after 40 passes, about 4 s of pauses, without two empty passes in a row.
    refuse("Old Brenmarlow Agent is still running. Close it and run the installer again.");
}

void stop_agent_process(AgentProcessInfo& info, AgentTerminationRecord& record,
                        const std::filesystem::path& log_path, bool strict) {
    if (!info.preflight_done) {
        refuse("Refusing to stop a Brenmarlow Agent process without final identity preflight.");
    }
    if (record.identity != info.identity || record.parent_pid != info.parent_pid) {
        refuse("Brenmarlow Agent termination record does not match the retained identity.");
    }
    // A process already gone at preflight needs no kill and gets no log line.
    if (!info.running_at_preflight) return;
    if (!info.process) refuse("Prevalidated Brenmarlow Agent process lost its retained handle.");
    const std::string line =
        "Stopping Brenmarlow Agent process pid=" + pid_text(info.identity.pid) +
        " creation_time=" + std::to_string(info.identity.creation_time) +
        " image=" + info.identity.image_path;
    try {
        append_installer_log(log_path, line);
    } catch (const std::exception&) {
        // A failed log line stops the kill only when strict; otherwise the process is killed
        // without its line.
        if (strict) throw;
    }
    terminate_retained_process(info.identity.pid, record, info);
    // Cleared so a second stop of the same info returns early instead of signalling again.
    info.running_at_preflight = false;
}

void terminate_retained_process(pid_t pid, AgentTerminationRecord& record, AgentProcessInfo& info) {
    const std::string prefix =
        "Could not stop prevalidated Brenmarlow Agent process pid=" + pid_text(pid);
    const int before = wait_for_exit(info.process.get(), std::chrono::milliseconds(0));
    // A process that exited since preflight is left alone, and its record stays not terminated.
    if (before == 1) return;
    if (before < 0) {
        refuse(prefix + "; pre-termination WaitForSingleObject failed with Win32 error " +
               std::to_string(errno) + ".");
    }
    const bool sent = platform::exec_support::send_through_pidfd(info.process.get(), SIGKILL) == 0;
    // errno is saved at once because the wait below may change it before the failure text is
    // built.
    const int send_error = errno;
    // Set as soon as SIGKILL was delivered, before the wait, so a later timeout still leaves the
    // report showing a kill was sent.
    if (sent) record.terminated = true;
    const int after = wait_for_exit(info.process.get(), agent_termination_wait);
    if (after == 1) return;
    const int wait_error = errno;
    const std::string timeout = std::to_string(agent_termination_wait.count());
    if (sent) {
        if (after == 0) {
            refuse("Timed out after " + timeout +
                   " ms waiting for terminated Brenmarlow Agent process pid=" + pid_text(pid) +
                   ".");
        }
        refuse("Post-termination WaitForSingleObject failed for Brenmarlow Agent process pid=" +
               pid_text(pid) + " with Win32 error " + std::to_string(wait_error) + ".");
    }
    // The signal failed: a process still running means the kill did not take, otherwise the
    // follow-up wait itself failed.
    const std::string failed =
        "TerminateProcess failed for retained Brenmarlow Agent process pid=" + pid_text(pid) +
        " with Win32 error " + std::to_string(send_error);
    if (after == 0) refuse(failed + "; the same handle is still running.");
    refuse(failed + "; follow-up WaitForSingleObject failed with Win32 error " +
           std::to_string(wait_error) + ".");
}

}  // namespace brenmarlow::agent_installer
