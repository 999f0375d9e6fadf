#pragma once
// What this process can encode and decode, as the registration reports it. Computed once per
// process; safe from any thread. No encoder or decoder is built into the host yet, so every
// capability is false and the host offers JPEG only.

#include <string>

namespace brenmarlow::client {

struct HostCodecCapabilities {
    bool h264_encode = false;
    bool h264_decode = false;
    bool hevc_encode = false;
    bool hevc_decode = false;
    std::string probe_text;  // "h264e=...,h264d=...,hevce=...,hevcd=...;mf=...;nvenc=...;nvdec=..."
};

const HostCodecCapabilities& host_codec_capabilities();

}  // namespace brenmarlow::client
