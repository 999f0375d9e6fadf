#pragma once
// The one video encoder the host session uses: captured BGRA frames in, H.264 or HEVC access
// units out. The backend is chosen once, at creation, in a fixed order per codec (NVENC, then
// hardware encoders for HEVC; hardware, then libx264 for H.264); BGRA becomes NV12 through the
// video processor (libswscale) until it fails once, then through the scalar conversion.
//
// Threading: one thread creates, uses and destroys an encoder (the host session's encoding
// thread); it takes no locks.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/capture/capture_types.h"
#include "client/encode/encoder_backend.h"
#include "client/encode/encoder_types.h"
#include "protocol/video_codec.h"

namespace brenmarlow::client {

class MediaFoundationH264Encoder {
  public:
    class Impl;

    // A ready encoder, or null with the reason in *error (never a half-working one).
    static std::unique_ptr<MediaFoundationH264Encoder> Create(protocol::VideoCodec codec,
                                                              const H264EncoderOptions& options,
                                                              std::string* error);
    // The same with a chosen backend order (tests, benchmarks).
    static std::unique_ptr<MediaFoundationH264Encoder> Create(protocol::VideoCodec codec,
                                                              const H264EncoderOptions& options,
                                                              const EncoderBackendOrder& order,
                                                              std::string* error);

    MediaFoundationH264Encoder();  // empty: every call answers not_initialized
    explicit MediaFoundationH264Encoder(std::unique_ptr<Impl> impl);
    MediaFoundationH264Encoder(MediaFoundationH264Encoder&&) noexcept;
    MediaFoundationH264Encoder& operator=(MediaFoundationH264Encoder&&) noexcept;
    ~MediaFoundationH264Encoder();

    // keyframe asks for an IDR picture. The frame's size must equal the options'.
    H264EncodeResult EncodeBgraFrame(const BgraFrame& frame, std::uint64_t timestamp_ms,
                                     bool keyframe, std::string* error);
    H264EncodeResult PollOutput(std::string* error);
    // "hardware" or "software" ("software" for an empty facade).
    std::string_view BackendName() const;
    // "video-processor" or "scalar".
    std::string_view ConversionPathName() const;
    // Microseconds the last EncodeBgraFrame spent converting BGRA to NV12 (0 before the first).
    std::int64_t LastConversionUs() const;
    // There are no GPU capture frames on this platform.
    bool AcceptsD3D11Input() const { return false; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenmarlow::client
