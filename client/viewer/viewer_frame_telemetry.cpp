/*
 * Keeps per-session frame counts and a ring of the last 512 frame arrivals with their sizes, and
 * turns them into a snapshot of rates, age and pause state that format_viewer_stats_line renders
 * as bilingual text. record_frame feeds the ring, and snapshot reads it together with the public
 * fields the session writes, so both are called under the same outside lock.
 */
#include "client/viewer/viewer_frame_telemetry.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace brenmarlow::client {

namespace {

// Renders with one digit after the decimal point, e.g. 12.345 becomes "12.3".
std::string fixed_one(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    // Comparing against limit - b never computes a wrapped sum: a = max - 1 and b = 2 give limit -
    // b = max - 2, which a exceeds, so the result is max.
    return a > limit - b ? limit : a + b;
}

ViewerFrameTelemetry::ViewerFrameTelemetry(TimePoint now)
    : created_at_(now), first_frame_at_(now), last_frame_at_(now) {}

void ViewerFrameTelemetry::record_frame(std::uint64_t bytes, TimePoint arrival) {
    // The first frame, not construction, starts the rate span, so a slow start does not dilute the
    // early fps.
    if (frames_ == 0) {
        first_frame_at_ = arrival;
    }
    ++frames_;
    last_frame_at_ = arrival;
    last_frame_bytes_ = bytes;
    if (ring_count_ < ring_capacity) {
        ring_[(ring_start_ + ring_count_) % ring_capacity] = Entry{arrival, bytes};
        ++ring_count_;
    } else {
        // When the ring is full, the oldest entry at ring_start_ is overwritten and the start
        // moves on: the 513th frame lands in slot 0 and the start becomes 1.
        ring_[ring_start_] = Entry{arrival, bytes};
        ring_start_ = (ring_start_ + 1) % ring_capacity;
    }
}

ViewerStatsSnapshot ViewerFrameTelemetry::snapshot(TimePoint now) const {
    ViewerStatsSnapshot snapshot;
    if (frames_ == 0) {
        return snapshot;
    }
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    snapshot.has_frames = true;
    const auto age = duration_cast<milliseconds>(now - last_frame_at_).count();
    // An arrival later than now gives a negative age, which is held at 0.
    snapshot.age_ms = age < 0 ? 0 : static_cast<std::uint64_t>(age);
    snapshot.paused = snapshot.age_ms >= 5000;
    const TimePoint window_start = now - std::chrono::seconds(2);
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < ring_count_; ++i) {
        const Entry& entry = ring_[(ring_start_ + i) % ring_capacity];
        if (entry.time >= window_start && entry.time <= now) {
            ++count;
            bytes = saturating_add(bytes, entry.bytes);
        }
    }
    if (count > 0) {
        // Early in a session the span starts at the first frame instead of 2 s back, and the 1 ms
        // floor keeps the division finite. Example: 30 frames of 10000 bytes over a 2000 ms span
        // give 15 fps and 300000 * 8 / 2 / 1000 = 1200 kbps.
        const TimePoint origin = std::max(first_frame_at_, window_start);
        const auto span_ms =
            std::max<std::int64_t>(duration_cast<milliseconds>(now - origin).count(), 1);
        const double seconds = static_cast<double>(span_ms) / 1000.0;
        snapshot.fps = static_cast<double>(count) / seconds;
        snapshot.kbps = static_cast<double>(bytes) * 8.0 / seconds / 1000.0;
    }
    snapshot.latest_kb = static_cast<double>(last_frame_bytes_) / 1000.0;
    snapshot.frames = frames_;
    snapshot.width = width;
    snapshot.height = height;
    snapshot.latency_ms = latency_ms;
    snapshot.dropped = dropped;
    snapshot.local_dropped = local_dropped;
    return snapshot;
}

std::string format_viewer_stats_line(const ViewerStatsSnapshot& s) {
    if (!s.has_frames) {
        return "等待共享端画面 / Waiting for host video...";
    }
    std::string text;
    if (s.paused) {
        text += "画面已暂停，设备可能已锁屏 / Video paused; device may be locked | ";
    }
    text += "画面统计 / Video stats: 帧数 / frames=" + std::to_string(s.frames) +
            " 帧率 / fps=" + fixed_one(s.fps) + " 码率 / bitrate=" + fixed_one(s.kbps) + " kbps" +
            " 最新帧 / latest=" + fixed_one(s.latest_kb) + " KB" +
            " 帧龄 / age=" + std::to_string(s.age_ms) + "ms";
    // The resolution is shown only once both dimensions are known.
    if (s.width != 0 && s.height != 0) {
        text += " 分辨率 / resolution=" + std::to_string(s.width) + "x" + std::to_string(s.height);
    }
    text += " 延迟 / latency=" + std::to_string(s.latency_ms) + "ms" +
            " 丢帧 / dropped=" + std::to_string(s.dropped);
    if (s.local_dropped != 0) {
        text += " 本地丢帧 / local_dropped=" + std::to_string(s.local_dropped);
    }
    return text;
}

std::string format_bitrate_text(double kbps) {
    if (kbps >= 1000.0) {
        return fixed_one(kbps / 1000.0) + " Mbps";
    }
    return fixed_one(kbps) + " kbps";
}

}  // namespace brenmarlow::client
