#pragma once
// The processes that descend from one process, read from /proc. A job's children may start
// programs of their own in new sessions (the host's own relay, say), which the job's group
// kill does not reach; these let the job end them too.

#include <sys/types.h>

#include <filesystem>
#include <vector>

#include "platform/unique_fd.h"

namespace brenmarlow::platform {

// A pidfd for every live descendant of `root` (children first), each checked to still be the
// child of the process it was found under once its pidfd is open, so that a signal through it
// never reaches a process that took a reused pid. Processes that end meanwhile are left out.
std::vector<UniqueFd> descendant_pidfds(pid_t root,
                                        const std::filesystem::path& proc_root = "/proc");

// SIGKILL through each pidfd; those already gone are skipped.
void kill_through_pidfds(const std::vector<UniqueFd>& processes) noexcept;

}  // namespace brenmarlow::platform
