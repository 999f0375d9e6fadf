#pragma once
// A few writer threads shared by the relay's connections. Each connection's writing is a
// PooledWriter that one pool thread runs whenever the writer has work; a run writes what the
// socket takes without waiting and then says what it waits for: nothing, its socket to drain
// (the thread's epoll watches it) or a moment on the clock. One wake-up of a pool thread then
// serves every connection that it holds, where a thread per connection would need a wake-up
// per connection and frame.
//
// Threading: attach, schedule, detach and Batch are safe from any thread. A writer runs on the
// one pool thread it was attached to, or on the thread of a batch that helps that pool thread
// (Batch::help_one_idle_lane), and never beside itself; detach returns once the writer no
// longer runs and never will again, so it must not be called from that writer's own run
// (on_own_thread tells). The pool's threads start with the first attach and are joined by the
// destructor. Each thread's mutex guards its tables and the pool fields of its writers; no
// lock is held while a writer runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brenmarlow::server {

using WriterClock = std::chrono::steady_clock;

// What a writer waits for after a run.
struct WriterWait {
    enum class Kind { nothing, writable, clock };
    Kind kind = Kind::nothing;
    // writable: the socket to watch; it is run again when the socket takes bytes or at `until`.
    int descriptor = -1;
    // writable and clock: when it is run again at the latest.
    WriterClock::time_point until = WriterClock::time_point::max();

    static WriterWait nothing() { return {}; }
    static WriterWait writable(int socket, WriterClock::time_point deadline) {
        return {Kind::writable, socket, deadline};
    }
    static WriterWait clock(WriterClock::time_point at) { return {Kind::clock, -1, at}; }
};

class PooledWriter {
  public:
    PooledWriter() = default;
    PooledWriter(const PooledWriter&) = delete;
    PooledWriter& operator=(const PooledWriter&) = delete;
    virtual ~PooledWriter() = default;

    // Runs on the writer's pool thread or a thread helping it; must not wait for a socket or
    // throw.
    virtual WriterWait run() = 0;

  private:
    friend class WriterPool;
    // Pool bookkeeping, guarded by the mutex of the writer's thread.
    std::size_t lane_ = 0;
    std::uint64_t id_ = 0;  // 0: not attached
    bool scheduled_ = false;
    bool running_ = false;
    // Scheduled while running: queued again when the run ends, never beside the run.
    bool rerun_ = false;
    bool watched_ = false;  // its socket is in the thread's epoll set
    int watched_descriptor_ = -1;
    WriterClock::time_point wake_at_ = WriterClock::time_point::max();
};

class WriterPool {
  public:
    explicit WriterPool(std::size_t threads);
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;
    // Stops and joins the threads; writers still attached are never run again.
    ~WriterPool();
    // The same, but the next attach starts the threads again: the relay's end leaves no
    // writer thread behind. Writers still attached are not run until then.
    void stop();

    // Gives the writer a thread: the first one that holds fewer than a few writers, else the
    // one holding the fewest. Throws when the threads cannot be started.
    void attach(PooledWriter& writer);
    // The writer has work: its thread runs it soon (once, however often this is called
    // before the run starts; a call during a run makes one more run).
    void schedule(PooledWriter& writer);
    // Waits for a run in progress to end, then forgets the writer.
    void detach(PooledWriter& writer);
    // The calling thread is the pool thread that runs this writer, or a thread running that
    // pool thread's writers for it.
    bool on_own_thread(const PooledWriter& writer) const;

    std::size_t thread_count() const { return lanes_.size(); }

    // Schedules many writers and wakes each thread at most once, when the batch ends: a frame
    // fanned out to a hundred viewers costs a wake-up per pool thread, not per viewer.
    class Batch {
      public:
        explicit Batch(WriterPool& pool) : pool_(pool) {}
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        ~Batch();
        void schedule(PooledWriter& writer);
        // When the batch ends, the first sleeping thread it would wake is not woken: the
        // batch's own thread runs that thread's ready writers once, after waking the others.
        // Waking a sleeping thread costs more than a few writes that never wait. The caller
        // must hold no lock that a writer's run takes.
        void help_one_idle_lane() { help_ = true; }

      private:
        WriterPool& pool_;
        bool help_ = false;
        std::vector<std::size_t> lanes_to_wake_;
    };

  private:
    struct Lane {
        mutable std::mutex mutex;
        std::condition_variable run_ended;
        std::thread thread;
        // The thread's id while its loop runs, for on_own_thread.
        std::atomic<std::thread::id> running_thread{};
        int epoll_descriptor = -1;
        int wake_descriptor = -1;  // eventfd
        bool sleeping = false;
        // When the sleeping thread's wait ends at the latest: a clock set from another
        // thread before it must wake the thread.
        WriterClock::time_point sleep_until = WriterClock::time_point::max();
        bool wake_sent = false;
        bool stopping = false;
        // Threads running this lane's writers for it; stop() waits for them as for the lane.
        std::size_t helpers = 0;
        std::size_t writers = 0;
        std::vector<PooledWriter*> ready;
        std::vector<PooledWriter*> timed;
        std::unordered_map<std::uint64_t, PooledWriter*> by_id;
    };

    void start_locked();
    void loop(Lane& lane);
    // Queues the writer on its lane; true when the lane must be woken. Lane mutex held.
    static bool enqueue_locked(Lane& lane, PooledWriter& writer);
    static void wake(Lane& lane);
    // Moves the lane's ready writers to `batch` and marks them running. Lane mutex held.
    static void take_ready_locked(Lane& lane, std::vector<PooledWriter*>& batch);
    static WriterWait run_writer(PooledWriter& writer);
    // True when the lane must be woken: a writer scheduled during its run was queued, or the
    // run's wait ends before the sleeping lane would look.
    bool finish_run(Lane& lane, PooledWriter& writer, const WriterWait& wait);
    // Runs a sleeping lane's ready writers on the calling thread instead of waking the lane.
    void help(std::size_t lane_index);
    // The calling thread is one of the pool's threads or is helping one.
    bool on_any_pool_thread() const;

    std::mutex start_mutex_;
    bool started_ = false;
    std::uint64_t next_id_ = 1;  // guarded by start_mutex_
    std::vector<std::unique_ptr<Lane>> lanes_;
};

// How many pool threads suit this machine: half its cores, 1 to 4.
std::size_t default_writer_threads();

}  // namespace brenmarlow::server
