/*
 * Kills every live process of one session by scanning /proc. live_members collects the pids whose
 * stat names the session, process_session_of reads that field, and kill_session repeats rounds of
 * listing, opening a pidfd for each pid, rechecking its session and sending SIGKILL, until none is
 * left or the limit passes.
 */
#include "platform/process_session.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include "platform/exec_support.h"
#include "platform/process_stat.h"
#include "platform/unique_fd.h"

namespace brenmarlow::platform {
namespace {

// Only names made wholly of digits are pids, so "self" is skipped, and zombies count as gone. A
// /proc that cannot be listed gives an empty list.
std::vector<pid_t> live_members(pid_t session) {
    std::vector<pid_t> members;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (parsed != std::errc() || end != name.data() + name.size()) continue;
        if (process_session_of(pid) == session) members.push_back(pid);
    }
    return members;
}

}  // namespace

std::optional<pid_t> process_session_of(pid_t pid, const std::filesystem::path& proc) {
    const auto stat = read_process_stat(pid, proc);
    if (!stat || stat->state == 'Z' || stat->state == 'X' || stat->fields.size() <= 6 - 3) {
        return std::nullopt;
    }
    pid_t session = 0;
    // fields[3] is proc(5) field 6: for "7 (sh) S 1 7 7 ..." the fields run S, 1, 7, 7, so the
    // session is 7.
    const std::string& field = stat->fields[6 - 3];  // "pid (comm) state ppid pgrp session"
    const auto [end, parsed] = std::from_chars(field.data(), field.data() + field.size(), session);
    if (parsed != std::errc()) return std::nullopt;
    return session;
}

bool kill_session(pid_t session, std::chrono::milliseconds limit) {
    if (session <= 1) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::vector<pid_t> members = live_members(session);
        if (members.empty()) return true;
        for (const pid_t pid : members) {
            const UniqueFd pidfd(exec_support::open_pidfd(pid));
            if (!pidfd) continue;
            // The pidfd names whatever has this pid now; only a member of the session is hit.
            if (process_session_of(pid) != session) continue;
            exec_support::send_through_pidfd(pidfd.get(), SIGKILL);
        }
        // After the deadline one last listing decides the result; before it, a 5 ms pause lets the
        // killed processes die.
        if (std::chrono::steady_clock::now() >= deadline) return live_members(session).empty();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace brenmarlow::platform
