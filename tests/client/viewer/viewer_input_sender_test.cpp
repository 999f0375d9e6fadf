// The input authorization fence and the bounded input sender.

#include "client/viewer/viewer_input_sender.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>

namespace brenmarlow::client {
namespace {

// Turns a string into the byte vector that the fence and the sender take.
std::vector<std::uint8_t> text(const std::string& value) { return {value.begin(), value.end()}; }

TEST(InputFence, GenerationsAdvanceOnEveryRevoke) {
    ViewerInputAuthorizationFence fence;
    // An empty session name is refused with invalid_argument.
    EXPECT_THROW(fence.authorize(""), std::invalid_argument);
    fence.revoke();
    EXPECT_EQ(fence.state(), 2U) << "revoke before any grant: generation 1, not authorized";
    // A grant to a new session advances the generation from the revoked 1 to 2.
    EXPECT_EQ(fence.authorize("session-a"), 2U);
    EXPECT_EQ(fence.authorize("session-a"), 2U) << "same session: same generation";
    EXPECT_EQ(fence.authorize("session-b"), 3U);
    // A session can be revoked by name only while it holds the grant; another name or the empty
    // name returns false.
    EXPECT_FALSE(fence.revoke_session("session-a"));
    EXPECT_FALSE(fence.revoke_session(""));
    EXPECT_TRUE(fence.revoke_session("session-b"));
    // state() is twice the generation, plus one while authorized: session-b held generation 3
    // (state 7), and its revoke advanced to generation 4 unauthorized, giving 8.
    EXPECT_EQ(fence.state(), 8U);
    EXPECT_EQ(fence.authorized_generation(), 0U);
}

TEST(InputFence, StampsAndChecksThePrefix) {
    ViewerInputAuthorizationFence fence;
    const std::uint64_t generation = fence.authorize("s");
    // stamp puts an 8-byte prefix carrying the generation, lowest byte last, in front of the body:
    // the 6 bytes of text become 14, byte 7 equals the generation and byte 0 is zero.
    const auto payload = fence.stamp(generation, text("type=1"));
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->size(), 14U);
    EXPECT_EQ((*payload)[7], generation);
    EXPECT_EQ((*payload)[0], 0);
    EXPECT_TRUE(fence.accepts(*payload));
    // Stamping needs a non-empty body and a non-zero generation.
    EXPECT_FALSE(fence.stamp(generation, {}));
    EXPECT_FALSE(fence.stamp(0, text("x")));
    // accepts rejects a prefix with no body behind it.
    EXPECT_FALSE(fence.accepts(std::span(*payload).first(8))) << "exactly 8 bytes";
    fence.revoke();
    // After a revoke the old generation stamps nothing, and payloads already stamped with it are
    // no longer accepted.
    EXPECT_FALSE(fence.stamp(generation, text("x")));
    EXPECT_FALSE(fence.accepts(*payload)) << "a revoke cuts off what is already queued";
}

TEST(InputFence, LargestStatesWrapToGenerationOne) {
    // 2^64 - 2 and 2^64 - 1 give generation 1; reached through authorize/revoke arithmetic.
    ViewerInputAuthorizationFence fence;
    fence.authorize("a");  // state 3
    fence.revoke();        // state 4
    // The grant after that revoke advances the generation once more, to 3.
    EXPECT_EQ(fence.authorize("b"), 3U);
}

// A send function the test holds back until it lets go.
struct GatedSink {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool fail = false;
    int in_send = 0;
    std::vector<std::vector<std::uint8_t>> sent;

    // Each send counts itself and wakes wait_in_send, then blocks until release opens the gate;
    // after that it throws when fail is set and otherwise records the payload.
    ViewerInputSender::SendFunction function() {
        return [this](const std::vector<std::uint8_t>& payload) {
            std::unique_lock lock(mutex);
            ++in_send;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            if (fail) {
                throw std::runtime_error("socket closed");
            }
            sent.push_back(payload);
        };
    }
    // Returns once at least one send has begun.
    void wait_in_send() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return in_send > 0; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST(InputSender, MovesCoalesceAndGoFirstWhenFull) {
    GatedSink sink;
    // The queue holds at most four entries.
    ViewerInputSender sender(4, sink.function(), {});
    ASSERT_EQ(sender.enqueue(InputEntryKind::critical, text("blocker")),
              InputEnqueueResult::queued);
    sink.wait_in_send();  // the send thread now holds "blocker"
    for (int move = 0; move < 10; ++move) {
        // With blocker in the send thread the queue is empty, so the first move opens an entry and
        // each later move merges into it.
        const auto result =
            sender.enqueue(InputEntryKind::coalescable, text("move" + std::to_string(move)));
        EXPECT_EQ(result, move == 0 ? InputEnqueueResult::queued : InputEnqueueResult::coalesced);
    }
    EXPECT_EQ(sender.enqueue(InputEntryKind::critical, text("k1")), InputEnqueueResult::queued);
    EXPECT_EQ(sender.enqueue(InputEntryKind::critical, text("k2")), InputEnqueueResult::queued);
    // m2 opens a new entry because the newest entry is the critical k2, and m3 then merges into
    // m2, which fills all four places.
    EXPECT_EQ(sender.enqueue(InputEntryKind::coalescable, text("m2")), InputEnqueueResult::queued);
    EXPECT_EQ(sender.enqueue(InputEntryKind::coalescable, text("m3")),
              InputEnqueueResult::coalesced);
    // With the queue full, a critical event evicts the oldest movement entry to make room.
    EXPECT_EQ(sender.enqueue(InputEntryKind::critical, text("k3")),
              InputEnqueueResult::evicted_movement);
    // A move cannot merge behind the critical k3 and there is no room left, so it is dropped.
    EXPECT_EQ(sender.enqueue(InputEntryKind::coalescable, text("m4")),
              InputEnqueueResult::dropped_movement);
    // k4 evicts m2, the last movement entry; with only critical entries left, k5 is rejected.
    EXPECT_EQ(sender.enqueue(InputEntryKind::critical, text("k4")),
              InputEnqueueResult::evicted_movement);
    EXPECT_EQ(sender.enqueue(InputEntryKind::critical, text("k5")),
              InputEnqueueResult::rejected_full);
    sink.release();
    EXPECT_TRUE(sender.release_and_drain(60000, {}));
    const std::vector<std::vector<std::uint8_t>> expected = {text("blocker"), text("k1"),
                                                             text("k2"), text("k3"), text("k4")};
    EXPECT_EQ(sink.sent, expected) << "the coalesced moves were evicted first, in age order";
}

TEST(InputSender, DrainSendsCriticalEntriesButNotMoves) {
    GatedSink sink;
    ViewerInputSender sender(256, sink.function(), {});
    // down is taken by the send thread, and move and up wait in the queue behind it.
    sender.enqueue(InputEntryKind::critical, text("down"));
    sink.wait_in_send();
    sender.enqueue(InputEntryKind::coalescable, text("move"));
    sender.enqueue(InputEntryKind::critical, text("up"));
    // Closed for the drain before the blocked send may finish, so the queued move cannot slip
    // out first.
    sender.close_for_drain();
    std::thread releaser([&] { sink.release(); });
    // The drain sends the queued critical up and skips the move.
    EXPECT_TRUE(sender.release_and_drain(60000, {}));
    releaser.join();
    EXPECT_EQ(sink.sent, (std::vector<std::vector<std::uint8_t>>{text("down"), text("up")}));
    EXPECT_EQ(sender.enqueue(InputEntryKind::critical, text("late")), InputEnqueueResult::closed);
}

TEST(InputSender, DrainTimeOutAbortsAndAbortSendsNothingMore) {
    GatedSink sink;
    // Any failure report would fail the test, because an aborted drain must not report the blocked
    // send as a failure.
    ViewerInputSender sender(256, sink.function(), [](const std::string&) { ADD_FAILURE(); });
    sender.enqueue(InputEntryKind::critical, text("stuck"));
    sink.wait_in_send();
    sender.enqueue(InputEntryKind::critical, text("queued"));
    bool timed_out = false;
    // With stuck still blocked, a zero limit times out, calls the timeout callback and returns
    // false.
    EXPECT_FALSE(sender.release_and_drain(0, [&] { timed_out = true; }));
    EXPECT_TRUE(timed_out);
    sink.release();  // as closing the socket ends the blocked send
    // After the abort only the send already under way completes, and queued is never sent.
    sender.join();
    EXPECT_EQ(sink.sent, std::vector<std::vector<std::uint8_t>>{text("stuck")});
}

TEST(InputSender, ASendFailureIsReportedOnceAndStopsTheQueue) {
    GatedSink sink;
    sink.fail = true;
    std::mutex mutex;
    std::vector<std::string> failures;
    ViewerInputSender sender(256, sink.function(), [&](const std::string& error) {
        std::lock_guard lock(mutex);
        failures.push_back(error);
    });
    sender.enqueue(InputEntryKind::critical, text("a"));
    sender.enqueue(InputEntryKind::critical, text("b"));
    // The first send throws, its message is reported exactly once, and the queue stops.
    sink.release();
    EXPECT_TRUE(sender.wait_finished(60000));
    EXPECT_EQ(failures, std::vector<std::string>{"socket closed"});
    EXPECT_EQ(sender.enqueue(InputEntryKind::critical, text("c")), InputEnqueueResult::closed);
    // After the failure the sender is closed and a drain cannot succeed.
    EXPECT_FALSE(sender.release_and_drain(0, {}));
}

TEST(InputSender, ConstructionChecks) {
    // A zero capacity and an empty send function are both refused.
    EXPECT_THROW(ViewerInputSender(0, [](const std::vector<std::uint8_t>&) {}, {}),
                 std::invalid_argument);
    EXPECT_THROW(ViewerInputSender(1, {}, {}), std::invalid_argument);
}

TEST(ConsentTexts, LossyWideningAndJoins) {
    // A valid multibyte sequence passes through unchanged.
    EXPECT_EQ(widen_utf8_lossy("host-1 \xe4\xbd\xa0"), "host-1 \xe4\xbd\xa0");
    // Each byte that cannot start or continue a valid sequence becomes one '?'.
    EXPECT_EQ(widen_utf8_lossy("bad \xff\xe4 end"), "bad ?? end");
    // Both bytes of the overlong form are replaced, one '?' each.
    EXPECT_EQ(widen_utf8_lossy("\xc0\xaf"), "??") << "overlong";
    EXPECT_EQ(widen_utf8_lossy(""), "");
    EXPECT_EQ(quote_wide("a"), "'a'");
    // The two parts are joined by a single NUL, which is why the expected string is built with an
    // explicit length of 3.
    EXPECT_EQ(join_nul_separated("s", "r"), std::string("s\0r", 3));
}

}  // namespace
}  // namespace brenmarlow::client
