#pragma once
// What the client's registration says for each connection role: device, target, tokens, the
// viewers a host allows, its codecs in order of preference, its Agent control version and the
// identity of this build. Safe from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/registration.h"
#include "protocol/video_codec.h"
#include "stream/client_options.h"

namespace brenmarlow::client {

// What this process can encode and decode, as the registration reports it (the probe is in
// client/capabilities).
struct HostCodecCapabilities {
    bool h264_encode = false;
    bool h264_decode = false;
    bool hevc_encode = false;
    bool hevc_decode = false;
    std::string probe_text;  // "h264e=...,h264d=...,hevce=...,hevcd=...;mf=...;nvenc=...;nvdec=..."
};

// Preference order, JPEG always last.
std::vector<protocol::VideoCodec> host_codec_list(std::string_view video_codec_option,
                                                  const HostCodecCapabilities& capabilities);
std::vector<protocol::VideoCodec> viewer_codec_list(const HostCodecCapabilities& capabilities);

// "sha256:" and the first 12 bytes of the SHA-256 of the file in lowercase hex, or
// "sha256:unavailable" when it is empty, larger than 256 MiB or unreadable.
std::string file_build_identity(const std::string& path);
// file_build_identity of /proc/self/exe, computed once per process.
const std::string& client_build_identity();

// The part of a registration every role shares: the role, the device, the target (empty for the
// host roles) and the shared relay token (empty in lease mode). Views into the arguments.
protocol::RegistrationInputs registration_identity(std::string_view role, std::string_view device,
                                                   std::string_view target, std::string_view token);

// A registration that says no more than its identity and the codecs it decodes (none for a
// cursor channel), as the screen wall's tiles register.
std::string encode_identity_registration(std::string_view role, std::string_view device,
                                         std::string_view target, std::string_view token,
                                         std::span<const protocol::VideoCodec> codecs);

// The registration text for role "host", "viewer", "host-cursor" or "viewer-cursor"; in lease
// mode neither the shared token nor the device token is sent.
std::string make_client_registration(const ClientOptions& options, std::string_view role,
                                     bool lease_mode, const HostCodecCapabilities& capabilities);

}  // namespace brenmarlow::client
