#pragma once
// Reading a process's files under /proc. The process may end between the open and the read, and
// the read then fails with ESRCH: callers get "gone", never an exception. Stateless; any thread.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brenmarlow::platform {

// The whole file; nothing when it cannot be opened or read.
std::optional<std::string> read_process_file(const std::filesystem::path& path);

struct ProcessStat {
    std::string name;  // the kernel's short command name (15 bytes at most)
    char state = '?';
    pid_t parent = 0;
    // Field 3 (the state) onwards, so that field N of proc(5) is fields[N - 3].
    std::vector<std::string> fields;
};

// /proc/<pid>/stat, split; nothing when the process is gone or the text is cut short.
std::optional<ProcessStat> read_process_stat(pid_t pid,
                                             const std::filesystem::path& proc_root = "/proc");

}  // namespace brenmarlow::platform
