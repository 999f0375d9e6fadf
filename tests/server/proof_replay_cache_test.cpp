/*
 * Tests for ProofReplayCache::check_and_record, which accepts each proof once per scope and
 * otherwise reports it as replayed, stale, from the future, invalid, or refused because the cache
 * is full. The fixture gives the cache a clock that reads the member now_ms, so tests move time by
 * assigning to it. As the cases show, the first policy value is the age at which a timestamp
 * becomes stale, the second is how far ahead of the clock a timestamp may be, and the third is how
 * many entries the cache holds. An entry is held until its timestamp plus the first value.
 */
#include "server/sessions/proof_replay_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace brenmarlow::auth {
namespace {

// A fixed starting point for the fake clock, so every timestamp below is exact.
constexpr std::int64_t start_ms = 1'700'000'000'000;

class ProofReplayCacheTest : public ::testing::Test {
  protected:
    ProofReplayCache make_cache(ProofReplayCachePolicy policy = relay_proof_replay_policy) {
        // The clock lambda captures `this`, so the fixture must outlive every cache it makes.
        return ProofReplayCache([this] { return now_ms; }, policy);
    }

    std::int64_t now_ms = start_ms;
};

// Timestamps are unsigned. This converts the signed clock values used by the tests into that type.
std::uint64_t at(std::int64_t ms) { return static_cast<std::uint64_t>(ms); }

TEST_F(ProofReplayCacheTest, EachProofPassesOncePerScope) {
    ProofReplayCache cache = make_cache();
    EXPECT_EQ(cache.check_and_record("register-v2", "abc", at(now_ms)),
              ProofReplayResult::accepted);
    EXPECT_EQ(cache.check_and_record("register-v2", "abc", at(now_ms)),
              ProofReplayResult::replayed);
    // Equal proof text under another scope is a different proof.
    EXPECT_EQ(cache.check_and_record("status", "abc", at(now_ms)), ProofReplayResult::accepted);
    // The key is the scope and proof text only, so an older timestamp on the same proof is still a
    // replay.
    EXPECT_EQ(cache.check_and_record("status", "abc", at(now_ms - 1000)),
              ProofReplayResult::replayed);
    // The line feed separating scope and proof keeps "a\nb"+"c" apart from "a"+"b\nc".
    EXPECT_EQ(cache.check_and_record("a", "b\nc", at(now_ms)), ProofReplayResult::accepted);
    EXPECT_EQ(cache.check_and_record("a\nb", "c", at(now_ms)), ProofReplayResult::replayed);
}

TEST_F(ProofReplayCacheTest, FreshnessBoundaries) {
    struct Case {
        std::int64_t offset_ms;  // timestamp minus clock
        ProofReplayResult expected;
    };
    // With the default policy, an age of exactly 300000 ms is stale and 299999 ms passes. A
    // timestamp exactly 30000 ms ahead passes and 30001 ms is future. An offset of -start_ms gives
    // timestamp 0, which is far too stale.
    const Case cases[] = {
        {-300000, ProofReplayResult::stale}, {-299999, ProofReplayResult::accepted},
        {0, ProofReplayResult::accepted},    {30000, ProofReplayResult::accepted},
        {30001, ProofReplayResult::future},  {-start_ms, ProofReplayResult::stale},
    };
    ProofReplayCache cache = make_cache();
    int index = 0;
    for (const Case& c : cases) {
        // Each case uses a fresh proof, so a replay cannot hide the freshness result.
        const std::string proof = "proof-" + std::to_string(index++);
        EXPECT_EQ(cache.check_and_record("status", proof, at(now_ms + c.offset_ms)), c.expected)
            << "offset " << c.offset_ms;
    }
}

TEST_F(ProofReplayCacheTest, InvalidInputsRecordNothing) {
    // Capacity 1 makes the final acceptance show that none of the invalid calls took the only
    // slot.
    ProofReplayCache cache = make_cache({1000, 0, 1});
    const std::string scope64(64, 's');
    const std::string proof256(256, 'p');
    EXPECT_EQ(cache.check_and_record("", "p", at(now_ms)), ProofReplayResult::invalid);
    EXPECT_EQ(cache.check_and_record(scope64 + "s", "p", at(now_ms)), ProofReplayResult::invalid);
    EXPECT_EQ(cache.check_and_record("s", "", at(now_ms)), ProofReplayResult::invalid);
    EXPECT_EQ(cache.check_and_record("s", proof256 + "p", at(now_ms)), ProofReplayResult::invalid);
    // One past the largest int64 is refused as invalid, not converted into a negative time.
    EXPECT_EQ(
        cache.check_and_record(
            "s", "p", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1),
        ProofReplayResult::invalid);
    // A clock reading below zero makes every check invalid, even with timestamp 0.
    now_ms = -1;
    EXPECT_EQ(cache.check_and_record("s", "p", 0), ProofReplayResult::invalid);
    now_ms = start_ms;
    // Had any of them been recorded, the single slot would be taken.
    EXPECT_EQ(cache.check_and_record(scope64, proof256, at(now_ms)), ProofReplayResult::accepted);
}

TEST_F(ProofReplayCacheTest, FullCacheRefusesUntilTheOldestEntryExpires) {
    ProofReplayCache cache = make_cache({1000, 500, 3});
    // "old" is 600 ms past the clock and "ahead" is 500 ms ahead, the furthest the second value,
    // 500, allows.
    ASSERT_EQ(cache.check_and_record("s", "old", at(now_ms - 600)), ProofReplayResult::accepted);
    ASSERT_EQ(cache.check_and_record("s", "mid", at(now_ms)), ProofReplayResult::accepted);
    ASSERT_EQ(cache.check_and_record("s", "ahead", at(now_ms + 500)), ProofReplayResult::accepted);
    // Three held entries fill capacity 3, so a new proof is refused. The cache does not evict
    // anything to make room.
    EXPECT_EQ(cache.check_and_record("s", "new", at(now_ms)), ProofReplayResult::full);
    // A replay is still told apart from a full cache.
    EXPECT_EQ(cache.check_and_record("s", "mid", at(now_ms)), ProofReplayResult::replayed);

    now_ms += 399;  // "old" expires at start + 400
    EXPECT_EQ(cache.check_and_record("s", "new", at(now_ms)), ProofReplayResult::full);
    now_ms += 1;
    EXPECT_EQ(cache.check_and_record("s", "new", at(now_ms)), ProofReplayResult::accepted);
    // "new" took the slot freed by "old", so the cache is full again.
    EXPECT_EQ(cache.check_and_record("s", "newer", at(now_ms)), ProofReplayResult::full);
}

TEST_F(ProofReplayCacheTest, ProofFromTheFutureIsRememberedUntilItWouldBeStale) {
    ProofReplayCache cache = make_cache({1000, 500, 10});
    // The entry expires at start+500+1000. At start+1499 it still reports a replay; one
    // millisecond later the same timestamp is stale.
    ASSERT_EQ(cache.check_and_record("s", "p", at(now_ms + 500)), ProofReplayResult::accepted);
    now_ms += 1499;
    EXPECT_EQ(cache.check_and_record("s", "p", at(start_ms + 500)), ProofReplayResult::replayed);
    now_ms += 1;
    EXPECT_EQ(cache.check_and_record("s", "p", at(start_ms + 500)), ProofReplayResult::stale);
}

TEST_F(ProofReplayCacheTest, ExtremePolicyValuesDoNotOverflow) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // The expiry is a timestamp plus the maximum int64, which cannot be held in int64. The replay
    // on the third call shows the entry made at timestamp max is still held.
    ProofReplayCache cache = make_cache({max, max, 2});
    EXPECT_EQ(cache.check_and_record("s", "a", at(max)), ProofReplayResult::accepted);
    // Timestamp 0 is about start_ms old, which is far under the maximum age, so it is accepted.
    EXPECT_EQ(cache.check_and_record("s", "b", 0), ProofReplayResult::accepted);
    EXPECT_EQ(cache.check_and_record("s", "a", at(max)), ProofReplayResult::replayed);
}

TEST_F(ProofReplayCacheTest, ConcurrentChecksAcceptEachProofExactlyOnce) {
    ProofReplayCache cache = make_cache();
    constexpr int threads = 4;
    constexpr int proofs = 200;
    // Each thread counts into its own row, so the counting needs no lock. Summing the column for
    // one proof across the rows must give exactly one acceptance.
    std::vector<std::vector<int>> accepted(threads, std::vector<int>(proofs, 0));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int p = 0; p < proofs; ++p) {
                // All four threads submit the same 200 proofs with the same timestamp, so only the
                // cache's own locking decides which thread wins each proof.
                if (cache.check_and_record("register-v2", std::to_string(p), at(start_ms)) ==
                    ProofReplayResult::accepted) {
                    ++accepted[static_cast<std::size_t>(t)][static_cast<std::size_t>(p)];
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    for (std::size_t p = 0; p < proofs; ++p) {
        int total = 0;
        for (const std::vector<int>& counts : accepted) {
            total += counts[p];
        }
        EXPECT_EQ(total, 1) << "proof " << p;
    }
}

TEST(ProofReplayCachePolicyTest, RejectsPoliciesOutOfBounds) {
    // In order, these reject a zero first value, a negative second value, and a zero capacity.
    const ProofReplayCachePolicy invalid[] = {{0, 0, 1}, {1, -1, 1}, {1, 0, 0}};
    for (const ProofReplayCachePolicy& policy : invalid) {
        try {
            // `{}` leaves the clock empty. The end of this test shows that the cache then reads
            // the system clock.
            ProofReplayCache cache({}, policy);
            ADD_FAILURE() << "policy accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "proof replay cache policy is invalid.");
        }
    }
    // The default clock reads the system clock: a proof stamped now passes once.
    ProofReplayCache system_cache({}, relay_proof_replay_policy);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    EXPECT_EQ(system_cache.check_and_record("s", "p", at(now)), ProofReplayResult::accepted);
    EXPECT_EQ(system_cache.check_and_record("s", "p", at(now)), ProofReplayResult::replayed);
}

}  // namespace
}  // namespace brenmarlow::auth
