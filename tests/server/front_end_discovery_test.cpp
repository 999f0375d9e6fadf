// The relay's discovery responder, run inside a network namespace of the test's own so that
// its UDP port and every datagram stay private to the test.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "protocol/net/discovery.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"
#include "tests/support/network_namespace.h"
#include "tests/support/test_support.h"

namespace brenmarlow::server {
namespace {

using testing::eventually;
using testing::RunningRelay;

// Starts a real relay with LAN discovery on a fixed UDP port and drives it from a socket the test
// owns. The tests check the exact reply text for bare and nonce-carrying requests, silence for
// malformed ones, and the advertised endpoint. They also check that TCP service survives a failed
// UDP bind, and that the responder thread exists only while discovery runs. Replies that carry a
// nonce are compared against a proof recomputed here with the shared token, so the relay and the
// test must agree on the message layout byte for byte.
constexpr std::uint16_t kDiscoveryPort = 38581;
// Shared by the relay's options and reference_proof; a proof only matches when both sides key the
// HMAC with this same text.
const std::string kToken = "lan-token";

// Builds an IPv4 loopback address with port and address in network byte order; port 0 lets bind
// pick an ephemeral port.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A UDP socket of the test on an ephemeral loopback port.
class Seeker {
  public:
    // Binding to loopback port 0 gives the seeker a source port of its own, which is where the
    // responder's answers come back.
    Seeker() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in local = loopback(0);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            throw std::runtime_error("seeker socket: " + std::string(std::strerror(errno)));
        }
    }
    ~Seeker() { ::close(fd_); }

    void send(const std::string& datagram) {
        const sockaddr_in to = loopback(kDiscoveryPort);
        if (::sendto(fd_, datagram.data(), datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
            throw std::runtime_error("sendto: " + std::string(std::strerror(errno)));
        }
    }
    // Waits up to timeout_ms for one datagram and returns its bytes, or nothing when poll times
    // out or fails or recv fails; recv would cut short a datagram longer than the 2048-byte
    // buffer.
    std::optional<std::string> receive(int timeout_ms = 3000) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, timeout_ms) <= 0) return std::nullopt;
        char buffer[2048];
        const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
        if (count < 0) return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(count));
    }

  private:
    int fd_;
};

// Recomputes the proof the responder must attach: an HMAC keyed by kToken over the versioned
// label, the nonce and the endpoint, one per line, so a change to any of the three changes the
// proof.
std::string reference_proof(std::string_view nonce, std::string_view endpoint) {
    const std::string message =
        "brenmarlow.lan-discovery.v1\n" + std::string(nonce) + "\n" + std::string(endpoint);
    return test_support::reference_hmac(kToken, message);
}

ServerOptions discovery_options() {
    ServerOptions options = testing::loopback_relay_options();
    options.token = kToken;
    options.discovery_enabled = true;
    options.discovery_listen = {"127.0.0.1", kDiscoveryPort};
    return options;
}

// Reads /proc/self/task/<tid>/comm for every thread of this process and reports whether any thread
// has exactly this name; Linux keeps at most 15 characters there, and relay-discovery is exactly
// 15, so truncation does not spoil the comparison.
bool thread_named(const std::string& name) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string text;
        if (std::getline(comm, text) && text == name) found = true;
    }
    ::closedir(tasks);
    return found;
}

TEST(DiscoveryResponder, AnswersBareAndNonceRequestsAndIgnoresMalformedOnes) {
    RUN_IN_NETWORK_NAMESPACE([] {
        RunningRelay relay(discovery_options());
        // With no advertise option the advertised endpoint is the relay's own TCP address, so it
        // is built from the port the relay actually got.
        const std::string endpoint = "127.0.0.1:" + std::to_string(relay.port());
        // The log line shows the UDP socket is bound; a datagram sent before that would find no
        // listener.
        ASSERT_TRUE(eventually([&] {
            return relay.log_contains("LAN discovery listening on 127.0.0.1:38581 advertise=" +
                                      endpoint);
        }));
        EXPECT_TRUE(thread_named("relay-discovery"));
        Seeker seeker;

        seeker.send("brenmarlow.discover");
        EXPECT_EQ(seeker.receive(), "brenmarlow.server=" + endpoint);

        // A CRLF request whose first nonce line is empty and whose second is abc must be answered
        // with nonce abc, and the reply uses plain LF line ends whatever the request used.
        seeker.send("brenmarlow.discover\r\nnonce=\r\nnonce=abc\r\n");
        EXPECT_EQ(seeker.receive(), "brenmarlow.server=" + endpoint +
                                        "\nnonce=abc\nproof=" + reference_proof("abc", endpoint));

        // None of these is answered; the bare request sent last must be the next answer.
        for (const std::string& ignored :
             {std::string("brenmarlow.discover\n"), std::string("brenmarlow.discover\r\n"),
              std::string("BRENMARLOW.DISCOVER"), std::string("brenmarlow.discover \nnonce=abc"),
              std::string("brenmarlow.discover\nnonce="), std::string("nonce=abc"),
              "brenmarlow.discover\nnonce=" + std::string(2000, 'a')}) {
            seeker.send(ignored);
        }
        seeker.send("brenmarlow.discover");
        EXPECT_EQ(seeker.receive(), "brenmarlow.server=" + endpoint);
        // A 50 ms wait for anything further confirms the bare request got exactly one reply.
        EXPECT_EQ(seeker.receive(50), std::nullopt);
        // For at least one of the ignored datagrams, the test expects the responder to log an
        // EMSGSIZE recvfrom failure rather than answer, and then to go on serving.
        EXPECT_TRUE(
            relay.log_contains("LAN discovery response failed: recvfrom failed with errno " +
                               std::to_string(EMSGSIZE)));

        // The client side of the exchange accepts the proven answer, and TCP still serves.
        const std::vector<net::LanDiscoveryCandidate> found =
            net::discover_lan_servers(300, "127.0.0.1", kToken);
        // Finding the relay through net::discover_lan_servers with the same token ties the
        // client's check of the answer to what the responder sent.
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.front().endpoint, endpoint);
        testing::RelayPeer peer(relay.port());
        testing::PeerRegistration registration;
        registration.device = "host-after-discovery";
        registration.token = kToken;
        peer.register_as(registration);
        EXPECT_TRUE(eventually([&] {
            return relay.log_contains("registered role=host device=host-after-discovery");
        }));

        // Stopping must also end the responder thread and leave no run error, as the next two
        // checks confirm.
        relay.stop();
        EXPECT_EQ(relay.run_error(), "");
        EXPECT_FALSE(thread_named("relay-discovery"));
    });
}

TEST(DiscoveryResponder, AdvertisesTheConfiguredEndpoint) {
    RUN_IN_NETWORK_NAMESPACE([] {
        ServerOptions options = discovery_options();
        // The advertised endpoint need not exist on this machine; the responder only reports it,
        // and the proof is computed over it instead of over the TCP address.
        options.advertise = protocol::Endpoint{"192.168.1.20", 38580};
        RunningRelay relay(std::move(options));
        ASSERT_TRUE(eventually([&] { return relay.log_contains("LAN discovery listening on"); }));
        Seeker seeker;
        // A nonce with no trailing line end is answered here, unlike the lone empty nonce that the
        // first test ignores.
        seeker.send("brenmarlow.discover\nnonce=7f");
        EXPECT_EQ(seeker.receive(), "brenmarlow.server=192.168.1.20:38580\nnonce=7f\nproof=" +
                                        reference_proof("7f", "192.168.1.20:38580"));
    });
}

TEST(DiscoveryResponder, BindFailureEndsOnlyTheResponder) {
    RUN_IN_NETWORK_NAMESPACE([] {
        // Holding the port without SO_REUSEADDR keeps the responder from binding it.
        const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in held = loopback(kDiscoveryPort);
        ASSERT_EQ(::bind(holder, reinterpret_cast<const sockaddr*>(&held), sizeof held), 0);

        // The relay still starts; only discovery is dropped, and the bind errno appears in the
        // log.
        RunningRelay relay(discovery_options());
        EXPECT_TRUE(eventually([&] {
            return relay.log_contains(
                "LAN discovery disabled after startup failure: bind failed with errno " +
                std::to_string(EADDRINUSE));
        }));
        // Registering a host over TCP after the failure shows the main service keeps working.
        testing::RelayPeer peer(relay.port());
        testing::PeerRegistration registration;
        registration.device = "host-without-discovery";
        registration.token = kToken;
        peer.register_as(registration);
        EXPECT_TRUE(eventually([&] {
            return relay.log_contains("registered role=host device=host-without-discovery");
        }));
        relay.stop();
        EXPECT_EQ(relay.run_error(), "");
        ::close(holder);
    });
}

// Leaves the loopback options as they are and expects the disabled log line and no responder
// thread; no namespace is used because no discovery socket is expected.
TEST(DiscoveryResponder, DisabledDiscoveryStartsNoThread) {
    ServerOptions options = testing::loopback_relay_options();
    RunningRelay relay(std::move(options));
    EXPECT_TRUE(eventually([&] { return relay.log_contains("LAN discovery disabled"); }));
    EXPECT_FALSE(thread_named("relay-discovery"));
    relay.stop();
    EXPECT_EQ(relay.run_error(), "");
}

}  // namespace
}  // namespace brenmarlow::server
