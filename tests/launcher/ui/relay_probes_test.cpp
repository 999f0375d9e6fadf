// The relay probes: the generation rules with a probe function the test holds, and the status
// exchange against scripted relays and the project's relay on loopback.
#include "launcher/ui/relay_probes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "server/frame_routing.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::launcher {
namespace {

using server::testing::eventually;
using std::chrono::milliseconds;

// Every request targets loopback. Port 1 is the default where the probe function never connects.
ScreenWallServerProbeRequest request_with_token(std::string token, std::uint16_t port = 1) {
    ScreenWallServerProbeRequest request;
    request.endpoint = {"127.0.0.1", port};
    request.token = std::move(token);
    return request;
}

// A probe function that records what it probes and answers only when the test lets it; the
// answer's status text is the request's token, so results tell which request they answer.
struct HeldProbes {
    // changed wakes both the probe thread waiting for a release and the test waiting for probes to
    // start.
    std::mutex mutex;
    std::condition_variable changed;
    // The tokens probed, in call order.
    std::vector<std::string> probed;
    // Answers allowed but not yet given; each probe call uses up one.
    int releases = 0;

    // Each call records its token before blocking, so the test can see a probe start while it is
    // still held. It then uses one release and answers with the token as its status text.
    ScreenWallProbeFunction function() {
        return [this](const ScreenWallServerProbeRequest& request) {
            std::unique_lock lock(mutex);
            probed.push_back(request.token);
            changed.notify_all();
            changed.wait(lock, [this] { return releases > 0; });
            --releases;
            protocol::ServerStatus status;
            status.status = request.token;
            return std::optional<protocol::ServerStatus>(status);
        };
    }
    // Fails the test if fewer than count probes have started within five seconds.
    void wait_probed(std::size_t count) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5),
                                     [&] { return probed.size() >= count; }));
    }
    // Lets one held or future probe call return.
    void release() {
        std::lock_guard lock(mutex);
        ++releases;
        changed.notify_all();
    }
    // Returns a copy taken under the lock, since the probe thread may still be appending.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return probed;
    }
};

// held is declared before probe, so it is built first and destroyed last. The probe's function
// refers to held through its this pointer.
struct ProbeFixture : ::testing::Test {
    HeldProbes held;
    std::atomic<int> notified{0};
    std::atomic<bool> deliver{true};
    ScreenWallServerProbe probe{held.function()};

    void SetUp() override {
        // The callback counts each notification and returns deliver, which lets a test refuse
        // delivery.
        probe.start([this] {
            ++notified;
            return deliver.load();
        });
    }
    void TearDown() override {
        // Lets a probe still held finish, so stop can join.
        for (int i = 0; i < 4; ++i) held.release();
        probe.stop();
    }
    // The probe has stored the answer it was working on.
    void wait_stored() {
        // Fails unless probing() turns false within eventually's limit.
        ASSERT_TRUE(eventually([&] { return !probe.probing(); }));
    }
};

TEST_F(ProbeFixture, TwoSubmitsDuringAProbeDiscardItsAnswerAndProbeOnlyTheNewest) {
    ASSERT_TRUE(probe.submit(request_with_token("a")));
    held.wait_probed(1);
    ASSERT_TRUE(probe.submit(request_with_token("b")));
    ASSERT_TRUE(probe.submit(request_with_token("c")));
    held.release();  // the answer to "a" comes after "c" was submitted
    held.wait_probed(2);
    // b never reaches the probe function, because c replaced it while a was still held.
    EXPECT_EQ(held.seen(), (std::vector<std::string>{"a", "c"}));
    // a's answer belongs to generation 1 while 3 is current, so it is dropped and nothing is
    // notified.
    EXPECT_EQ(notified.load(), 0);
    held.release();
    ASSERT_TRUE(eventually([&] { return notified.load() == 1; }));
    const auto result = probe.take_result();
    ASSERT_TRUE(result && result->status);
    EXPECT_EQ(result->status->status, "c");
    // The generation counts every submit, including the skipped b.
    EXPECT_EQ(result->generation, 3u);
}

TEST_F(ProbeFixture, AnUntakenResultIsOverwrittenWithoutASecondMessage) {
    probe.submit(request_with_token("a"));
    held.release();
    ASSERT_TRUE(eventually([&] { return notified.load() == 1; }));
    probe.submit(request_with_token("b"));
    held.wait_probed(2);
    held.release();
    wait_stored();
    // b's answer replaces a's untaken result. The count stays at 1 because a notification is
    // already outstanding.
    EXPECT_EQ(notified.load(), 1);
    const auto result = probe.take_result();
    ASSERT_TRUE(result && result->status);
    EXPECT_EQ(result->status->status, "b");
    EXPECT_FALSE(probe.take_result());  // taken once
}

TEST_F(ProbeFixture, ATakeBeforeTheNewestAnswerReportsNothingAndTheAnswerNotifiesAgain) {
    probe.submit(request_with_token("a"));
    held.release();
    ASSERT_TRUE(eventually([&] { return notified.load() == 1; }));
    probe.submit(request_with_token("b"));
    held.wait_probed(2);
    EXPECT_FALSE(probe.take_result());  // the stored answer is to "a", an older request
    held.release();
    // b's answer, stored after the empty take, notifies a second time.
    ASSERT_TRUE(eventually([&] { return notified.load() == 2; }));
    const auto result = probe.take_result();
    ASSERT_TRUE(result && result->status);
    EXPECT_EQ(result->status->status, "b");
}

TEST_F(ProbeFixture, AnUndeliveredNotificationLeavesNothingToTakeAndTheNextResultNotifies) {
    deliver = false;
    probe.submit(request_with_token("a"));
    held.release();
    ASSERT_TRUE(eventually([&] { return notified.load() == 1; }));
    wait_stored();
    // With delivery refused, take_result finds nothing even though the answer was stored.
    EXPECT_FALSE(probe.take_result());
    deliver = true;
    probe.submit(request_with_token("b"));
    held.release();
    // Once delivery is accepted again, the next answer notifies.
    ASSERT_TRUE(eventually([&] { return notified.load() == 2; }));
    const auto result = probe.take_result();
    ASSERT_TRUE(result && result->status);
    EXPECT_EQ(result->status->status, "b");
}

TEST(RelayProbe, RefusalsAndTheStoppedStates) {
    // An empty probe function is refused when the probe is built.
    EXPECT_THROW(ScreenWallServerProbe(ScreenWallProbeFunction{}), std::invalid_argument);
    HeldProbes held;
    ScreenWallServerProbe probe(held.function());
    // submit returns false while the probe is not running, and such requests never reach the
    // function, as the final check shows.
    EXPECT_FALSE(probe.submit(request_with_token("before start")));
    probe.stop();  // never started: nothing happens
    probe.start([] { return true; });
    // A null notification callback is refused with invalid_argument.
    EXPECT_THROW(probe.start(nullptr), std::invalid_argument);
    EXPECT_TRUE(probe.running());  // the refused start left it running
    probe.stop();
    // A second stop does nothing.
    probe.stop();
    EXPECT_FALSE(probe.submit(request_with_token("after stop")));
    EXPECT_TRUE(held.seen().empty());
}

// A relay of the test's own: accepts one connection and does what the case asks.
struct ScriptedStatusRelay {
    // Port 0 lets the system pick a free port, and request() reads it back.
    net::TcpListener listener = net::TcpListener::listen({"127.0.0.1", 0});
    std::thread thread;
    std::atomic<bool> accepted{false};

    template <typename Answer>
    void serve(Answer answer) {
        // Captures answer by value. The thread accepts at most one connection, waiting up to 5000.
        thread = std::thread([this, answer] {
            std::optional<net::TcpSocket> socket = listener.accept(5000);
            if (!socket) return;
            // Set before the request is read, so every case can confirm the probe connected, even
            // one that gets no answer.
            accepted = true;
            try {
                const protocol::Frame request = net::receive_frame_until(*socket, 5000, 1 << 20);
                // Only a status request gets the scripted answer; any other frame is left
                // unanswered.
                if (request.message_type() == protocol::MessageType::status_request) {
                    answer(*socket);
                }
                // Holds the connection until the probe gives up.
                net::receive_frame_until(*socket, 3000, 1 << 20);
            } catch (const std::exception&) {
            }
        });
    }
    // Joins the server thread, which ends when accept times out or the connection ends.
    ~ScriptedStatusRelay() {
        if (thread.joinable()) thread.join();
    }
    ScreenWallServerProbeRequest request() {
        return request_with_token("relay-token", listener.port());
    }
};

void send_status(net::TcpSocket& socket, const std::string& status_text,
                 std::vector<std::string> hosts = {}) {
    protocol::ServerStatus status;
    status.status = status_text;
    status.host_devices = std::move(hosts);
    // The body comes from the server's own encoder, so the probe is parsed against the relay's
    // real format.
    const std::string text = server::build_status_response(status);
    net::send_frame(socket, protocol::MessageType::status_response, protocol::as_bytes(text), 2000);
}

TEST(ProbeScreenWallServer, AnEmptyTokenMakesNoConnection) {
    ScriptedStatusRelay relay;
    // An empty token stops the probe before it connects, and the short accept confirms no
    // connection is waiting.
    EXPECT_FALSE(probe_screen_wall_server(request_with_token("", relay.listener.port())));
    EXPECT_FALSE(relay.listener.accept(50));
}

TEST(ProbeScreenWallServer, OnlyAnOkStatusAnswerCounts) {
    struct Case {
        const char* name;
        std::function<void(net::TcpSocket&)> answer;
        bool answered;
    };
    // Only ok counts as an answer. A busy status with hosts, a frame of the wrong type, a status
    // body one byte past 4194304 and silence all give none.
    const std::vector<Case> cases = {
        {"ok", [](net::TcpSocket& s) { send_status(s, "ok", {"host-1"}); }, true},
        {"busy", [](net::TcpSocket& s) { send_status(s, "busy", {"host-1"}); }, false},
        {"other type",
         [](net::TcpSocket& s) {
             net::send_frame(s, protocol::MessageType::error, protocol::as_bytes("nope"), 2000);
         },
         false},
        {"oversized",
         [](net::TcpSocket& s) {
             const std::string big(4194304 + 1, 'x');
             net::send_frame(s, protocol::MessageType::status_response, protocol::as_bytes(big),
                             2000);
         },
         false},
        {"silent", [](net::TcpSocket&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedStatusRelay relay;
        relay.serve(c.answer);
        const auto status = probe_screen_wall_server(relay.request());
        // Every case reaches the relay, so a missing status comes from the answer and not from a
        // failed connect.
        EXPECT_TRUE(relay.accepted.load());
        ASSERT_EQ(status.has_value(), c.answered);
        // The host list from the answer survives parsing.
        if (status) EXPECT_EQ(status->host_devices, std::vector<std::string>{"host-1"});
    }
}

TEST(ProbeScreenWallServer, TheProjectsRelayAnswersTheRightTokenOnly) {
    // A real relay on loopback, probed with its default token.
    server::testing::RunningRelay relay(server::testing::loopback_relay_options());
    ASSERT_NE(relay.port(), 0);
    // A peer registers as a host so the relay has a device to list.
    server::testing::RelayPeer host(relay.port());
    server::testing::PeerRegistration registration;
    registration.device = "host-listed";
    host.register_as(registration);
    auto request = request_with_token(std::string(server::default_relay_token), relay.port());
    // Retried, since the registration may not yet appear in the relay's status on the first probe.
    EXPECT_TRUE(eventually([&] {
        const auto status = probe_screen_wall_server(request);
        return status && status->host_devices == std::vector<std::string>{"host-listed"};
    }));
    // A token the relay rejects yields no status.
    request.token = "not-the-relay-token";
    EXPECT_FALSE(probe_screen_wall_server(request));
}

}  // namespace
}  // namespace brenmarlow::launcher
