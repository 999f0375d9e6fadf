#pragma once
// Who holds a local TCP port: the rows of the kernel's TCP tables (IPv4 and IPv6) whose local
// port matches, and the processes whose descriptors hold those sockets. A socket that no
// readable process holds (another user's) is still reported, with no pid, so that a port held
// by someone we cannot see is never taken for a free one. Any thread; reads /proc only.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace brenmarlow::platform {

enum class TcpRows { listeners, all };

struct TcpPortOwner {
    std::optional<pid_t> pid;  // none: the socket is held by no process we can read
    std::uint64_t inode = 0;
};

struct ProcFiles {
    std::filesystem::path proc_root = "/proc";
    // Relative to proc_root: the calling thread's network namespace, which a thread that
    // unshared its namespace does not share with the process's main thread.
    std::filesystem::path net_folder = "thread-self/net";
};

// Distinct owners in table order, each pid once and every unowned socket once. The process
// `likely_pid` (0: none) is searched first, so the common case reads one fd folder. Throws
// std::system_error naming the table when the IPv4 table cannot be read; a missing IPv6 table
// (IPv6 off) counts as empty.
std::vector<TcpPortOwner> tcp_port_owners(std::uint16_t port, TcpRows rows, pid_t likely_pid = 0,
                                          const ProcFiles& files = {});

}  // namespace brenmarlow::platform
