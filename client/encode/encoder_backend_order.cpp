/*
 * Builds the table the encoder facade walks to pick a backend: an NVENC opener tried first for
 * HEVC, then three libavcodec encoders looked up by name and the linked-in libx264 in that order,
 * plus a video-processor converter factory. Each libavcodec entry reports itself available only
 * while libavcodec has an encoder of that name.
 */
#include "client/encode/encoder_backend.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "client/encode/libav_encoder_backend.h"
#include "client/encode/nvenc_hevc_encoder.h"
#include "client/encode/x264_encoder_backend.h"

namespace brenmarlow::client {

namespace {

EncoderBackendCandidate libav_candidate(const std::string& name,
                                        H264EncoderBackendAttempt attempt) {
    EncoderBackendCandidate candidate;
    candidate.name = name;
    // Settings come from the name alone (codec from an "hevc" prefix, hardware flags from the
    // suffix) and are captured by value in the opener, so each open starts from the same settings.
    const LibavEncoderSettings settings = DefaultLibavEncoderSettings(name);
    candidate.codec = settings.codec;
    candidate.attempt = attempt;
    // Looked up on every call rather than once, so an encoder missing from this libavcodec build
    // is skipped without an open attempt.
    candidate.available = [name] { return avcodec_find_encoder_by_name(name.c_str()) != nullptr; };
    candidate.open = [settings](const H264EncoderOptions& options, std::string* error) {
        return OpenLibavEncoderBackend(settings, options, error);
    };
    return candidate;
}

// libx264 is linked in, so it is always there.
EncoderBackendCandidate x264_candidate() {
    EncoderBackendCandidate candidate;
    candidate.name = "libx264";
    candidate.codec = protocol::VideoCodec::h264;
    candidate.attempt = H264EncoderBackendAttempt::software;
    candidate.open = OpenX264EncoderBackend;
    return candidate;
}

}  // namespace

const EncoderBackendOrder& DefaultEncoderBackendOrder() {
    // Built on the first call under a function-local static; every later call returns the same
    // object.
    static const EncoderBackendOrder order = [] {
        EncoderBackendOrder built;
        built.nvidia_hevc = [](const H264EncoderOptions& options, std::string* error) {
            return std::unique_ptr<VideoEncoderBackend>(NvencHevcEncoder::Create(options, error));
        };
        built.candidates = {libav_candidate("h264_nvenc", H264EncoderBackendAttempt::hardware),
                            libav_candidate("h264_vaapi", H264EncoderBackendAttempt::hardware),
                            libav_candidate("hevc_vaapi", H264EncoderBackendAttempt::hardware),
                            x264_candidate()};
        built.video_processor = [](const H264EncoderOptions& options, std::string* error) {
            return std::unique_ptr<Nv12FrameConverter>(
                VideoProcessorMftConverter::Create(options, error));
        };
        return built;
    }();
    return order;
}

}  // namespace brenmarlow::client
