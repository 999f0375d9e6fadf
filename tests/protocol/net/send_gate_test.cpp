/*
 * Exercises RelaySendGate, a mutual-exclusion gate that counts waiting senders, and
 * RelaySendGateGuard, a movable owner that either holds the gate or is registered as a waiter on
 * it. While any sender is registered, try_lock fails even on a free gate, so blocking and timed
 * acquirers take priority over try_lock callers. The tests check that the waiter count returns to
 * its earlier value after success, timeout, release and move, and that a hold can be taken on one
 * thread and let go on another. Under load they check that video senders using try_lock never
 * follow one another while a control sender is counted as waiting.
 */
#include "protocol/net/send_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace brenmarlow::protocol {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Spins with yield and has no timeout, so a gate that never reaches the condition hangs the test
// rather than failing it.
template <typename Condition>
void wait_for(Condition condition) {
    while (!condition()) {
        std::this_thread::yield();
    }
}

TEST(RelaySendGate, TryLockSucceedsOnlyWhenFreeAndNobodyWaits) {
    RelaySendGate gate;
    ASSERT_TRUE(gate.try_lock());
    EXPECT_FALSE(gate.try_lock());
    gate.unlock();

    // A default guard holds nothing. register_waiter counts it as waiting, which shuts out every
    // try_lock caller, including the static guard helper.
    RelaySendGateGuard waiting;
    waiting.register_waiter(gate);
    EXPECT_TRUE(waiting.registered());
    EXPECT_EQ(gate.waiting_senders(), 1);
    EXPECT_FALSE(gate.try_lock());
    EXPECT_FALSE(RelaySendGateGuard::try_lock(gate).locked());

    // The registered guard itself takes the mutex despite its own announcement.
    ASSERT_TRUE(waiting.try_take_registered());
    EXPECT_TRUE(waiting.locked());
    EXPECT_FALSE(waiting.registered());
    // Taking the gate uses up the registration, so the count falls back to 0 while the guard holds
    // the gate.
    EXPECT_EQ(gate.waiting_senders(), 0);
    EXPECT_FALSE(gate.try_lock());

    waiting.release();
    // The temporary guard is destroyed at the end of this statement and releases the gate, so the
    // raw try_lock on the next line succeeds.
    EXPECT_TRUE(RelaySendGateGuard::try_lock(gate).locked());
    EXPECT_TRUE(gate.try_lock());
    gate.unlock();
}

TEST(RelaySendGate, BlockingSenderGetsTheGateRightAfterTheFrameInFlight) {
    RelaySendGate gate;
    RelaySendGateGuard video = RelaySendGateGuard::try_lock(gate);
    ASSERT_TRUE(video.locked());

    std::atomic<bool> holding{false};
    std::atomic<bool> finish{false};
    std::thread control([&] {
        RelaySendGateGuard guard = RelaySendGateGuard::lock(gate);
        holding = true;
        wait_for([&] { return finish.load(); });
    });
    // Releasing only after the control thread is counted makes this a real handoff, not an
    // uncontended lock.
    wait_for([&] { return gate.waiting_senders() == 1; });
    EXPECT_FALSE(gate.try_lock());

    video.release();
    wait_for([&] { return holding.load(); });
    EXPECT_EQ(gate.waiting_senders(), 0);
    // The count is 0 again, yet try_lock still fails because the control thread now holds the
    // gate.
    EXPECT_FALSE(gate.try_lock());

    finish = true;
    control.join();
    EXPECT_TRUE(gate.try_lock());
    gate.unlock();
}

TEST(RelaySendGate, TimedAcquisitionTakesAFreedGateOrLeavesTheCountAsItWas) {
    RelaySendGate gate;
    RelaySendGateGuard holder = RelaySendGateGuard::lock(gate);

    Clock::time_point start = Clock::now();
    // Against a held gate, the timed call returns only once the deadline passes, neither locked
    // nor registered, and the count it raised while waiting is back to 0.
    RelaySendGateGuard late = RelaySendGateGuard::lock_until(gate, start + milliseconds(30));
    EXPECT_GE(Clock::now() - start, milliseconds(30));
    EXPECT_FALSE(late.locked());
    EXPECT_FALSE(late.registered());
    EXPECT_EQ(gate.waiting_senders(), 0);

    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        RelaySendGateGuard guard =
            RelaySendGateGuard::lock_until(gate, Clock::now() + milliseconds(60000));
        acquired = guard.locked();
    });
    wait_for([&] { return gate.waiting_senders() == 1; });
    EXPECT_FALSE(gate.try_lock());
    holder.release();
    waiter.join();
    EXPECT_TRUE(acquired);
    EXPECT_EQ(gate.waiting_senders(), 0);
}

TEST(RelaySendGateGuard, ReleaseIsIdempotentAndMovesTransferTheHold) {
    RelaySendGate gate;
    RelaySendGateGuard empty;
    // Releasing an empty guard, even twice, does nothing.
    empty.release();
    empty.release();

    RelaySendGateGuard first = RelaySendGateGuard::lock(gate);
    // The move leaves first empty, so releasing first does not touch the gate that second holds.
    RelaySendGateGuard second = std::move(first);
    first.release();
    EXPECT_FALSE(first.locked());
    EXPECT_TRUE(second.locked());
    EXPECT_FALSE(gate.try_lock());
    second.release();
    second.release();
    EXPECT_TRUE(gate.try_lock());
    gate.unlock();

    RelaySendGateGuard registered;
    registered.register_waiter(gate);
    // A registration moves with the guard. Assigning an empty guard over it withdraws the
    // registration and lowers the count.
    RelaySendGateGuard moved = std::move(registered);
    EXPECT_EQ(gate.waiting_senders(), 1);
    moved = RelaySendGateGuard();
    EXPECT_EQ(gate.waiting_senders(), 0);
}

// A frame's write may start on one thread and end on another, with the gate held between.
TEST(RelaySendGateGuard, AGateTakenOnOneThreadIsLetGoOnAnotherAndWakesAWaitingSender) {
    RelaySendGate gate;
    RelaySendGateGuard video;
    // The guard is filled on a short-lived thread and released on the main thread, which a plain
    // std::mutex does not allow.
    std::thread([&] { video = RelaySendGateGuard::try_lock(gate); }).join();
    ASSERT_TRUE(video.locked());

    std::atomic<bool> holding{false};
    std::thread control([&] {
        RelaySendGateGuard guard = RelaySendGateGuard::lock(gate);
        holding = true;
    });
    wait_for([&] { return gate.waiting_senders() == 1; });
    // The control thread is blocked and counted but has not yet entered.
    EXPECT_FALSE(holding.load());
    video.release();
    control.join();
    EXPECT_TRUE(holding.load());
    EXPECT_TRUE(gate.try_lock());
    gate.unlock();
}

TEST(RelaySendGate, VideoSendersNeverOvertakeAWaitingControlSender) {
    // Holders log themselves under the gate. A video holder that still sees the control
    // sender counted as waiting when it lets go must be followed directly by that sender.
    struct Hold {
        bool control;
        bool saw_waiter;
    };
    RelaySendGate gate;
    std::vector<Hold> holds;
    // Capacity is fixed up front and recording stops once it is full, so push_back never
    // reallocates. Every push happens while the gate is held.
    holds.reserve(2000000);
    // inside counts current holders. A non-zero value on entry means two holders at once, which is
    // latched into overlap.
    std::atomic<int> inside{0};
    std::atomic<bool> done{false};
    std::atomic<bool> overlap{false};
    std::atomic<int> video_holds{0};

    // Video senders use only try_lock, spinning until the gate is free and nobody is registered.
    auto video = [&] {
        while (!done) {
            if (!gate.try_lock()) {
                continue;
            }
            overlap = overlap || inside.fetch_add(1) != 0;
            std::this_thread::yield();  // the frame being written
            if (holds.size() < holds.capacity()) {
                // Recorded before unlock, so saw_waiter reflects the waiter count at the moment
                // this holder lets go.
                holds.push_back({false, gate.waiting_senders() != 0});
            }
            video_holds.fetch_add(1);
            inside.fetch_sub(1);
            gate.unlock();
        }
    };
    std::thread video_a(video);
    std::thread video_b(video);

    // Control frames start only after the video threads have held the gate at least 100 times, so
    // they meet contention.
    wait_for([&] { return video_holds.load() >= 100; });

    constexpr int control_frames = 2000;
    for (int i = 0; i < control_frames; ++i) {
        {
            RelaySendGateGuard guard = RelaySendGateGuard::lock(gate);
            overlap = overlap || inside.fetch_add(1) != 0;
            if (holds.size() < holds.capacity()) {
                holds.push_back({true, false});
            }
            inside.fetch_sub(1);
        }
        // Lets video in between control frames, so that each control frame meets contention.
        std::this_thread::yield();
    }
    done = true;
    video_a.join();
    video_b.join();

    EXPECT_FALSE(overlap);
    int overtakes = 0;
    int contended = 0;
    int control_seen = 0;
    for (std::size_t i = 0; i < holds.size(); ++i) {
        control_seen += holds[i].control ? 1 : 0;
        contended += holds[i].saw_waiter ? 1 : 0;
        // An overtake is a video hold that saw a waiting control sender and was followed by
        // another video hold. For example, video(saw) then video counts as one, while video(saw)
        // then control does not.
        if (!holds[i].control && holds[i].saw_waiter && i + 1 < holds.size() &&
            !holds[i + 1].control) {
            ++overtakes;
        }
    }
    EXPECT_EQ(control_seen, control_frames);
    EXPECT_EQ(overtakes, 0);
    // Requiring at least one contended hold keeps the zero-overtake check from passing vacuously.
    EXPECT_GT(contended, 0) << "no control frame met a video holder";
}

}  // namespace
}  // namespace brenmarlow::protocol
