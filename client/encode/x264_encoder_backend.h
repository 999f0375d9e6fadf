#pragma once
// The software H.264 encoder: libx264 through its own interface, configured as the libavcodec
// path configured it (fastest preset, zero latency, no scene cuts, no B-frames, headers with
// every IDR), plus what libavcodec cannot pass: the map of blocks that did not change since the
// last picture, which libx264 then codes as skipped without analysing them, and a quantiser per
// picture from ScreenRateControl (libx264's average-bitrate mode takes over for content too rich
// for the coarsest quantiser, and hands back once it calms down; both switch at a key frame).
//
// Threading: libx264 runs slice threads of its own inside each encode call; the backend itself is
// created, used and destroyed on its encoder's thread.

#include <memory>
#include <string>

#include "client/encode/encoder_backend.h"

namespace brenmarlow::client {

// Null with the failing step in *error (an option set libx264 refuses, or no memory).
std::unique_ptr<VideoEncoderBackend> OpenX264EncoderBackend(const H264EncoderOptions& options,
                                                            std::string* error);

}  // namespace brenmarlow::client
