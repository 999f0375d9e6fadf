/*
 * Tests FileTransferSendQueue using a hand-set clock and files in a temporary folder. They check
 * what enqueue accepts, the order wait_next hands files out, how status answers move progress and
 * end waits, and how a finished batch is shown and then hidden. A file must be taken with
 * wait_next and named with set_active_transfer_id before answers for it count. finish_active or
 * requeue_active then closes that file. Each wait ends at its time-out or when the shared running
 * flag turns false.
 */
#include "file_transfer/file_transfer_send_queue.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/file_transfer/temp_folder.h"

namespace brenmarlow::client {
namespace {

namespace ft = file_transfer;
using test::TempFolder;

// Time moves only when a test adds to now, so the five-second visibility rule can be checked to
// the millisecond. It starts one hour past the clock's epoch.
struct ManualClock {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    // The returned clock reads this object through a captured pointer, so the ManualClock must
    // outlive the queue that holds the clock.
    FileTransferSendQueue::Clock function() {
        return [this] { return now; };
    }
};

ft::FileStatus answer(const std::string& id, const std::string& message, const std::string& status,
                      std::uint64_t bytes = 0) {
    ft::FileStatus s;
    s.id = id;
    s.message = message;
    s.status = status;
    s.bytes_received = bytes;
    return s;
}

class SendQueueTest : public ::testing::Test {
  protected:
    TempFolder folder;
    ManualClock clock;
    // Declared after clock because members are built in declaration order, and the queue's clock
    // must point at an existing clock.
    FileTransferSendQueue queue{clock.function()};
    std::atomic<bool> running{true};

    // Takes the next queued file with a time-out of 100 and makes it the active transfer under id.
    // If no file comes, the failed expectation is recorded and an empty transfer is returned so
    // the test can go on.
    QueuedFileTransfer activate(const std::string& id) {
        auto file = queue.wait_next(running, 100);
        EXPECT_TRUE(file);
        queue.set_active_transfer_id(id);
        return file.value_or(QueuedFileTransfer{});
    }
};

TEST_F(SendQueueTest, SkipsFoldersMissingAndEmptyPathsAndKeepsRequestOrder) {
    const auto a = folder.write("a", "12345");
    const auto b = folder.write("b", "1");
    // Five paths are passed: the folder itself, a, a missing file, an empty path and b. Only a and
    // b are queued, so 5 + 1 = 6 bytes.
    const auto result = queue.enqueue(
        {{folder.path(), a, folder.path() / "missing", {}, b}, ft::FileDropPoint{1, 2}});
    EXPECT_EQ(result.files_queued, 2U);
    EXPECT_EQ(result.files_skipped, 3U);
    EXPECT_EQ(result.bytes_queued, 6U);
    const auto first = queue.wait_next(running, 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, a);
    EXPECT_EQ(first->size, 5U);
    EXPECT_EQ(first->drop_point, (ft::FileDropPoint{1, 2}));
    // Only one file is active at a time.
    EXPECT_EQ(queue.progress().queued_files, 1U);
}

TEST_F(SendQueueTest, BatchHoldsAtMostTenThousandFiles) {
    const auto a = folder.write("a", "x");
    // The same path repeated 9999 times is accepted, so duplicates are not merged. That leaves one
    // slot, so the next request of three takes one file and skips two.
    const std::vector<std::filesystem::path> many(9999, a);
    EXPECT_EQ(queue.enqueue({many, std::nullopt}).files_queued, 9999U);
    const auto result = queue.enqueue({{a, a, a}, std::nullopt});
    EXPECT_EQ(result.files_queued, 1U);
    EXPECT_EQ(result.files_skipped, 2U);
    EXPECT_EQ(queue.progress().batch_files, 10000U);
}

TEST_F(SendQueueTest, ProgressStaysBelowHundredUntilTheBatchEndsAndStaysVisibleFiveSeconds) {
    const auto a = folder.write("a", std::string(100, 'x'));
    queue.enqueue({{a, a}, std::nullopt});
    activate("ft-1");
    // Both files are 100 bytes, so this answer acknowledges all of ft-1 before it is marked sent.
    EXPECT_TRUE(queue.handle_status(answer("ft-1", "file-chunk", "progress", 100)));
    queue.finish_active(true);
    activate("ft-2");
    // More bytes than the file has count only up to its size.
    queue.handle_status(answer("ft-2", "file-chunk", "progress", 1000));
    auto p = queue.progress();
    EXPECT_EQ(p.active_acknowledged_bytes, 100U);
    EXPECT_EQ(p.done_bytes, 200U);
    // Done bytes reach the batch total of 200, yet the percentage is held at 99 while the batch is
    // unfinished.
    EXPECT_EQ(p.percent, 99U);
    EXPECT_FALSE(p.finished);

    queue.finish_active(false);
    p = queue.progress();
    EXPECT_TRUE(p.finished);
    EXPECT_EQ(p.percent, 100U);
    EXPECT_EQ(p.sent_files, 1U);
    EXPECT_EQ(p.failed_files, 1U);
    EXPECT_TRUE(p.visible);

    // A request a second later starts a new batch.
    clock.now += std::chrono::seconds(1);
    queue.enqueue({{a}, std::nullopt});
    p = queue.progress();
    EXPECT_EQ(p.batch_files, 1U);
    EXPECT_EQ(p.sent_files + p.failed_files, 0U);
    EXPECT_TRUE(p.visible);
}

TEST_F(SendQueueTest, FinishedBatchHidesAfterFiveSeconds) {
    const auto a = folder.write("a", "x");
    queue.enqueue({{a}, std::nullopt});
    activate("ft-1");
    queue.finish_active(true);
    // The batch stays visible 4999 ms after it ends and is hidden from exactly 5000 ms.
    clock.now += std::chrono::milliseconds(4999);
    EXPECT_TRUE(queue.progress().visible);
    clock.now += std::chrono::milliseconds(1);
    EXPECT_FALSE(queue.progress().visible);
}

TEST_F(SendQueueTest, AnswersForAnotherTransferAreIgnored) {
    const auto a = folder.write("a", "x");
    queue.enqueue({{a}, std::nullopt});
    EXPECT_FALSE(
        queue.handle_status(answer("ft-1", "file-start", "accepted")));  // nothing active yet
    activate("ft-1");
    EXPECT_FALSE(queue.handle_status(answer("ft-2", "file-start", "accepted")));
    // The ft-2 answer is not kept for ft-1, so this wait runs out its short time-out and returns
    // nothing.
    EXPECT_FALSE(queue.wait_for_status(running, "ft-1", 10, "file-start", "accepted"));
}

TEST_F(SendQueueTest, WaitForStatusEndsAtTheExpectedOrAnUnsuccessfulAnswer) {
    const auto a = folder.write("a", "x");
    queue.enqueue({{a}, std::nullopt});
    activate("ft-1");
    // These answers may land before or after the wait starts. The progress answer does not end the
    // wait, because only the awaited status or an unsuccessful one does.
    std::thread answerer([&] {
        queue.handle_status(answer("ft-1", "file-chunk", "progress", 1));
        queue.handle_status(answer("ft-1", "file-complete", "completed"));
    });
    // A generous time-out: the answer, not the clock, must end the wait.
    const auto done = queue.wait_for_status(running, "ft-1", 60000, "file-complete", "completed");
    answerer.join();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, "completed");

    // This rejection is handled before the wait begins and still ends it. The wait returns the
    // unsuccessful answer in place of the awaited accepted one.
    queue.handle_status(answer("ft-1", "file-start", "rejected"));
    const auto refused = queue.wait_for_status(running, "ft-1", 60000, "file-start", "accepted");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, "rejected");
}

TEST_F(SendQueueTest, WaitsEndWhenTheSessionStops) {
    const auto a = folder.write("a", "x");
    std::thread stopper([&] { running = false; });
    EXPECT_FALSE(queue.wait_next(running, 10));
    stopper.join();
    running = true;
    queue.enqueue({{a}, std::nullopt});
    activate("ft-1");
    running = false;
    // With running already false the wait returns at once instead of after its 60000 time-out.
    EXPECT_FALSE(queue.wait_for_status(running, "ft-1", 60000, "file-start", "accepted"));
}

TEST_F(SendQueueTest, RequeuedFileComesFirstAndIsNotCountedAsFailed) {
    const auto a = folder.write("a", "x");
    const auto b = folder.write("b", "y");
    queue.enqueue({{a, b}, std::nullopt});
    activate("ft-1");
    // The active file goes back to the front of the queue instead of into the failed count.
    queue.requeue_active();
    const auto p = queue.progress();
    EXPECT_EQ(p.failed_files, 0U);
    EXPECT_EQ(p.queued_files, 2U);
    EXPECT_FALSE(p.active);
    EXPECT_EQ(queue.wait_next(running, 100)->path, a);
}

TEST(FileStatusOutcome, UnsuccessfulStatuses) {
    // Each of the three unsuccessful statuses is checked against three that are not.
    for (const char* s : {"rejected", "failed", "cancelled"}) {
        EXPECT_TRUE(is_unsuccessful_file_status(answer("x", "m", s))) << s;
    }
    for (const char* s : {"accepted", "progress", "completed"}) {
        EXPECT_FALSE(is_unsuccessful_file_status(answer("x", "m", s))) << s;
    }
}

}  // namespace
}  // namespace brenmarlow::client
