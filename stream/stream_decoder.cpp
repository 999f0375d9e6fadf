/*
 * Gives the stream decoder's default factory, which forwards the codec, picture size and error
 * output unchanged to the decoder facade's own Create.
 */
#include "stream/stream_decoder.h"

namespace brenmarlow::client {

std::unique_ptr<MediaFoundationH264Decoder> create_video_decoder(protocol::VideoCodec codec,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::string* error) {
    return MediaFoundationH264Decoder::Create(codec, width, height, error);
}

}  // namespace brenmarlow::client
