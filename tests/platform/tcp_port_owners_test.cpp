/*
 * Tests tcp_port_owners against a fake /proc in a temporary directory and against the real one.
 * FakeProc writes tcp and tcp6 tables under its net folder and gives processes fd symlinks of the
 * form socket:[inode], so a table row's inode can be tied to a pid. The first two tests read only
 * that fake tree through ProcFiles. The last opens a real loopback listener and uses the default
 * sources.
 */
#include "platform/tcp_port_owners.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "protocol/net/tcp_socket.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryDirectory;

constexpr const char* header =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Builds one table line in the kernel layout: the local address as hex ip:port, a zero remote
// address, the state in hex (0A listening, 01 established), then the inode in its column.
std::string row(const std::string& local, const std::string& state, std::uint64_t inode) {
    return "   0: " + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
           " 1 0000000000000000 100 0 0 10 0\n";
}

// A /proc with two processes: 41 holds the IPv4 listener, 42 a connection from the port; the
// IPv6 listener belongs to nobody we can read.
struct FakeProc {
    TemporaryDirectory root;
    ProcFiles files;
    FakeProc() {
        files.proc_root = root.path();
        files.net_folder = "thread-self/net";
        // Port 96B4 hex is 38580, the port the tests ask for. The third row, on 1F90 hex (8080),
        // is the only one the port filter leaves out.
        root.write("thread-self/net/tcp", std::string(header) + row("00000000:96B4", "0A", 1001) +
                                              row("0100007F:96B4", "01", 1002) +
                                              row("0100007F:1F90", "0A", 1003));
        root.write("thread-self/net/tcp6",
                   std::string(header) + row("00000000000000000000000000000000:96B4", "0A", 1004));
        socket_link(41, 7, 1001);
        socket_link(42, 3, 1002);
        // Pid 43 owns only the row on the other port, so it never appears in any result below.
        socket_link(43, 5, 1003);
    }
    void socket_link(int pid, int fd, std::uint64_t inode) {
        const fs::path folder = fs::path(root.path()) / std::to_string(pid) / "fd";
        fs::create_directories(folder);
        fs::create_symlink("socket:[" + std::to_string(inode) + "]", folder / std::to_string(fd));
    }
};

TEST(TcpPortOwners, ListenersAndAllRowsFromBothTables) {
    FakeProc proc;
    const auto listeners = tcp_port_owners(38580, TcpRows::listeners, 0, proc.files);
    ASSERT_EQ(listeners.size(), 2U);
    EXPECT_EQ(listeners[0].pid, 41);
    EXPECT_FALSE(listeners[1].pid.has_value()) << "an unreadable owner was dropped";
    EXPECT_EQ(listeners[1].inode, 1004U);

    // With TcpRows::all, the established row of pid 42 joins the two listeners. The indexes
    // checked here rely on IPv4 rows coming before IPv6 ones.
    const auto all = tcp_port_owners(38580, TcpRows::all, 42, proc.files);
    ASSERT_EQ(all.size(), 3U);
    EXPECT_EQ(all[0].pid, 41);
    EXPECT_EQ(all[1].pid, 42);
    EXPECT_FALSE(all[2].pid.has_value());

    EXPECT_TRUE(tcp_port_owners(9, TcpRows::all, 0, proc.files).empty());
}

TEST(TcpPortOwners, MissingIpv4TableIsAnErrorAndMissingIpv6IsEmpty) {
    FakeProc proc;
    fs::remove(fs::path(proc.root.path()) / "thread-self/net/tcp6");
    EXPECT_EQ(tcp_port_owners(38580, TcpRows::listeners, 0, proc.files).size(), 1U);
    fs::remove(fs::path(proc.root.path()) / "thread-self/net/tcp");
    EXPECT_THROW(tcp_port_owners(38580, TcpRows::listeners, 0, proc.files), std::system_error);
}

TEST(TcpPortOwners, FindsThisProcessListeningOnLoopback) {
    net::TcpListener listener = net::TcpListener::listen({"127.0.0.1", 0});
    const auto owners = tcp_port_owners(listener.port(), TcpRows::listeners);
    ASSERT_EQ(owners.size(), 1U);
    EXPECT_EQ(owners[0].pid, ::getpid());
}

}  // namespace
}  // namespace brenmarlow::platform
