#pragma once
// BGRA to NV12 for the encoders: libswscale as the "video-processor" path, and the bit-exact
// integer conversion (BT.601 limited range) as the "scalar" path that takes over for good once
// the video processor has failed; the facade also converts changed rows through the latter.
//
// Threading: none of its own; a converter belongs to its encoder's thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/capture/capture_types.h"
#include "client/encode/encoder_types.h"

struct SwsContext;

namespace brenmarlow::client {

// Where one NV12 picture goes: a luma plane and an interleaved U,V plane, each with its pitch.
struct Nv12Planes {
    std::uint8_t* luma = nullptr;
    std::int32_t luma_pitch = 0;
    std::uint8_t* chroma = nullptr;
    std::int32_t chroma_pitch = 0;
};

// True when the frame has this even size, a stride of at least 4 x width and pixels covering
// height x stride.
bool BgraFrameFitsEncoder(const BgraFrame& frame, std::uint32_t width, std::uint32_t height);

// The scalar path into tightly packed bytes (width x height x 3 / 2); false for a frame that
// does not fit (see BgraFrameFitsEncoder).
bool ConvertBgraToNv12(const BgraFrame& frame, std::uint32_t width, std::uint32_t height,
                       std::vector<std::uint8_t>& nv12);
// The same arithmetic into planes with pitches of their own.
bool ConvertBgraToNv12(const BgraFrame& frame, std::uint32_t width, std::uint32_t height,
                       const Nv12Planes& planes);
// The same for the rows [first_row, end_row) only, both even; false for a frame that does not
// fit or a range outside it.
bool ConvertBgraRowsToNv12(const BgraFrame& frame, std::uint32_t width, std::uint32_t height,
                           std::uint32_t first_row, std::uint32_t end_row,
                           const Nv12Planes& planes);

// A BGRA-to-NV12 path other than the scalar one (the video processor).
class Nv12FrameConverter {
  public:
    virtual ~Nv12FrameConverter() = default;
    // 0, AVERROR(EINVAL) for a frame that does not fit, or another AVERROR with *error set.
    virtual int Convert(const BgraFrame& frame, const Nv12Planes& planes, std::string* error) = 0;
};

// libswscale, BT.601 limited range, 2 x 2 chroma averaging.
class VideoProcessorMftConverter final : public Nv12FrameConverter {
  public:
    // Null with "Create video processor failed" (the scaler refused the size) in *error.
    static std::unique_ptr<VideoProcessorMftConverter> Create(const H264EncoderOptions& options,
                                                              std::string* error);
    VideoProcessorMftConverter(const VideoProcessorMftConverter&) = delete;
    VideoProcessorMftConverter& operator=(const VideoProcessorMftConverter&) = delete;
    ~VideoProcessorMftConverter() override;

    int Convert(const BgraFrame& frame, const Nv12Planes& planes, std::string* error) override;

  private:
    explicit VideoProcessorMftConverter(const H264EncoderOptions& options) : options_(options) {}

    H264EncoderOptions options_;
    SwsContext* scaler_ = nullptr;
};

}  // namespace brenmarlow::client
