// A viewer's video from a host: a sequence of media payloads, each read as a BMF1 frame (or a
// bare JPEG picture) and decoded the way the viewer does: JPEG through TurboJPEG, H.264 and HEVC
// access units through the decoder facade, one decoder per codec and announced size. Whatever
// comes out must be a picture within the frame size limits whose pixels match its stated size.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "media/decoder_facade.h"
#include "media/decoder_libav_backend.h"
#include "media/jpeg_decode.h"
#include "fuzz/fuzz_support.h"
#include "protocol/media.h"

namespace {

using namespace brenmarlow;
using client::H264DecodeResult;
using client::H264DecodeStatus;
using protocol::VideoCodec;

// A small box like a viewer window's, so that scaled output is exercised as well as full size.
constexpr std::uint32_t box_width = 160;
constexpr std::uint32_t box_height = 90;

void check_jpeg(protocol::ByteView picture, std::uint32_t box_w, std::uint32_t box_h) {
    const auto decoded = client::decode_jpeg_frame(picture, box_w, box_h);
    if (!decoded) {
        return;
    }
    fuzz::check(client::frame_size_within_limits(decoded->width, decoded->height),
                "decoded JPEG outside the frame size limits");
    fuzz::check(decoded->output_width != 0 && decoded->output_height != 0 &&
                    decoded->output_width <= decoded->width &&
                    decoded->output_height <= decoded->height,
                "JPEG output larger than the picture");
    if (box_w != 0) {
        fuzz::check(decoded->output_width <= box_w && decoded->output_height <= box_h,
                    "JPEG output does not fit its box");
    }
    fuzz::check(decoded->pixels.size() ==
                    static_cast<std::size_t>(decoded->output_width) * decoded->output_height * 4,
                "JPEG pixels differ from the stated size");
}

// The viewer's decoder state across the frames of one stream.
struct Stream {
    std::unique_ptr<client::MediaFoundationH264Decoder> decoder;
    VideoCodec codec = VideoCodec::h264;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// HEVC is hardware-only in the programs; the software decoder stands in so that its streams
// reach the same facade, conversion and scaling.
client::H264DecoderBackendFactory backend_factory(VideoCodec codec) {
    return [codec](std::uint32_t width, std::uint32_t height) {
        return std::make_unique<client::MediaFoundationH264DecoderBackend>(codec, width, height);
    };
}

void check_result(const H264DecodeResult& result, const protocol::VideoFrameView& frame,
                  bool boxed) {
    if (result.status != H264DecodeStatus::decoded) {
        return;
    }
    fuzz::check(client::frame_size_within_limits(result.width, result.height),
                "decoded picture outside the frame size limits");
    fuzz::check(result.width <= frame.width && result.height <= frame.height,
                "decoded picture larger than the announced size");
    fuzz::check(result.stride == result.output_width * 4, "stride is not the output width");
    if (result.pixels.empty()) {
        return;
    }
    fuzz::check(result.pixels.size() ==
                    static_cast<std::size_t>(result.output_width) * result.output_height * 4,
                "pixels differ from the stated output size");
    if (boxed) {
        fuzz::check(result.output_width <= box_width && result.output_height <= box_height,
                    "decoded picture does not fit its box");
    }
}

void decode_coded(Stream& stream, const protocol::VideoFrameView& frame, std::size_t index) {
    if (!frame.has_metadata || frame.width == 0 || frame.height == 0) {
        return;
    }
    if (!stream.decoder || stream.codec != frame.codec || stream.width != frame.width ||
        stream.height != frame.height) {
        stream.decoder.reset();
        std::string error;
        stream.decoder = client::MediaFoundationH264Decoder::Create(
            frame.codec, frame.width, frame.height, backend_factory(frame.codec), &error);
        stream.codec = frame.codec;
        stream.width = frame.width;
        stream.height = frame.height;
        if (!stream.decoder) {
            fuzz::check(!error.empty(), "a refused decoder gives its reason");
            return;
        }
        fuzz::check(client::frame_size_within_limits(frame.width, frame.height),
                    "a decoder was made for a size outside the limits");
    }
    // Every other frame asks for pictures fitted to a box, taking effect from the next decode.
    const bool boxed = index % 2 == 1;
    stream.decoder->SetOutputBox(boxed ? box_width : 0, boxed ? box_height : 0);
    std::string error;
    const H264DecodeResult result = stream.decoder->Decode(
        frame.picture, frame.keyframe, frame.capture_timestamp_ms, true, &error);
    check_result(result, frame, boxed);
    if (result.status != H264DecodeStatus::decoded &&
        result.status != H264DecodeStatus::need_more_input) {
        // The viewer drops its decoder on a failure or a key-frame request.
        stream.decoder.reset();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Stream stream;
    const auto messages = fuzz::split_messages(fuzz::input_bytes(data, size), 8);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        protocol::VideoFrameView frame;
        try {
            frame = protocol::parse_video_frame_view(messages[i]);
        } catch (const std::invalid_argument&) {
            continue;
        }
        if (frame.codec == VideoCodec::jpeg || !frame.has_metadata) {
            check_jpeg(frame.picture, 0, 0);
            check_jpeg(frame.picture, box_width, box_height);
        } else if (frame.codec == VideoCodec::h264 || frame.codec == VideoCodec::hevc) {
            decode_coded(stream, frame, i);
        }
    }
    return 0;
}
