#pragma once
// One encoder implementation behind the encoder facade, and the order in which the facade tries
// them. The facade converts BGRA to NV12 (nv12_convert.h) straight into the backend's input
// picture through the sample maker, so a backend never sees BGRA.
//
// Threading: a backend is created, used and destroyed on its encoder's thread; no locks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/encode/encoder_types.h"
#include "client/encode/nv12_convert.h"
#include "protocol/video_codec.h"

namespace brenmarlow::client {

// Fills the backend's NV12 picture from the caller's frame: 0, AVERROR(EINVAL) when the frame
// does not fit, or another AVERROR with the reason in *error.
using Nv12SampleMaker = std::function<int(const Nv12Planes& planes, std::string* error)>;

// Which 16x16 blocks of a picture differ from the picture the same planes held before the
// sample maker ran. `known` false: the maker converted the whole picture and cannot tell.
struct MacroblockChanges {
    bool known = false;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::vector<std::uint8_t> changed;  // row-major, columns x rows, non-zero = changed
};

class VideoEncoderBackend {
  public:
    virtual ~VideoEncoderBackend() = default;
    // Offers one frame; keyframe asks for an IDR picture. input_accepted false leaves the frame
    // with the caller (the sample maker may then not have run).
    virtual H264EncodeResult Encode(const Nv12SampleMaker& make_sample, std::uint64_t timestamp_ms,
                                    bool keyframe, std::string* error) = 0;
    // The next finished access unit without offering a frame, never waiting.
    virtual H264EncodeResult PollOutput(std::string* error) = 0;
    virtual bool hardware() const = 0;
    // True when the planes the sample maker fills are, whenever they sit at the same addresses
    // as last time, the picture it filled last time, untouched since: the facade then converts
    // only the rows that changed.
    virtual bool keeps_input_picture() const { return false; }
    // A backend that can skip unchanged blocks offers a map the sample maker fills on each call
    // (only a backend that keeps its input picture); null: none.
    virtual MacroblockChanges* changed_blocks() { return nullptr; }
};

using VideoEncoderBackendOpener = std::function<std::unique_ptr<VideoEncoderBackend>(
    const H264EncoderOptions& options, std::string* error)>;

enum class H264EncoderBackendAttempt : std::int32_t { hardware = 0, software = 1 };

// One encoder the facade may try for a codec ("enumeration" keeps the available ones).
struct EncoderBackendCandidate {
    std::string name;
    protocol::VideoCodec codec = protocol::VideoCodec::h264;
    H264EncoderBackendAttempt attempt = H264EncoderBackendAttempt::software;
    std::function<bool()> available;  // empty: always available
    VideoEncoderBackendOpener open;   // null with the configuration error in *error
};

using Nv12FrameConverterFactory = std::function<std::unique_ptr<Nv12FrameConverter>(
    const H264EncoderOptions& options, std::string* error)>;

struct EncoderBackendOrder {
    // Tried first for HEVC only; empty: none.
    VideoEncoderBackendOpener nvidia_hevc;
    std::vector<EncoderBackendCandidate> candidates;  // in the order tried
    // Empty: no video processor, BGRA frames take the scalar path from the start.
    Nv12FrameConverterFactory video_processor;
};

// NVENC for HEVC; h264_nvenc, h264_vaapi, hevc_vaapi (hardware) on libavcodec, and libx264
// (software, H.264 only) through its own interface, which takes the unchanged-block map.
const EncoderBackendOrder& DefaultEncoderBackendOrder();

}  // namespace brenmarlow::client
