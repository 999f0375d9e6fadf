/*
 * Hands encoded video from the producer to a worker thread that sends it to the relay through the
 * send callback, with a bounded queue and per-frame send deadlines between them. For H.264 and
 * HEVC a dropped frame breaks the chain, so every drop becomes a gap: the queue is cleared, later
 * non-key frames are refused until a keyframe arrives, and request_keyframe is called once per
 * gap. Other codecs keep only the newest frame. The queue, its byte count and the keyframe flags
 * are shared under mutex_, and wake_ wakes the worker. Stop or any internal exception ends the
 * publisher for good.
 */
#include "client/host/video_publisher.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "protocol/media.h"
#include "stream/session_control.h"

namespace brenmarlow::client {
namespace {

using protocol::VideoCodec;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr std::int64_t relay_deadline_cap_ms = 250;

bool is_delta_codec(VideoCodec codec) {
    return codec == VideoCodec::h264 || codec == VideoCodec::hevc;
}

}  // namespace

RelayVideoPublisher::RelayVideoPublisher(RelayVideoPublisherCallbacks callbacks,
                                         RelayVideoPublisherLimits limits)
    : callbacks_(std::move(callbacks)), limits_(limits) {
    if (!callbacks_.send) {
        throw std::invalid_argument("Relay video publisher requires a send callback.");
    }
    // max_frame_age_ms must be positive because it bounds each delta frame's deadline budget.
    if (limits_.max_queued_frames == 0 || limits_.max_frame_bytes == 0 ||
        limits_.max_queued_bytes == 0 || limits_.max_frame_age_ms <= 0) {
        throw std::invalid_argument("Relay video publisher queue limits must be positive.");
    }
    if (!callbacks_.steady_now)
        callbacks_.steady_now = [] { return std::chrono::steady_clock::now(); };
    if (!callbacks_.wall_now) callbacks_.wall_now = [] { return std::chrono::system_clock::now(); };
    // The worker starts last, after the clocks are filled in, because run_worker reads callbacks_
    // and limits_ at once.
    worker_ = std::thread([this] {
        name_current_thread("host-video-pub");
        run_worker();
    });
}

RelayVideoPublisher::~RelayVideoPublisher() {
    stop();
    // A thread cannot join itself, so destruction on the worker thread, for example from a
    // callback, skips the join.
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void RelayVideoPublisher::stop() {
    {
        std::lock_guard lock(mutex_);
        // A send already under way is not interrupted; the worker sees stopped_ when it next
        // waits.
        stopped_ = true;
        clear_queue_locked();
    }
    wake_.notify_all();
}

void RelayVideoPublisher::join() {
    if (worker_.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    if (worker_.joinable()) worker_.join();
}

std::size_t RelayVideoPublisher::queued_frames() {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::uint64_t RelayVideoPublisher::queued_bytes() {
    std::lock_guard lock(mutex_);
    return queued_bytes_;
}

bool RelayVideoPublisher::waiting_for_keyframe() {
    std::lock_guard lock(mutex_);
    return waiting_for_keyframe_;
}

void RelayVideoPublisher::clear_queue_locked() {
    queue_.clear();
    queued_bytes_ = 0;
}

// keyframe_asked_ is cleared only when a keyframe is queued or a non-delta frame arrives, so
// repeated drops within one gap ask for a keyframe once.
bool RelayVideoPublisher::ask_keyframe_once_locked() {
    if (keyframe_asked_) return false;
    keyframe_asked_ = true;
    return true;
}

bool RelayVideoPublisher::gap_locked() {
    clear_queue_locked();
    waiting_for_keyframe_ = true;
    return ask_keyframe_once_locked();
}

SteadyTime RelayVideoPublisher::stamp_relay_deadline(protocol::VideoFrameView& frame,
                                                     SteadyTime now) {
    // The budget never exceeds 250 ms. Example: max_frame_age_ms 1000 and a wall clock of
    // 1,000,000 give a relay deadline of 1,000,250. A frame already stamped 1,000,100 keeps that
    // earlier value and gets a local deadline of now plus 100 ms.
    const std::int64_t budget_ms = std::min(limits_.max_frame_age_ms, relay_deadline_cap_ms);
    const std::int64_t wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     callbacks_.wall_now().time_since_epoch())
                                     .count();
    if (wall_ms < 0) throw std::runtime_error("Relay wall clock is before the Unix epoch.");
    const auto wall = static_cast<std::uint64_t>(wall_ms);
    const auto budget = static_cast<std::uint64_t>(budget_ms);
    // A saturating add, so a huge wall clock cannot wrap to a small deadline.
    std::uint64_t relay_deadline = wall > std::numeric_limits<std::uint64_t>::max() - budget
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : wall + budget;
    if (frame.relay_deadline_unix_ms && *frame.relay_deadline_unix_ms < relay_deadline) {
        relay_deadline = *frame.relay_deadline_unix_ms;
    }
    frame.relay_deadline_unix_ms = relay_deadline;
    // A stamped deadline at or before the wall clock returns now, which offer then treats as
    // expired.
    return wall < relay_deadline
               ? now + std::chrono::milliseconds(std::min(budget, relay_deadline - wall))
               : now;
}

bool RelayVideoPublisher::offer(protocol::VideoFrameView frame) {
    const VideoCodec codec = frame.codec;
    const bool keyframe = frame.keyframe;
    bool ask_keyframe = false;
    bool queued = false;
    try {
        const SteadyTime now = callbacks_.steady_now();
        const SteadyTime deadline = is_delta_codec(codec)
                                        ? stamp_relay_deadline(frame, now)
                                        : now + std::chrono::milliseconds(relay_deadline_cap_ms);
        // The one write of the picture, outside the lock.
        protocol::Bytes payload = protocol::encode_video_frame(frame);
        const std::uint64_t size = payload.size();
        // A frame larger than either byte limit can never be queued, even into an empty queue.
        const bool fits = size <= limits_.max_frame_bytes && size <= limits_.max_queued_bytes;
        std::unique_lock lock(mutex_);
        if (stopped_) return false;
        // Non-delta frames replace the whole queue. Setting waiting_for_keyframe_ means a later
        // switch to H.264 or HEVC can start only from a keyframe.
        if (!is_delta_codec(codec)) {
            clear_queue_locked();
            waiting_for_keyframe_ = true;
            keyframe_asked_ = false;
            if (fits) {
                queued_bytes_ = size;
                queue_.push_back({std::move(payload), codec, deadline, now});
                queued = true;
            }
        } else if (now >= deadline) {
            ask_keyframe = gap_locked();
        } else if (keyframe) {
            clear_queue_locked();
            if (fits) {
                queued_bytes_ = size;
                queue_.push_back({std::move(payload), codec, deadline, now});
                waiting_for_keyframe_ = false;
                keyframe_asked_ = false;
                queued = true;
            } else {
                ask_keyframe = gap_locked();
            }
        } else if (waiting_for_keyframe_) {
            ask_keyframe = ask_keyframe_once_locked();
        } else if ((queue_.empty() || now < queue_.front().deadline) &&
                   queue_.size() < limits_.max_queued_frames && size <= limits_.max_frame_bytes &&
                   queued_bytes_ + size <= limits_.max_queued_bytes) {
            // Appending needs the oldest queued frame still within its deadline and room in both
            // count and bytes. Example: with max_queued_frames 4 and four frames queued, the fifth
            // frame drops all five and asks for one keyframe.
            queued_bytes_ += size;
            queue_.push_back({std::move(payload), codec, deadline, now});
            queued = true;
        } else {
            ask_keyframe = gap_locked();
        }
    } catch (const std::exception&) {
        report_failure("Relay video queue update failed.");
        return false;
    }
    // Callbacks run after the lock is released, so mutex_ is never held while caller code runs.
    if (ask_keyframe && callbacks_.request_keyframe) callbacks_.request_keyframe();
    if (queued) wake_.notify_one();
    return queued;
}

void RelayVideoPublisher::report_failure(const std::string& text) {
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        clear_queue_locked();
        first = !failure_reported_;
        failure_reported_ = true;
    }
    // Only the first failure reaches the failure callback; later ones still stop and clear.
    if (first && callbacks_.failure) callbacks_.failure(text);
    wake_.notify_all();
}

void RelayVideoPublisher::recover() {
    bool ask_keyframe = false;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        ask_keyframe = gap_locked();
    }
    if (ask_keyframe && callbacks_.request_keyframe) callbacks_.request_keyframe();
}

void RelayVideoPublisher::run_worker() {
    for (;;) {
        std::optional<Item> item;
        bool ask_keyframe = false;
        try {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
            if (stopped_) return;
            const SteadyTime now = callbacks_.steady_now();
            auto& oldest = queue_.front();
            // JPEG items are sent whatever their age. An expired oldest delta breaks every frame
            // after it, so the whole queue is dropped as a gap.
            if (oldest.codec == VideoCodec::jpeg || now < oldest.deadline) {
                const std::uint64_t size = oldest.payload.size();
                // Subtracts with a floor of zero so queued_bytes_ cannot wrap.
                queued_bytes_ = queued_bytes_ > size ? queued_bytes_ - size : 0;
                item = std::move(oldest);
                queue_.pop_front();
            } else {
                ask_keyframe = gap_locked();
            }
        } catch (const std::exception&) {
            report_failure("Relay video queue clock or dequeue failed.");
            return;
        }
        if (ask_keyframe && callbacks_.request_keyframe) callbacks_.request_keyframe();
        if (!item) continue;

        // Non-delta frames get the full 250 ms send time-out.
        std::int64_t timeout_ms = relay_deadline_cap_ms;
        bool send = true;
        if (is_delta_codec(item->codec)) {
            try {
                const SteadyTime now = callbacks_.steady_now();
                // Whole milliseconds, rounded down: a delta with less than one left cannot be
                // given a send time-out in time and is dropped as a gap.
                const auto left_ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(item->deadline - now)
                        .count();
                // Example: 180.6 ms left gives a 180 ms time-out, 400 ms left is capped at 250,
                // and 0.7 ms left gives 0, so the frame is not sent.
                timeout_ms = std::min<std::int64_t>(left_ms, relay_deadline_cap_ms);
                send = now < item->deadline && timeout_ms > 0;
            } catch (const std::exception&) {
                report_failure("Relay video queue clock failed before send.");
                return;
            }
        }
        bool sent = false;
        if (send) {
            try {
                sent = callbacks_.send(item->payload, timeout_ms);
                if (sent && callbacks_.sent) {
                    // Reports the time from offer to completed send.
                    callbacks_.sent(callbacks_.steady_now() - item->offered_at);
                }
            } catch (const std::exception&) {
                report_failure("Relay video send failed.");
                return;
            }
        }
        // A JPEG picture stands alone: losing one needs no recovery.
        if (!sent && is_delta_codec(item->codec)) {
            try {
                // recover does nothing once stopped, so a send refused because of stop asks for no
                // keyframe.
                recover();
            } catch (const std::exception&) {
                report_failure("Relay video queue recovery failed.");
                return;
            }
        }
    }
}

bool offer_relay_video_frame(RelayVideoPublisher* publisher,
                             const protocol::VideoFrameView& frame) {
    // A null publisher counts as a refused frame.
    return publisher != nullptr && publisher->offer(frame);
}

}  // namespace brenmarlow::client
