#pragma once
// Which video codecs this process can decode: the one decoder probe that the host's capability
// probe (client/encode/codec_probe.h) and the wall's tile registrations both read.
//
// Threading: decoder_opens may be called from any thread; decodable_video_codecs computes once
// under a function-local static (the first caller probes, others wait) and is then safe from any
// thread.

#include <cstdint>
#include <vector>

#include "protocol/video_codec.h"

namespace brenmarlow::client {

struct DecoderProbeSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The picture size a trial decoder for `codec` is opened at: H.264 at 64x64, HEVC at 1280x720
// (below which some hardware decoders refuse to open).
DecoderProbeSize decoder_probe_size(protocol::VideoCodec codec);

// Whether a decoder for `codec` opens here for a picture of that size. JPEG always decodes.
// Never throws.
bool decoder_opens(protocol::VideoCodec codec, std::uint32_t width, std::uint32_t height);

// The codecs this process can decode in registration order (hevc, h264, jpeg), from
// decoder_opens at decoder_probe_size, once per process.
const std::vector<protocol::VideoCodec>& decodable_video_codecs();

}  // namespace brenmarlow::client
