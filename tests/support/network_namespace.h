#pragma once
// Tests that broadcast run inside a network namespace of their own: a thread unshares its
// network, brings lo up, gives it a second, non-loopback address (kForeignAddress) and routes the
// limited broadcast address through it, so a broadcast reaches sockets of that namespace only.
// Tests that need a LAN interface instead get a veth pair whose both ends stay in the namespace.
// Threads and processes started from that thread share its namespace; the rest of the test
// process stays on its own network. Also a scripted discovery responder on that network.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/net/discovery.h"
#include "tests/support/loopback_interface.h"

namespace brenmarlow::test_support {

inline constexpr const char* kForeignAddress = "198.51.100.7";

inline sockaddr_in ipv4(const char* text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &address.sin_addr);
    return address;
}

// Sets up the calling thread's fresh namespace as above. Returns an error text.
inline std::string configure_namespace() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "socket: " + std::string(std::strerror(errno));
    }
    std::string error = bring_loopback_up(fd);
    if (error.empty()) {
        ifreq alias{};
        std::strcpy(alias.ifr_name, "lo:1");
        const sockaddr_in address = ipv4(kForeignAddress, 0);
        std::memcpy(&alias.ifr_addr, &address, sizeof(address));
        if (::ioctl(fd, SIOCSIFADDR, &alias) != 0) {
            error = "SIOCSIFADDR";
        }
    }
    if (error.empty()) {
        rtentry route{};
        const sockaddr_in broadcast = ipv4("255.255.255.255", 0);
        std::memcpy(&route.rt_dst, &broadcast, sizeof(broadcast));
        std::memcpy(&route.rt_genmask, &broadcast, sizeof(broadcast));
        route.rt_flags = RTF_UP | RTF_HOST;
        char device[] = "lo";
        route.rt_dev = device;
        if (::ioctl(fd, SIOCADDRT, &route) != 0) {
            error = "SIOCADDRT";
        }
    }
    if (!error.empty()) {
        error += ": " + std::string(std::strerror(errno));
    }
    ::close(fd);
    return error;
}

// Runs /usr/sbin/ip (iproute2) with `arguments`, its output discarded. Returns an error text.
inline std::string run_ip(const std::vector<std::string>& arguments) {
    std::vector<std::string> words{"/usr/sbin/ip"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return "fork: " + std::string(std::strerror(errno));
    }
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return {};
    }
    std::string command;
    for (const std::string& word : words) {
        command += word + " ";
    }
    return command + "failed";
}

// A veth pair made inside the namespace: `address` (with its prefix, "198.51.100.7/24") on
// `name`, nothing on `peer`. Both ends stay in the namespace, so nothing sent to the address
// leaves it.
struct VethPair {
    std::string name;
    std::string peer;
    std::string address;
};

// Brings lo up and adds `pair`, both ends up, in the calling thread's fresh namespace. Returns an
// error text.
inline std::string configure_veth_namespace(const VethPair& pair) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return "socket: " + std::string(std::strerror(errno));
    }
    std::string error = bring_loopback_up(fd);
    if (!error.empty()) {
        error += ": " + std::string(std::strerror(errno));
    }
    ::close(fd);
    for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
             {"link", "add", pair.name, "type", "veth", "peer", "name", pair.peer},
             {"address", "add", pair.address, "dev", pair.name},
             {"link", "set", pair.peer, "up"},
             {"link", "set", pair.name, "up"}}) {
        if (!error.empty()) {
            break;
        }
        error = run_ip(step);
    }
    return error;
}

struct NamespaceRun {
    bool permitted = true;
    std::string error;
    std::string thrown;  // what the body threw, which would otherwise end the whole suite
};

// A network namespace belongs to a thread, so unsharing on a fresh thread leaves the test
// process (and every other test) on its own network. `body` runs there once `configure`, run
// there first, returned no error text.
inline NamespaceRun run_in_fresh_network_namespace(const std::function<std::string()>& configure,
                                                   const std::function<void()>& body) {
    NamespaceRun run;
    std::thread thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            run.permitted = false;
            run.error = std::strerror(errno);
            return;
        }
        run.error = configure();
        if (!run.error.empty()) return;
        try {
            body();
        } catch (const std::exception& error) {
            run.thrown = error.what();
        } catch (...) {
            run.thrown = "an exception of unknown type";
        }
    });
    thread.join();
    return run;
}

// Loopback with kForeignAddress and the broadcast route, as above.
inline NamespaceRun run_in_network_namespace(const std::function<void()>& body) {
    return run_in_fresh_network_namespace(configure_namespace, body);
}

// Loopback and `pair`.
inline NamespaceRun run_in_network_namespace_with_veth(const VethPair& pair,
                                                       const std::function<void()>& body) {
    return run_in_fresh_network_namespace([&pair] { return configure_veth_namespace(pair); }, body);
}

// Skips the test when unsharing is refused, fails it when the set-up failed.
#define CHECK_NAMESPACE_RUN(...)                                                            \
    do {                                                                                    \
        const ::brenmarlow::test_support::NamespaceRun run = (__VA_ARGS__);                 \
        if (!run.permitted) {                                                               \
            GTEST_SKIP() << "creating a network namespace is not permitted (run as root): " \
                         << run.error;                                                      \
        }                                                                                   \
        ASSERT_EQ(run.error, "") << "network namespace set-up failed";                      \
        EXPECT_EQ(run.thrown, "") << "the test body threw";                                 \
    } while (false)

#define RUN_IN_NETWORK_NAMESPACE(...) \
    CHECK_NAMESPACE_RUN(::brenmarlow::test_support::run_in_network_namespace(__VA_ARGS__))

#define RUN_IN_NETWORK_NAMESPACE_WITH_VETH(pair, ...) \
    CHECK_NAMESPACE_RUN(                              \
        ::brenmarlow::test_support::run_in_network_namespace_with_veth(pair, __VA_ARGS__))

inline int bound_udp_socket(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = ipv4(address, port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        throw std::runtime_error("test socket set-up failed: " + std::string(std::strerror(errno)));
    }
    return fd;
}

inline std::uint16_t local_port(int fd) {
    sockaddr_in local{};
    socklen_t size = sizeof(local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.sin_port);
}

struct Reply {
    int fd;
    std::string datagram;
};

// Answers the first request on the discovery port with scripted datagrams, sent from sockets
// on two loopback ports and one non-loopback address. Construct inside the namespace.
class ScriptedResponder {
  public:
    ScriptedResponder()
        : listener(bound_udp_socket("0.0.0.0", net::lan_discovery_port)),
          loopback_a(bound_udp_socket("127.0.0.1", 0)),
          loopback_b(bound_udp_socket("127.0.0.1", 0)),
          foreign(bound_udp_socket(kForeignAddress, 0)) {}
    ~ScriptedResponder() {
        if (thread_.joinable()) {
            thread_.join();
        }
        for (const int fd : {listener, loopback_a, loopback_b, foreign}) {
            ::close(fd);
        }
    }
    ScriptedResponder(const ScriptedResponder&) = delete;
    ScriptedResponder& operator=(const ScriptedResponder&) = delete;

    void start(std::function<std::vector<Reply>(const std::string& nonce)> script) {
        thread_ = std::thread([this, script = std::move(script)] {
            pollfd entry{listener, POLLIN, 0};
            if (::poll(&entry, 1, 5000) != 1) {
                return;
            }
            char buffer[2048];
            sockaddr_in source{};
            socklen_t size = sizeof(source);
            const ssize_t received = ::recvfrom(listener, buffer, sizeof(buffer), 0,
                                                reinterpret_cast<sockaddr*>(&source), &size);
            if (received < 0) {
                return;
            }
            request_.assign(buffer, static_cast<std::size_t>(received));
            const std::string nonce = net::parse_lan_discovery_request(request_).value_or("");
            for (const Reply& reply : script(nonce)) {
                ::sendto(reply.fd, reply.datagram.data(), reply.datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&source), sizeof(source));
            }
        });
    }

    // The request datagram received, empty when none arrived.
    std::string finish() {
        thread_.join();
        return request_;
    }

    const int listener;
    const int loopback_a;
    const int loopback_b;
    const int foreign;

  private:
    std::thread thread_;
    std::string request_;
};

}  // namespace brenmarlow::test_support
