#pragma once
// The relay's running figures, read by status requests: what it relayed, the latest video
// frame's size and latency, what it dropped or refused, and the connections still waiting for
// their first frame.
//
// Threading: every figure is an atomic, moved and read from any thread without a lock.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace brenmarlow::server {

struct RelayCounters {
    std::chrono::steady_clock::time_point started_at = std::chrono::steady_clock::now();

    std::atomic<std::uint64_t> relayed_frames{0};
    std::atomic<std::uint64_t> relayed_inputs{0};
    std::atomic<std::uint64_t> relayed_clipboards{0};
    std::atomic<std::uint64_t> relayed_file_messages{0};
    std::atomic<std::uint64_t> relayed_frame_bytes{0};
    std::atomic<std::uint64_t> relayed_input_bytes{0};
    std::atomic<std::uint64_t> relayed_clipboard_bytes{0};
    std::atomic<std::uint64_t> relayed_file_bytes{0};
    std::atomic<std::uint64_t> rejected_registrations{0};
    std::atomic<std::uint64_t> latest_frame_width{0};
    std::atomic<std::uint64_t> latest_frame_height{0};
    std::atomic<std::uint64_t> latest_frame_latency_ms{0};
    std::atomic<std::uint64_t> dropped_frames{0};
    std::atomic<std::uint64_t> reconnected_sessions{0};

    // Admitted connections whose first frame has not come yet; admission caps it.
    std::atomic<std::uint64_t> pending_first_frames{0};
};

}  // namespace brenmarlow::server
