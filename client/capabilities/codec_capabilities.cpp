/*
 * Builds the host's codec capabilities from the video codec probe on the first call, then returns
 * that same cached object on every later call.
 */
#include "client/capabilities/codec_capabilities.h"

#include "client/encode/codec_probe.h"

namespace brenmarlow::client {

const HostCodecCapabilities& host_codec_capabilities() {
    static const HostCodecCapabilities capabilities = [] {
        const VideoCodecProbeResult& probe = ProbeVideoCodecSupport();
        return HostCodecCapabilities{probe.h264_encode, probe.h264_decode, probe.hevc_encode,
                                     probe.hevc_decode, probe.text};
    }();
    return capabilities;
}

}  // namespace brenmarlow::client
