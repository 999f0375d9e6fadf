#pragma once
// The relay-wide video state: the latest frame kept per host device, replayed to a viewer that
// joins, and the count of running "relay-video" senders that shut-down waits for.
//
// Threading: `video_cache_mutex` guards `latest_video_frames` (its rank is in the lock table
// of docs/architecture.md); `running_video_senders` is an atomic whose changes wake waiters.

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "server/core/ranked_mutex.h"
#include "server/video/video_types.h"

namespace brenmarlow::server {

struct VideoTables {
    RankedMutex video_cache_mutex{LockRank::video_cache};
    std::unordered_map<std::string, LatestVideoFrame> latest_video_frames;

    std::atomic<std::uint64_t> running_video_senders{0};
};

}  // namespace brenmarlow::server
