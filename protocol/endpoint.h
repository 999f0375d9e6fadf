#pragma once
// Relay addresses ("host:port"), the relay's built-in defaults, and the video codec names shared
// by registrations, media payloads and the relay's options. Pure functions, safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenmarlow::protocol {

inline constexpr std::uint16_t default_relay_port = 38580;
// The token every relay and client starts with. Every copy of the programs knows it, so it
// proves nothing: a relay takes it only on a loopback listener, and an answer proven with it is
// only believed from this machine.
inline constexpr std::string_view default_relay_token = "qx-pebble";

struct Endpoint {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const Endpoint&) const = default;
};

// Splits at the last ':'; a text without one is all host with default_relay_port. Throws
// std::invalid_argument for an empty text, a leading or trailing ':' or a port outside 1..65535.
Endpoint parse_endpoint(std::string_view text);
std::string format_endpoint(const Endpoint& endpoint);

// True only for a host that cannot leave this machine: "localhost", an IPv4 address literal in
// 127.0.0.0/8, or the IPv6 loopback literal, bare or in brackets as an endpoint carries it
// ("::1", "[::1]"). Case-sensitive; a name that merely begins with "127." may resolve anywhere
// and is not loopback.
bool is_loopback_host(std::string_view host);

// A listen host that means every address: empty, "0.0.0.0", "::" or "*".
bool is_unspecified_host(std::string_view host);

enum class VideoCodec : std::uint8_t {
    jpeg = 0,
    h264 = 1,
    hevc = 2,
    av1 = 3,
};

// The name written on the wire; std::invalid_argument "Unknown video codec." outside 0..3.
std::string_view video_codec_name(VideoCodec codec);
// Exact, lower-case match of a written name or an accepted alias ("mjpeg", "avc", "h.264",
// "h265", "h.265"); anything else is no codec.
std::optional<VideoCodec> parse_video_codec(std::string_view name);

}  // namespace brenmarlow::protocol
