#pragma once
// The bounded queue of work for one connection's writer: every frame for the connection is a
// task that its writer thread runs in order, so that a peer that stops reading holds up only
// its own writer, never the thread that produced the frame.
//
// Threading: push, close and the counters are safe from any thread; pop is for the one writer
// thread. `mutex_` guards every member and is taken alone, never while a task runs.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace brenmarlow::server {

class OutboundQueue {
  public:
    using Clock = std::chrono::steady_clock;
    // Runs on the writer (cancelled false) or, for a task still queued when the queue closes,
    // on the closing thread (cancelled true).
    using Task = std::function<void(bool cancelled)>;

    enum class Push { queued, full, closed };

    OutboundQueue(std::size_t max_tasks, std::uint64_t max_bytes)
        : max_tasks_(max_tasks), max_bytes_(max_bytes) {}
    OutboundQueue(const OutboundQueue&) = delete;
    OutboundQueue& operator=(const OutboundQueue&) = delete;

    // Queues the task. Without room it waits until room_deadline (none: not at all) and then
    // reports full. An empty queue takes a task of any size.
    Push push(Task task, std::uint64_t bytes, std::optional<Clock::time_point> room_deadline);
    // The next task, waiting for one; none once the queue is closed.
    std::optional<Task> pop();
    // The popped task has run: its bytes leave the queue.
    void finished();
    // Refuses further tasks and hands back the queued ones, to be run cancelled.
    std::vector<Task> close();

    // True for the first caller only, while the queue is open: that caller starts the writer.
    bool claim_writer_start();
    bool writer_started() const;
    std::size_t queued_tasks() const;

  private:
    struct Entry {
        Task task;
        std::uint64_t bytes = 0;
    };

    const std::size_t max_tasks_;
    const std::uint64_t max_bytes_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;
    std::uint64_t bytes_ = 0;  // queued plus the one running
    std::uint64_t popped_bytes_ = 0;
    bool closed_ = false;
    bool writer_started_ = false;
};

}  // namespace brenmarlow::server
