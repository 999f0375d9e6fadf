/*
 * A bounded queue for realtime video frames between the receiving and decoding threads. It drops
 * backlog instead of falling behind: frames are held only from a key frame on (synced_), are
 * capped by count, bytes and age, and the queue reports when a key frame must be requested,
 * latching so that one loss yields one request. Every discard advances both the queue generation
 * and the fence's relay generation, so batches already popped can no longer commit or submit. The
 * fence checks a token's epoch and generation and runs the submission under its mutex. Relay
 * tokens also share a submission mutex that advance_relay_generation takes, so a generation bump
 * waits for an in-flight submission. The submit_fenced_* helpers hand frames to the window only
 * when the token is valid and the route admits the source.
 */
#include "client/viewer/viewer_realtime_queue.h"

#include <limits>
#include <stdexcept>

#include "client/viewer/viewer_keyframe_request.h"

namespace brenmarlow::client {

std::chrono::steady_clock::time_point default_steady_clock_source() {
    return std::chrono::steady_clock::now();
}

// Wraps from the maximum to 1, skipping 0, which valid_locked always rejects.
std::uint64_t next_generation(std::uint64_t generation) {
    return generation == std::numeric_limits<std::uint64_t>::max() ? 1 : generation + 1;
}

ViewerFrameSubmissionToken ViewerFrameSubmissionFence::relay_token() {
    std::lock_guard lock(mutex_);
    // A relay token with no guard, taking the current generations and sharing the fence's
    // submission mutex.
    return ViewerFrameSubmissionToken{VideoFrameSource::relay, epoch_, relay_generation_, {}, 0,
                                      submission_mutex_};
}

ViewerFrameSubmissionToken ViewerFrameSubmissionFence::webrtc_token() {
    std::lock_guard lock(mutex_);
    // A WebRTC token has no submission mutex, so only the fence mutex orders its submissions.
    return ViewerFrameSubmissionToken{
        VideoFrameSource::webrtc, epoch_, webrtc_generation_, {}, 0, {}};
}

// Takes the submission mutex before the fence mutex, the same order as run_if_valid, so the two
// cannot deadlock, and the bump waits for any relay submission in progress.
void ViewerFrameSubmissionFence::advance_relay_generation() {
    std::lock_guard submission(*submission_mutex_);
    std::lock_guard lock(mutex_);
    relay_generation_ = next_generation(relay_generation_);
}

// A token is valid only if its epoch and its source's generation are nonzero and current. If it
// carries a guard, the guard must still hold the token's nonzero guard_value.
bool ViewerFrameSubmissionFence::valid_locked(const ViewerFrameSubmissionToken& token) const {
    const std::uint64_t generation =
        token.source == VideoFrameSource::relay ? relay_generation_ : webrtc_generation_;
    if (token.epoch == 0 || token.generation == 0 || token.epoch != epoch_ ||
        token.generation != generation) {
        return false;
    }
    return !token.guard || (token.guard_value != 0 && *token.guard == token.guard_value);
}

bool ViewerFrameSubmissionFence::run_if_valid(const ViewerFrameSubmissionToken& token,
                                              const std::function<void()>& action) {
    // Stays empty when the token has no submission mutex.
    std::unique_lock<std::mutex> submission;
    if (token.submission_mutex) {
        submission = std::unique_lock(*token.submission_mutex);
    }
    std::lock_guard lock(mutex_);
    if (!valid_locked(token)) {
        return false;
    }
    // The action runs with the locks held, so the generation cannot advance while it runs.
    action();
    return true;
}

ViewerRealtimeVideoQueue::ViewerRealtimeVideoQueue(std::int64_t max_age_ms, SteadyClockSource clock)
    : max_age_ms_(max_age_ms),
      clock_(clock ? std::move(clock) : SteadyClockSource(default_steady_clock_source)),
      fence_(std::make_shared<ViewerFrameSubmissionFence>()) {
    // max_frames and max_bytes are class constants; a nonpositive age limit throws.
    if (max_frames == 0 || max_bytes == 0 || max_age_ms_ <= 0) {
        throw std::invalid_argument("Viewer realtime video queue limits must be positive.");
    }
    frames_.reserve(max_frames);
}

// The age is truncated to whole milliseconds. Example: with a 200 ms limit, a 199.9 ms old head is
// not stale, while a 200 ms old head is. Only an H.264 or HEVC head can go stale, and a clock
// reading earlier than oldest_at_ never counts.
bool ViewerRealtimeVideoQueue::is_stale(std::chrono::steady_clock::time_point now) const {
    if (frames_.empty() || !has_oldest_ || now < oldest_at_) {
        return false;
    }
    const protocol::VideoCodec codec = frames_.front().codec;
    if (codec != protocol::VideoCodec::h264 && codec != protocol::VideoCodec::hevc) {
        return false;
    }
    const auto age = std::chrono::duration_cast<std::chrono::nanoseconds>(now - oldest_at_);
    return age.count() / 1000000 >= max_age_ms_;
}

// Resetting has_oldest_ lets the next append restart the age from its own time.
void ViewerRealtimeVideoQueue::clear() {
    frames_.clear();
    has_oldest_ = false;
    queued_bytes_ = 0;
}

void ViewerRealtimeVideoQueue::append(protocol::VideoFrame&& frame,
                                      std::chrono::steady_clock::time_point now) {
    // The age runs from the first frame after the queue was emptied.
    if (frames_.empty() && !has_oldest_) {
        oldest_at_ = now;
        has_oldest_ = true;
    }
    queued_bytes_ += frame.picture.size();
    frames_.push_back(std::move(frame));
}

void ViewerRealtimeVideoQueue::advance_generation() {
    generation_ = next_generation(generation_);
    fence_->advance_relay_generation();
}

void ViewerRealtimeVideoQueue::count_dropped(std::uint64_t count) {
    // Saturates at the maximum instead of wrapping.
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - dropped_;
    dropped_ = count > room ? std::numeric_limits<std::uint64_t>::max() : dropped_ + count;
}

// True only on the first call after the latch was cleared, which happens on a JPEG frame or a
// committed submission.
bool ViewerRealtimeVideoQueue::signal_keyframe_request() {
    if (keyframe_request_latched_) {
        return false;
    }
    keyframe_request_latched_ = true;
    return true;
}

RealtimeVideoPushResult ViewerRealtimeVideoQueue::push(protocol::VideoFrame&& frame) {
    const std::uint64_t size = frame.picture.size();
    const auto now = clock_();
    RealtimeVideoPushResult result;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return result;
        }
        switch (frame.codec) {
            // Each JPEG frame replaces the whole queue, clears the sync flag and the latch, and
            // fits on its own if it is within max_bytes.
            case protocol::VideoCodec::jpeg:
                count_dropped(frames_.size());
                clear();
                advance_generation();
                synced_ = false;
                keyframe_request_latched_ = false;
                if (size <= max_bytes) {
                    append(std::move(frame), now);
                    result.accepted = true;
                } else {
                    count_dropped(1);
                }
                break;
            case protocol::VideoCodec::h264:
            case protocol::VideoCodec::hevc:
                if (frame.keyframe) {
                    // Reports discarded backlog only if the dropped backlog was already stale.
                    result.backlog_discarded = is_stale(now);
                    const bool had_frames = !frames_.empty();
                    count_dropped(frames_.size());
                    clear();
                    synced_ = size <= max_bytes;
                    // A key frame that arrives at an empty queue and fits keeps the generation, so
                    // batches popped earlier stay valid.
                    if (had_frames || size > max_bytes) {
                        advance_generation();
                    }
                    if (synced_) {
                        append(std::move(frame), now);
                        result.accepted = true;
                    } else {
                        count_dropped(1);
                        result.backlog_discarded = true;
                        result.keyframe_request_needed = signal_keyframe_request();
                    }
                } else if (!synced_) {
                    count_dropped(1);
                    result.keyframe_request_needed = signal_keyframe_request();
                } else if (is_stale(now) || frames_.size() >= max_frames ||
                           size > max_bytes - std::min(queued_bytes_, max_bytes)) {
                    count_dropped(frames_.size());
                    count_dropped(1);
                    clear();
                    advance_generation();
                    synced_ = false;
                    result.backlog_discarded = true;
                    result.keyframe_request_needed = signal_keyframe_request();
                } else {
                    append(std::move(frame), now);
                    result.accepted = true;
                }
                break;
            // Codecs other than JPEG, H.264 and HEVC are counted as dropped.
            default:
                count_dropped(1);
                break;
        }
    }
    // Notifies after the lock is released so that the woken popper does not block on it.
    if (result.accepted) {
        not_empty_.notify_one();
    }
    return result;
}

std::optional<RealtimeVideoBatch> ViewerRealtimeVideoQueue::pop() {
    std::unique_lock lock(mutex_);
    // Blocks until a frame arrives or stop() runs; after a stop it returns none even though push
    // may have queued frames.
    not_empty_.wait(lock, [this] { return stopped_ || !frames_.empty(); });
    if (stopped_) {
        return std::nullopt;
    }
    const auto now = clock_();
    RealtimeVideoBatch batch;
    // A backlog that went stale while waiting is discarded, and the batch carries no frames, only
    // stale_reset.
    if (is_stale(now)) {
        count_dropped(frames_.size());
        clear();
        advance_generation();
        synced_ = false;
        batch.stale_reset = true;
        batch.keyframe_request_needed = signal_keyframe_request();
    } else {
        // The vector is moved out, then replaced and reserved again so that later pushes do not
        // reallocate.
        batch.frames = std::move(frames_);
        frames_ = {};
        frames_.reserve(max_frames);
        has_oldest_ = false;
        queued_bytes_ = 0;
    }
    // The token is taken after any advance above, so it matches this batch's generation. The
    // dropped count is reported once and then reset.
    batch.queue_generation = generation_;
    batch.token = fence_->relay_token();
    batch.dropped = dropped_;
    dropped_ = 0;
    return batch;
}

bool ViewerRealtimeVideoQueue::is_current(std::uint64_t queue_generation) {
    std::lock_guard lock(mutex_);
    return !stopped_ && queue_generation == generation_;
}

// Commits only a relay token whose queue generation is still current, clearing the latch and
// settling the key-frame request under the fence. keyframe_satisfied tells the caller to wake the
// waiters.
CommitSubmissionResult ViewerRealtimeVideoQueue::commit_submission(
    std::uint64_t queue_generation, const ViewerFrameSubmissionToken& token,
    std::atomic<std::uint8_t>& keyframe_request_state) {
    CommitSubmissionResult result;
    std::lock_guard lock(mutex_);
    if (stopped_ || queue_generation == 0 || queue_generation != generation_ ||
        token.source != VideoFrameSource::relay) {
        return result;
    }
    result.committed = fence_->run_if_valid(token, [&] {
        keyframe_request_latched_ = false;
        result.keyframe_satisfied = satisfy_keyframe_request(keyframe_request_state);
    });
    return result;
}

// Calling it again does nothing. Advancing the generation makes outstanding batches fail to
// commit, and notify_all releases every blocked pop.
void ViewerRealtimeVideoQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            return;
        }
        stopped_ = true;
        clear();
        advance_generation();
    }
    not_empty_.notify_all();
}

// Any other message type leaves the default kind and no frame. Codec values above 2 are classed as
// other codecs.
ClassifiedFrame classify_received_frame(const protocol::Frame& frame) {
    ClassifiedFrame result;
    if (frame.message_type() != protocol::MessageType::video_frame) {
        return result;
    }
    result.frame = protocol::decode_video_frame(frame.payload);
    if (!result.frame) {
        result.kind = ReceivedFrameKind::video_unparsed;
    } else if (static_cast<std::uint32_t>(result.frame->codec) > 2) {
        result.kind = ReceivedFrameKind::video_other_codec;
    } else {
        result.kind = ReceivedFrameKind::video_realtime;
    }
    return result;
}

namespace {

// Returns true when the token was valid and the route admitted the frame. window_answer is written
// only then, with false when there is no window.
bool submit_fenced(ViewerFrameSubmissionFence& fence, const ViewerFrameSubmissionToken& token,
                   const std::atomic<ViewerVideoRoute>& route, bool keyframe,
                   ViewerWindowInterface* window, bool* window_answer,
                   const std::function<bool(ViewerWindowInterface&)>& submit) {
    bool admitted = false;
    bool answer = false;
    fence.run_if_valid(token, [&] {
        if (!video_route_admits(route.load(), token.source, keyframe)) {
            return;
        }
        admitted = true;
        answer = window != nullptr && submit(*window);
    });
    if (admitted && window_answer != nullptr) {
        *window_answer = answer;
    }
    return admitted;
}

// A buffer of tight rows is handed over, so that the window keeps it without a copy.
bool submit_picture(ViewerWindowInterface& target, const FencedBgraPicture& picture,
                    const std::optional<protocol::CursorState>& cursor) {
    // The buffer is handed over only when it exists, its rows are tight and the pixel view spans
    // exactly that buffer. In every other case the pixels go through the strided path.
    if (picture.buffer != nullptr && picture.stride == picture.width * 4 &&
        picture.buffer->data() == picture.pixels.data() &&
        picture.buffer->size() == picture.pixels.size()) {
        PictureOrigin origin =
            picture.origin != nullptr ? std::move(*picture.origin) : PictureOrigin{};
        return target.submit_bgra_buffer(picture.width, picture.height, std::move(*picture.buffer),
                                         std::move(origin), cursor);
    }
    return target.submit_bgra_frame(picture.width, picture.height, picture.stride, picture.pixels,
                                    cursor);
}

}  // namespace

bool submit_fenced_jpeg_frame(ViewerFrameSubmissionFence& fence,
                              const ViewerFrameSubmissionToken& token,
                              const std::atomic<ViewerVideoRoute>& route,
                              const protocol::VideoFrame& frame, ViewerWindowInterface* window,
                              bool* window_answer) {
    // The JPEG frame's own key-frame flag decides admission on the mixed route.
    return submit_fenced(fence, token, route, frame.keyframe, window, window_answer,
                         [&](ViewerWindowInterface& target) {
                             return target.submit_jpeg_frame(frame.picture, frame.cursor);
                         });
}

bool submit_fenced_bgra_frame(ViewerFrameSubmissionFence& fence,
                              const ViewerFrameSubmissionToken& token,
                              const std::atomic<ViewerVideoRoute>& route,
                              const FencedBgraPicture& picture, const protocol::CursorState& cursor,
                              ViewerWindowInterface* window, bool* window_answer) {
    return submit_fenced(
        fence, token, route, picture.keyframe, window, window_answer,
        [&](ViewerWindowInterface& target) { return submit_picture(target, picture, cursor); });
}

bool submit_fenced_bgra_frame_without_cursor(ViewerFrameSubmissionFence& fence,
                                             const ViewerFrameSubmissionToken& token,
                                             const std::atomic<ViewerVideoRoute>& route,
                                             const FencedBgraPicture& picture,
                                             ViewerWindowInterface* window, bool* window_answer) {
    return submit_fenced(fence, token, route, picture.keyframe, window, window_answer,
                         [&](ViewerWindowInterface& target) {
                             // Same as the cursor variant but passes no cursor state to the
                             // window.
                             return submit_picture(target, picture, std::nullopt);
                         });
}

}  // namespace brenmarlow::client
