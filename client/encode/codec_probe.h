#pragma once
// What this process can encode and decode, worked out once and reported at registration as the
// `video_codec_probe` text: "h264e=1,h264d=1,hevce=0,hevcd=0;mf=ok;nvenc=...;nvdec=...". The
// four flags also decide which codecs a host offers and a viewer accepts.
//
// Threading: ProbeVideoCodecSupport and ProbeNvidiaCodecs compute once under a function-local
// static (the first caller computes, others wait) and are then safe from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "client/encode/nvenc_api.h"
#include "protocol/video_codec.h"

namespace brenmarlow::client {

struct NvidiaCodecProbeResult {
    bool nvenc_hevc = false;
    bool nvdec_hevc = false;
    std::string nvenc_status;  // "ok", or why not
    std::string nvdec_status;
};

struct VideoCodecProbeResult {
    bool h264_encode = false;
    bool h264_decode = false;
    bool hevc_encode = false;
    bool hevc_decode = false;
    std::string text;
};

// At most limit bytes, each byte outside 32..126 as "?"; empty becomes "unavailable".
std::string SanitizeProbeText(std::string_view text, std::size_t limit);

// Exactly "jpeg" gives JPEG; exactly "hevc", "h265" or "h.265" give HEVC; anything else H.264.
protocol::VideoCodec VideoCodecFromName(std::string_view name);

// Opens an NVENC session on the device, checks HEVC with NV12 input and closes it at once.
bool ProbeNvencOnDevice(const NV_ENCODE_API_FUNCTION_LIST& functions, void* device,
                        std::string* error);

// What the probe asks of the machine, replaceable in tests.
struct VideoCodecProbeSeams {
    std::function<NvidiaCodecProbeResult()> nvidia;
    std::function<bool(protocol::VideoCodec codec)> encoder_opens;  // apart from NVENC
    // media/decoder_probe.h, asked at decoder_probe_size.
    std::function<bool(protocol::VideoCodec codec, std::uint32_t width, std::uint32_t height)>
        decoder_opens;
};
VideoCodecProbeSeams DefaultVideoCodecProbeSeams();

// Never throws; every problem is a false flag and a text.
NvidiaCodecProbeResult ComputeNvidiaCodecProbe();
VideoCodecProbeResult ComputeVideoCodecProbe(const VideoCodecProbeSeams& seams);

const NvidiaCodecProbeResult& ProbeNvidiaCodecs();
const VideoCodecProbeResult& ProbeVideoCodecSupport();

}  // namespace brenmarlow::client
