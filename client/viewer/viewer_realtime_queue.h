#pragma once
// The hand-off of video frames from the viewer's receive thread to its decode thread, and the
// fence that keeps frames of a thrown-away backlog off the window.
//
// The queue keeps the picture live rather than complete: at most 32 frames and 32 MiB, and a
// backlog whose oldest frame is max_age_ms old is thrown away. Every loss makes it unsynced (delta
// frames refused until a key frame) and asks once for a key frame. Every reset advances a
// generation that the fence carries to the window submission.
//
// Threading: the receive thread pushes, the decode thread pops, any thread stops. Lock order,
// never reversed: queue mutex, then the fence's submission mutex, then the fence mutex.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "client/viewer/viewer_video_route.h"
#include "client/viewer/viewer_window_interface.h"
#include "protocol/frame.h"
#include "protocol/media.h"

namespace brenmarlow::client {

using SteadyClockSource = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point default_steady_clock_source();

// The generation after g: never 0, the largest value goes to 1.
std::uint64_t next_generation(std::uint64_t generation);

struct ViewerFrameSubmissionToken {
    VideoFrameSource source = VideoFrameSource::relay;
    std::uint64_t epoch = 0;
    std::uint64_t generation = 0;
    std::shared_ptr<std::uint64_t> guard;  // when set, must still hold guard_value
    std::uint64_t guard_value = 0;
    std::shared_ptr<std::mutex> submission_mutex;  // empty for WebRTC tokens
};

// Threading: the counters are guarded by mutex_; submission_mutex_ is held around every fenced
// window submission and every generation advance.
class ViewerFrameSubmissionFence {
  public:
    ViewerFrameSubmissionFence() = default;
    ViewerFrameSubmissionFence(const ViewerFrameSubmissionFence&) = delete;
    ViewerFrameSubmissionFence& operator=(const ViewerFrameSubmissionFence&) = delete;

    ViewerFrameSubmissionToken relay_token();
    ViewerFrameSubmissionToken webrtc_token();
    // Takes the submission mutex, then the fence mutex.
    void advance_relay_generation();
    // Runs `action` while holding the token's submission mutex and the fence mutex, when the
    // token is still valid; returns whether it ran.
    bool run_if_valid(const ViewerFrameSubmissionToken& token, const std::function<void()>& action);

  private:
    bool valid_locked(const ViewerFrameSubmissionToken& token) const;

    std::mutex mutex_;
    std::uint64_t epoch_ = 1;
    std::uint64_t relay_generation_ = 1;
    std::uint64_t webrtc_generation_ = 1;
    std::shared_ptr<std::mutex> submission_mutex_ = std::make_shared<std::mutex>();
};

struct RealtimeVideoPushResult {
    bool accepted = false;
    bool backlog_discarded = false;
    bool keyframe_request_needed = false;
};

struct RealtimeVideoBatch {
    std::vector<protocol::VideoFrame> frames;  // oldest first; empty after a stale reset
    std::uint64_t queue_generation = 0;
    ViewerFrameSubmissionToken token;
    std::uint64_t dropped = 0;
    bool stale_reset = false;
    bool keyframe_request_needed = false;
};

struct CommitSubmissionResult {
    bool committed = false;
    bool keyframe_satisfied = false;
};

class ViewerRealtimeVideoQueue {
  public:
    // std::invalid_argument "Viewer realtime video queue limits must be positive." for a
    // max_age_ms of 0 or less. An empty clock means the steady clock.
    ViewerRealtimeVideoQueue(std::int64_t max_age_ms, SteadyClockSource clock = {});
    ViewerRealtimeVideoQueue(const ViewerRealtimeVideoQueue&) = delete;
    ViewerRealtimeVideoQueue& operator=(const ViewerRealtimeVideoQueue&) = delete;

    RealtimeVideoPushResult push(protocol::VideoFrame&& frame);
    // Blocks until frames are queued or the queue stops; nothing once stopped.
    std::optional<RealtimeVideoBatch> pop();
    bool is_current(std::uint64_t queue_generation);
    // Ends the key-frame request (state 2 or 3 to 1) when the token still belongs to the
    // current backlog.
    CommitSubmissionResult commit_submission(std::uint64_t queue_generation,
                                             const ViewerFrameSubmissionToken& token,
                                             std::atomic<std::uint8_t>& keyframe_request_state);
    void stop();

    const std::shared_ptr<ViewerFrameSubmissionFence>& fence() const { return fence_; }

    static constexpr std::uint64_t max_frames = 32;
    static constexpr std::uint64_t max_bytes = 33554432;

  private:
    bool is_stale(std::chrono::steady_clock::time_point now) const;
    void clear();
    void append(protocol::VideoFrame&& frame, std::chrono::steady_clock::time_point now);
    void advance_generation();
    void count_dropped(std::uint64_t count);
    bool signal_keyframe_request();

    std::int64_t max_age_ms_;
    SteadyClockSource clock_;
    std::mutex mutex_;
    std::condition_variable not_empty_;
    std::vector<protocol::VideoFrame> frames_;
    std::chrono::steady_clock::time_point oldest_at_{};
    bool has_oldest_ = false;
    std::uint64_t queued_bytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t generation_ = 1;
    std::shared_ptr<ViewerFrameSubmissionFence> fence_;
    bool synced_ = false;
    bool keyframe_request_latched_ = false;
    bool stopped_ = false;
};

enum class ReceivedFrameKind : std::int32_t {
    not_video = 0,
    video_unparsed = 1,
    video_other_codec = 2,
    video_realtime = 3,
};

struct ClassifiedFrame {
    ReceivedFrameKind kind = ReceivedFrameKind::not_video;
    std::optional<protocol::VideoFrame> frame;
};

ClassifiedFrame classify_received_frame(const protocol::Frame& frame);

// Fenced window submission: the picture reaches the window only while the token is valid and the
// route admits it, with both fence locks held. Returns whether it was submitted; *window_answer
// (when given) receives whether it became the current frame (false without a window).
bool submit_fenced_jpeg_frame(ViewerFrameSubmissionFence& fence,
                              const ViewerFrameSubmissionToken& token,
                              const std::atomic<ViewerVideoRoute>& route,
                              const protocol::VideoFrame& frame, ViewerWindowInterface* window,
                              bool* window_answer);

struct FencedBgraPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    std::span<const std::uint8_t> pixels;
    bool keyframe = false;
    // The buffer behind `pixels` when the window may keep it instead of copying (tight rows),
    // and where it came from (null: nowhere to give it back to).
    PixelBuffer* buffer = nullptr;
    PictureOrigin* origin = nullptr;
};

bool submit_fenced_bgra_frame(ViewerFrameSubmissionFence& fence,
                              const ViewerFrameSubmissionToken& token,
                              const std::atomic<ViewerVideoRoute>& route,
                              const FencedBgraPicture& picture, const protocol::CursorState& cursor,
                              ViewerWindowInterface* window, bool* window_answer);
bool submit_fenced_bgra_frame_without_cursor(ViewerFrameSubmissionFence& fence,
                                             const ViewerFrameSubmissionToken& token,
                                             const std::atomic<ViewerVideoRoute>& route,
                                             const FencedBgraPicture& picture,
                                             ViewerWindowInterface* window, bool* window_answer);

}  // namespace brenmarlow::client
