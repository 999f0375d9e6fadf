#pragma once
// One opened decoder as the backend drives it (the seam between the backend's rules and
// libavcodec): packets in, pictures out, flush. The libavcodec implementation lives in
// decoder_transform_libav.cpp; tests put fakes or wrappers behind the same interface.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "media/decoder_backend.h"
#include "protocol/video_codec.h"

namespace brenmarlow::client {

// A picture in the decoder's memory, valid until the next call on its transform.
struct DecoderPicture {
    enum class Format { yuv420p, nv12, other };
    Format format = Format::other;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    int pitches[3] = {0, 0, 0};
    std::optional<std::int64_t> pts;  // the packet's pts that produced it, when known
    // The decoder concealed damage in it, possibly after it reported rows of it as finished.
    bool damaged = false;
    // The picture the transform handed out before this one, when asked to keep it
    // (keep_previous_picture) and it has the same size and format; null planes otherwise.
    const std::uint8_t* previous_planes[3] = {nullptr, nullptr, nullptr};
    int previous_pitches[3] = {0, 0, 0};
};

// Told, from inside send_packet, how many rows from the top of a picture being decoded are
// finished (`first`: the picture's first rows). Lets a picture be read while the decoder's
// writes are still in cache.
class PictureRowsListener {
  public:
    virtual void rows_final(const DecoderPicture& picture, std::uint32_t rows, bool first) = 0;

  protected:
    ~PictureRowsListener() = default;
};

class DecoderTransform {
  public:
    virtual ~DecoderTransform() = default;
    virtual bool hardware() const = 0;
    // 0, AVERROR(EAGAIN) while a picture must be taken out first, or another AVERROR.
    virtual int send_packet(std::span<const std::uint8_t> data, std::int64_t pts,
                            bool keyframe) = 0;
    // 0 with a picture, AVERROR(EAGAIN) when it needs more input, or another AVERROR.
    virtual int receive_picture(DecoderPicture& picture) = 0;
    // Drops every packet and picture in flight; the next packet should start a group.
    virtual void flush() = 0;
    // From the next packet on, leaves out the deblocking filter on pictures no other picture
    // refers to (software decoders), so no error carries into later pictures; decoders that
    // cannot leave it out keep filtering.
    virtual void set_skip_loop_filter(bool /*skip*/) {}
    // Software decoders report finished rows of frame pictures to the listener (null: none);
    // others never call it. The listener must outlive the transform or be replaced first.
    virtual void set_rows_listener(PictureRowsListener* /*listener*/) {}
    // Software decoders keep the picture they handed out last until the next one comes out, so
    // that it can be compared with that one; others never keep it.
    virtual void keep_previous_picture(bool /*keep*/) {}
};

// Opens a decoder of the attempt's kind; null with the reason in *error.
using DecoderTransformOpener = std::function<std::unique_ptr<DecoderTransform>(
    H264DecoderBackendAttempt attempt, protocol::VideoCodec codec, std::uint32_t width,
    std::uint32_t height, std::string* error)>;

// Hardware: the codec's decoder on a VAAPI, then a CUDA, device, pictures downloaded as NV12.
// Software: libavcodec's plain `h264` decoder; H.264 only ("no matching video decoder MFT").
std::unique_ptr<DecoderTransform> OpenLibavDecoderTransform(H264DecoderBackendAttempt attempt,
                                                            protocol::VideoCodec codec,
                                                            std::uint32_t width,
                                                            std::uint32_t height,
                                                            std::string* error);

// libavcodec's software decoder for either codec. Only tests reach HEVC through it: the system
// decodes HEVC in hardware only.
std::unique_ptr<DecoderTransform> OpenLibavSoftwareTransform(protocol::VideoCodec codec,
                                                             std::string* error);

// Every decoder context: one thread, low delay, at most the system's picture size.
inline constexpr std::int64_t decoder_max_pixels = 35389440;

}  // namespace brenmarlow::client
