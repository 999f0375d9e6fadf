/*
 * Drives a loopback relay started by RunningRelay with RelayPeer connections to check registration
 * end to end: pairing and logging, refusal reason codes, replay refusal, replacement of an older
 * connection, the session limit, the idle timeout, host departure, concurrent registration of one
 * device, IPv6 listening and registry restoration. Each test starts its own relay. The registered
 * helper connects, sends the registration and waits for the relay's "registered" log line, so
 * later steps run only after the relay has recorded the peer. Assertions read the frames peers
 * receive and the relay's log, and poll with eventually instead of checking once.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/control.h"
#include "protocol/registration.h"
#include "server/core/relay_impl.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::server {
namespace {

using protocol::MessageType;
using protocol::VideoCodec;
using testing::eventually;
using testing::loopback_relay_options;
using testing::PeerRegistration;
using testing::RelayPeer;
using testing::RunningRelay;

// Fixed device ids shared by the tests; viewer_registration targets host_id by default, so a
// default viewer pairs with a default host.
constexpr const char* host_id = "11111111-2222-4333-8444-555555555555";
constexpr const char* viewer_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Only role and device are set; the token and lists keep PeerRegistration's defaults, and passing
// an empty device gives the device_required refusal below.
PeerRegistration host_registration(std::string device = host_id) {
    PeerRegistration r;
    r.role = "host";
    r.device = std::move(device);
    return r;
}

PeerRegistration viewer_registration(std::string device = viewer_id, std::string target = host_id) {
    PeerRegistration r;
    r.role = "viewer";
    r.device = std::move(device);
    r.target = std::move(target);
    return r;
}

// Registers and waits until the relay has logged the registration.
std::unique_ptr<RelayPeer> registered(RunningRelay& relay, const PeerRegistration& r) {
    auto peer = std::make_unique<RelayPeer>(relay.port());
    peer->register_as(r);
    // Only the role and device part is matched; the full log line can go on with target= and
    // video_codecs=, as the first test shows.
    std::string line = "registered role=" + r.role + " device=" + r.device;
    // EXPECT rather than ASSERT, so the peer is still returned when the wait times out, with the
    // relay log printed for diagnosis.
    EXPECT_TRUE(eventually([&] { return relay.log_contains(line); })) << relay.log_text();
    return peer;
}

TEST(RelayRegistrationE2E, HostAndViewerArePairedAndLogged) {
    RunningRelay relay(loopback_relay_options());
    auto host = registered(relay, host_registration());
    PeerRegistration viewer = viewer_registration();
    viewer.video_codecs = {VideoCodec::h264, VideoCodec::jpeg};
    auto viewer_peer = registered(relay, viewer);
    // A host that sent no codec lines is logged as legacy, while the viewer's line lists its
    // codecs in the order it sent them.
    EXPECT_TRUE(relay.log_contains("registered role=host device=" + std::string(host_id) +
                                   " video_codecs=legacy"));
    EXPECT_TRUE(relay.log_contains("registered role=viewer device=" + std::string(viewer_id) +
                                   " target=" + host_id + " video_codecs=h264,jpeg"));
    // The pair is published: a viewer heartbeat passes and the connection stays.
    viewer_peer->send_text(MessageType::heartbeat, "x");
    // closed_by_relay(300) returns false only if no end of stream or reset arrives within 300 ms.
    EXPECT_FALSE(viewer_peer->closed_by_relay(300));
}

TEST(RelayRegistrationE2E, RefusalsCarryTheirReasonCode) {
    struct Case {
        const char* name;
        std::function<void(RunningRelay&, RelayPeer&)> act;
        const char* reason;
        bool counted;
    } cases[] = {
        {"first frame is not a registration",
         [](RunningRelay&, RelayPeer& p) { p.send_text(MessageType::heartbeat, "x"); },
         "first_frame_not_register", false},
        {"wrong token",
         [](RunningRelay&, RelayPeer& p) {
             PeerRegistration r = host_registration();
             r.token = "not-the-token";
             p.register_as(r);
         },
         "auth_failed", true},
        {"no device",
         [](RunningRelay&, RelayPeer& p) { p.register_as(host_registration("")); },
         "device_required", true},
        {"viewer of an absent host",
         [](RunningRelay&, RelayPeer& p) { p.register_as(viewer_registration()); },
         "host_offline", true},
        {"viewer outside the allow list",
         [](RunningRelay& relay, RelayPeer& p) {
             PeerRegistration h = host_registration();
             // The allow list names a device other than viewer_id, so the default viewer is not on
             // it.
             h.allow_viewers = {"99999999-9999-4999-8999-999999999999"};
             // A function-local static keeps this host's connection alive after the lambda
             // returns, so the host is still registered when the viewer registers.
             static std::unique_ptr<RelayPeer> keep;
             keep = registered(relay, h);
             p.register_as(viewer_registration());
         },
         "viewer_not_authorized", true},
        {"no common codec",
         [](RunningRelay& relay, RelayPeer& p) {
             PeerRegistration h = host_registration();
             // The host offers only hevc and the viewer only h264, so the two codec sets share
             // nothing.
             h.video_codecs = {VideoCodec::hevc};
             static std::unique_ptr<RelayPeer> keep;
             keep = registered(relay, h);
             PeerRegistration v = viewer_registration();
             v.video_codecs = {VideoCodec::h264};
             p.register_as(v);
         },
         "video_codec_not_supported", true},
        {"unknown role",
         [](RunningRelay&, RelayPeer& p) {
             PeerRegistration r = host_registration();
             // Any role other than host or viewer is refused.
             r.role = "observer";
             p.register_as(r);
         },
         "role_invalid", true},
    };
    // Each case gets a fresh relay, so no state from an earlier case's relay carries into the
    // next.
    for (const auto& c : cases) {
        RunningRelay relay(loopback_relay_options());
        RelayPeer peer(relay.port());
        c.act(relay, peer);
        // receive_error skips other frames and returns empty on timeout, so a missing error frame
        // shows up as a mismatch with the expected reason.
        EXPECT_EQ(peer.receive_error(), c.reason) << c.name;
        // The refusal must also end the connection, seen as end of stream or reset within the
        // default 3000 ms.
        EXPECT_TRUE(peer.closed_by_relay()) << c.name;
        EXPECT_TRUE(eventually([&] {
            // The log carries the same reason code as the error frame.
            return relay.log_contains(std::string("registration rejected reason=") + c.reason);
        })) << c.name;
    }
}

TEST(RelayRegistrationE2E, ReplayedRegistrationIsRefused) {
    RunningRelay relay(loopback_relay_options());
    protocol::RegistrationInputs inputs;
    inputs.role = "host";
    inputs.device = host_id;
    inputs.token = "qx-pebble";
    // The registration is encoded once and the same string is sent on two connections.
    std::string payload = protocol::encode_registration(inputs);
    RelayPeer first(relay.port());
    first.send_text(MessageType::registration, payload);
    // The replay is sent only after the relay has logged the first copy as registered.
    ASSERT_TRUE(eventually([&] { return relay.log_contains("registered role=host"); }));
    RelayPeer replay(relay.port());
    replay.send_text(MessageType::registration, payload);
    // The repeated bytes are refused with auth_failed.
    EXPECT_EQ(replay.receive_error(), "auth_failed");
}

TEST(RelayRegistrationE2E, ReconnectRetiresTheOlderConnection) {
    RunningRelay relay(loopback_relay_options());
    auto older = registered(relay, host_registration());
    RelayPeer newer(relay.port());
    newer.register_as(host_registration());
    // Registering the same host device on a new connection makes the relay close the older one.
    EXPECT_TRUE(older->closed_by_relay());
    EXPECT_TRUE(eventually([&] {
        return relay.log_contains("replacing existing host device=" + std::string(host_id));
    }));
    // The newer connection then stays usable: a heartbeat does not get it closed within 300 ms.
    newer.send_text(MessageType::heartbeat, "x");
    EXPECT_FALSE(newer.closed_by_relay(300));
}

TEST(RelayRegistrationE2E, SessionLimitCountsHostsAndViewersButAllowsReplacement) {
    ServerOptions options = loopback_relay_options();
    // Two sessions, which the host and viewer below fill.
    options.max_sessions = 2;
    RunningRelay relay(std::move(options));
    auto host = registered(relay, host_registration());
    auto viewer = registered(relay, viewer_registration());
    RelayPeer third(relay.port());
    // A third connection with a different host device is over the limit and refused as
    // server_busy.
    third.register_as(host_registration("22222222-3333-4444-8555-666666666666"));
    EXPECT_EQ(third.receive_error(), "server_busy");
    // Re-registering the viewer's same device is accepted at the limit and retires the earlier
    // viewer connection.
    auto replacement = registered(relay, viewer_registration());
    EXPECT_TRUE(viewer->closed_by_relay());
}

TEST(RelayRegistrationE2E, IdleConnectionEndsAfterTheIdleTimeout) {
    ServerOptions options = loopback_relay_options();
    // No frame is sent after registering, so the 200 ms idle limit elapses; the 3000 ms wait below
    // leaves room above it.
    options.idle_timeout_ms = 200;
    RunningRelay relay(std::move(options));
    auto host = registered(relay, host_registration());
    EXPECT_TRUE(host->closed_by_relay(3000));
    EXPECT_TRUE(eventually([&] {
        // The idle timeout appears in the log as a connection error for that host.
        return relay.log_contains("connection error role=host device=" + std::string(host_id));
    }));
}

TEST(RelayRegistrationE2E, HostLeavingTellsItsViewers) {
    RunningRelay relay(loopback_relay_options());
    auto host = registered(relay, host_registration());
    auto viewer = registered(relay, viewer_registration());
    // Closing the host socket is the only trigger; the viewer is told with an error frame carrying
    // host_offline.
    host->close();
    EXPECT_EQ(viewer->receive_error(3000), "host_offline");
    EXPECT_TRUE(eventually([&] {
        return relay.log_contains("notified viewer host_offline host=" + std::string(host_id) +
                                  " viewer=" + viewer_id);
    }));
}

TEST(RelayRegistrationE2E, ConcurrentRegistrationsOfOneDevicePublishOnce) {
    RunningRelay relay(loopback_relay_options());
    std::vector<std::unique_ptr<RelayPeer>> peers;
    // All six connections are opened first, then each registers the same host device from its own
    // thread.
    for (int i = 0; i < 6; ++i) peers.push_back(std::make_unique<RelayPeer>(relay.port()));
    std::vector<std::thread> threads;
    for (auto& peer : peers) {
        threads.emplace_back([&peer] { peer->register_as(host_registration()); });
    }
    for (auto& t : threads) t.join();
    // Every registration but the last published is retired or refused: exactly one stays open.
    ASSERT_TRUE(eventually([&] {
        int open = 0;
        for (auto& peer : peers) {
            // Each probe waits 50 ms per peer and drops any frames read, which this test does not
            // need.
            if (!peer->closed_by_relay(50)) ++open;
        }
        return open == 1;
    }, std::chrono::milliseconds(8000)));
}

// The IPv6 loopback address is absent where the network namespace has IPv6 turned off.
bool ipv6_loopback_available() {
    // Probes by binding a fresh socket to ::1 with port zero, left zero by value-initialisation;
    // failing to create or bind means no usable IPv6 loopback.
    int descriptor = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (descriptor < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(descriptor);
    return bound;
}

TEST(RelayRegistrationE2E, ListensOnABracketedIpv6LoopbackAndRegistersAHostOverIt) {
    if (!ipv6_loopback_available()) {
        GTEST_SKIP() << "no IPv6 loopback address (::1) in this network namespace";
    }
    ServerOptions options = loopback_relay_options();
    // Port 0 lets the relay choose; the assertion below treats a reported port of 0 as a failed
    // start and prints run_error and the log.
    options.listen = parse_listen_endpoint("[::1]:0");
    RunningRelay relay(std::move(options));
    ASSERT_NE(relay.port(), 0) << relay.run_error() << relay.log_text();

    // The host address is given in brackets, while peer_endpoint reports the bare ::1.
    RelayPeer host(relay.port(), "[::1]");
    EXPECT_EQ(host.socket().peer_endpoint().host, "::1");
    host.register_as(host_registration());
    EXPECT_TRUE(eventually([&] {
        return relay.log_contains("registered role=host device=" + std::string(host_id));
    })) << relay.log_text();
}

}  // namespace
}  // namespace brenmarlow::server

namespace brenmarlow::server {
namespace {

TEST(RelayRegistrationE2E, RestoredHostKeepsItsDeviceInputGrant) {
    ServerOptions options = loopback_relay_options();
    // Registry entries live 100 ms on the manual clock, which the relay's registry is given
    // instead of the wall clock.
    options.heartbeat_ttl_ms = 100;
    testing::ManualClock clock;
    RunningRelay relay(std::move(options), clock.as_registry_clock());
    auto host = registered(relay, host_registration());
    // The host sends a grant naming itself and viewer_id; the reply awaited below confirms the
    // relay handled it before the clock moves.
    host->send_text(MessageType::input_control,
                    protocol::encode_input_control("grant", host_id, viewer_id, "r1", ""));
    // The grant is in before the host's registry entry ages past its TTL and expires (any
    // registration sweeps the registry); its next frame restores it from the live session.
    ASSERT_TRUE(host->receive_type(MessageType::input_control).has_value());
    // 250 ms is past the 100 ms TTL, so the host's entry has expired by the next sweep.
    clock.advance(std::chrono::milliseconds(250));
    // Registering a second host triggers that sweep.
    auto other = registered(relay, host_registration("33333333-4444-4555-8666-777777777777"));
    // The heartbeat is the first host's next frame, which restores its entry, as the awaited log
    // line shows.
    host->send_text(MessageType::heartbeat, "x");
    ASSERT_TRUE(eventually([&] {
        return relay.log_contains("registry restored role=host device=" + std::string(host_id));
    }));
    auto viewer = registered(relay, viewer_registration());
    // The viewer's input reaches the host only if the grant survived the restore.
    viewer->send_text(MessageType::input, "key down 65");
    auto relayed = host->receive_type(MessageType::input);
    ASSERT_TRUE(relayed.has_value()) << relay.log_text();
    // The relayed payload is checked only for containing BMI1 as a substring.
    EXPECT_NE(std::string(protocol::as_text(relayed->payload)).find("BMI1"), std::string::npos);
}

}  // namespace
}  // namespace brenmarlow::server
