/*
 * Finds a process's live descendants from one /proc snapshot and kills them through pidfds.
 * descendant_pidfds first maps each live parent to its children, then walks that map from the root
 * with a stack, opening a pidfd for each child and keeping it only if the child still has the same
 * parent; kill_through_pidfds then sends SIGKILL through each kept pidfd.
 */
#include "platform/process_tree.h"

#include <signal.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "platform/exec_support.h"
#include "platform/process_stat.h"

namespace brenmarlow::platform {
namespace {

// The parent in /proc/<pid>/stat, or nothing when the process is gone or a zombie.
std::optional<pid_t> live_parent_of(const std::filesystem::path& proc_root, pid_t pid) {
    const auto stat = read_process_stat(pid, proc_root);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return stat->parent;
}

}  // namespace

std::vector<UniqueFd> descendant_pidfds(pid_t root, const std::filesystem::path& proc_root) {
    std::multimap<pid_t, pid_t> children_of;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(proc_root, error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        // Zombies and processes that vanished get no entry, so nothing is found below them.
        if (const auto parent = live_parent_of(proc_root, pid)) children_of.emplace(*parent, pid);
    }
    std::vector<UniqueFd> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t parent = pending.back();
        pending.pop_back();
        const auto [first, last] = children_of.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            UniqueFd process(exec_support::open_pidfd(it->second));
            // The parent is read again after the open: a pid reused since the scan names another
            // process, which is dropped along with anything below it. The root itself is never in
            // the result.
            if (!process || live_parent_of(proc_root, it->second) != parent) continue;
            found.push_back(std::move(process));
            pending.push_back(it->second);
        }
    }
    return found;
}

void kill_through_pidfds(const std::vector<UniqueFd>& processes) noexcept {
    for (const UniqueFd& process : processes) {
        exec_support::send_through_pidfd(process.get(), SIGKILL);
    }
}

}  // namespace brenmarlow::platform
