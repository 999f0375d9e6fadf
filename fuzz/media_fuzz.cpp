// The streaming payloads: BMF1 video frames (or bare JPEG pictures), BMC1 cursor updates and
// BMI1 relayed input. Each reader gets every input; their magics keep them apart. Whatever a
// reader accepts must come back unchanged through its writer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "fuzz/fuzz_support.h"
#include "protocol/media.h"

namespace {

using namespace brenmarlow;

// Compares every field. The pictures are compared by content, because the two views point into
// different buffers.
bool same_frame(const protocol::VideoFrameView& a, const protocol::VideoFrameView& b) {
    return a.sequence == b.sequence && a.capture_timestamp_ms == b.capture_timestamp_ms &&
           a.width == b.width && a.height == b.height && a.codec == b.codec &&
           a.keyframe == b.keyframe && a.stream_id == b.stream_id && a.cursor == b.cursor &&
           a.relay_deadline_unix_ms == b.relay_deadline_unix_ms &&
           std::equal(a.picture.begin(), a.picture.end(), b.picture.begin(), b.picture.end());
}

void fuzz_video(protocol::ByteView payload) {
    protocol::VideoFrameView view;
    try {
        view = protocol::parse_video_frame_view(payload);
    } catch (const std::invalid_argument&) {
        // When parsing refuses the payload, decode_video_frame must also return nothing, not throw
        // or give a frame.
        fuzz::check(!protocol::decode_video_frame(payload), "decode agrees with parse");
        return;
    }
    // The picture must be the payload's tail and not stop short of its end.
    fuzz::check(view.picture.data() + view.picture.size() == payload.data() + payload.size(),
                "picture is the end of the payload");
    // A hidden cursor may carry no leftover position or shape, so it must equal a default
    // CursorState.
    if (!view.cursor.visible) {
        fuzz::check(view.cursor == protocol::CursorState{}, "hidden cursor is all zeros");
    }
    const protocol::VideoFrame frame = view.to_frame();
    // The copying decoder must give the same frame as the parsed view turned into a frame.
    fuzz::check(protocol::decode_video_frame(payload) == frame, "decode agrees with parse");
    const protocol::Bytes encoded = protocol::encode_video_frame(view);
    // This parse is outside the try, so the writer's output must always be accepted. has_metadata
    // is demanded even when the input was a bare picture.
    const protocol::VideoFrameView again = protocol::parse_video_frame_view(encoded);
    fuzz::check(again.has_metadata && same_frame(view, again), "video frame round trip");
}

void fuzz_cursor(protocol::ByteView payload) {
    protocol::CursorUpdate update;
    try {
        update = protocol::decode_cursor_update(payload);
    } catch (const std::invalid_argument&) {
        return;
    }
    // The writer is given the decoded host, sequence, timestamp and cursor, and its output must
    // decode to an equal update.
    const protocol::Bytes encoded = protocol::encode_cursor_update(
        update.host, update.sequence, update.capture_timestamp_ms, update.cursor);
    fuzz::check(protocol::decode_cursor_update(encoded) == update, "cursor update round trip");
}

void fuzz_relayed_input(protocol::ByteView payload) {
    protocol::RelayedInput input;
    try {
        input = protocol::decode_relayed_input(payload);
    } catch (const std::invalid_argument&) {
        return;
    }
    // An accepted event is never empty and never longer than max_relayed_input_event_bytes.
    fuzz::check(
        !input.event.empty() && input.event.size() <= protocol::max_relayed_input_event_bytes,
        "event size within its limit");
    const protocol::Bytes encoded =
        protocol::encode_relayed_input(input.viewer, input.viewer_session_id, input.event);
    fuzz::check(protocol::decode_relayed_input(encoded) == input, "relayed input round trip");
}

}  // namespace

// All three readers get the same payload; their magics decide which one accepts it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const protocol::ByteView payload = fuzz::input_bytes(data, size);
    fuzz_video(payload);
    fuzz_cursor(payload);
    fuzz_relayed_input(payload);
    return 0;
}
