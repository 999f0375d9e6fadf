/*
 * Checks the per-device route state store, the publication-token counter, the two-lock guard and,
 * in builds without NDEBUG, the lock-rank checks. The store hands out shared states keyed by
 * device id. While any reference to a state is held, every acquire of that id returns the same
 * state. Dropping the last reference removes the entry, so a later acquire gets a fresh state with
 * a higher serial and cleared tokens. Each state carries one token counter and records the latest
 * token of each role in a four-slot array. The lock tests run real threads against std::mutex and
 * the ranked mutex.
 */
#include "server/sessions/device_routes.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brenmarlow::server {
namespace {

TEST(DeviceRouteStateStore, SharesLiveStateAndRenewsReleasedOne) {
    const auto store = DeviceRouteStateStore::create();
    DeviceRouteStatePtr first = store->acquire("dev");
    // A second acquire while the first pointer is alive must return the identical object, not an
    // equal copy.
    EXPECT_EQ(store->acquire("dev"), first);
    EXPECT_NE(store->acquire("other"), first);  // released at once again
    EXPECT_EQ(first->device_id, "dev");
    EXPECT_TRUE(first->in_store);
    const std::uint64_t first_serial = first->serial;
    // The token issued here is checked after renewal: it must not carry over to the new state.
    issue_publication_token(*first, "host");
    // The "other" entry is already gone, and issuing a token adds no entry, so only "dev" remains.
    EXPECT_EQ(store->size(), 1u);

    first.reset();
    // Dropping the only outside reference removes the entry at once, with no explicit release
    // call.
    EXPECT_EQ(store->size(), 0u);
    const DeviceRouteStatePtr renewed = store->acquire("dev");
    // A renewed state is a new object, told apart by a serial larger than any earlier one.
    EXPECT_GT(renewed->serial, first_serial);
    EXPECT_EQ(renewed->next_publication_token, 1u);
    // The renewed state's counter restarts at 1 and every role slot is zero again.
    EXPECT_EQ(renewed->publication_tokens, (std::array<std::uint64_t, 4>{}));
}

TEST(DeviceRouteStateStore, StateMayOutliveItsStore) {
    auto store = DeviceRouteStateStore::create();
    DeviceRouteStatePtr state = store->acquire("dev");
    // The store is destroyed while one of its states is still referenced. The state must stay
    // readable, and its later release must not reach back into the freed store.
    store.reset();
    EXPECT_EQ(state->device_id, "dev");
    state.reset();  // must only free the state
}

// Acquires and releases race on a few devices; whoever holds a state must be handed that same
// state by every acquire meanwhile, and no entry may outlive the last reference.
TEST(DeviceRouteStateStore, ConcurrentAcquireAndReleaseKeepOneLiveStatePerDevice) {
    const auto store = DeviceRouteStateStore::create();
    const std::array<std::string, 3> devices{"a", "b", "c"};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // Each thread walks the three devices from a different offset (i + t) % 3, so all
                // six threads keep colliding on the same ids while others release them.
                const std::string& device = devices[static_cast<std::size_t>(i + t) % 3];
                const DeviceRouteStatePtr held = store->acquire(device);
                // The nested acquire happens while `held` keeps the state alive, so it must return
                // the same pointer. A mismatch would mean a second live state for one device.
                if (store->acquire(device) != held || held->device_id != device) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches.load(), 0);
    // Every reference was dropped by the end of its iteration, so no entry may be left.
    EXPECT_EQ(store->size(), 0u);
}

TEST(PublicationTokens, IssuedPerRoleInOrder) {
    const auto store = DeviceRouteStateStore::create();
    const DeviceRouteStatePtr state = store->acquire("dev");
    // Tokens come from one counter shared by all roles. The counter gives 1 to 5 in call order,
    // whatever the role.
    EXPECT_EQ(issue_publication_token(*state, "viewer"), 1u);
    EXPECT_EQ(issue_publication_token(*state, "viewer-cursor"), 2u);
    EXPECT_EQ(issue_publication_token(*state, "host"), 3u);
    EXPECT_EQ(issue_publication_token(*state, "host-cursor"), 4u);
    EXPECT_EQ(issue_publication_token(*state, "viewer"), 5u);
    // The slots hold the latest token per role, in the order host, viewer, host-cursor,
    // viewer-cursor. Viewer holds 5 rather than 1 because its second issue overwrote its first.
    EXPECT_EQ(state->publication_tokens, (std::array<std::uint64_t, 4>{3, 5, 4, 2}));

    EXPECT_THROW(
        {
            try {
                // Role names are case-sensitive: "Host" is not "host".
                issue_publication_token(*state, "Host");
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "Unknown session publication role.");
                throw;
            }
        },
        std::invalid_argument);
    // The refused role consumed no token, so the counter still stands at 6.
    EXPECT_EQ(state->next_publication_token, 6u);

    // The counter is put at its largest value to force the exhaustion path on the next issue.
    state->next_publication_token = std::numeric_limits<std::uint64_t>::max();
    EXPECT_THROW(
        {
            try {
                issue_publication_token(*state, "host");
            } catch (const std::overflow_error& error) {
                EXPECT_STREQ(error.what(), "Session publication token space exhausted.");
                throw;
            }
        },
        std::overflow_error);
    // The failed issue leaves the host slot at its earlier token 3.
    EXPECT_EQ(state->publication_tokens[0], 3u);
}

TEST(TwoLockRule, SameMutexIsLockedOnce) {
    std::mutex mutex;
    {
        const TwoLockGuard guard(mutex, mutex);
        // Another thread must find the mutex held while the guard lives.
        std::thread other([&] { EXPECT_FALSE(mutex.try_lock()); });
        other.join();
    }
    // After the guard ends the mutex is free again. Had the guard locked it twice, the owning
    // thread would have locked a std::mutex it already held.
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

// While the second mutex is busy, the waiter must not sit on the first: a third thread can
// take it meanwhile.
TEST(TwoLockRule, WaiterHoldsNothingWhileTheOtherMutexIsBusy) {
    std::mutex first;
    std::mutex second;
    // `second` stays held until the end, so the waiter cannot finish its guard before then.
    second.lock();
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        started = true;
        const TwoLockGuard guard(first, second);
        done = true;
    });
    while (!started.load()) {
        std::this_thread::yield();
    }

    // A waiter that kept the first mutex would make every take after its first attempt fail.
    int takes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (takes < 1000 && std::chrono::steady_clock::now() < deadline) {
        if (first.try_lock()) {
            ++takes;
            first.unlock();
        }
        std::this_thread::yield();
    }
    // All 1000 takes succeed only if the waiter never keeps `first` while it waits for `second`.
    EXPECT_EQ(takes, 1000);
    // The waiter is still blocked because `second` has not been released yet.
    EXPECT_FALSE(done.load());
    second.unlock();
    waiter.join();
    EXPECT_TRUE(done.load());
}

// Threads take pairs of mutexes in opposite orders (and the same one twice); without the rule
// they would deadlock, and the unsynchronised counters would race.
TEST(TwoLockRule, OppositeOrdersUnderContentionNeitherDeadlockNorRace) {
    constexpr int mutex_count = 4;
    constexpr int rounds = 5000;
    std::array<std::mutex, mutex_count> mutexes;
    std::array<long, mutex_count> counters{};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i) {
                const auto a = static_cast<std::size_t>((i + t) % mutex_count);
                // Even threads pick b = i % 4, odd threads b = (3i + 1) % 4. For example, t = 0
                // always gets a == b, so it locks one mutex twice. Thread t = 2 locks (2, 0) at i
                // = 0 and (0, 2) at i = 2, which puts the two opposite orders in one thread.
                // Thread t = 1 at i = 1 gets a = 2, b = 0.
                const auto b = static_cast<std::size_t>((t % 2 == 0 ? i : i * 3 + 1) % mutex_count);
                const TwoLockGuard guard(mutexes[a], mutexes[b]);
                // The counters are plain longs. They stay exact only if the guard really holds
                // both mutexes during the increments.
                ++counters[a];
                if (b != a) {
                    ++counters[b];
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    long total = 0;
    for (std::size_t i = 0; i < mutex_count; ++i) {
        total += counters[i];
        // Every mutex must be free after the threads end, so no guard leaked a lock.
        EXPECT_TRUE(mutexes[i].try_lock());
        mutexes[i].unlock();
    }
    long expected = 0;
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < rounds; ++i) {
            // The expected total recomputes a and b for every round and counts 1 when they are the
            // same mutex, 2 otherwise. Thread t = 0 alone contributes 5000.
            expected +=
                ((i + t) % mutex_count) == ((t % 2 == 0 ? i : i * 3 + 1) % mutex_count) ? 1 : 2;
        }
    }
    EXPECT_EQ(total, expected);
}

}  // namespace
}  // namespace brenmarlow::server

namespace brenmarlow::server {
namespace {

#ifndef NDEBUG
TEST(RankedMutexTest, AnAcquisitionAgainstTheLockOrderIsReported) {
    std::vector<std::pair<LockRank, LockRank>> reported;
    // The handler receives the rank being taken and the rank already held. The previous handler is
    // kept so it can be restored before the assertions.
    LockRankViolationHandler previous = set_lock_rank_violation_handler(
        [&](LockRank taking, LockRank held) { reported.emplace_back(taking, held); });
    RankedMutex route_a{LockRank::route};
    RankedMutex route_b{LockRank::route};
    RankedMutex sessions{LockRank::sessions};
    RankedMutex video{LockRank::video};
    RankedMutex stream_control{LockRank::stream_control};
    {
        // In order, and two of one rank by the two-lock rule: nothing to report.
        std::lock_guard control(stream_control);
        // Two mutexes of the same rank are allowed when taken together through TwoLockGuard.
        TwoLockGuard routes(route_a, route_b);
        std::lock_guard outer(sessions);
        std::unique_lock inner(video);
        std::condition_variable_any changed;
        // The wait releases video and takes it again while the others stay held. That retake must
        // not be reported either.
        changed.wait_for(inner, std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(reported.empty());
#if !defined(BRENMARLOW_THREAD_SANITIZER)  // which reports the inversion itself
    {
        std::lock_guard outer(sessions);
        // Taking route while sessions is held is the one inversion the test expects.
        std::lock_guard wrong(route_a);
    }
#else
    // The sanitizer build skips the inversion, so the expected report is added by hand and the
    // assertions below hold in both builds.
    reported.emplace_back(LockRank::route, LockRank::sessions);
#endif
    {
        std::lock_guard held(video);
        // A try never waits, so it cannot close a cycle.
        ASSERT_TRUE(sessions.try_lock());
        sessions.unlock();
    }
    {
        // Released out of order: only what is still held counts.
        std::unique_lock first(route_a);
        // Sessions is taken while route is held, which is in order.
        std::unique_lock second(sessions);
        first.unlock();
        // Only sessions is still held after route was unlocked, so taking video is in order.
        std::lock_guard fine(video);
    }
    // The handler is restored before any ASSERT can leave the test, so later tests do not write
    // into this test's vector.
    set_lock_rank_violation_handler(previous);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].first, LockRank::route);
    EXPECT_EQ(reported[0].second, LockRank::sessions);
}
#endif

}  // namespace
}  // namespace brenmarlow::server
