#pragma once
// A software HEVC encoder for tests to put into an encoder's backend order: libx265 on
// libavcodec with one thread and no frame threads, so that each picture comes out at once. The
// system itself encodes HEVC in hardware only.

#include "client/encode/encoder_backend.h"
#include "client/encode/libav_encoder_backend.h"

namespace brenmarlow::test_support {

inline client::EncoderBackendCandidate libx265_encoder_candidate() {
    client::LibavEncoderSettings settings;
    settings.encoder_name = "libx265";
    settings.codec = protocol::VideoCodec::hevc;
    settings.thread_count = 1;
    settings.planar_input = true;
    settings.private_options = {
        {"preset", "ultrafast"},
        {"tune", "zerolatency"},
        {"x265-params", "log-level=none:frame-threads=1:pools=none:bframes=0:scenecut=0"}};
    client::EncoderBackendCandidate candidate;
    candidate.name = "libx265";
    candidate.codec = protocol::VideoCodec::hevc;
    // HEVC runs the hardware attempt only; the test stands in for a hardware encoder.
    candidate.attempt = client::H264EncoderBackendAttempt::hardware;
    candidate.open = [settings](const client::H264EncoderOptions& options, std::string* error) {
        return client::OpenLibavEncoderBackend(settings, options, error);
    };
    return candidate;
}

}  // namespace brenmarlow::test_support
