#pragma once
// Ending every process of one session (the session a child made with setsid), including those
// that left its process group or were reparented when their parent died.
//
// Threading: no state; any thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>

namespace brenmarlow::platform {

// The session id of a live (non-zombie) process from <proc>/<pid>/stat; nothing when it is gone
// or a zombie.
std::optional<pid_t> process_session_of(pid_t pid, const std::filesystem::path& proc = "/proc");

// SIGKILL to each live process whose session id is `session`, again and again until none is
// left or `limit` has passed; true when none is left. Each process is signalled through a pidfd
// opened first and its session checked again after the open, so a pid reused meanwhile is never
// hit. The caller reaps its own children.
bool kill_session(pid_t session, std::chrono::milliseconds limit);

}  // namespace brenmarlow::platform
