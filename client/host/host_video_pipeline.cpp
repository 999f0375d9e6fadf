#include "client/host/host_video_pipeline.h"

#include "client/capture/jpeg_encoder.h"
#include "protocol/control.h"
#include "protocol/media.h"

namespace brenmarlow::client {

using protocol::VideoCodec;

bool LatestFrameSlot::publish_bgra(BgraFrame frame, std::uint64_t capture_time_ms, bool refresh) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
        entry_.frame = std::move(frame);
        entry_.capture_time_ms = capture_time_ms;
        entry_.refresh = refresh;
        pending_ = true;
    }
    wake_.notify_one();
    return true;
}

bool LatestFrameSlot::publish_idle(std::uint64_t capture_time_ms) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return false;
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
    wake_.wait_for(lock, wait, [this] { return stopped_ || pending_; });
    if (!pending_ || stopped_) return std::nullopt;
    pending_ = false;
    LatestFrameEntry entry = std::move(entry_);
    entry_ = {};
    return entry;
}

H264KeyframeRequestLatch::TakeResult H264KeyframeRequestLatch::take() {
    std::uint64_t current = value_.load();
    while ((current & 1) != 0) {
        if (value_.compare_exchange_weak(current, current & ~std::uint64_t{1})) {
            return {current >> 1, true};
        }
    }
    return {current >> 1, false};
}

void H264KeyframeRequestLatch::restore(const TakeResult& taken, std::int32_t encode_status,
                                       bool keyframe_produced) {
    if (!taken.taken) return;
    if (!(encode_status == 1 || (encode_status == 0 && !keyframe_produced))) return;
    std::uint64_t expected = taken.generation << 1;
    // Fails, and so changes nothing, when the generation moved on or bit 0 is set again.
    value_.compare_exchange_strong(expected, expected | 1);
}

void H264KeyframeRequestLatch::advance() {
    std::uint64_t current = value_.load();
    while (!value_.compare_exchange_weak(current, (current & ~std::uint64_t{1}) + 2)) {
    }
}

bool is_keyframe_request_reason(std::string_view action, bool policy_changed, VideoCodec codec) {
    if (!is_encoder_codec(codec)) return false;
    if (action == "video_codec_selected" || action == "video_keyframe_request") return true;
    return action == "video_policy" && policy_changed;
}

HostVideoPipeline::HostVideoPipeline(HostVideoPipelineContext context)
    : context_(std::move(context)) {}

void HostVideoPipeline::run() {
    while (context_.stop.running.load()) {
        try {
            run_pass();
        } catch (const std::exception& error) {
            request_session_stop(context_.stop, context_.log,
                                 std::string("host send failed: ") + error.what());
        }
    }
}

void HostVideoPipeline::run_pass() {
    auto entry = context_.slot.take();
    if (!entry) return;  // no encoder is built in, so there is nothing to drain
    const VideoCodec codec = context_.stream.selected();
    const std::uint64_t now_ms = entry->capture_time_ms;
    bool gdi_refresh = entry->refresh;

    auto decision =
        decide_frame_to_send(detector_, std::move(entry->frame), last_sent_, now_ms, {});
    bool static_refresh = decision.static_refresh;
    const bool changed = decision.changed;
    gdi_refresh = gdi_refresh || decision.resampled;
    std::optional<BgraFrame>& frame = decision.frame;

    if (codec == VideoCodec::jpeg) {
        context_.latch.advance();
    } else if (!frame && context_.latch.is_pending() && last_sent_) {
        frame = *last_sent_;
        static_refresh = true;
    }
    if (!frame) {
        ++counters_.static_skipped;
        return;
    }

    const CursorPlacement cursor =
        context_.locate_cursor ? context_.locate_cursor(frame->bounds) : CursorPlacement{};
    const std::uint64_t sequence = counters_.frames_offered + 1;

    if (is_encoder_codec(codec)) {
        // No H.264 or HEVC encoder is built into this host: creation fails on every attempt,
        // and this pass's frame goes out as JPEG while the fallback takes effect.
        fall_back_video_encoder(
            codec, std::string(protocol::video_codec_name(codec)) + " encoder unavailable");
    }

    auto encoded = encode_jpeg_frame(std::move(*frame), context_.stream.jpeg_quality.load());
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
    video.cursor = {cursor.visible, cursor.x, cursor.y, static_cast<std::uint32_t>(cursor.width),
                    static_cast<std::uint32_t>(cursor.height)};
    video.picture = std::move(encoded.jpeg);
    const std::size_t picture_bytes = video.picture.size();
    auto payload = protocol::encode_video_frame(video);

    if (!offer_relay_video_frame(context_.publisher, std::move(payload), VideoCodec::jpeg, true)) {
        ++counters_.offer_rejections;
    }
    detector_.remember(encoded.source, now_ms);
    const CaptureBounds bounds = encoded.source.bounds;
    if (last_sent_ && context_.pixel_buffers != nullptr) {
        context_.pixel_buffers->give(std::move(last_sent_->pixels));
    }
    last_sent_ = std::move(encoded.source);
    counters_.frames_offered = sequence;
    if (sequence % 300 == 0) {
        write_statistics(VideoCodec::jpeg, picture_bytes, bounds, static_refresh, changed,
                         gdi_refresh);
    }
}

void HostVideoPipeline::fall_back_video_encoder(VideoCodec failed, const std::string& reason) {
    context_.latch.advance();
    const VideoCodec next = failed == VideoCodec::hevc ? VideoCodec::h264 : VideoCodec::jpeg;
    {
        std::lock_guard lock(context_.stream.mutex);
        if (context_.stream.selected_codec == failed) context_.stream.selected_codec = next;
    }
    report_video_codec_unavailable(failed);
    auto& reported = failed == VideoCodec::hevc ? context_.stream.hevc_fallback_reported
                                                : context_.stream.h264_fallback_reported;
    if (!reported.exchange(true)) {
        context_.log.error(std::string(protocol::video_codec_name(failed)) +
                           " encode failed; falling back to " +
                           std::string(protocol::video_codec_name(next)) + " reason=" + reason);
    }
}

void HostVideoPipeline::report_video_codec_unavailable(VideoCodec codec) {
    auto& reported = codec == VideoCodec::hevc ? context_.stream.hevc_unavailable_reported
                                               : context_.stream.h264_unavailable_reported;
    if (reported.exchange(true)) return;
    const auto payload = protocol::encode_stream_control(
        "video_codec_unavailable", context_.device_id, "", codec, 0, 0, 0, "");
    if (context_.send_stream_control) context_.send_stream_control(payload);
    context_.log.info("reported unavailable video codec codec=" +
                      std::string(protocol::video_codec_name(codec)));
}

void HostVideoPipeline::write_statistics(VideoCodec codec, std::size_t size_bytes,
                                         const CaptureBounds& bounds, bool static_refresh,
                                         bool changed, bool gdi_refresh) {
    std::string line =
        "[BrenmarlowClient] frames_sent=" + std::to_string(counters_.frames_offered) +
        " codec=" + std::string(protocol::video_codec_name(codec)) + " capture_fps=" +
        std::to_string(normalize_capture_fps(context_.stream.capture_fps.load())) +
        " size=" + std::to_string(size_bytes) + " resolution=" + std::to_string(bounds.width) +
        "x" + std::to_string(bounds.height);
    if (counters_.static_skipped != 0) {
        line += " static_skipped=" + std::to_string(counters_.static_skipped);
    }
    if (static_refresh) line += " static_refresh=true";
    if (changed) line += " changed=true";
    if (gdi_refresh) line += " gdi_refresh=true";
    if (counters_.offer_rejections != 0) {
        line += " relay_offer_rejections=" + std::to_string(counters_.offer_rejections);
    }
    context_.log.raw_info(line + "\n");
    counters_.static_skipped = 0;
}

}  // namespace brenmarlow::client
