// BrenmarlowClient as a process: exit codes and texts, the agent channel check on standard
// input, secrets kept out of warnings, and the stop signals with the keep-awake holds.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "tests/support/fake_logind.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/xvfb.h"

namespace brenmarlow::client {
namespace {

using test_support::FakeLogind;
using test_support::ProgramProcess;
using Words = std::vector<std::string>;

const std::string usage_start = "\nUsage:\n  BrenmarlowClient --mode host ";

// The client with no system bus: keep-awake attempts fail quietly.
class ClientProcess : public ProgramProcess {
  public:
    explicit ClientProcess(const Words& arguments, int input = -1, Words environment = {})
        : ProgramProcess(BRENMARLOW_CLIENT_BINARY, arguments, with_bus(std::move(environment)),
                         input) {}

  private:
    static Words with_bus(Words environment) {
        for (const std::string& entry : environment) {
            if (entry.starts_with("DBUS_SYSTEM_BUS_ADDRESS=")) {
                return environment;
            }
        }
        environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/brenmarlow-bus");
        return environment;
    }
};

TEST(ClientProgram, ArgumentErrorsEndWithUsageAndTwo) {
    const std::pair<Words, std::string> cases[] = {
        {{}, "BrenmarlowClient argument error: --mode is required."},
        {{"--mode", "host", "--device", "h1", "--stream-backend", "webrtc"},
         "BrenmarlowClient argument error: WebRTC stream backend is not compiled into this "
         "Brenmarlow build."},
        {{"--mode", "host", "--device", "h1", "--config", "/nonexistent/client.conf"},
         "BrenmarlowClient argument error: Cannot open --config: /nonexistent/client.conf (No "
         "such file or directory)"},
    };
    for (const auto& [words, expected] : cases) {
        ClientProcess client(words);
        EXPECT_EQ(client.wait_exit(), 2) << expected;
        EXPECT_EQ(client.err().rfind(expected + usage_start, 0), 0u) << client.err();
        EXPECT_EQ(client.out(), "");
    }
}

TEST(ClientProgram, SecretsOnTheCommandLineAreWarnedAboutButNeverShown) {
    ClientProcess client({"--mode", "host", "--device", "h1", "--token", "tok-3f9a",
                          "--device-token", "dev-77c1", "--transport-secret", "tr-51e0",
                          "--reconnect-attempts", "-1"});
    EXPECT_EQ(client.wait_exit(), 2);
    for (const char* option : {"--token", "--device-token", "--transport-secret"}) {
        EXPECT_NE(client.err().find(std::string("[BrenmarlowClient] ") + option +
                                    " is visible to other local users in the process arguments; "
                                    "prefer " +
                                    option + "-file.\n"),
                  std::string::npos);
    }
    for (const char* secret : {"tok-3f9a", "dev-77c1", "tr-51e0"}) {
        EXPECT_EQ(client.err().find(secret), std::string::npos) << secret;
        EXPECT_EQ(client.out().find(secret), std::string::npos) << secret;
    }
}

TEST(ClientProgram, KeepAwakeWithoutABusIsToldAndTheModeGoesOn) {
    ClientProcess client({"--mode", "host", "--device", "h1", "--server", "127.0.0.1:1"});
    EXPECT_EQ(client.wait_exit(), 1);
    // The code, then in words what is missing (no system bus here, and no display).
    const std::string told =
        "[BrenmarlowClient] 无法启用防自动锁屏 / Could not enable the host "
        "keep-awake request. error=2 (the machine may still go to sleep: no login manager "
        "(systemd-logind) on the system bus took the request (sd_bus_open_system: No such file or "
        "directory); the screen saver may still start: the X display did not let it be suspended "
        "(Connection refused))\n";
    EXPECT_EQ(client.err().rfind(told, 0), 0u) << client.err();
    EXPECT_NE(client.err().find("BrenmarlowClient fatal error: ", told.size()), std::string::npos);
}

// One end of an AF_UNIX pair of `type`, made by this process; the other end is kept.
struct SocketPair {
    // SOCK_CLOEXEC keeps both ends from being inherited across exec, so a spawned client only gets
    // an end that is handed to it as input.
    explicit SocketPair(int type) {
        if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) {
            throw std::runtime_error("socketpair failed");
        }
    }
    // Closes both ends. The constructor throws before filling `ends` when socketpair fails, so a
    // fully built pair always has two real descriptors.
    ~SocketPair() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
    int ends[2] = {-1, -1};
};

// A SEQPACKET end made by another process (not our parent, and not root): a helper that
// drops to nobody when it can, makes the pair and passes one end back.
class ForeignChannel {
  public:
    // The courier is a datagram pair made before fork, so the helper and this process share it.
    // The helper sends one end of its own SEQPACKET pair over courier end 1, and this process
    // receives it on end 0, blocking until the message arrives.
    ForeignChannel() {
        SocketPair courier(SOCK_DGRAM);
        helper_ = ::fork();
        if (helper_ == 0) {
            // The group is dropped before the user, because a process that is no longer root
            // cannot change its groups. Failing either drop ends the helper with 1 instead of
            // sending a root-made channel.
            if (::geteuid() == 0 &&
                (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
                ::_exit(1);
            }
            // The pair is made after the drop, so both ends belong to the helper's process and
            // user, not to the test's.
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
                ::_exit(1);
            }
            send_descriptor(courier.ends[1], pair[0]);
            // Nothing is ever sent on the courier, so this read blocks. The helper stays alive and
            // keeps pair[1] open, so the passed end stays connected for the whole test.
            char byte = 0;
            while (::read(courier.ends[1], &byte, 1) > 0) {  // held until the test ends
            }
            ::_exit(0);
        }
        descriptor_ = receive_descriptor(courier.ends[0]);
    }
    // SIGKILL ends the helper's blocking read, and waitpid reaps it so no zombie is left behind.
    ~ForeignChannel() {
        ::close(descriptor_);
        ::kill(helper_, SIGKILL);
        int status = 0;
        ::waitpid(helper_, &status, 0);
    }
    int descriptor() const { return descriptor_; }

  private:
    // One byte with room for one passed descriptor.
    struct DescriptorMessage {
        char byte = 'x';
        iovec data{&byte, 1};
        // Aligned for cmsghdr and sized by CMSG_SPACE, so it holds exactly one header carrying one
        // int descriptor.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        // msghdr points into this same object, so a DescriptorMessage must not be copied or moved;
        // a copy would still point at the original's buffers.
        DescriptorMessage() {
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
        }
    };

    // The data byte carries an SCM_RIGHTS header holding `descriptor`. sendmsg's result is not
    // checked here; a failed send shows up as the receiver's exception.
    static void send_descriptor(int courier, int descriptor) {
        DescriptorMessage passed;
        cmsghdr* header = CMSG_FIRSTHDR(&passed.message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
        ::sendmsg(courier, &passed.message, 0);
    }
    static int receive_descriptor(int courier) {
        DescriptorMessage passed;
        // Exactly the one data byte and a control header are required. Only the first header is
        // read, since the sender puts in just one.
        if (::recvmsg(courier, &passed.message, 0) != 1 ||
            CMSG_FIRSTHDR(&passed.message) == nullptr) {
            throw std::runtime_error("the helper passed no descriptor");
        }
        int descriptor = -1;
        std::memcpy(&descriptor, CMSG_DATA(CMSG_FIRSTHDR(&passed.message)), sizeof(int));
        return descriptor;
    }

    pid_t helper_ = -1;
    int descriptor_ = -1;
};

TEST(ClientProgram, AgentAuthorizationNeedsOurParentsSeqpacketChannel) {
    // Port 0 lets the OS pick a free port. The listener is only used to check later that no
    // refused client connected.
    net::TcpListener relay = net::TcpListener::listen({"127.0.0.1", 0});
    const Words words = {"--mode",
                         "host",
                         "--device",
                         "h1",
                         "--server",
                         "127.0.0.1:" + std::to_string(relay.port()),
                         "--allow-system-sleep",
                         "--require-agent-authorization"};
    const std::string refusal =
        "BrenmarlowClient fatal error: Agent authorization IPC is required before Host startup.\n";

    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    test_support::TemporaryDirectory directory;
    // A regular file with one byte, so standard input is readable but is not a socket.
    const int file = ::open(directory.write("stdin", "x").c_str(), O_RDONLY | O_CLOEXEC);
    SocketPair stream(SOCK_STREAM);
    ForeignChannel foreign;
    // Each entry must end the client with code 1 and exactly the refusal text. Entry -1 is the
    // case this test names /dev/null.
    const std::pair<const char*, int> unusable[] = {
        {"pipe", pipe_ends[0]},
        {"file", file},
        {"stream pair", stream.ends[1]},
        {"another process's pair", foreign.descriptor()},
        {"/dev/null", -1}};
    for (const auto& [name, input] : unusable) {
        ClientProcess client(words, input);
        EXPECT_EQ(client.wait_exit(), 1) << name;
        EXPECT_EQ(client.err(), refusal) << name;
    }
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ::close(file);
    // None of the refused clients reached the relay, so the refusal comes before any connection.
    EXPECT_FALSE(relay.accept(1).has_value());

    // Our own pair: we are the client's parent, so the client takes the channel and asks its
    // first question over it (it then waits for our answer, which never comes).
    SocketPair own(SOCK_SEQPACKET);
    // The client gets ends[1] as standard input, and the test keeps ends[0] to read its question.
    ClientProcess client(words, own.ends[1]);
    pollfd question{own.ends[0], POLLIN, 0};
    // Waits up to 10000 ms for the client's first packet.
    EXPECT_EQ(::poll(&question, 1, 10000), 1);
    char packet[256];
    // MSG_DONTWAIT keeps the test from hanging if poll gave up without a packet.
    EXPECT_GT(::recv(own.ends[0], packet, sizeof packet, MSG_DONTWAIT), 0);
    // The client is still running and waiting for an answer, so only the standard error read so
    // far is checked.
    client.read_available();
    EXPECT_EQ(client.err().find("Agent authorization IPC"), std::string::npos) << client.err();
}

TEST(ClientProgram, StopSignalsEndTheBackOffWithZeroAndReleaseKeepAwake) {
    FakeLogind logind;
    test_support::Xvfb xvfb;
    // Port 1 on loopback gives a refused connection. The 60000 ms first delay keeps the client
    // parked in its back-off while the test signals it.
    const Words words = {"--mode",
                         "host",
                         "--device",
                         "h1",
                         "--server",
                         "127.0.0.1:1",
                         "--reconnect-attempts",
                         "5",
                         "--reconnect-delay-ms",
                         "60000",
                         "--reconnect-max-delay-ms",
                         "60000"};
    const Words environment = {"DBUS_SYSTEM_BUS_ADDRESS=" + logind.address(),
                               "DISPLAY=" + xvfb.display()};
    // The expected exit codes: 0 for each handled stop signal, and -1 from wait_exit for SIGKILL,
    // where the client runs no handler at all.
    const std::pair<int, int> signals[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGHUP, 0}, {SIGKILL, -1}};
    // FakeLogind's list grows by one per run and is never cleared, so after run n it holds n
    // inhibitors.
    std::size_t held = 0;
    for (const auto& [number, expected] : signals) {
        ClientProcess client(words, -1, environment);
        // This line shows the client has taken its hold and is waiting out the first back-off.
        ASSERT_TRUE(client.wait_for_stderr("reconnect attempt 1/5 in 60000 ms")) << client.err();
        EXPECT_NE(client.err().find("[BrenmarlowClient] 已防止远程主机自动休眠和熄屏 / Automatic "
                                    "host sleep and display-off are blocked.\n"),
                  std::string::npos);
        ++held;
        ASSERT_EQ(logind.inhibitors().size(), held);
        EXPECT_TRUE(FakeLogind::still_held(logind.inhibitors().back()));
        client.signal(number);
        EXPECT_EQ(client.wait_exit(), expected) << number;
        // The inhibitor is copied out so that wait_until polls the same one this run took. Even
        // after SIGKILL, its hold must end.
        const FakeLogind::Inhibitor inhibitor = logind.inhibitors().back();
        EXPECT_TRUE(FakeLogind::wait_until([&] { return !FakeLogind::still_held(inhibitor); }))
            << number;
    }
}

}  // namespace
}  // namespace brenmarlow::client
