/*
 * Builds the codec capability record once per process and gives every caller the same instance;
 * probe_text writes each of the four flags as 1 or 0.
 */
#include "client/host/host_codec_probe.h"

namespace brenmarlow::client {
namespace {

HostCodecCapabilities probe() {
    HostCodecCapabilities capabilities;
    auto flag = [](bool value) { return value ? "1" : "0"; };
    capabilities.probe_text = std::string("h264e=") + flag(capabilities.h264_encode) +
                              ",h264d=" + flag(capabilities.h264_decode) +
                              ",hevce=" + flag(capabilities.hevc_encode) +
                              ",hevcd=" + flag(capabilities.hevc_decode) + ";mf=0;nvenc=0;nvdec=0";
    return capabilities;
}

}  // namespace

const HostCodecCapabilities& host_codec_capabilities() {
    // A function-local static: the first call runs probe(), concurrent first callers wait for it,
    // and later calls return the cached record.
    static const HostCodecCapabilities capabilities = probe();
    return capabilities;
}

}  // namespace brenmarlow::client
