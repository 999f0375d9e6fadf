#pragma once
// What the client's registration says for each connection role: device, target, tokens, the
// viewers a host allows, its codecs in order of preference, its Agent control version and the
// identity of this build. Safe from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/host/client_options.h"
#include "client/host/host_codec_probe.h"
#include "protocol/endpoint.h"

namespace brenmarlow::client {

// Preference order, JPEG always last.
std::vector<protocol::VideoCodec> host_codec_list(std::string_view video_codec_option,
                                                  const HostCodecCapabilities& capabilities);
std::vector<protocol::VideoCodec> viewer_codec_list(const HostCodecCapabilities& capabilities);

// "sha256:" and the first 12 bytes of the SHA-256 of the file in lowercase hex, or
// "sha256:unavailable" when it is empty, larger than 256 MiB or unreadable.
std::string file_build_identity(const std::string& path);
// file_build_identity of /proc/self/exe, computed once per process.
const std::string& client_build_identity();

// The registration text for role "host", "viewer", "host-cursor" or "viewer-cursor"; in lease
// mode neither the shared token nor the device token is sent.
std::string make_client_registration(const ClientOptions& options, std::string_view role,
                                     bool lease_mode);
// The same with the capabilities given, for tests.
std::string make_client_registration(const ClientOptions& options, std::string_view role,
                                     bool lease_mode, const HostCodecCapabilities& capabilities);

}  // namespace brenmarlow::client
