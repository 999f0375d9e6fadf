#pragma once
// Which video codecs this process can decode: the one decoder probe that the host's capability
// probe (client/encode/codec_probe.h) and the wall's tile registrations both read.
//
// Threading: decoder_opens may be called from any thread; decodable_video_codecs computes once
// under a function-local static (the first caller probes, others wait) and is then safe from any
// thread.

#include <vector>

#include "protocol/video_codec.h"

namespace brenmarlow::client {

// Whether a decoder for `codec` opens here, tried at the size the probe uses for that codec:
// H.264 at 64x64, HEVC at 1280x720 (below which some decoders refuse to open). JPEG always
// decodes. Never throws.
bool decoder_opens(protocol::VideoCodec codec);

// The codecs this process can decode in registration order (hevc, h264, jpeg), from
// decoder_opens once per process.
const std::vector<protocol::VideoCodec>& decodable_video_codecs();

}  // namespace brenmarlow::client
