/*
 * Runs a real relay on loopback through RunningRelay and checks its lifecycle from raw client
 * sockets and its log text. The tests cover accepting and closing, refusing connections past the
 * pending-first-frame and worker limits, and a prompt stop with connections open. They also cover
 * the first-frame timeout, the first background failure becoming run's error, and bind failure
 * thrown from run. Most waits poll the log with eventually, because the relay logs from its own
 * threads.
 */
#include "server/core/relay_lifecycle.h"

#include <gtest/gtest.h>

#include <sstream>

#include "protocol/net/tcp_socket.h"
#include "server/core/relay_impl.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::loopback_relay_options;
using testing::RunningRelay;

net::TcpSocket connect_to(std::uint16_t port) {
    return net::TcpSocket::connect("127.0.0.1", port, 2000);
}

// True when the peer has closed: reads reach end of stream (or a reset) within the limit.
bool peer_closes(net::TcpSocket& socket, std::int64_t limit_ms = 3000) {
    try {
        for (;;) net::receive_frame_until(socket, limit_ms, 1024);
    } catch (const std::exception& error) {
        std::string text = error.what();
        return text.find("timed out") == std::string::npos;
    }
}

TEST(RelayLifecycle, ListensServesAFirstFrameAndReapsTheWorker) {
    RunningRelay relay(loopback_relay_options());
    ASSERT_NE(relay.port(), 0);
    // The log names the port actually bound, which the assertion above shows is not 0.
    EXPECT_TRUE(relay.log_contains("listening on 127.0.0.1:" + std::to_string(relay.port())));

    net::TcpSocket client = connect_to(relay.port());
    net::send_frame(client, protocol::MessageType::heartbeat, protocol::as_bytes("x"), 1000);
    EXPECT_TRUE(peer_closes(client));
    // A heartbeat as first frame leaves the role unknown when the relay closes the connection.
    EXPECT_TRUE(eventually([&] { return relay.log_contains("connection closed role=unknown device="); }));
    EXPECT_TRUE(relay.log_contains("connection accepted"));
}

TEST(RelayLifecycle, RefusesConnectionsPastThePendingFirstFrameLimit) {
    ServerOptions options = loopback_relay_options();
    options.max_pending_first_frames = 2;
    options.first_frame_timeout_ms = 60000;
    RunningRelay relay(std::move(options));

    net::TcpSocket first = connect_to(relay.port());
    net::TcpSocket second = connect_to(relay.port());
    ASSERT_TRUE(eventually([&] {
        // find and rfind differ only with two or more matches. With one match or none they are
        // equal, so this waits until both connections are accepted and pending.
        return relay.log_text().find("connection accepted") !=
               relay.log_text().rfind("connection accepted");
    }));
    // With the limit at 2 and both slots held by connections waiting up to 60 s, this third one is
    // closed at once.
    net::TcpSocket third = connect_to(relay.port());
    EXPECT_TRUE(peer_closes(third));
    EXPECT_TRUE(relay.log_contains("connection rejected reason=connection_worker_or_pending_limit"));

    // Once a waiting connection goes, its slot is free again.
    first.close();
    ASSERT_TRUE(eventually([&] { return relay.log_contains("connection closed role=unknown"); }));
    // This one takes the slot freed by first, sends a first frame and is then closed like any
    // served connection.
    net::TcpSocket fourth = connect_to(relay.port());
    net::send_frame(fourth, protocol::MessageType::heartbeat, {}, 1000);
    EXPECT_TRUE(peer_closes(fourth));
}

TEST(RelayLifecycle, RefusesConnectionsPastTheWorkerLimit) {
    ServerOptions options = loopback_relay_options();
    options.max_connection_workers = 1;
    // The long timeout keeps first waiting, so it holds the only worker for the whole test.
    options.first_frame_timeout_ms = 60000;
    RunningRelay relay(std::move(options));
    net::TcpSocket first = connect_to(relay.port());
    ASSERT_TRUE(eventually([&] { return relay.log_contains("connection accepted"); }));
    net::TcpSocket second = connect_to(relay.port());
    EXPECT_TRUE(peer_closes(second));
    EXPECT_TRUE(relay.log_contains("connection rejected reason=connection_worker_or_pending_limit"));
}

TEST(RelayLifecycle, StopEndsRunPromptlyWithConnectionsStillOpen) {
    ServerOptions options = loopback_relay_options();
    options.first_frame_timeout_ms = 60000;
    RunningRelay relay(std::move(options));
    std::vector<net::TcpSocket> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(connect_to(relay.port()));
    ASSERT_TRUE(eventually([&] {
        std::string text = relay.log_text();
        std::size_t count = 0;
        // Advancing from at + 1 counts each "connection accepted" once; the wait ends when all 8
        // idle clients are accepted.
        for (std::size_t at = text.find("connection accepted"); at != std::string::npos;
             at = text.find("connection accepted", at + 1)) {
            ++count;
        }
        return count == clients.size();
    }));
    auto started = std::chrono::steady_clock::now();
    relay.stop();
    // Eight connections still wait on a 60 s first frame, so stop must not wait for them. An empty
    // run_error means run returned without throwing.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_TRUE(relay.finished());
    EXPECT_EQ(relay.run_error(), "");
    for (auto& client : clients) EXPECT_TRUE(peer_closes(client));
}

// The accept loop waits up to a second between looks at the stop flag; a stop must not wait
// for that look.
TEST(RelayLifecycle, StopEndsTheAcceptWaitAtOnce) {
    RunningRelay relay(loopback_relay_options());
    ASSERT_NE(relay.port(), 0);
    // Well inside the accept loop's first wait.
    std::this_thread::sleep_for(50ms);
    auto started = std::chrono::steady_clock::now();
    relay.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
    EXPECT_TRUE(relay.finished());
    EXPECT_EQ(relay.run_error(), "");
}

TEST(RelayLifecycle, ConnectionThatSendsNothingEndsAfterTheFirstFrameTimeout) {
    ServerOptions options = loopback_relay_options();
    // The client never sends, so the 100 ms limit ends it, and this is logged as a connection
    // error rather than a close.
    options.first_frame_timeout_ms = 100;
    RunningRelay relay(std::move(options));
    net::TcpSocket client = connect_to(relay.port());
    EXPECT_TRUE(peer_closes(client));
    EXPECT_TRUE(eventually([&] { return relay.log_contains("connection error role=unknown device= error="); }));
}

TEST(RelayLifecycle, RecordedComponentIsTheFirstAndRunThrowsIt) {
    std::ostringstream out, err;
    ServerOptions options = loopback_relay_options();
    RelayServer::Impl impl(std::move(options), out, err);
    std::string run_error;
    std::thread runner([&] {
        try {
            impl.run();
        } catch (const std::exception& error) {
            run_error = error.what();
        }
    });
    // Checking listener under listener_mutex confirms run is past binding before any failure is
    // injected.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(impl.lifecycle->listener_mutex);
        return impl.lifecycle->listener != nullptr;
    }));
    std::thread a(
        [&] { impl.failures.stop_after_background_failure("client_reaper", nullptr, nullptr); });
    // Joining before the second call fixes client_reaper as the first failure recorded.
    a.join();
    impl.failures.stop_after_background_failure("close_listener", nullptr, nullptr);
    runner.join();
    // Flushing puts the close_listener line in err before it is searched; that later failure is
    // only logged, with "unknown exception" when given null pointers.
    impl.log.flush();
    EXPECT_EQ(run_error, "Relay server background failure component=client_reaper");
    EXPECT_NE(err.str().find("background thread failure component=close_listener error=unknown exception"),
              std::string::npos);
}

TEST(RelayLifecycle, BindFailureIsThrownFromRun) {
    RunningRelay first(loopback_relay_options());
    ServerOptions options = loopback_relay_options();
    options.listen.port = first.port();
    // Both relays use the same host, so taken is the exact address text the bind error should
    // name.
    const std::string taken = options.listen.host + ":" + std::to_string(first.port());
    std::ostringstream out, err;
    RelayServer second(std::move(options), out, err);
    try {
        second.run();
        FAIL() << "second bind succeeded";
    } catch (const std::runtime_error& error) {
        // The address taken and the system's words for the refusal.
        EXPECT_NE(std::string(error.what())
                      .find("bind " + taken + " failed with errno 98 (Address already in use)"),
                  std::string::npos)
            << error.what();
    }
}

TEST(RelayLifecycle, DestroyingARelayThatNeverRanIsClean) {
    std::ostringstream out, err;
    { RelayServer relay(loopback_relay_options(), out, err); }
    SUCCEED();
}

}  // namespace
}  // namespace brenmarlow::server
