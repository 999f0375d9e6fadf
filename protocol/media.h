#pragma once
// Payloads that flow while a host streams to its viewers: the heartbeat, the BMF1 video frame
// (or a bare JPEG picture), the BMC1 cursor update of the cursor channels and the BMI1 relayed
// input that the relay hands to the host. Pure functions, safe from any thread; every refusal
// is std::invalid_argument with a fixed sentence. Numbers are read with the strict readers of
// frame.h and carry their sentences ("Missing status field: ...", "Invalid status field: ...").

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/crypto/crypto.h"
#include "protocol/video_codec.h"

namespace brenmarlow::protocol {

// Host cursor position and size in picture pixels. An invisible cursor is all zeros.
struct CursorState {
    bool visible = false;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const CursorState&) const = default;
};

struct VideoFrameView;

struct VideoFrame {
    bool has_metadata = false;  // true for BMF1, false for a bare JPEG picture
    std::uint64_t sequence = 0;
    std::uint64_t capture_timestamp_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VideoCodec codec = VideoCodec::jpeg;
    bool keyframe = false;
    std::string stream_id;  // may be empty
    CursorState cursor;
    std::optional<std::uint64_t> relay_deadline_unix_ms;
    Bytes picture;  // a JPEG image or one access unit of the codec

    // Borrows stream_id and picture; valid while this frame is unchanged.
    VideoFrameView view() const;

    bool operator==(const VideoFrame&) const = default;
};

// A video frame whose stream id and picture point into the payload it was parsed from, so that
// the relay checks every forwarded frame without copying its picture. Valid only while that
// payload lives.
struct VideoFrameView {
    bool has_metadata = false;
    std::uint64_t sequence = 0;
    std::uint64_t capture_timestamp_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    VideoCodec codec = VideoCodec::jpeg;
    bool keyframe = false;
    std::string_view stream_id;
    CursorState cursor;
    std::optional<std::uint64_t> relay_deadline_unix_ms;
    ByteView picture;

    VideoFrame to_frame() const;  // copies stream id and picture
};

struct CursorUpdate {
    std::string host;  // may be empty
    std::uint64_t sequence = 0;
    std::uint64_t capture_timestamp_ms = 0;
    CursorState cursor;

    bool operator==(const CursorUpdate&) const = default;
};

struct RelayedInput {
    std::string viewer;
    std::string viewer_session_id;
    Bytes event;  // one input event text of the viewer, 1 to 2048 bytes

    bool operator==(const RelayedInput&) const = default;
};

inline constexpr std::size_t max_relayed_input_event_bytes = 2048;
inline constexpr std::size_t max_relayed_input_payload_bytes = 2688;
inline constexpr std::size_t max_relayed_input_id_bytes = 256;

// "device=" and "timestamp=" lines (wall-clock milliseconds since 1970).
std::string encode_heartbeat(std::string_view device_id, std::uint64_t timestamp_ms);

// The BMF1 header followed by the picture, in one buffer reserved at its final size. Writes
// the BMF1 form whatever has_metadata says; checks nothing.
Bytes encode_video_frame(const VideoFrameView& frame);
Bytes encode_video_frame(const VideoFrame& frame);

// Reads a BMF1 frame or, without the BMF1 line, a bare JPEG picture (FF D8 ... FF D9). Never
// scans the picture. The view borrows from payload.
VideoFrameView parse_video_frame_view(ByteView payload);
VideoFrame parse_video_frame(ByteView payload);
// parse_video_frame with its refusals as an empty result.
std::optional<VideoFrame> decode_video_frame(ByteView payload);

// "BMC1" line, host, sequence, capture time and the cursor (position and size only when
// visible); no payload_bytes line and no empty line.
Bytes encode_cursor_update(std::string_view host, std::uint64_t sequence,
                           std::uint64_t capture_timestamp_ms, const CursorState& cursor);
CursorUpdate decode_cursor_update(ByteView payload);

// "Relayed input <field_name> is invalid." unless value is 1 to 256 bytes without CR or LF.
void check_relayed_input_field(std::string_view value, std::string_view field_name);
// The BMI1 payload that the relay hands to the host for a viewer's input event.
Bytes encode_relayed_input(std::string_view viewer, std::string_view viewer_session_id,
                           ByteView event);
RelayedInput decode_relayed_input(ByteView payload);

}  // namespace brenmarlow::protocol
