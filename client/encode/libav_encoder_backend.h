#pragma once
// The encoder transform on libavcodec: one opened encoder (NVENC or VAAPI in hardware, libx264
// in software) configured for low-latency screen encoding, fed NV12 pictures, each output tied
// back to its frame by timestamp, drained for at most 500 ms when it ends. libavcodec's model
// is synchronous: a refused frame gets one output collected and is offered once more.
//
// Threading: none of its own; its encoder's thread creates, uses and destroys it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/encode/encoder_backend.h"

extern "C" {
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
}

namespace brenmarlow::client {

// avcodec_send_frame and avcodec_receive_packet, which tests wrap to script refusals.
struct LibavEncoderCalls {
    std::function<int(AVCodecContext*, const AVFrame*)> send_frame;
    std::function<int(AVCodecContext*, AVPacket*)> receive_packet;
};

struct LibavEncoderSettings {
    std::string encoder_name;  // "libx264", "h264_nvenc", "h264_vaapi", "hevc_vaapi", ...
    protocol::VideoCodec codec = protocol::VideoCodec::h264;
    bool hardware = false;
    bool vaapi = false;         // frames are uploaded to a VAAPI device
    bool planar_input = false;  // the encoder takes 4:2:0 planar, not NV12 (libx265)
    int thread_count = 0;       // 0: the encoder's own choice
    // Set after the common ones; an option the encoder does not know is skipped.
    std::vector<std::pair<std::string, std::string>> private_options;
    LibavEncoderCalls calls;  // empty members: libavcodec's own
};

// The settings the system uses for one of the named encoders.
LibavEncoderSettings DefaultLibavEncoderSettings(const std::string& encoder_name);

// Opens and configures the encoder; null with the failing step's text in *error.
std::unique_ptr<VideoEncoderBackend> OpenLibavEncoderBackend(const LibavEncoderSettings& settings,
                                                             const H264EncoderOptions& options,
                                                             std::string* error);

}  // namespace brenmarlow::client
