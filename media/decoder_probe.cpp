/*
 * Finds which video codecs this process can decode by trying to open a decoder for each at a fixed
 * trial size. decodable_video_codecs tries hevc, h264 and jpeg in that order, takes each codec's
 * trial size from decoder_probe_size, keeps those decoder_opens accepts, and caches the list. JPEG
 * is accepted without any trial.
 */
#include "media/decoder_probe.h"

#include <cstdint>
#include <string>

#include "media/decoder_facade.h"

namespace brenmarlow::client {

using protocol::VideoCodec;

DecoderProbeSize decoder_probe_size(VideoCodec codec) {
    // HEVC is tried at 1280x720; every other codec, JPEG included, gets 64x64.
    return codec == VideoCodec::hevc ? DecoderProbeSize{1280, 720} : DecoderProbeSize{64, 64};
}

bool decoder_opens(VideoCodec codec, std::uint32_t width, std::uint32_t height) {
    if (codec == VideoCodec::jpeg) {
        return true;
    }
    try {
        std::string ignored;
        // Only whether Create returns non-null matters; its error text is discarded.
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
            const DecoderProbeSize size = decoder_probe_size(codec);
            if (decoder_opens(codec, size.width, size.height)) {
                found.push_back(codec);
            }
        }
        return found;
    }();
    return codecs;
}

}  // namespace brenmarlow::client
