#include "client/encode/x264_encoder_backend.h"

// clang-format off
#include <cstdint>  // x264.h needs the fixed-width types first
#include <x264.h>
// clang-format on

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <thread>

extern "C" {
#include <libavutil/error.h>
}

#include "media/decoder_av_support.h"
#include "client/encode/hevc_access_unit.h"
#include "client/encode/screen_rate_control.h"

namespace brenmarlow::client {

namespace {

class X264EncoderBackend final : public VideoEncoderBackend {
  public:
    explicit X264EncoderBackend(const H264EncoderOptions& options)
        : options_(options),
          gop_(EncoderGopLength(options.keyframe_interval_ms, options.fps)),
          rate_(options.bitrate_kbps, options.fps, gop_) {}
    X264EncoderBackend(const X264EncoderBackend&) = delete;
    X264EncoderBackend& operator=(const X264EncoderBackend&) = delete;
    ~X264EncoderBackend() override {
        if (encoder_ != nullptr) x264_encoder_close(encoder_);
        if (picture_allocated_) x264_picture_clean(&picture_);
    }

    enum class Mode { own_quantiser, average_bitrate };

    bool Open(std::string* error);
    H264EncodeResult Encode(const Nv12SampleMaker& make_sample, std::uint64_t timestamp_ms,
                            bool keyframe, std::string* error) override;
    H264EncodeResult PollOutput(std::string* error) override;
    bool hardware() const override { return false; }
    // libx264 copies each picture in, so the planes always hold the last one offered.
    bool keeps_input_picture() const override { return true; }
    MacroblockChanges* changed_blocks() override { return &changes_; }

  private:
    H264EncodeResult Collect(int size, const x264_nal_t* nals, const x264_picture_t& output,
                             std::string* error);
    bool OpenEncoder(Mode mode);
    void NoteQuantiser(bool keyframe, int qp);
    std::uint8_t* ConstantBlockMap() const;

    H264EncoderOptions options_;
    std::uint32_t gop_;
    ScreenRateControl rate_;
    std::uint32_t since_key_ = 0;  // pictures since the last key frame; gop_ makes the next one
    bool started_ = false;
    Mode mode_ = Mode::own_quantiser;
    std::uint32_t strained_ = 0;  // pictures in a row at the coarsest own quantiser, over budget
    std::uint32_t relaxed_ = 0;   // pictures in a row the average-bitrate mode kept below 45
    bool switch_due_ = false;     // to the other mode, at the next key frame
    x264_t* encoder_ = nullptr;
    x264_picture_t picture_{};
    bool picture_allocated_ = false;
    MacroblockChanges changes_;
    // The planes hold a picture libx264 has encoded: only then does "unchanged" mean unchanged
    // from libx264's previous picture.
    bool planes_encoded_ = false;
};

bool X264EncoderBackend::Open(std::string* error) {
    if (!OpenEncoder(Mode::own_quantiser)) {
        set_encode_error(error, FormatAvError("Set video encoder output type", AVERROR(EINVAL)));
        return false;
    }
    if (x264_picture_alloc(&picture_, X264_CSP_NV12, static_cast<int>(options_.width),
                           static_cast<int>(options_.height)) < 0) {
        set_encode_error(error, FormatAvError("Create NV12 input media type", AVERROR(ENOMEM)));
        return false;
    }
    picture_allocated_ = true;
    return true;
}

bool X264EncoderBackend::OpenEncoder(Mode mode) {
    x264_param_t param;
    if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) return false;
    param.i_csp = X264_CSP_NV12;
    param.i_width = static_cast<int>(options_.width);
    param.i_height = static_cast<int>(options_.height);
    param.i_fps_num = options_.fps;
    param.i_fps_den = 1;
    param.i_timebase_num = 1;
    param.i_timebase_den = 1000;
    param.vui.i_sar_width = 1;
    param.vui.i_sar_height = 1;
    // Key frames are placed here, every gop_ pictures, so that the rate control knows them.
    param.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    param.i_bframe = 0;
    param.i_scenecut_threshold = 0;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    if (mode == Mode::own_quantiser) {
        // libx264 clamps a forced quantiser to the range its constant-quantiser mode spans (from
        // the key-frame to the B-frame quantiser): the two factors stretch it over 10..51.
        param.rc.i_rc_method = X264_RC_CQP;
        param.rc.i_qp_constant = 30;
        param.rc.f_ip_factor =
            static_cast<float>(std::exp2((30.0 - ScreenRateControl::min_qp) / 6));
        param.rc.f_pb_factor =
            static_cast<float>(std::exp2((ScreenRateControl::max_qp + 1 - 30.0) / 6));
    } else {
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = static_cast<int>(options_.bitrate_kbps);
    }
    param.analyse.b_mb_info = 1;
    // Slice threads cut a picture's encode time, but past four slices at 1080p the threads cost
    // more CPU than they save time (libx264's own choice is one and a half per core).
    const unsigned cores = std::thread::hardware_concurrency();
    param.i_threads = cores == 0 ? X264_THREADS_AUTO : static_cast<int>(std::min(cores, 4U));
    param.i_log_level = X264_LOG_ERROR;
    x264_t* opened = x264_encoder_open(&param);
    if (opened == nullptr) return false;
    if (encoder_ != nullptr) x264_encoder_close(encoder_);
    encoder_ = opened;
    mode_ = mode;
    rate_ = ScreenRateControl(options_.bitrate_kbps, options_.fps, gop_);
    strained_ = 0;
    relaxed_ = 0;
    return true;
}

// Own quantisers spend nothing on analysis but cannot go past 51, where libx264's average-
// bitrate mode quantises harder still: content that keeps even 51 over the bitrate for an
// interval is handed to that mode, and taken back once that mode has kept below 45 for one.
void X264EncoderBackend::NoteQuantiser(bool keyframe, int qp) {
    if (keyframe) return;
    if (mode_ == Mode::own_quantiser) {
        const bool strained = qp >= ScreenRateControl::max_qp && rate_.debt_bits() > 0;
        strained_ = strained ? strained_ + 1 : 0;
        switch_due_ = strained_ >= gop_;
    } else {
        relaxed_ = qp < 45 ? relaxed_ + 1 : 0;
        switch_due_ = relaxed_ >= gop_;
    }
}

// libx264 frees the map through the callback once it is done with the picture.
std::uint8_t* X264EncoderBackend::ConstantBlockMap() const {
    const std::uint32_t columns = (options_.width + 15) / 16;
    const std::uint32_t rows = (options_.height + 15) / 16;
    if (!changes_.known || changes_.columns != columns || changes_.rows != rows) return nullptr;
    const std::size_t count = std::size_t{columns} * rows;
    auto* map = static_cast<std::uint8_t*>(std::malloc(count));
    if (map == nullptr) return nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        map[i] = changes_.changed[i] != 0 ? 0 : X264_MBINFO_CONSTANT;
    }
    return map;
}

H264EncodeResult X264EncoderBackend::Encode(const Nv12SampleMaker& make_sample,
                                            std::uint64_t timestamp_ms, bool keyframe,
                                            std::string* error) {
    changes_.known = false;
    const Nv12Planes planes{picture_.img.plane[0], picture_.img.i_stride[0], picture_.img.plane[1],
                            picture_.img.i_stride[1]};
    const int status = make_sample(planes, nullptr);
    if (status == AVERROR(EINVAL)) {
        planes_encoded_ = false;
        set_encode_error(error, "H.264 input sample is invalid");
        return make_encode_status(H264EncodeStatus::invalid_input);
    }
    if (status < 0) {
        planes_encoded_ = false;
        set_encode_error(error, FormatAvError("Create H.264 input sample", status));
        return make_encode_status(H264EncodeStatus::failed);
    }
    picture_.i_pts = EncoderSampleTime(timestamp_ms) / 10000;
    const bool key = keyframe || !started_ || since_key_ + 1 >= gop_;
    if (key && switch_due_) {
        // A key frame refers to nothing before it, so another encoder can make it.
        switch_due_ = false;
        if (OpenEncoder(mode_ == Mode::own_quantiser ? Mode::average_bitrate
                                                     : Mode::own_quantiser)) {
            planes_encoded_ = false;
        }
    }
    const int qp = mode_ == Mode::own_quantiser
                       ? rate_.next_qp(key, static_cast<std::uint64_t>(picture_.i_pts))
                       : 0;
    picture_.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    picture_.i_qpplus1 = mode_ == Mode::own_quantiser ? qp + 1 : X264_QP_AUTO;
    picture_.prop.mb_info = planes_encoded_ ? ConstantBlockMap() : nullptr;
    picture_.prop.mb_info_free = picture_.prop.mb_info != nullptr ? std::free : nullptr;

    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t output;
    const int size = x264_encoder_encode(encoder_, &nals, &nal_count, &picture_, &output);
    picture_.prop.mb_info = nullptr;
    picture_.prop.mb_info_free = nullptr;
    planes_encoded_ = size >= 0;
    H264EncodeResult result = Collect(size, nals, output, error);
    if (result.status == H264EncodeStatus::encoded) {
        started_ = true;
        since_key_ = result.frame.keyframe ? 0 : since_key_ + 1;
        if (mode_ == Mode::own_quantiser) {
            rate_.encoded(result.frame.keyframe, qp, result.frame.bytes.size());
            NoteQuantiser(result.frame.keyframe, qp);
        } else {
            NoteQuantiser(result.frame.keyframe, output.i_qpplus1 - 1);
        }
    }
    if (result.status != H264EncodeStatus::failed) result.input_accepted = true;
    result.keyframe_request_applied = keyframe;
    return result;
}

H264EncodeResult X264EncoderBackend::PollOutput(std::string* error) {
    if (x264_encoder_delayed_frames(encoder_) <= 0) {
        return make_encode_status(H264EncodeStatus::need_more_input);
    }
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    x264_picture_t output;
    const int size = x264_encoder_encode(encoder_, &nals, &nal_count, nullptr, &output);
    return Collect(size, nals, output, error);
}

H264EncodeResult X264EncoderBackend::Collect(int size, const x264_nal_t* nals,
                                             const x264_picture_t& output, std::string* error) {
    if (size < 0) {
        set_encode_error(error, FormatAvError("H.264 ProcessOutput", AVERROR_EXTERNAL));
        return make_encode_status(H264EncodeStatus::failed);
    }
    if (size == 0 || nals == nullptr) return make_encode_status(H264EncodeStatus::need_more_input);
    // The NAL units of one call sit back to back in libx264's buffer.
    const std::uint8_t* bytes = nals[0].p_payload;
    H264EncodeResult result = make_encode_status(H264EncodeStatus::encoded);
    result.frame.codec = protocol::VideoCodec::h264;
    result.frame.unit_count = 1;
    result.frame.timestamp_ms = output.i_pts > 0 ? static_cast<std::uint64_t>(output.i_pts) : 0;
    result.frame.bytes.assign(bytes, bytes + size);
    result.frame.keyframe = output.b_keyframe != 0 || H264ContainsIdr(result.frame.bytes);
    return result;
}

}  // namespace

std::unique_ptr<VideoEncoderBackend> OpenX264EncoderBackend(const H264EncoderOptions& options,
                                                            std::string* error) {
    auto backend = std::make_unique<X264EncoderBackend>(options);
    if (!backend->Open(error)) return nullptr;
    return backend;
}

}  // namespace brenmarlow::client
