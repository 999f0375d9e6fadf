// The relay's shared writer threads and the frame write that never waits, over socket pairs
// whose buffers are made small so that frames leave in many pieces.

#include "server/connection/writer_pool.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "server/connection/frame_write.h"
#include "tests/server/connection/polling.h"

namespace brenmarlow::server {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

constexpr std::uint16_t video_type = static_cast<std::uint16_t>(protocol::MessageType::video_frame);

struct SocketPair {
    net::TcpSocket near;
    net::TcpSocket far;
};

// A pair whose near end takes only a few kilobytes at a time.
SocketPair small_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
    int bytes = 4096;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return {net::TcpSocket(fds[0]), net::TcpSocket(fds[1])};
}

std::shared_ptr<const protocol::Bytes> payload_of(std::size_t size, std::uint8_t seed) {
    auto bytes = std::make_shared<protocol::Bytes>(size);
    for (std::size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

TEST(PendingFrameWriteTest, PiecesKeepOrderAndFrameBoundariesPlainAndSealed) {
    const std::string secret = "transport-secret";
    for (bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        SocketPair pair = small_pair();
        net::KeyedTransportSecurity send;
        net::TransportSecurity receive;
        if (sealed) {
            net::TransportSecurity settings{net::TransportEncryptionMode::required, secret,
                                            std::string(net::server_to_client_context)};
            send = net::KeyedTransportSecurity(settings);
            receive = settings;
        }
        const std::vector<std::shared_ptr<const protocol::Bytes>> payloads{
            payload_of(200000, 1), payload_of(3, 2), payload_of(0, 3), payload_of(90000, 4)};

        std::vector<protocol::Frame> received;
        std::thread reader([&] {
            for (std::size_t i = 0; i < payloads.size(); ++i) {
                received.push_back(net::receive_secured_frame(pair.far, receive));
            }
        });
        int blocked = 0;
        for (const auto& payload : payloads) {
            PendingFrameWrite write(video_type, *payload, payload, send);
            while (write.write_some(pair.near.native_handle()) ==
                   PendingFrameWrite::Progress::blocked) {
                ++blocked;
                pollfd writable{pair.near.native_handle(), POLLOUT, 0};
                ::poll(&writable, 1, 1000);
            }
            EXPECT_FALSE(write.started());
        }
        reader.join();
        EXPECT_GT(blocked, 0);  // the buffers were small enough to split frames
        ASSERT_EQ(received.size(), payloads.size());
        for (std::size_t i = 0; i < payloads.size(); ++i) {
            EXPECT_EQ(received[i].type, video_type);
            EXPECT_EQ(received[i].payload, *payloads[i]) << "frame " << i;
        }
    }
}

TEST(PendingFrameWriteTest, AClosedPeerFailsTheWriteWithTheSendError) {
    SocketPair pair = small_pair();
    pair.far.close();
    auto payload = payload_of(100000, 5);
    PendingFrameWrite write(video_type, *payload, payload, {});
    try {
        while (write.write_some(pair.near.native_handle()) ==
               PendingFrameWrite::Progress::blocked) {
        }
        FAIL() << "the write succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("send failed with errno"), std::string::npos)
            << error.what();
    }
}

// Writes its frames to one socket whenever it runs, as far as the socket takes them.
class FrameWriter : public PooledWriter {
  public:
    explicit FrameWriter(int descriptor) : descriptor_(descriptor) {}

    void add(std::shared_ptr<const protocol::Bytes> payload) {
        std::lock_guard lock(mutex_);
        frames_.push_back(std::move(payload));
    }
    WriterWait run() override {
        // Whoever sees the new run count also sees which thread made the run.
        std::thread::id nobody{};
        first_thread.compare_exchange_strong(nobody, std::this_thread::get_id());
        last_thread.store(std::this_thread::get_id());
        last_tid.store(::gettid());
        runs.fetch_add(1);
        if (inside_.exchange(true)) overlaps.fetch_add(1);
        struct Leave {
            std::atomic<bool>& inside;
            ~Leave() { inside.store(false); }
        } leave{inside_};
        if (during_run) during_run();
        std::lock_guard lock(mutex_);
        if (clock_waits_left > 0) {
            --clock_waits_left;
            return WriterWait::clock(WriterClock::now() + 2ms);
        }
        for (;;) {
            if (!current_) {
                if (frames_.empty()) return WriterWait::nothing();
                current_.emplace(video_type, *frames_.front(), frames_.front(),
                                 net::KeyedTransportSecurity{});
                frames_.pop_front();
            }
            try {
                if (current_->write_some(descriptor_) == PendingFrameWrite::Progress::blocked) {
                    return WriterWait::writable(descriptor_, WriterClock::now() + 10s);
                }
            } catch (const std::exception&) {
                failed.store(true);
                return WriterWait::nothing();
            }
            current_.reset();
            written.fetch_add(1);
        }
    }

    std::atomic<int> runs{0};
    std::atomic<int> written{0};
    std::atomic<bool> failed{false};
    int clock_waits_left = 0;  // set before it is attached
    // Called at the start of every run, outside the writer's lock; set before it is attached.
    std::function<void()> during_run;
    std::atomic<std::thread::id> first_thread{};
    std::atomic<std::thread::id> last_thread{};
    std::atomic<pid_t> last_tid{0};
    // Runs that started while another run of the same writer was still inside.
    std::atomic<int> overlaps{0};

  private:
    std::atomic<bool> inside_{false};
    const int descriptor_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<const protocol::Bytes>> frames_;
    std::optional<PendingFrameWrite> current_;
};

std::vector<protocol::Frame> read_frames(net::TcpSocket& socket, std::size_t count) {
    std::vector<protocol::Frame> frames;
    for (std::size_t i = 0; i < count; ++i) {
        frames.push_back(net::receive_frame_until(socket, 5000, 1 << 24));
    }
    return frames;
}

TEST(WriterPoolTest, AStalledSocketHoldsUpNoOtherWriterOfItsThreadAndResumesWhenDrained) {
    WriterPool pool(1);
    SocketPair stalled = small_pair();
    SocketPair moving = small_pair();
    FrameWriter stuck(stalled.near.native_handle());
    FrameWriter fine(moving.near.native_handle());
    pool.attach(stuck);
    pool.attach(fine);

    auto big = payload_of(300000, 9);
    stuck.add(big);
    stuck.add(payload_of(10, 10));
    pool.schedule(stuck);
    for (std::uint8_t i = 0; i < 4; ++i) fine.add(payload_of(150000, i));
    pool.schedule(fine);

    // Nobody reads the stalled pair, yet every frame of the other one arrives in order.
    std::vector<protocol::Frame> got = read_frames(moving.far, 4);
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(got[i].payload, *payload_of(150000, i));
    EXPECT_EQ(fine.written.load(), 4);
    EXPECT_EQ(stuck.written.load(), 0);

    // Reading the stalled pair lets its writer finish without anyone scheduling it.
    const int runs_before = stuck.runs.load();
    got = read_frames(stalled.far, 2);
    EXPECT_EQ(got[0].payload, *big);
    EXPECT_EQ(got[1].payload, *payload_of(10, 10));
    EXPECT_TRUE(eventually([&] { return stuck.written.load() == 2; }));
    EXPECT_GT(stuck.runs.load(), runs_before);
    pool.detach(stuck);
    pool.detach(fine);
}

TEST(WriterPoolTest, ClockWaitsRunAgainAndADetachedWriterNeverRunsAgain) {
    WriterPool pool(2);
    SocketPair pair = small_pair();
    FrameWriter writer(pair.near.native_handle());
    writer.clock_waits_left = 2;
    pool.attach(writer);
    pool.schedule(writer);
    // Two clock waits, then a run that finds nothing to write.
    EXPECT_TRUE(eventually([&] { return writer.runs.load() == 3; }));

    // Detached while its socket is full and part of a frame has left.
    writer.add(payload_of(500000, 3));
    pool.schedule(writer);
    EXPECT_TRUE(eventually([&] { return writer.runs.load() == 4; }));
    pool.detach(writer);
    const int runs = writer.runs.load();
    pair.far.close();  // the socket turns writable (with an error) for a watcher
    pool.schedule(writer);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(writer.runs.load(), runs);
    EXPECT_EQ(writer.written.load(), 0);
}

TEST(WriterPoolTest, ManySchedulesBeforeARunMakeOneRunAndBatchesWakeEachThreadOnce) {
    WriterPool pool(2);
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<FrameWriter>> writers;
    for (int i = 0; i < 6; ++i) {
        pairs.push_back(std::make_unique<SocketPair>(small_pair()));
        writers.push_back(std::make_unique<FrameWriter>(pairs.back()->near.native_handle()));
        pool.attach(*writers.back());
    }
    {
        WriterPool::Batch batch(pool);
        for (auto& writer : writers) {
            writer->add(payload_of(100, 1));
            batch.schedule(*writer);
            batch.schedule(*writer);
        }
    }
    for (auto& pair : pairs) {
        EXPECT_EQ(read_frames(pair->far, 1)[0].payload, *payload_of(100, 1));
    }
    for (auto& writer : writers) {
        EXPECT_TRUE(eventually([&] { return writer->written.load() == 1; }));
        // Scheduled twice before it ran: one run wrote the frame; at most one more found none.
        EXPECT_LE(writer->runs.load(), 2);
        pool.detach(*writer);
    }
}

std::string task_file(pid_t tid, const char* name) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/" + name);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The thread is blocked in its epoll wait.
bool asleep_in_wait(pid_t tid) {
    const std::string wchan = task_file(tid, "wchan");
    if (wchan.find("epoll") != std::string::npos) return true;
    // A kernel that hides wait channels shows "0": then a sleeping state is the sign.
    const std::string stat = task_file(tid, "stat");
    const auto state = stat.rfind(") ");
    return (wchan.empty() || wchan == "0") && state != std::string::npos &&
           stat.compare(state + 2, 1, "S") == 0;
}

// How often the thread has blocked: a pool thread that is woken blocks again afterwards.
long blocked_count(pid_t tid) {
    const std::string status = task_file(tid, "status");
    const std::string key = "\nvoluntary_ctxt_switches:";
    const auto at = status.find(key);
    return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size()));
}

// Writers over small socket pairs; the first sixteen share the pool's first thread.
struct PoolWriters {
    explicit PoolWriters(std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            pairs.push_back(std::make_unique<SocketPair>(small_pair()));
            writers.push_back(std::make_unique<FrameWriter>(pairs.back()->near.native_handle()));
        }
    }
    FrameWriter& operator[](std::size_t i) { return *writers[i]; }
    net::TcpSocket& far(std::size_t i) { return pairs[i]->far; }

    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<std::unique_ptr<FrameWriter>> writers;
};

// Runs the writer on its pool thread and waits until that thread sleeps again; its kernel id.
pid_t lane_asleep_after_run(WriterPool& pool, FrameWriter& writer) {
    const int runs = writer.runs.load();
    pool.schedule(writer);
    EXPECT_TRUE(eventually([&] { return writer.runs.load() > runs; }));
    const pid_t tid = writer.last_tid.load();
    EXPECT_TRUE(eventually([&] { return asleep_in_wait(tid); }));
    return tid;
}

TEST(WriterPoolHelpTest, AHelpingBatchRunsOneSleepingThreadsWritersItselfAndWakesTheOthers) {
    WriterPool pool(2);
    PoolWriters w(17);
    for (auto& writer : w.writers) pool.attach(*writer);
    const pid_t first_lane = lane_asleep_after_run(pool, w[0]);
    const pid_t second_lane = lane_asleep_after_run(pool, w[16]);
    ASSERT_NE(first_lane, second_lane);
    ASSERT_TRUE(eventually([&] { return asleep_in_wait(first_lane); }));
    const long first_blocked = blocked_count(first_lane);

    {
        WriterPool::Batch batch(pool);
        batch.help_one_idle_lane();
        for (std::size_t i : {0, 1, 16}) {
            w[i].add(payload_of(100, static_cast<std::uint8_t>(i)));
            batch.schedule(w[i]);
        }
    }
    // The first thread's writers ran here, before the batch ended; the second thread ran its own.
    EXPECT_EQ(w[0].last_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(w[1].last_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(w[0].written.load(), 1);
    EXPECT_EQ(w[1].written.load(), 1);
    EXPECT_TRUE(eventually([&] { return w[16].written.load() == 1; }));
    EXPECT_EQ(w[16].last_tid.load(), second_lane);
    for (std::size_t i : {0, 1, 16}) {
        EXPECT_EQ(read_frames(w.far(i), 1)[0].payload,
                  *payload_of(100, static_cast<std::uint8_t>(i)));
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(blocked_count(first_lane), first_blocked) << "the helped thread was woken";

    // Without help the same batch wakes the first thread, which then runs the writer.
    {
        WriterPool::Batch batch(pool);
        w[0].add(payload_of(100, 7));
        batch.schedule(w[0]);
    }
    EXPECT_TRUE(eventually([&] { return w[0].written.load() == 2; }));
    EXPECT_EQ(w[0].last_tid.load(), first_lane);
    EXPECT_TRUE(eventually([&] { return blocked_count(first_lane) > first_blocked; }));
    for (auto& writer : w.writers) pool.detach(*writer);
}

TEST(WriterPoolHelpTest, AWriterScheduledDuringAHelpedRunRunsOnceMoreAndNeverBesideItself) {
    WriterPool pool(1);
    PoolWriters w(2);
    FrameWriter& helped = w[0];
    FrameWriter& stalled = w[1];
    // During its helped run the writer is scheduled from the run and from another thread, and
    // its pool thread wakes (a stalled socket drains) and runs whatever is ready meanwhile.
    helped.during_run = [&] {
        if (helped.runs.load() != 1) return;
        pool.schedule(helped);
        std::thread([&] { pool.schedule(helped); }).join();
        EXPECT_EQ(read_frames(w.far(1), 1)[0].payload, *payload_of(300000, 2));
        EXPECT_TRUE(eventually([&] { return stalled.written.load() == 1; }));
    };
    pool.attach(helped);
    pool.attach(stalled);
    stalled.add(payload_of(300000, 2));
    const pid_t lane = lane_asleep_after_run(pool, stalled);
    ASSERT_EQ(stalled.written.load(), 0);  // waits for its socket

    {
        WriterPool::Batch batch(pool);
        batch.help_one_idle_lane();
        batch.schedule(helped);
    }
    EXPECT_TRUE(eventually([&] { return helped.runs.load() == 2; }));
    EXPECT_EQ(helped.overlaps.load(), 0);
    EXPECT_EQ(helped.last_tid.load(), lane);  // the second run is the pool thread's
    pool.detach(helped);
    pool.detach(stalled);
}

TEST(WriterPoolHelpTest, AHelpedRunIsItsWritersOwnThreadAndDetachOrStopWaitsForIt) {
    for (bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stop" : "detach");
        WriterPool pool(1);
        PoolWriters w(2);
        FrameWriter& writer = w[0];
        std::atomic<bool> own_inside{false};
        std::atomic<bool> own_elsewhere{true};
        std::atomic<bool> returned{false};
        bool returned_during_run = true;
        std::thread waiter;
        writer.during_run = [&] {
            own_inside = pool.on_own_thread(writer);
            std::thread([&] { own_elsewhere = pool.on_own_thread(writer); }).join();
            waiter = std::thread([&] {
                if (stop) {
                    pool.stop();
                } else {
                    pool.detach(writer);
                }
                returned = true;
            });
            std::this_thread::sleep_for(20ms);
            returned_during_run = returned.load();
        };
        pool.attach(writer);
        pool.attach(w[1]);
        lane_asleep_after_run(pool, w[1]);
        {
            WriterPool::Batch batch(pool);
            batch.help_one_idle_lane();
            batch.schedule(writer);
        }
        ASSERT_EQ(writer.last_thread.load(), std::this_thread::get_id());
        EXPECT_TRUE(own_inside.load());
        EXPECT_FALSE(own_elsewhere.load());
        EXPECT_FALSE(pool.on_own_thread(writer));  // the help has ended
        waiter.join();
        EXPECT_FALSE(returned_during_run);
        EXPECT_TRUE(returned.load());
        pool.detach(writer);
        pool.detach(w[1]);
    }
}

TEST(WriterPoolHelpTest, AWaitReturnedFromAHelpedRunIsAnsweredByThePoolThread) {
    for (bool clock : {true, false}) {
        SCOPED_TRACE(clock ? "clock" : "writable");
        WriterPool pool(1);
        PoolWriters w(2);
        FrameWriter& writer = w[0];
        if (clock) {
            writer.clock_waits_left = 1;
        } else {
            writer.add(payload_of(300000, 4));
        }
        pool.attach(writer);
        pool.attach(w[1]);
        // The pool thread sleeps with no clock of its own.
        const pid_t lane = lane_asleep_after_run(pool, w[1]);
        {
            WriterPool::Batch batch(pool);
            batch.help_one_idle_lane();
            batch.schedule(writer);
        }
        // The clock's run may already have followed: the first run is the helped one.
        ASSERT_EQ(writer.first_thread.load(), std::this_thread::get_id());
        if (clock) {
            EXPECT_TRUE(eventually([&] { return writer.runs.load() == 2; }));
        } else {
            ASSERT_EQ(writer.runs.load(), 1);
            EXPECT_EQ(writer.written.load(), 0);
            EXPECT_EQ(read_frames(w.far(0), 1)[0].payload, *payload_of(300000, 4));
            EXPECT_TRUE(eventually([&] { return writer.written.load() == 1; }));
        }
        EXPECT_EQ(writer.last_tid.load(), lane);
        pool.detach(writer);
        pool.detach(w[1]);
    }
}

}  // namespace
}  // namespace brenmarlow::server
