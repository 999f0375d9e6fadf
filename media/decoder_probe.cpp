#include "media/decoder_probe.h"

#include <cstdint>
#include <string>

#include "media/decoder_facade.h"

namespace brenmarlow::client {

using protocol::VideoCodec;

bool decoder_opens(VideoCodec codec) {
    if (codec == VideoCodec::jpeg) {
        return true;
    }
    const std::uint32_t width = codec == VideoCodec::hevc ? 1280 : 64;
    const std::uint32_t height = codec == VideoCodec::hevc ? 720 : 64;
    try {
        std::string ignored;
        return MediaFoundationH264Decoder::Create(codec, width, height, &ignored) != nullptr;
    } catch (...) {
        // A probe never fails its caller: a decoder that cannot even be asked does not open.
        return false;
    }
}

const std::vector<VideoCodec>& decodable_video_codecs() {
    static const std::vector<VideoCodec> codecs = [] {
        std::vector<VideoCodec> found;
        for (const VideoCodec codec : {VideoCodec::hevc, VideoCodec::h264, VideoCodec::jpeg}) {
            if (decoder_opens(codec)) {
                found.push_back(codec);
            }
        }
        return found;
    }();
    return codecs;
}

}  // namespace brenmarlow::client
