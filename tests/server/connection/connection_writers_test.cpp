/*
 * Tests ConnectionWriters, which runs the tasks posted for each RelayConnection on a writer thread
 * belonging to that connection. Each test puts connections on one end of a Unix socket pair. The
 * tasks record what they observe in atomics or a mutex-guarded vector, and the test waits with
 * eventually before stopping the writers. The tests check per-connection order and thread
 * separation, that stop cancels queued tasks and refuses later posts, and that a throwing task is
 * reported to the failure sink and closes only its own socket.
 */
#include "server/connection/connection_writers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "tests/server/connection/polling.h"

namespace brenmarlow::server {
namespace {

using testing::eventually;

// A connection on one end of a socket pair; the other end is closed with the test.
struct PairedConnection {
    // Throws if the pair cannot be created. fds[0] is handed to the connection's TcpSocket, and
    // the destructor closes only peer.
    PairedConnection() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        connection = std::make_shared<RelayConnection>(net::TcpSocket(fds[0]));
        peer = fds[1];
    }
    ~PairedConnection() { ::close(peer); }
    // Copying is deleted so that peer is closed exactly once.
    PairedConnection(const PairedConnection&) = delete;
    PairedConnection& operator=(const PairedConnection&) = delete;

    std::shared_ptr<RelayConnection> connection;
    int peer = -1;
};

// order is only touched under mutex, and failures is atomic because tasks and the sink run off the
// test thread.
struct Recorded {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> failures{0};
};

// The sink holds recorded by reference, so recorded must outlive the writers that call it.
ConnectionWriters::FailureSink counting_sink(Recorded& recorded) {
    return [&recorded](std::exception_ptr) { ++recorded.failures; };
}

TEST(ConnectionWritersTest, EachConnectionRunsItsTasksInOrderOnItsOwnWriter) {
    Recorded recorded;
    ConnectionWriters writers(counting_sink(recorded));
    PairedConnection first;
    PairedConnection second;
    std::atomic<int> on_own_writer{0};
    std::atomic<std::thread::id> first_thread;
    std::atomic<std::thread::id> second_thread;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(writers.post(
                      first.connection,
                      [&, i](bool cancelled) {
                          EXPECT_FALSE(cancelled);
                          // The count is bumped only if the task sees itself on first's writer and
                          // not on second's.
                          if (ConnectionWriters::on_writer_of(*first.connection) &&
                              !ConnectionWriters::on_writer_of(*second.connection)) {
                              ++on_own_writer;
                          }
                          first_thread = std::this_thread::get_id();
                          std::lock_guard lock(recorded.mutex);
                          recorded.order.push_back(i);
                      },
                      1, std::nullopt),
                  OutboundQueue::Push::queued);
    }
    ASSERT_EQ(writers.post(
                  second.connection,
                  [&](bool) {
                      second_thread = std::this_thread::get_id();
                      ++on_own_writer;
                  },
                  1, std::nullopt),
              OutboundQueue::Push::queued);
    // The test thread itself must not count as a writer.
    EXPECT_FALSE(ConnectionWriters::on_a_writer());
    // 4 is the three tasks posted to first plus the one posted to second.
    ASSERT_TRUE(eventually([&] { return on_own_writer.load() == 4; }));
    EXPECT_NE(first_thread.load(), second_thread.load());
    EXPECT_EQ(writers.running().size(), 2u);

    // After stop returns, first's tasks have run in post order, its writer thread is joined, and
    // running() lists only second.
    writers.stop(first.connection);
    {
        std::lock_guard lock(recorded.mutex);
        EXPECT_EQ(recorded.order, (std::vector<int>{0, 1, 2}));
    }
    EXPECT_FALSE(first.connection->writer_thread.joinable());
    ASSERT_EQ(writers.running().size(), 1u);
    EXPECT_EQ(writers.running().front(), second.connection);
    writers.stop(second.connection);
    EXPECT_TRUE(writers.running().empty());
    EXPECT_EQ(recorded.failures.load(), 0);
}

// The first task blocks on released, so the two later tasks are still queued when stop begins.
// Each adds 1 if run as cancelled and 100 if run normally, so a total of exactly 2 means both were
// cancelled. stop runs on its own thread because it waits for the blocked task.
TEST(ConnectionWritersTest, StopCancelsWhatIsStillQueuedAndRefusesLaterTasks) {
    Recorded recorded;
    ConnectionWriters writers(counting_sink(recorded));
    PairedConnection paired;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> blocking_started{false};
    std::atomic<int> cancelled_tasks{0};
    writers.post(
        paired.connection,
        [&](bool) {
            blocking_started = true;
            released.wait();
        },
        1, std::nullopt);
    for (int i = 0; i < 2; ++i) {
        writers.post(
            paired.connection, [&](bool cancelled) { cancelled_tasks += cancelled ? 1 : 100; }, 1,
            std::nullopt);
    }
    ASSERT_TRUE(eventually([&] { return blocking_started.load(); }));
    std::thread stopper([&] { writers.stop(paired.connection); });
    // The blocked task is released and the stopper joined before any verdict, so a failure is
    // reported rather than ending the suite.
    const bool cancelled = eventually([&] { return cancelled_tasks.load() == 2; });
    release.set_value();
    stopper.join();
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled_tasks.load(), 2);
    // Once stopped, the connection refuses new tasks and reports its queue as closed.
    EXPECT_EQ(writers.post(
                  paired.connection, [](bool) {}, 1, std::nullopt),
              OutboundQueue::Push::closed);
}

// The throwing task is reported to the sink once and closes the failing socket. The next task on
// that connection still runs, as later_ran shows, while the other connection's socket stays open.
TEST(ConnectionWritersTest, AThrowingTaskIsReportedAndShutsOnlyItsConnectionDown) {
    Recorded recorded;
    ConnectionWriters writers(counting_sink(recorded));
    PairedConnection failing;
    PairedConnection healthy;
    std::atomic<bool> later_ran{false};
    writers.post(
        failing.connection, [](bool) { throw std::runtime_error("write failed"); }, 1,
        std::nullopt);
    writers.post(
        failing.connection, [&](bool) { later_ran = true; }, 1, std::nullopt);
    writers.post(
        healthy.connection, [](bool) {}, 1, std::nullopt);
    ASSERT_TRUE(eventually([&] { return later_ran.load(); }));
    EXPECT_EQ(recorded.failures.load(), 1);
    EXPECT_FALSE(failing.connection->socket.is_open());
    EXPECT_TRUE(healthy.connection->socket.is_open());
    writers.stop(failing.connection);
    writers.stop(healthy.connection);
}

}  // namespace
}  // namespace brenmarlow::server
