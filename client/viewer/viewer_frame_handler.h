#pragma once
// What a viewer session does with one frame of its relay connection: video is checked, kept
// continuous, decoded and submitted to the window through the submission fence; cursor updates,
// input grants, clipboard texts, relay errors and file acknowledgements change the window and the
// session state. Everything runs inside the session's callback gate.
//
// Threading: called by the receive thread (non-video and unqueued frames), the decode thread
// (queued video) and the session thread (an early frame). The video path runs under the video
// mutex, one frame at a time; exceptions other than payload parse errors reach the caller.

#include <cstdint>

#include "client/viewer/viewer_session_state.h"
#include "protocol/frame.h"
#include "protocol/media.h"

namespace brenmarlow::client {

void handle_viewer_frame(ViewerFrameContext& context, const protocol::Frame& frame,
                         const protocol::VideoFrame* parsed, std::uint64_t queue_generation,
                         bool present, VideoFrameSource source, ViewerFrameSubmissionToken token);

// A cursor_update payload: newest sequence wins, then the window's remote cursor.
void apply_remote_cursor_update(ViewerCursorContext& context, const protocol::Frame& frame);

// Ends a pending key-frame request once a key frame of the current backlog was taken.
bool commit_keyframe_submission(ViewerFrameContext& context, std::uint64_t queue_generation,
                                const ViewerFrameSubmissionToken& token);

// Display names in window texts: "H.264", "H.265/HEVC".
std::string video_codec_display_name(protocol::VideoCodec codec);

// The window's input handler while input is granted under `generation`.
ViewerInputHandler make_forwarding_input_handler(const InputChannelContext& context,
                                                 std::uint64_t generation);

}  // namespace brenmarlow::client
