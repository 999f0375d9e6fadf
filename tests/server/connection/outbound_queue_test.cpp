/*
 * Exercises a bounded task queue shared by producers and one writer. push is refused as full past
 * a task count or byte total unless the queue is empty, and it may wait for room until an optional
 * deadline. After close, push returns closed, and the tasks still queued are handed back to be run
 * cancelled. The writer pops a task, runs it and then calls finished. claim_writer_start succeeds
 * once and then refuses, and it also refuses after close.
 */
#include "server/connection/outbound_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace brenmarlow::server {
namespace {

using namespace std::chrono_literals;
using Push = OutboundQueue::Push;

// Records the id when the task runs and its negative when it runs cancelled; the task holds ran by
// reference, so the vector must outlive it.
OutboundQueue::Task noting(std::vector<int>& ran, int id) {
    return [&ran, id](bool cancelled) { ran.push_back(cancelled ? -id : id); };
}

TEST(OutboundQueueTest, BoundsTasksAndBytesButTakesAnyTaskWhenEmpty) {
    std::vector<int> ran;
    OutboundQueue queue(2, 100);
    EXPECT_EQ(queue.push(noting(ran, 1), 500, std::nullopt), Push::queued);  // alone: any size
    EXPECT_EQ(queue.push(noting(ran, 2), 1, std::nullopt), Push::full);      // bytes
    queue.pop().value()(false);
    queue.finished();
    EXPECT_EQ(queue.push(noting(ran, 3), 60, std::nullopt), Push::queued);
    EXPECT_EQ(queue.push(noting(ran, 4), 40, std::nullopt), Push::queued);
    // The 60 and 40 bytes fill the 100-byte limit exactly, yet even a zero-byte task is refused,
    // because two tasks is the count limit.
    EXPECT_EQ(queue.push(noting(ran, 5), 0, std::nullopt), Push::full);  // tasks
    EXPECT_EQ(queue.queued_tasks(), 2u);

    // Tasks still queued when the queue closes come back to be run cancelled, in order.
    for (auto& task : queue.close()) task(true);
    EXPECT_EQ(ran, (std::vector<int>{1, -3, -4}));
    EXPECT_EQ(queue.push(noting(ran, 6), 0, std::nullopt), Push::closed);
    EXPECT_FALSE(queue.pop().has_value());
    EXPECT_FALSE(queue.claim_writer_start());
}

TEST(OutboundQueueTest, AFullQueueWaitsForRoomOnlyUntilItsDeadline) {
    std::vector<int> ran;
    OutboundQueue queue(1, 1000);
    ASSERT_EQ(queue.push(noting(ran, 1), 10, std::nullopt), Push::queued);
    const auto deadline = OutboundQueue::Clock::now() + 20ms;
    EXPECT_EQ(queue.push(noting(ran, 2), 10, deadline), Push::full);
    EXPECT_GE(OutboundQueue::Clock::now(), deadline);

    // The writer takes the first task while a producer waits: the producer gets in.
    std::thread writer([&] {
        auto task = queue.pop();
        (*task)(false);
        queue.finished();
    });
    // The 10 s deadline lets this push wait until the writer thread has popped and finished the
    // first task.
    EXPECT_EQ(queue.push(noting(ran, 3), 10, OutboundQueue::Clock::now() + 10s), Push::queued);
    writer.join();
    EXPECT_EQ(ran, (std::vector<int>{1}));
    EXPECT_TRUE(queue.claim_writer_start());
    EXPECT_FALSE(queue.claim_writer_start());
}

}  // namespace
}  // namespace brenmarlow::server
