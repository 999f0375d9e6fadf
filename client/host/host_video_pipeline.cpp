/*
 * Carries frames from the capture thread to the relay. The capture thread publishes into
 * LatestFrameSlot, and the session thread loops run_pass, which takes the newest entry and decides
 * whether the screen changed. For H.264/HEVC it runs ensure_encoder, then encode_pass, then
 * publish_encoded; any other codec, or an encoder failure, sends a JPEG of the same frame in the
 * same pass. Frames inside the encoder wait in pending_ until their access unit comes out, matched
 * by sample time. The key-frame latch is shared across threads: a pass takes it before encoding,
 * restores it if the request went unserved, and JPEG passes or a fallback clear it.
 */
#include "client/host/host_video_pipeline.h"

#include "client/capture/jpeg_encoder.h"
#include "protocol/control.h"
#include "protocol/media.h"

namespace brenmarlow::client {

using protocol::VideoCodec;

// Overwrites any untaken entry, so only the newest frame reaches the session thread and older ones
// are dropped.
bool LatestFrameSlot::publish_bgra(BgraFrame frame, std::uint64_t capture_time_ms, bool refresh) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        entry_.frame = std::move(frame);
        entry_.capture_time_ms = capture_time_ms;
        entry_.refresh = refresh;
        pending_ = true;
    }
    // The notify comes after the lock is released, so the woken taker does not block straight away
    // on the mutex.
    wake_.notify_one();
    return true;
}

bool LatestFrameSlot::publish_idle(std::uint64_t capture_time_ms) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        // A pending real frame is not replaced by an idle tick, so a key-frame wake cannot discard
        // a captured frame.
        if (pending_ && entry_.frame) return true;
        entry_.frame.reset();
        entry_.capture_time_ms = capture_time_ms;
        entry_.refresh = false;
        pending_ = true;
    }
    wake_.notify_one();
    return true;
}

void LatestFrameSlot::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        // Clearing the entry releases the held frame's pixels, and take returns nothing from now
        // on.
        entry_ = {};
        pending_ = false;
    }
    wake_.notify_all();
}

bool LatestFrameSlot::stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
}

std::optional<LatestFrameEntry> LatestFrameSlot::take(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // Returns after the timeout even with nothing pending, so run_pass can recheck the running
    // flag and drain the encoder.
    wake_.wait_for(lock, wait, [this] { return stopped_ || pending_; });
    if (!pending_ || stopped_) return std::nullopt;
    pending_ = false;
    LatestFrameEntry entry = std::move(entry_);
    // Resets the moved-from entry to a known empty state for the next publish.
    entry_ = {};
    return entry;
}

// Clears bit 0 only if it is set and reports the generation (value >> 1). Example: 5 (binary 101)
// becomes 4 and gives {2, true}; 4 gives {2, false}.
H264KeyframeRequestLatch::TakeResult H264KeyframeRequestLatch::take() {
    std::uint64_t current = value_.load();
    while ((current & 1) != 0) {
        // On failure compare_exchange_weak reloads current, so the loop rechecks bit 0. If another
        // thread cleared it first, the loop ends as not taken.
        if (value_.compare_exchange_weak(current, current & ~std::uint64_t{1})) {
            return {current >> 1, true};
        }
    }
    return {current >> 1, false};
}

void H264KeyframeRequestLatch::restore(const TakeResult& taken, std::int32_t encode_status,
                                       bool keyframe_produced) {
    if (!taken.taken) return;
    // Restores only when the encoder gave no output yet (1) or gave output that was not a key
    // frame (0). Other statuses lead to a fallback, which clears the request anyway.
    if (!(encode_status == 1 || (encode_status == 0 && !keyframe_produced))) return;
    // Matches only if the word is still exactly what take left. Example: generation 2 gives
    // expected 4, which becomes 5; a later request (5) or an advance (6) makes it fail.
    std::uint64_t expected = taken.generation << 1;
    // Fails, and so changes nothing, when the generation moved on or bit 0 is set again.
    value_.compare_exchange_strong(expected, expected | 1);
}

// Clears bit 0 and adds one generation in a single exchange, so any restore still holding the old
// generation fails. Example: both 5 and 4 become 6.
void H264KeyframeRequestLatch::advance() {
    std::uint64_t current = value_.load();
    while (!value_.compare_exchange_weak(current, (current & ~std::uint64_t{1}) + 2)) {
    }
}

// Only encoder codecs need key frames. A codec selection or an explicit request always asks for
// one; a policy message asks only when it changed the policy.
bool is_keyframe_request_reason(std::string_view action, bool policy_changed, VideoCodec codec) {
    if (!is_encoder_codec(codec)) return false;
    if (action == "video_codec_selected" || action == "video_keyframe_request") return true;
    return action == "video_policy" && policy_changed;
}

// Caps the frames waiting inside the encoder at 16, dropping the oldest ones, whose output never
// matched.
void trim_pending_encoder_frames(std::deque<PendingEncoderFrame>& pending) {
    while (pending.size() > max_pending_encoder_frames) pending.pop_front();
}

PendingEncoderFrame take_pending_encoder_frame(std::deque<PendingEncoderFrame>& pending,
                                               std::uint64_t sample_time_ms,
                                               PendingEncoderFrame fallback) {
    // With an empty list the caller's default comes back; its null frame makes publish_encoded
    // return false.
    if (pending.empty()) return fallback;
    if (sample_time_ms != 0) {
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->capture_time_ms != sample_time_ms) continue;
            PendingEncoderFrame entry = std::move(*it);
            // Drops every older entry together with the match. Example: pending times 100, 133,
            // 166 with sample 133 returns 133 and leaves only 166.
            pending.erase(pending.begin(), it + 1);
            return entry;
        }
    }
    // A time of 0, or one that matches no entry, takes the oldest entry.
    PendingEncoderFrame entry = std::move(pending.front());
    pending.pop_front();
    return entry;
}

namespace {

// Uses the steady clock, so stage timings are not moved by wall-clock changes.
std::uint64_t microseconds_since(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
}

protocol::CursorState wire_cursor(const CursorPlacement& cursor) {
    return {cursor.visible, cursor.x, cursor.y, static_cast<std::uint32_t>(cursor.width),
            static_cast<std::uint32_t>(cursor.height)};
}

// Values below 1 become 0 instead of wrapping on the unsigned cast; for example, -5 gives 0.
std::uint32_t positive_or_zero(std::int32_t value) {
    return value < 1 ? 0U : static_cast<std::uint32_t>(value);
}

}  // namespace

// Holds the slot by reference, so the slot must outlive the returned function. The idle tick
// leaves a pending frame untouched.
std::function<void()> wake_on_request(LatestFrameSlot& slot) {
    return [&slot] { slot.publish_idle(static_cast<std::uint64_t>(unix_time_ms())); };
}

HostVideoPipeline::HostVideoPipeline(HostVideoPipelineContext context)
    : context_(std::move(context)) {
    // With no factory given, encoders come from MediaFoundationH264Encoder::Create.
    if (!context_.create_encoder) {
        context_.create_encoder = [](VideoCodec codec, const H264EncoderOptions& options,
                                     std::string* error) {
            return MediaFoundationH264Encoder::Create(codec, options, error);
        };
    }
}

void HostVideoPipeline::run() {
    while (context_.stop.running.load()) {
        // An exception ends only this pass and is reported through request_session_stop; the loop
        // continues only while the running flag stays set.
        try {
            run_pass();
        } catch (const std::exception& error) {
            request_session_stop(context_.stop, context_.log,
                                 std::string("host send failed: ") + error.what());
        }
    }
    // The encoder and the frames waiting in it are released on the session thread once the loop
    // ends.
    encoder_.reset();
    pending_.clear();
}

void HostVideoPipeline::run_pass() {
    auto entry = context_.slot.take();
    if (!entry) {
        // On a timeout, polls the encoder so access units still inside it go out even while
        // capture is idle.
        if (context_.stop.running.load()) drain_video_encoder();
        return;
    }
    const auto pass_start = std::chrono::steady_clock::now();
    pass_encode_us_ = 0;
    pass_send_us_ = 0;
    // The codec is read once per pass under the stream mutex; a change made during the pass
    // applies from the next one.
    const VideoCodec codec = context_.stream.selected();
    // This is the entry's capture or tick time, not the current time. It later serves as the
    // encoder sample time used for matching.
    const std::uint64_t now_ms = entry->capture_time_ms;

    // The decision can return no frame for an unchanged screen; its flags only feed the statistics
    // line.
    auto decision =
        decide_frame_to_send(detector_, std::move(entry->frame), last_sent_, now_ms, {});
    PassFlags flags{decision.static_refresh, decision.changed,
                    entry->refresh || decision.resampled};
    std::optional<BgraFrame>& frame = decision.frame;

    if (codec == VideoCodec::jpeg) {
        // Every JPEG payload is a key frame, so a pending request counts as served and is cleared.
        context_.latch.advance();
    } else if (!frame && context_.latch.is_pending() && last_sent_) {
        frame = *last_sent_;
        flags.static_refresh = true;
    }
    if (!frame) {
        ++counters_.static_skipped;
        return;
    }

    const CursorPlacement cursor =
        context_.locate_cursor ? context_.locate_cursor(frame->bounds) : CursorPlacement{};

    // A true result means the pass is done (the frame was sent or is waiting for output); false
    // falls through to JPEG in this same pass.
    if (is_encoder_codec(codec) && encode_pass(codec, frame, now_ms, cursor, flags)) {
        note_timing(microseconds_since(pass_start), pass_encode_us_, pass_send_us_);
        return;
    }
    // Reached when the encoder accepted the frame, which moved it into pending_, and publishing
    // its output then failed; the exception stops the session through run.
    if (!frame) throw std::runtime_error("no BGRA frame is available for JPEG fallback");

    // The counter advances only after the offer, so an exception before then leaves it unchanged.
    const std::uint64_t sequence = counters_.frames_offered + 1;
    const auto encode_start = std::chrono::steady_clock::now();
    // The encoder consumes the frame and hands it back as encoded.source for remember_sent.
    auto encoded = encode_jpeg_frame(std::move(*frame), context_.stream.jpeg_quality.load());
    pass_encode_us_ += microseconds_since(encode_start);
    if (encoded.source.pixels.empty()) {
        throw std::runtime_error("JPEG encoder did not retain its BGRA source frame");
    }
    protocol::VideoFrame video;
    video.has_metadata = true;
    video.sequence = sequence;
    video.capture_timestamp_ms = now_ms;
    video.width = static_cast<std::uint32_t>(encoded.width);
    video.height = static_cast<std::uint32_t>(encoded.height);
    video.codec = VideoCodec::jpeg;
    video.keyframe = true;
    video.stream_id = context_.device_id;
    video.cursor = wire_cursor(cursor);
    video.picture = std::move(encoded.jpeg);
    const std::size_t picture_bytes = video.picture.size();
    offer(video.view());
    const CaptureBounds bounds = encoded.source.bounds;
    remember_sent(std::move(encoded.source), now_ms);
    counters_.frames_offered = sequence;
    // One statistics line every 300 payloads; at 30 fps that is about every 10 s.
    if (sequence % 300 == 0) write_statistics(VideoCodec::jpeg, picture_bytes, bounds, flags);
    note_timing(microseconds_since(pass_start), pass_encode_us_, pass_send_us_);
}

// Builds the wanted options from the frame size and the current stream atomics. The encoder is
// rebuilt only for a codec change or when EncoderNeedsRebuild says so.
bool HostVideoPipeline::ensure_encoder(VideoCodec codec, const BgraFrame& frame) {
    H264EncoderOptions wanted;
    wanted.width = positive_or_zero(frame.bounds.width);
    wanted.height = positive_or_zero(frame.bounds.height);
    wanted.fps =
        static_cast<std::uint32_t>(normalize_capture_fps(context_.stream.capture_fps.load()));
    wanted.bitrate_kbps =
        EffectiveEncoderBitrateKbps(codec, positive_or_zero(context_.stream.bitrate_kbps.load()));
    // An interval below 1 gives 2000 ms; for example, 0 gives 2000.
    wanted.keyframe_interval_ms = context_.keyframe_interval_ms < 1
                                      ? 2000U
                                      : static_cast<std::uint32_t>(context_.keyframe_interval_ms);
    if (codec == encoder_codec_ &&
        !EncoderNeedsRebuild(encoder_ != nullptr, encoder_options_, wanted)) {
        return true;
    }
    encoder_.reset();
    // Frames waiting in the old encoder are dropped so their sample times are never matched
    // against the new encoder's output.
    pending_.clear();
    encoder_codec_ = codec;
    encoder_options_ = wanted;
    // The new encoder starts with no recorded key frame.
    schedule_ = KeyframeSchedule{wanted.keyframe_interval_ms, false, 0};
    std::string error;
    encoder_ = context_.create_encoder(codec, wanted, &error);
    if (encoder_ == nullptr) {
        fall_back_video_encoder(
            codec, error.empty()
                       ? std::string(protocol::video_codec_name(codec)) + " encoder unavailable"
                       : error);
        return false;
    }
    ++counters_.encoders_created;
    (codec == VideoCodec::hevc ? context_.stream.hevc_fallback_reported
                               : context_.stream.h264_fallback_reported)
        .store(false);
    context_.log.info(
        "video encoder active codec=" + std::string(protocol::video_codec_name(codec)) +
        " resolution=" + std::to_string(wanted.width) + "x" + std::to_string(wanted.height) +
        " fps=" + std::to_string(wanted.fps) + " bitrate_kbps=" +
        std::to_string(wanted.bitrate_kbps) + " backend=" + std::string(encoder_->BackendName()) +
        " conversion=" + std::string(encoder_->ConversionPathName()));
    return true;
}

bool HostVideoPipeline::encode_pass(VideoCodec codec, std::optional<BgraFrame>& frame,
                                    std::uint64_t now_ms, const CursorPlacement& cursor,
                                    const PassFlags& flags) {
    // run_pass has already checked that frame holds a value.
    if (!ensure_encoder(codec, *frame)) return false;
    // Taken before encoding, so a request that arrives during the encode sets bit 0 again and is
    // served next pass.
    const auto taken = context_.latch.take();
    const bool force_keyframe = taken.taken || schedule_.IsDue(now_ms);
    std::string error;
    const auto encode_start = std::chrono::steady_clock::now();
    H264EncodeResult result = encoder_->EncodeBgraFrame(*frame, now_ms, force_keyframe, &error);
    const std::uint64_t encode_us = microseconds_since(encode_start);
    pass_encode_us_ += encode_us;
    const std::int64_t conversion_us = encoder_->LastConversionUs();
    note_stage(conversion_timing_, conversion_us);
    // The conversion time is subtracted so the encode stage counts the encoder alone.
    note_stage(encode_timing_, static_cast<std::int64_t>(encode_us) - conversion_us);
    const auto status = static_cast<std::int32_t>(result.status);
    // An accepted frame moves into pending_, where its access unit is later matched by capture
    // time; this leaves frame empty.
    if ((status == 0 || status == 1) && result.input_accepted) {
        pending_.push_back(
            {now_ms, cursor, frame->bounds, std::make_unique<BgraFrame>(std::move(*frame))});
        frame.reset();
        trim_pending_encoder_frames(pending_);
    }
    context_.latch.restore(taken, status, status == 0 && result.frame.keyframe);
    // The frame stays inside the encoder, and its output comes in a later pass or through
    // drain_video_encoder.
    if (result.status == H264EncodeStatus::need_more_input) return true;
    if (result.status != H264EncodeStatus::encoded) {
        fall_back_video_encoder(codec, error);
        return false;
    }
    if (publish_encoded(result, now_ms, flags)) return true;
    fall_back_video_encoder(codec, "video encoder output metadata unavailable");
    return false;
}

bool HostVideoPipeline::publish_encoded(const H264EncodeResult& result, std::uint64_t now_ms,
                                        const PassFlags& flags) {
    PendingEncoderFrame entry =
        take_pending_encoder_frame(pending_, result.frame.timestamp_ms, PendingEncoderFrame{});
    // A missing frame or an empty rectangle means the output cannot be described, so the caller
    // falls back.
    if (!entry.frame || entry.bounds.width < 1 || entry.bounds.height < 1) return false;
    const std::uint64_t sequence = counters_.frames_offered + 1;
    // A view over the encoder's access unit: the payload is the only copy of it.
    protocol::VideoFrameView video;
    video.has_metadata = true;
    video.sequence = sequence;
    // The drain path passes 0 as now_ms, so there the entry's own capture time is used.
    video.capture_timestamp_ms = entry.capture_time_ms != 0 ? entry.capture_time_ms : now_ms;
    video.width = static_cast<std::uint32_t>(entry.bounds.width);
    video.height = static_cast<std::uint32_t>(entry.bounds.height);
    video.codec = result.frame.codec;
    video.keyframe = result.frame.keyframe;
    video.stream_id = context_.device_id;
    video.cursor = wire_cursor(entry.cursor);
    // The view points into result's bytes, so the offer must happen while result is alive, as it
    // does within this call.
    video.picture = result.frame.bytes;
    note_stage(road_timing_,
               age_since_capture_us(video.capture_timestamp_ms, std::chrono::system_clock::now()));
    offer(video);
    // The schedule counts from the last key frame produced, requested ones included.
    if (result.frame.keyframe) {
        schedule_.has_last = true;
        schedule_.last_keyframe_ms = video.capture_timestamp_ms;
    }
    remember_sent(std::move(*entry.frame), video.capture_timestamp_ms);
    counters_.frames_offered = sequence;
    if (sequence % 300 == 0) {
        write_statistics(result.frame.codec, result.frame.bytes.size(), entry.bounds, flags);
    }
    return true;
}

// A rejected offer is only counted; the caller still remembers the frame as sent.
void HostVideoPipeline::offer(const protocol::VideoFrameView& video) {
    const auto send_start = std::chrono::steady_clock::now();
    if (!offer_relay_video_frame(context_.publisher, video)) {
        ++counters_.offer_rejections;
        ++timing_.rejections;
    }
    pass_send_us_ += microseconds_since(send_start);
    ++timing_.payloads;
}

void HostVideoPipeline::remember_sent(BgraFrame frame, std::uint64_t capture_time_ms) {
    detector_.remember(frame, capture_time_ms);
    // The previous frame's pixels go back to the pool before last_sent_ is replaced.
    if (last_sent_ && context_.pixel_buffers != nullptr) {
        context_.pixel_buffers->give(std::move(last_sent_->pixels));
    }
    last_sent_ = std::move(frame);
}

void HostVideoPipeline::drain_video_encoder() {
    const VideoCodec codec = context_.stream.selected();
    // Drains only when the live encoder belongs to the codec still selected.
    if (!is_encoder_codec(codec) || encoder_ == nullptr || encoder_codec_ != codec) return;
    std::string error;
    const H264EncodeResult result = encoder_->PollOutput(&error);
    if (result.status == H264EncodeStatus::need_more_input) return;
    if (result.status != H264EncodeStatus::encoded) {
        fall_back_video_encoder(encoder_codec_, error);
        return;
    }
    if (!publish_encoded(result, 0, PassFlags{})) {
        fall_back_video_encoder(encoder_codec_, "video encoder output metadata unavailable");
    }
}

// HEVC falls back to H.264, and H.264 to JPEG. Clearing the latch bumps its generation, so a
// restore still outstanding from the failed encode fails.
void HostVideoPipeline::fall_back_video_encoder(VideoCodec failed, const std::string& reason) {
    encoder_.reset();
    pending_.clear();
    context_.latch.advance();
    const VideoCodec next = failed == VideoCodec::hevc ? VideoCodec::h264 : VideoCodec::jpeg;
    {
        std::lock_guard lock(context_.stream.mutex);
        // Changes the selection only if it is still the failed codec, so a newer viewer selection
        // is not overwritten.
        if (context_.stream.selected_codec == failed) context_.stream.selected_codec = next;
    }
    report_video_codec_unavailable(failed);
    auto& reported = failed == VideoCodec::hevc ? context_.stream.hevc_fallback_reported
                                                : context_.stream.h264_fallback_reported;
    // Logs once per codec until ensure_encoder creates that codec's encoder again.
    if (!reported.exchange(true)) {
        context_.log.error(std::string(protocol::video_codec_name(failed)) +
                           " encode failed; falling back to " +
                           std::string(protocol::video_codec_name(next)) + " reason=" + reason);
    }
}

void HostVideoPipeline::report_video_codec_unavailable(VideoCodec codec) {
    auto& reported = codec == VideoCodec::hevc ? context_.stream.hevc_unavailable_reported
                                               : context_.stream.h264_unavailable_reported;
    // No code in this file clears this flag, so the viewer is told at most once per codec for the
    // flag's lifetime.
    if (reported.exchange(true)) return;
    const auto payload = protocol::encode_stream_control(
        "video_codec_unavailable", context_.device_id, "", codec, 0, 0, 0, "");
    if (context_.send_stream_control) context_.send_stream_control(payload);
    context_.log.info("reported unavailable video codec codec=" +
                      std::string(protocol::video_codec_name(codec)));
}

void HostVideoPipeline::write_statistics(VideoCodec codec, std::size_t size_bytes,
                                         const CaptureBounds& bounds, const PassFlags& flags) {
    std::string line =
        "[BrenmarlowClient] frames_sent=" + std::to_string(counters_.frames_offered) +
        " codec=" + std::string(protocol::video_codec_name(codec)) + " capture_fps=" +
        std::to_string(normalize_capture_fps(context_.stream.capture_fps.load())) +
        " size=" + std::to_string(size_bytes) + " resolution=" + std::to_string(bounds.width) +
        "x" + std::to_string(bounds.height);
    if (counters_.static_skipped != 0) {
        line += " static_skipped=" + std::to_string(counters_.static_skipped);
    }
    if (flags.static_refresh) line += " static_refresh=true";
    if (flags.changed) line += " changed=true";
    if (flags.gdi_refresh) line += " gdi_refresh=true";
    if (counters_.offer_rejections != 0) {
        line += " relay_offer_rejections=" + std::to_string(counters_.offer_rejections);
    }
    context_.log.raw_info(line + "\n");
    // Skipped frames are counted from one statistics line to the next.
    counters_.static_skipped = 0;
}

void HostVideoPipeline::note_stage(StageTimingWindow& window, std::int64_t duration_us) {
    if (!context_.diagnostic_timing) return;
    if (auto line = window.record(duration_us, std::chrono::steady_clock::now())) {
        context_.log.error(*line);
    }
}

// Adds up the pass times and logs averages once a window reaches one second, then starts a new
// window. Example: 45 payloads in 1,500,000 us gives sent_fps=30.
void HostVideoPipeline::note_timing(std::uint64_t process_us, std::uint64_t encode_us,
                                    std::uint64_t send_us) {
    if (!context_.diagnostic_timing) return;
    timing_.process_us += process_us;
    ++timing_.process_samples;
    timing_.encode_us += encode_us;
    ++timing_.encode_samples;
    timing_.send_us += send_us;
    ++timing_.send_samples;
    const std::uint64_t elapsed_us = microseconds_since(timing_.window_start);
    if (elapsed_us < 1000000) return;
    const auto average = [](std::uint64_t total, std::uint64_t samples) {
        return std::to_string(samples == 0 ? 0 : total / samples);
    };
    context_.log.error(
        "diagnostic_host_pipeline sent_fps=" +
        std::to_string(timing_.payloads * 1000000 / elapsed_us) +
        " average_process_us=" + average(timing_.process_us, timing_.process_samples) +
        " average_encode_us=" + average(timing_.encode_us, timing_.encode_samples) +
        " average_send_us=" + average(timing_.send_us, timing_.send_samples) +
        " relay_offer_rejections=" + std::to_string(timing_.rejections));
    timing_ = Timing{};
}

}  // namespace brenmarlow::client
