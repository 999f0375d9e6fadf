/*
 * Refuses authentication proofs that are malformed, too old, too far ahead of the clock, already
 * seen, or arrive while the cache is full, and remembers each accepted one until the same proof
 * would be stale anyway. A proof is keyed by its scope and text. A hash map answers whether a key
 * is present, and a multimap ordered by expiry lets every call first sweep out keys whose time has
 * passed.
 */
#include "server/sessions/proof_replay_cache.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

namespace brenmarlow::auth {
namespace {

constexpr std::size_t max_scope_bytes = 64;
constexpr std::size_t max_proof_bytes = 256;

std::int64_t system_clock_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // duration_cast truncates toward zero, also before 1970.
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

// Saturates instead of overflowing: a policy may allow ages up to the largest signed value.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
        return std::numeric_limits<std::int64_t>::max();
    }
    return a + b;
}

}  // namespace

ProofReplayCache::ProofReplayCache(Clock clock, ProofReplayCachePolicy policy)
    : clock_(clock ? std::move(clock) : Clock(system_clock_ms)), policy_(policy) {
    if (policy_.max_age < 1 || policy_.max_future_skew < 0 || policy_.max_entries == 0) {
        throw std::invalid_argument("proof replay cache policy is invalid.");
    }
}

ProofReplayResult ProofReplayCache::check_and_record(std::string_view scope, std::string_view proof,
                                                     std::uint64_t timestamp_ms) {
    // Bounds the key size and keeps the timestamp inside the signed range, so the cast below
    // cannot wrap.
    if (scope.empty() || scope.size() > max_scope_bytes || proof.empty() ||
        proof.size() > max_proof_bytes ||
        timestamp_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return ProofReplayResult::invalid;
    }
    const std::int64_t now_ms = clock_();
    if (now_ms < 0) {
        return ProofReplayResult::invalid;
    }
    const auto timestamp = static_cast<std::int64_t>(timestamp_ms);
    // With max_future_skew 30000, a timestamp 30000 ms ahead of the clock passes and one 30001 ms
    // ahead is refused as future.
    if (timestamp > now_ms) {
        if (timestamp - now_ms > policy_.max_future_skew) {
            return ProofReplayResult::future;
        }
    } else if (now_ms - timestamp >= policy_.max_age) {
        return ProofReplayResult::stale;
    }

    // The entry expires at the instant at which the same proof would be refused as stale.
    const std::int64_t expiry_ms = saturating_add(timestamp, policy_.max_age);
    std::string key;
    key.reserve(scope.size() + 1 + proof.size());
    // The newline separates scope from proof in the key.
    key.append(scope).push_back('\n');
    key.append(proof);

    const std::lock_guard lock(mutex_);
    // Expired records are swept before the lookup, so a proof whose expiry has passed no longer
    // counts as replayed or toward the limit.
    while (!expiry_order_.empty() && expiry_order_.begin()->first <= now_ms) {
        const auto oldest = expiry_order_.begin();
        const auto entry = entries_.find(oldest->second);
        // The map entry is erased only when its stored expiry equals this record's, so a record
        // never removes an entry of the same key with a different expiry.
        if (entry != entries_.end() && entry->second == oldest->first) {
            entries_.erase(entry);
        }
        expiry_order_.erase(oldest);
    }
    if (entries_.contains(key)) {
        return ProofReplayResult::replayed;
    }
    // A full cache refuses new proofs instead of evicting unexpired ones.
    if (entries_.size() >= policy_.max_entries) {
        return ProofReplayResult::full;
    }
    // The key is copied into the map here and moved into the multimap next.
    const auto inserted = entries_.emplace(key, expiry_ms).first;
    try {
        expiry_order_.emplace(expiry_ms, std::move(key));
    } catch (...) {
        entries_.erase(inserted);
        throw;
    }
    return ProofReplayResult::accepted;
}

}  // namespace brenmarlow::auth
