#pragma once
// What this process can encode and decode, as the registration reports it: the codec probe of
// client/encode, computed once per process; safe from any thread.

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
