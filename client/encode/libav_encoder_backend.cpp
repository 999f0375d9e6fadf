/*
 * Wraps one libavcodec encoder, chosen by name, as a VideoEncoderBackend: Open configures and
 * opens the codec context, Encode fills a reused NV12 or YUV420P frame through the sample maker
 * and sends it, and ReceivePacket turns each packet into an H264EncodeResult with key-frame
 * detection and, for HEVC, recovery-frame rewriting. A deque of timestamps follows the frames
 * inside the encoder and supplies one when a packet has no pts; a second deque holds packets
 * collected early so they leave in order. The destructor drains, then frees everything.
 */
#include "client/encode/libav_encoder_backend.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include "media/decoder_av_support.h"
#include "media/libav_log.h"
#include "client/encode/hevc_access_unit.h"

namespace brenmarlow::client {

namespace {

using protocol::VideoCodec;

// Frame and packet pts count milliseconds in this time base.
constexpr AVRational millisecond_time_base{1, 1000};
// Longest time the destructor spends draining.
constexpr auto drain_limit = std::chrono::milliseconds(500);

class LibavEncoderBackend final : public VideoEncoderBackend {
  public:
    // Null send and receive hooks fall back to libavcodec's own functions; Drain always calls
    // libavcodec directly.
    LibavEncoderBackend(LibavEncoderSettings settings, const H264EncoderOptions& options)
        : settings_(std::move(settings)), options_(options) {
        if (!settings_.calls.send_frame) settings_.calls.send_frame = avcodec_send_frame;
        if (!settings_.calls.receive_packet)
            settings_.calls.receive_packet = avcodec_receive_packet;
    }
    LibavEncoderBackend(const LibavEncoderBackend&) = delete;
    LibavEncoderBackend& operator=(const LibavEncoderBackend&) = delete;
    // Drains while the context is still open, then frees; any pointer may still be null after a
    // failed Open, which these libav free calls accept.
    ~LibavEncoderBackend() override {
        Drain();
        av_packet_free(&packet_);
        av_frame_free(&hardware_frame_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
        av_buffer_unref(&frames_);
        av_buffer_unref(&device_);
    }

    bool Open(std::string* error);
    H264EncodeResult Encode(const Nv12SampleMaker& make_sample, std::uint64_t timestamp_ms,
                            bool keyframe, std::string* error) override;
    H264EncodeResult PollOutput(std::string* error) override { return CollectOutput(error); }
    bool hardware() const override { return settings_.hardware; }
    // frame_ (and chroma_) are reused; av_frame_make_writable copies the picture when it has to
    // move it, so same addresses mean the last picture.
    bool keeps_input_picture() const override { return true; }

  private:
    H264EncodeResult CollectOutput(std::string* error);
    H264EncodeResult ReceivePacket(std::string* error);
    void Drain();
    void ForgetTimestamp(std::uint64_t timestamp_ms);

    LibavEncoderSettings settings_;
    H264EncoderOptions options_;
    AVBufferRef* device_ = nullptr;
    AVBufferRef* frames_ = nullptr;
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;           // NV12 in memory, reused for every frame
    AVFrame* hardware_frame_ = nullptr;  // VAAPI only
    AVPacket* packet_ = nullptr;
    // Width bytes per row and height / 2 rows; used only when settings_.planar_input is set.
    std::vector<std::uint8_t> chroma_;      // interleaved U,V staging for planar encoders
    std::deque<std::uint64_t> timestamps_;  // frames inside the encoder, oldest first
    std::deque<H264EncodeResult> finished_;
    // Latest VPS, SPS and PPS seen in this encoder's HEVC output, used to rebuild each key frame.
    HevcParameterSetCache parameter_sets_;
};

bool LibavEncoderBackend::Open(std::string* error) {
    // A failed open is reported through `error` and the next encoder is tried.
    const LibavProbeScope probe;
    // Every failure below returns false and leaves partial allocations for the destructor to free.
    const AVCodec* codec = avcodec_find_encoder_by_name(settings_.encoder_name.c_str());
    if (codec == nullptr) {
        set_encode_error(error, FormatAvError("Activate video encoder", AVERROR_ENCODER_NOT_FOUND));
        return false;
    }
    context_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (context_ == nullptr || frame_ == nullptr || packet_ == nullptr) {
        set_encode_error(error, FormatAvError("Activate video encoder", AVERROR(ENOMEM)));
        return false;
    }
    const std::uint32_t gop = EncoderGopLength(options_.keyframe_interval_ms, options_.fps);
    context_->width = static_cast<int>(options_.width);
    context_->height = static_cast<int>(options_.height);
    context_->time_base = millisecond_time_base;
    context_->framerate = AVRational{static_cast<int>(options_.fps), 1};
    context_->sample_aspect_ratio = AVRational{1, 1};
    // Planar encoders take YUV420P; VAAPI later replaces this with its surface format.
    context_->pix_fmt = settings_.planar_input ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    context_->bit_rate = static_cast<std::int64_t>(options_.bitrate_kbps) * 1000;
    // gop_size is an int, so the 32-bit GOP length is clamped to its maximum.
    context_->gop_size = static_cast<int>(gop > 2147483647U ? 2147483647U : gop);
    context_->max_b_frames = 0;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    context_->thread_count = settings_.thread_count;
    if (settings_.codec == VideoCodec::hevc) context_->profile = FF_PROFILE_HEVC_MAIN;
    // Options an encoder does not know are skipped, as a refused codec property is.
    av_opt_set_int(context_->priv_data, "forced-idr", 1, 0);
    for (const auto& [name, value] : settings_.private_options) {
        av_opt_set(context_->priv_data, name.c_str(), value.c_str(), 0);
    }

    if (settings_.vaapi) {
        // VAAPI: a device on the default VAAPI device, then a pool of eight NV12-backed surfaces
        // at the picture size; the context holds its own reference to the pool.
        int status = av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0);
        if (status < 0) {
            set_encode_error(error, FormatAvError("Activate video encoder", status));
            return false;
        }
        frames_ = av_hwframe_ctx_alloc(device_);
        if (frames_ == nullptr) {
            set_encode_error(error, FormatAvError("Activate video encoder", AVERROR(ENOMEM)));
            return false;
        }
        auto* frames = reinterpret_cast<AVHWFramesContext*>(frames_->data);
        frames->format = AV_PIX_FMT_VAAPI;
        frames->sw_format = AV_PIX_FMT_NV12;
        frames->width = context_->width;
        frames->height = context_->height;
        frames->initial_pool_size = 8;
        status = av_hwframe_ctx_init(frames_);
        if (status < 0) {
            set_encode_error(error, FormatAvError("Set NV12 input type", status));
            return false;
        }
        context_->pix_fmt = AV_PIX_FMT_VAAPI;
        context_->hw_frames_ctx = av_buffer_ref(frames_);
        hardware_frame_ = av_frame_alloc();
        if (hardware_frame_ == nullptr) {
            set_encode_error(error, FormatAvError("Activate video encoder", AVERROR(ENOMEM)));
            return false;
        }
    }

    int status = avcodec_open2(context_, codec, nullptr);
    if (status < 0) {
        set_encode_error(error, FormatAvError("Set video encoder output type", status));
        return false;
    }
    // frame_ stays a memory picture even for VAAPI, NV12 to be uploaded in Encode; for planar
    // encoders it is YUV420P with separate U and V planes.
    frame_->format = context_->pix_fmt == AV_PIX_FMT_VAAPI ? AV_PIX_FMT_NV12 : context_->pix_fmt;
    frame_->width = context_->width;
    frame_->height = context_->height;
    // Alignment 0 lets libavutil choose, so linesize may exceed the width and planes are always
    // addressed through it.
    status = av_frame_get_buffer(frame_, 0);
    if (status < 0) {
        set_encode_error(error, FormatAvError("Create NV12 input media type", status));
        return false;
    }
    return true;
}

H264EncodeResult LibavEncoderBackend::Encode(const Nv12SampleMaker& make_sample,
                                             std::uint64_t timestamp_ms, bool keyframe,
                                             std::string* error) {
    // The encoder may still hold a reference to the last picture's buffers.
    int status = av_frame_make_writable(frame_);
    // NV12 encoders get frame_'s own planes and strides; the maker gets a null error pointer, so
    // the messages below replace its text.
    if (status >= 0 && !settings_.planar_input) {
        const Nv12Planes planes{frame_->data[0], frame_->linesize[0], frame_->data[1],
                                frame_->linesize[1]};
        status = make_sample(planes, nullptr);
    } else if (status >= 0) {
        const auto width = static_cast<std::int32_t>(options_.width);
        // Planar encoders: the maker writes interleaved U,V into chroma_ with stride width, then
        // each pair is split into the U and V planes. Example: width 4 gives a row U0 V0 U1 V1,
        // copied as U = U0 U1 and V = V0 V1.
        chroma_.resize(static_cast<std::size_t>(options_.width) * options_.height / 2);
        status =
            make_sample({frame_->data[0], frame_->linesize[0], chroma_.data(), width}, nullptr);
        if (status >= 0) {
            for (std::uint32_t row = 0; row < options_.height / 2; ++row) {
                const std::uint8_t* pairs =
                    chroma_.data() + static_cast<std::size_t>(row) * options_.width;
                std::uint8_t* u =
                    frame_->data[1] + static_cast<std::ptrdiff_t>(row) * frame_->linesize[1];
                std::uint8_t* v =
                    frame_->data[2] + static_cast<std::ptrdiff_t>(row) * frame_->linesize[2];
                for (std::uint32_t x = 0; x < options_.width / 2; ++x) {
                    u[x] = pairs[2 * x];
                    v[x] = pairs[2 * x + 1];
                }
            }
        }
    }
    // EINVAL, from whichever step returned it, marks the frame itself as unusable; any other
    // negative status is a failure.
    if (status == AVERROR(EINVAL)) {
        set_encode_error(error, "H.264 input sample is invalid");
        return make_encode_status(H264EncodeStatus::invalid_input);
    }
    if (status < 0) {
        set_encode_error(error, FormatAvError("Create H.264 input sample", status));
        return make_encode_status(H264EncodeStatus::failed);
    }
    AVFrame* input = frame_;
    if (hardware_frame_ != nullptr) {
        // Each frame takes a fresh surface from the pool after releasing the last one, and the
        // NV12 picture is uploaded into it.
        av_frame_unref(hardware_frame_);
        status = av_hwframe_get_buffer(frames_, hardware_frame_, 0);
        if (status >= 0) status = av_hwframe_transfer_data(hardware_frame_, frame_, 0);
        if (status < 0) {
            set_encode_error(error, FormatAvError("Create H.264 input sample", status));
            return make_encode_status(H264EncodeStatus::failed);
        }
        input = hardware_frame_;
    }
    // Back to milliseconds, matching the time base; timestamps past the saturation point stay at
    // the saturated value.
    input->pts = EncoderSampleTime(timestamp_ms) / 10000;
    // NONE leaves the picture type to the encoder.
    input->pict_type = keyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

    H264EncodeResult result;
    status = settings_.calls.send_frame(context_, input);
    if (status == AVERROR(EAGAIN)) {
        // The encoder holds output it wants taken first: collect one, then offer the frame again.
        H264EncodeResult collected = ReceivePacket(error);
        // A receive failure returns with input_accepted false, so the caller keeps the frame;
        // need_more_input still goes on to the second send.
        if (collected.status == H264EncodeStatus::failed) {
            collected.keyframe_request_applied = keyframe;
            return collected;
        }
        if (collected.status == H264EncodeStatus::encoded)
            finished_.push_back(std::move(collected));
        // If this second send fails, a packet already queued in finished_ is still handed out by a
        // later Encode or PollOutput.
        status = settings_.calls.send_frame(context_, input);
    }
    if (status < 0) {
        set_encode_error(error, FormatAvError("H.264 ProcessInput", status));
        result = make_encode_status(H264EncodeStatus::failed);
        result.keyframe_request_applied = keyframe;
        return result;
    }
    // Recorded only once the encoder has taken the frame.
    timestamps_.push_back(timestamp_ms);
    // Packets queued earlier leave first to keep encoder order; the result may be need_more_input
    // with input_accepted still true.
    if (!finished_.empty()) {
        result = std::move(finished_.front());
        finished_.pop_front();
    } else {
        result = CollectOutput(error);
    }
    result.input_accepted = true;
    result.keyframe_request_applied = keyframe;
    return result;
}

H264EncodeResult LibavEncoderBackend::CollectOutput(std::string* error) {
    // finished_ is emptied before the encoder is asked, so a packet collected early is never
    // overtaken by a later one.
    if (!finished_.empty()) {
        H264EncodeResult result = std::move(finished_.front());
        finished_.pop_front();
        return result;
    }
    return ReceivePacket(error);
}

H264EncodeResult LibavEncoderBackend::ReceivePacket(std::string* error) {
    const int status = settings_.calls.receive_packet(context_, packet_);
    // Both mean no packet now; EOF follows the flush that Drain starts.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) {
        return make_encode_status(H264EncodeStatus::need_more_input);
    }
    if (status < 0) {
        set_encode_error(error, FormatAvError("H.264 ProcessOutput", status));
        return make_encode_status(H264EncodeStatus::failed);
    }
    // Copied before av_packet_unref releases the packet's data.
    std::vector<std::uint8_t> bytes(packet_->data, packet_->data + packet_->size);
    const bool marked_key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
    std::uint64_t timestamp_ms = 0;
    // pts is in milliseconds; a negative one becomes 0, and a missing one takes the oldest
    // in-flight timestamp, or 0 when none is recorded.
    if (packet_->pts != AV_NOPTS_VALUE) {
        timestamp_ms = packet_->pts > 0 ? static_cast<std::uint64_t>(packet_->pts) : 0;
    } else if (!timestamps_.empty()) {
        timestamp_ms = timestamps_.front();
    }
    av_packet_unref(packet_);
    // An empty packet leaves the in-flight timestamps as they are.
    if (bytes.empty()) return make_encode_status(H264EncodeStatus::need_more_input);
    ForgetTimestamp(timestamp_ms);

    H264EncodeResult result = make_encode_status(H264EncodeStatus::encoded);
    result.frame.codec = settings_.codec;
    result.frame.unit_count = 1;
    result.frame.timestamp_ms = timestamp_ms;
    if (settings_.codec == VideoCodec::hevc) {
        // The key-frame decision comes before the rewrite, which needs it to insert the parameter
        // sets.
        result.frame.keyframe = IsHevcKeyframe(marked_key, bytes);
        try {
            bytes = ParseHevcRecoveryAccessUnit(parameter_sets_, bytes, result.frame.keyframe);
        } catch (const std::exception& failure) {
            // The packet is dropped and the caller sees failed with this text; the throw left the
            // parameter-set cache unchanged.
            set_encode_error(
                error, std::string("HEVC encoder output is not recoverable: ") + failure.what());
            return make_encode_status(H264EncodeStatus::failed);
        }
    } else {
        // H.264: the packet's key flag, or an IDR NAL unit found in the bytes.
        result.frame.keyframe = marked_key || H264ContainsIdr(bytes);
    }
    result.frame.bytes = std::move(bytes);
    return result;
}

void LibavEncoderBackend::ForgetTimestamp(std::uint64_t timestamp_ms) {
    // Drops every in-flight entry up to and including the first match, as the frames older than
    // this output; with no match the oldest goes. Example: [10, 20, 30] with 20 leaves [30], with
    // 25 leaves [20, 30].
    for (auto it = timestamps_.begin(); it != timestamps_.end(); ++it) {
        if (*it == timestamp_ms) {
            timestamps_.erase(timestamps_.begin(), it + 1);
            return;
        }
    }
    if (!timestamps_.empty()) timestamps_.pop_front();
}

void LibavEncoderBackend::Drain() {
    if (context_ == nullptr || !avcodec_is_open(context_) || packet_ == nullptr) return;
    // A null frame starts the flush; packets are read and thrown away until an error, end of
    // stream or the 500 ms limit.
    if (avcodec_send_frame(context_, nullptr) < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + drain_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const int status = avcodec_receive_packet(context_, packet_);
        if (status < 0) break;  // end of stream, or an error nobody is left to hear
        av_packet_unref(packet_);
    }
    // Cleared whatever the loop reached, including results collected earlier in Encode.
    timestamps_.clear();
    finished_.clear();
}

}  // namespace

LibavEncoderSettings DefaultLibavEncoderSettings(const std::string& encoder_name) {
    LibavEncoderSettings settings;
    settings.encoder_name = encoder_name;
    // rfind at 0 tests for a prefix: "hevc_vaapi" gives HEVC, while "h264_nvenc" and "libx264"
    // give H.264.
    settings.codec = encoder_name.rfind("hevc", 0) == 0 ? VideoCodec::hevc : VideoCodec::h264;
    if (encoder_name == "libx264") {
        settings.private_options = {
            {"preset", "ultrafast"}, {"tune", "zerolatency"}, {"x264-params", "scenecut=0"}};
    } else if (encoder_name.ends_with("_nvenc")) {
        settings.hardware = true;
        settings.private_options = {
            {"zerolatency", "1"}, {"delay", "0"}, {"no-scenecut", "1"}, {"rc", "vbr"}};
    } else if (encoder_name.ends_with("_vaapi")) {
        settings.hardware = true;
        settings.vaapi = true;
    }
    // Names matching none of the branches stay software with no private options.
    return settings;
}

std::unique_ptr<VideoEncoderBackend> OpenLibavEncoderBackend(const LibavEncoderSettings& settings,
                                                             const H264EncoderOptions& options,
                                                             std::string* error) {
    auto backend = std::make_unique<LibavEncoderBackend>(settings, options);
    // On failure the partly opened backend is destroyed here, freeing what Open allocated, and the
    // caller gets null with the reason in *error.
    if (!backend->Open(error)) return nullptr;
    return backend;
}

}  // namespace brenmarlow::client
