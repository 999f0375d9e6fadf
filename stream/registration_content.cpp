/*
 * Builds the registration text each connection role sends. It combines codec lists in preference
 * order from the probed capabilities, the identity fields, host-only fields, and a build identity
 * hashed from the running executable. registration_identity is the shared base for both
 * make_client_registration and encode_identity_registration, and each hands its filled
 * RegistrationInputs to protocol::encode_registration. The build identity is computed on first use
 * and kept for the life of the process.
 */
#include "stream/registration_content.h"

#include <openssl/evp.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"
#include "protocol/registration.h"

namespace brenmarlow::client {

using protocol::VideoCodec;

std::vector<VideoCodec> host_codec_list(std::string_view video_codec_option,
                                        const HostCodecCapabilities& capabilities) {
    std::vector<VideoCodec> codecs;
    // "jpeg" yields JPEG alone, whatever the capabilities.
    if (video_codec_option == "jpeg") return {VideoCodec::jpeg};
    // "auto" with both encoders gives hevc, h264, jpeg, and any value other than "jpeg" or "h264"
    // (empty included) takes the HEVC-first path. "h264" without an H.264 encoder gives jpeg
    // alone.
    if (video_codec_option == "h264") {
        if (capabilities.h264_encode) codecs.push_back(VideoCodec::h264);
    } else {
        if (capabilities.hevc_encode) codecs.push_back(VideoCodec::hevc);
        if (capabilities.h264_encode) codecs.push_back(VideoCodec::h264);
    }
    codecs.push_back(VideoCodec::jpeg);
    return codecs;
}

// Decoders only; the video_codec option plays no part for a viewer.
std::vector<VideoCodec> viewer_codec_list(const HostCodecCapabilities& capabilities) {
    std::vector<VideoCodec> codecs;
    if (capabilities.hevc_decode) codecs.push_back(VideoCodec::hevc);
    if (capabilities.h264_decode) codecs.push_back(VideoCodec::h264);
    codecs.push_back(VideoCodec::jpeg);
    return codecs;
}

std::string file_build_identity(const std::string& path) {
    // 256 MiB, that is 2^28 bytes.
    constexpr std::uintmax_t max_bytes = 268435456;
    const std::string unavailable = "sha256:unavailable";
    try {
        std::error_code error;
        const auto size = std::filesystem::file_size(path, error);
        // A stat error, an empty file and an oversize file all give the same text.
        if (error || size < 1 || size > max_bytes) return unavailable;
        std::ifstream file(path, std::ios::binary);
        if (!file) return unavailable;
        // Hashed in pieces: the program can be over a hundred megabytes (sanitizer builds), and
        // one buffer of that size costs more than the hash itself.
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                              EVP_MD_CTX_free);
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
            return unavailable;
        }
        std::vector<char> piece(1 << 20);
        std::uintmax_t read = 0;
        // The loop ends on end of file or a failed read. gcount still reports the bytes of the
        // last short read, so they are hashed before the loop exits.
        while (file) {
            file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            const auto got = static_cast<std::size_t>(file.gcount());
            if (got > 0 && EVP_DigestUpdate(context.get(), piece.data(), got) != 1) {
                return unavailable;
            }
            read += got;
        }
        std::array<std::uint8_t, 32> digest{};
        unsigned int length = 0;
        // If the file shrank, grew or stopped reading early since file_size, read differs from
        // size, and the result is unavailable rather than a hash of part of the file.
        if (read != size || EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 ||
            length != digest.size()) {
            return unavailable;
        }
        // Only 12 of the 32 digest bytes are kept, which is 24 hex characters.
        return "sha256:" + protocol::to_hex(protocol::ByteView(digest.data(), 12));
    } catch (const std::exception&) {
        return unavailable;
    }
}

const std::string& client_build_identity() {
    // A function-local static, so it is initialised once and the initialisation is thread-safe. A
    // failed read_symlink caches the unavailable text for the rest of the process.
    static const std::string identity = [] {
        std::error_code error;
        const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
        return error ? std::string("sha256:unavailable") : file_build_identity(path.string());
    }();
    return identity;
}

protocol::RegistrationInputs registration_identity(std::string_view role, std::string_view device,
                                                   std::string_view target,
                                                   std::string_view token) {
    // The fields view the arguments, so role, device, target and token must outlive the returned
    // inputs until they are encoded.
    protocol::RegistrationInputs inputs;
    inputs.role = role;
    inputs.device = device;
    inputs.target = target;
    inputs.token = token;
    return inputs;
}

std::string encode_identity_registration(std::string_view role, std::string_view device,
                                         std::string_view target, std::string_view token,
                                         std::span<const protocol::VideoCodec> codecs) {
    protocol::RegistrationInputs inputs = registration_identity(role, device, target, token);
    inputs.video_codecs = codecs;
    return protocol::encode_registration(inputs);
}

std::string make_client_registration(const ClientOptions& options, std::string_view role,
                                     bool lease_mode, const HostCodecCapabilities& capabilities) {
    // Any role other than "host" or "viewer" gets an empty codec list, no build identity and no
    // probe text.
    const bool host = role == "host";
    const bool viewer = role == "viewer";
    const bool main_connection = host || viewer;
    std::vector<VideoCodec> codecs;
    if (host) codecs = host_codec_list(options.video_codec, capabilities);
    if (viewer) codecs = viewer_codec_list(capabilities);
    // "viewer-cursor" sends the target as well. The host roles send an empty target.
    const bool viewer_role = viewer || role == "viewer-cursor";
    // Views of the options themselves, never of a temporary.
    const std::string_view target = viewer_role ? std::string_view(options.target) : "";
    const std::string_view token = lease_mode ? "" : std::string_view(options.token);
    protocol::RegistrationInputs inputs =
        registration_identity(role, options.device_id, target, token);
    // In lease mode device_token keeps its default.
    if (!lease_mode) inputs.device_token = options.device_token;
    // Only the "host" role sets allowed viewers, the input grant and the Agent control version.
    if (host) {
        inputs.allow_viewers = options.allow_viewers;
        inputs.grant_input = options.grant_input_to;
        inputs.agent_control_version = 2;
    }
    inputs.video_codecs = codecs;
    if (main_connection) {
        inputs.client_build = client_build_identity();
        inputs.video_codec_probe = capabilities.probe_text;
    }
    return protocol::encode_registration(inputs);
}

}  // namespace brenmarlow::client
