#pragma once
// Decoding on a screen-wall tile: burst thinning, key-frame waits and gaps, one decoder facade
// per connection, pictures fitted to the tile's box, and cursor updates. Failures become status
// texts; only the decoder asking for a key frame sends anything to the host.
//
// Threading: a TileLink and its TileDecodeState belong to the tile's connection thread;
// handle_wall_cursor_update also runs on the cursor channel thread and only touches the session.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/decoder_facade.h"
#include "launcher/wall/wall_tile_session.h"
#include "protocol/frame.h"
#include "protocol/media.h"
#include "stream/stream_decoder.h"

namespace brenmarlow::launcher {

struct PendingFrameInfo {
    std::uint64_t sequence = 0;
    std::uint64_t capture_timestamp_ms = 0;
    TileCursorShape cursor;
};

struct TileDecodeState {
    client::StreamDecoder<PendingFrameInfo> stream;
    bool hevc_unavailable_reported = false;
};

// Sends one frame on the tile's main connection (through its send security).
using TileSend = std::function<void(protocol::MessageType, protocol::ByteView)>;

// What decoding needs of one main connection.
struct TileLink {
    ScreenWallSession& session;
    const ScreenWallViewerConfig& config;
    TileSend send;
    TileDecodeState decode;
};

bool is_supported_video_frame(const protocol::Frame& frame);

// Positions of the frames of a burst to decode, oldest first; only the last is published.
std::vector<std::size_t> select_burst_frames(const std::vector<protocol::Frame>& frames);

void decode_wall_frame(TileLink& link, const protocol::Frame& frame, std::uint64_t skipped,
                       bool publish);

void handle_wall_cursor_update(ScreenWallSession& session, const protocol::Frame& frame);

// Once per connection: tells the host this tile cannot decode HEVC.
void handle_codec_unavailable(TileLink& link, std::string_view reason);
// Asks the host for a key frame; a failure is logged, not thrown.
void request_wall_keyframe(TileLink& link, protocol::VideoCodec codec);

}  // namespace brenmarlow::launcher
