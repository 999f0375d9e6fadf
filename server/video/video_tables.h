#pragma once
// The relay-wide video state: the latest frame kept per host device, replayed to a viewer that
// joins, the count of running "relay-video" senders that shut-down waits for, and the clock
// that frames age by.
//
// Threading: `video_cache_mutex` guards `latest_video_frames` (its rank is in the lock table
// of docs/architecture.md); `running_video_senders` is an atomic whose changes wake waiters;
// `frame_clock` is set before the relay runs and only read afterwards.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "server/connection/ranked_mutex.h"
#include "server/relay_server.h"
#include "server/video/video_types.h"

namespace brenmarlow::server {

struct VideoTables {
    RankedMutex video_cache_mutex{LockRank::video_cache};
    std::unordered_map<std::string, LatestVideoFrame> latest_video_frames;

    std::atomic<std::uint64_t> running_video_senders{0};

    // Read for every frame deadline: set at intake, checked when queued and sent.
    VideoFrameClock frame_clock = [] { return std::chrono::steady_clock::now(); };
    std::chrono::steady_clock::time_point frame_now() const { return frame_clock(); }
};

}  // namespace brenmarlow::server
