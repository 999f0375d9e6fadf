#pragma once
// Remembers every accepted authentication proof until its timestamp is too old to be accepted
// anyway, so that each proof passes at most once.
//
// Threading: check_and_record is safe from any thread; `mutex_` guards `entries_` and
// `expiry_order_`. The clock is read before the lock is taken.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace brenmarlow::auth {

struct ProofReplayCachePolicy {
    std::int64_t max_age = 0;          // ms a proof's timestamp may lie behind the clock; >= 1
    std::int64_t max_future_skew = 0;  // ms a proof's timestamp may lie ahead of the clock; >= 0
    std::uint64_t max_entries = 0;     // proofs remembered at once; >= 1
};

// The relay's policy: five minutes of age, thirty seconds of skew, 4096 proofs.
inline constexpr ProofReplayCachePolicy relay_proof_replay_policy{300000, 30000, 4096};

enum class ProofReplayResult : int {
    accepted = 0,
    replayed = 1,
    stale = 2,
    future = 3,
    full = 4,
    invalid = 5,
};

class ProofReplayCache {
  public:
    // Milliseconds since 1970-01-01 UTC (may be negative for a clock set before 1970).
    using Clock = std::function<std::int64_t()>;

    // An empty clock reads the system clock. Throws std::invalid_argument for a policy
    // outside the bounds noted on ProofReplayCachePolicy.
    ProofReplayCache(Clock clock, ProofReplayCachePolicy policy);

    ProofReplayCache(const ProofReplayCache&) = delete;
    ProofReplayCache& operator=(const ProofReplayCache&) = delete;

    // Checks one proof presented under `scope` with its claimed timestamp (ms since 1970) and
    // remembers it when the result is `accepted`. Anything else is an authentication failure.
    ProofReplayResult check_and_record(std::string_view scope, std::string_view proof,
                                       std::uint64_t timestamp_ms);

  private:
    Clock clock_;
    ProofReplayCachePolicy policy_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::int64_t> entries_;  // key -> expiry (ms)
    std::multimap<std::int64_t, std::string> expiry_order_;  // expiry (ms) -> key
};

}  // namespace brenmarlow::auth
