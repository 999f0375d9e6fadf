/*
 * Finds which processes hold a local TCP port by reading /proc. collect_inodes parses the IPv4
 * table and then the IPv6 table into socket inodes on the port, and scan_process reads one
 * process's fd symlinks to map those inodes to pids. tcp_port_owners scans the likely pid first,
 * then walks the numeric /proc entries until each wanted inode has a pid. It then folds the
 * inodes, in table order, into one entry per pid plus at most one entry with no pid.
 */
#include "platform/tcp_port_owners.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace brenmarlow::platform {
namespace {

namespace fs = std::filesystem;

// The state field of a listening socket in the kernel's TCP tables, compared as text, so it must
// match the table's upper-case hex.
constexpr std::string_view listen_state = "0A";

// The socket inodes of the rows on `port`, in table order. Rows look like
// "0: 0100007F:96B4 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 12345 ...".
void collect_inodes(const fs::path& table, bool required, std::uint16_t port, TcpRows rows,
                    std::vector<std::uint64_t>& inodes) {
    std::ifstream in(table);
    if (!in) {
        // ifstream does not promise to set errno, so a zero errno falls back to ENOENT; only a
        // missing optional table is skipped, and any other error throws even for tcp6.
        const int error = errno != 0 ? errno : ENOENT;
        if (!required && error == ENOENT) return;
        throw std::system_error(error, std::generic_category(), "read " + table.string());
    }
    std::string line;
    // The first line is the column header and holds no socket.
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        std::uint64_t inode = 0;
        // Rows with fewer than ten fields or a non-numeric inode are skipped instead of failing
        // the whole scan.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        // The local address ends in ':' and the port in hex, so the last colon is taken;
        // '0100007F:96B4' gives 0x96B4, which is 38580.
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        unsigned long row_port = 0;
        try {
            row_port = std::stoul(local.substr(colon + 1), nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        // Inode 0 marks a socket held by no descriptor, which no fd scan could match.
        if (row_port != port || inode == 0) continue;
        if (rows == TcpRows::listeners && state != listen_state) continue;
        // The linear search keeps first-seen order and drops inodes repeated across rows or across
        // tcp and tcp6.
        if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) inodes.push_back(inode);
    }
}

// Adds the inodes of the sockets that `pid` holds and that are wanted, pointing at `pid`.
void scan_process(const fs::path& fd_folder, pid_t pid,
                  const std::unordered_set<std::uint64_t>& wanted,
                  std::unordered_map<std::uint64_t, pid_t>& found) {
    std::error_code error;
    fs::directory_iterator entries(fd_folder, error);
    // An unreadable fd folder, from a process that exited or belongs to another user, adds
    // nothing.
    if (error) return;  // gone, or another user's
    for (const auto& entry : entries) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (error) continue;
        const std::string text = target.string();
        if (!text.starts_with("socket:[") || !text.ends_with("]")) continue;
        std::uint64_t inode = 0;
        try {
            // Strips the 8-character 'socket:[' prefix and the closing bracket, so
            // 'socket:[12345]' gives 12345.
            inode = std::stoull(text.substr(8, text.size() - 9));
        } catch (const std::exception&) {
            continue;
        }
        // emplace keeps the first pid recorded for an inode, so a socket shared by several
        // processes goes to the first one scanned.
        if (wanted.contains(inode)) found.emplace(inode, pid);
    }
}

// Only all-digit names are process entries; names such as 'self' yield nothing, as does a number
// too large for stol.
std::optional<pid_t> numeric_pid(const std::string& name) {
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    try {
        return static_cast<pid_t>(std::stol(name));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::vector<TcpPortOwner> tcp_port_owners(std::uint16_t port, TcpRows rows, pid_t likely_pid,
                                          const ProcFiles& files) {
    const fs::path net = files.proc_root / files.net_folder;
    std::vector<std::uint64_t> inodes;
    collect_inodes(net / "tcp", true, port, rows, inodes);
    collect_inodes(net / "tcp6", false, port, rows, inodes);
    if (inodes.empty()) return {};

    const std::unordered_set<std::uint64_t> wanted(inodes.begin(), inodes.end());
    std::unordered_map<std::uint64_t, pid_t> found;
    // Scanning the likely pid first lets the common case skip the full walk below.
    if (likely_pid > 0) {
        scan_process(files.proc_root / std::to_string(likely_pid) / "fd", likely_pid, wanted,
                     found);
    }
    if (found.size() < wanted.size()) {
        std::error_code error;
        // The error_code overload makes an unreadable proc_root end the walk with nothing found
        // instead of throwing; likely_pid is skipped as already scanned, and the walk stops once
        // every wanted inode has a pid.
        for (const auto& entry : fs::directory_iterator(files.proc_root, error)) {
            const auto pid = numeric_pid(entry.path().filename().string());
            if (!pid || *pid == likely_pid) continue;
            scan_process(entry.path() / "fd", *pid, wanted, found);
            if (found.size() == wanted.size()) break;
        }
    }

    std::vector<TcpPortOwner> owners;
    bool unknown_listed = false;
    // Iterating the vector rather than the map keeps table order in the result.
    for (const std::uint64_t inode : inodes) {
        const auto owner = found.find(inode);
        if (owner == found.end()) {
            // Only the first unowned socket is reported, with its inode; later unowned ones are
            // dropped.
            if (!unknown_listed) owners.push_back({std::nullopt, inode});
            unknown_listed = true;
            continue;
        }
        const bool listed = std::any_of(owners.begin(), owners.end(), [&](const TcpPortOwner& o) {
            return o.pid == owner->second;
        });
        // A pid holding several matching sockets appears once, with the inode of its first socket
        // in table order.
        if (!listed) owners.push_back({owner->second, inode});
    }
    return owners;
}

}  // namespace brenmarlow::platform
