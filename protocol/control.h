#pragma once
// Control texts exchanged between a viewer and its host through the relay: input control,
// agent control, stream control and stream policy, and the BMSG1 stream signal of the direct
// video negotiation. Pure functions, safe from any thread; every refusal is
// std::invalid_argument with a fixed sentence.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/crypto/crypto.h"
#include "protocol/frame.h"
#include "protocol/video_codec.h"

namespace brenmarlow::protocol {

// The action words belong to the relay and the host, which check every field themselves.
struct InputControl {
    std::string action;
    std::string host;
    std::string viewer;
    std::string request_id;
    std::string viewer_session_id;

    bool operator==(const InputControl&) const = default;
};

struct AgentControl {
    std::string action;
    std::string host;
    std::string viewer;
    std::string request_id;
    std::string viewer_session_id;  // may be empty
    std::string detail;             // may be empty; a host's failure text

    bool operator==(const AgentControl&) const = default;
};

// A limit of 0 was not given.
struct StreamControl {
    std::string action;
    std::string host;
    std::string viewer;
    std::optional<VideoCodec> codec;
    std::int32_t capture_fps = 0;
    std::int32_t jpeg_quality = 0;
    std::int32_t video_bitrate_kbps = 0;
    std::string policy_owner;

    bool operator==(const StreamControl&) const = default;
};

struct StreamSignal {
    std::string action;
    std::string host;
    std::string viewer;
    std::string signal_id;
    Bytes payload;  // SDP or candidate text; empty for the transitions

    bool operator==(const StreamSignal&) const = default;
};

inline constexpr std::size_t max_control_id_bytes = 256;
inline constexpr std::size_t max_agent_control_detail_bytes = 2048;
inline constexpr std::size_t max_stream_signal_payload_bytes = 1050624;
inline constexpr std::size_t max_stream_signal_sdp_bytes = 1048576;
inline constexpr std::size_t max_stream_signal_candidate_bytes = 4096;

// Writes "action=", "host=", "viewer=" always, "request_id=" and "viewer_session_id=" only
// when not empty; checks nothing.
std::string encode_input_control(std::string_view action, std::string_view host,
                                 std::string_view viewer, std::string_view request_id,
                                 std::string_view viewer_session_id);
// Takes the first line of each key (absent gives empty); never throws.
InputControl decode_input_control(std::string_view text);
inline InputControl decode_input_control(ByteView payload) {
    return decode_input_control(as_text(payload));
}

// The actions a host carries out; the codec itself accepts any action that passes its checks.
bool is_agent_control_action(std::string_view action);
// "Agent control <field> is invalid." for the first field that breaks its rule.
void validate_agent_control(std::string_view action, std::string_view host, std::string_view viewer,
                            std::string_view request_id, std::string_view viewer_session_id,
                            std::string_view detail);
std::string encode_agent_control(std::string_view action, std::string_view host,
                                 std::string_view viewer, std::string_view request_id,
                                 std::string_view viewer_session_id, std::string_view detail);
AgentControl decode_agent_control(std::string_view text);
inline AgentControl decode_agent_control(ByteView payload) {
    return decode_agent_control(as_text(payload));
}

// capture_fps 1..60, jpeg_quality 1..100, video_bitrate_kbps 128..50000, each 0 to leave it
// out. Values are compared as unsigned, so a negative one is refused too.
void validate_stream_limits(std::int32_t capture_fps, std::int32_t jpeg_quality,
                            std::int32_t video_bitrate_kbps);
// Appends the "capture_fps=", "jpeg_quality=", "video_bitrate_kbps=" lines of the values above 0.
void append_stream_limits(std::string& text, std::int32_t capture_fps, std::int32_t jpeg_quality,
                          std::int32_t video_bitrate_kbps);
std::string encode_stream_control(std::string_view action, std::string_view host,
                                  std::string_view viewer, VideoCodec codec,
                                  std::int32_t capture_fps, std::int32_t jpeg_quality,
                                  std::int32_t video_bitrate_kbps, std::string_view policy_owner);
// A stream control without the codec line that must name at least one limit.
std::string encode_stream_policy(std::string_view action, std::string_view host,
                                 std::string_view viewer, std::int32_t capture_fps,
                                 std::int32_t jpeg_quality, std::int32_t video_bitrate_kbps,
                                 std::string_view policy_owner);
// A limit line that is present and not empty must hold a value within its limit.
StreamControl decode_stream_control(std::string_view text);
inline StreamControl decode_stream_control(ByteView payload) {
    return decode_stream_control(as_text(payload));
}

// The id checks and the payload size that each action allows, first rule broken wins.
void validate_stream_signal(const StreamSignal& signal);
Bytes encode_stream_signal(std::string_view action, std::string_view host, std::string_view viewer,
                           std::string_view signal_id, ByteView payload);
StreamSignal decode_stream_signal(ByteView payload);

}  // namespace brenmarlow::protocol
