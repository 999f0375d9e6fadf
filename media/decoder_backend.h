#pragma once
// The types every video decoder shares: the result of one decode call and the backend class
// behind the decoder facade (decoder_facade.h). Backends are created, used and destroyed on their
// decoder's worker thread only, so they need no locks of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/picture_changes.h"
#include "media/pixel_buffer.h"

namespace brenmarlow::client {

enum class H264DecodeStatus : std::int32_t {
    decoded = 0,          // a picture is ready (pixels present when render was true)
    need_more_input = 1,  // the access unit was taken, no picture is ready yet
    need_keyframe = 2,    // nothing decodes until a key frame (NVDEC: until rebuilt)
    not_initialized = 3,  // there is no backend
    invalid_input = 4,    // empty access unit, or one larger than 4294967295 bytes
    failed = 5,           // the backend failed; the error text says why
};

struct H264DecodeResult {
    H264DecodeStatus status = H264DecodeStatus::failed;
    std::uint32_t width = 0;  // the decoded picture's own size
    std::uint32_t height = 0;
    // Size of `pixels`: width x height, or the fitted size when the caller set an output box.
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    std::uint32_t stride = 0;     // always output_width * 4
    std::uint64_t timestamp = 0;  // the caller's timestamp of the access unit of this picture
    PixelBuffer pixels;           // BGRA, top row first, alpha 255; empty when not rendered
    // Set by decoders that take the buffer back for a later picture (full-size software
    // pictures): give `pixels` back through origin.pool once done with it.
    PictureOrigin origin;
    bool input_consumed = false;
};

inline H264DecodeResult make_decode_status(H264DecodeStatus status, bool input_consumed = false) {
    H264DecodeResult result;
    result.status = status;
    result.input_consumed = input_consumed;
    return result;
}

// A picture that came out of a decoder, tightly packed BGRA.
struct DecoderOutputImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Size of `pixels` when the backend scaled them; 0 means width x height.
    std::uint32_t output_width = 0;
    std::uint32_t output_height = 0;
    std::uint32_t stride = 0;
    std::uint64_t timestamp = 0;
    PixelBuffer pixels;
    PictureOrigin origin;
};

inline H264DecodeResult decoded_result(DecoderOutputImage&& image) {
    H264DecodeResult result;
    result.status = H264DecodeStatus::decoded;
    result.width = image.width;
    result.height = image.height;
    result.output_width = image.output_width != 0 ? image.output_width : image.width;
    result.output_height = image.output_height != 0 ? image.output_height : image.height;
    result.stride = image.stride;
    result.timestamp = image.timestamp;
    result.pixels = std::move(image.pixels);
    result.origin = std::move(image.origin);
    result.input_consumed = true;
    return result;
}

enum class H264DecoderBackendAttempt : std::int32_t {
    synchronous_hardware = 0,
    software = 1,
};

class H264DecoderBackend {
  public:
    virtual ~H264DecoderBackend() = default;
    // Creates the decoder for the size given at construction; false with the reason in *error.
    virtual bool Initialize(std::string* error) = 0;
    virtual H264DecodeResult Decode(std::span<const std::uint8_t> access_unit, bool keyframe,
                                    std::uint64_t timestamp, bool render, std::string* error) = 0;
    // "hardware" or "software".
    virtual std::string_view BackendName() const = 0;
    // Asks for pictures scaled to fit box_width x box_height (0 x 0: full size) in the step that
    // makes their BGRA. False when the backend cannot; the facade then scales its output.
    virtual bool SetOutputBox(std::uint32_t /*box_width*/, std::uint32_t /*box_height*/) {
        return false;
    }
    // Decodes later pictures that no other picture refers to without the deblocking filter where
    // the decoder can; others keep it.
    virtual void SetSkipLoopFilter(bool /*skip*/) {}
};

using H264DecoderBackendFactory =
    std::function<std::unique_ptr<H264DecoderBackend>(std::uint32_t width, std::uint32_t height)>;

inline void set_error(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

}  // namespace brenmarlow::client
