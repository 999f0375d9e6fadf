#pragma once
// Small pieces both child-start helpers build before fork (the child may not allocate).

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace brenmarlow::platform::exec_support {

// Debian 12's <sys/pidfd.h> lacks C linkage for C++, so the calls go through syscall().
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }

inline int send_through_pidfd(int pidfd, int signal_number) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal_number, nullptr, 0U));
}

// Gives up an effective and saved group other than the real one, between fork and execve: the
// agent's front end and host hold the agent group only that way (a supplementary group could not
// be dropped without privilege), and a program started for the user must not read the agent's
// secrets with it. 0, or the errno of setresgid.
inline int drop_effective_group() {
    const gid_t real = ::getgid();
    return ::setresgid(real, real, real) == 0 ? 0 : errno;
}

// The folder of a program path: its working directory.
inline std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// argv/envp form of `texts`, which must outlive the result.
inline std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace brenmarlow::platform::exec_support
