#pragma once
// The --stream-backend setting. Video always travels through the relay: "auto" and
// "legacy-relay" both mean that, and "webrtc" is refused when the options are read because
// this client has no WebRTC transport. Pure functions, safe from any thread.

#include <string>
#include <string_view>

#include "stream/client_options.h"

namespace brenmarlow::client {

// "auto", "legacy-relay" or "webrtc", exactly; else std::invalid_argument
// "stream backend must be auto, legacy-relay, or webrtc.".
StreamBackend parse_stream_backend(std::string_view text);

// The setting's name; any value other than auto and webrtc is "legacy-relay".
std::string_view stream_backend_name(StreamBackend backend);

// Why a backend other than auto and legacy-relay cannot run in this build.
std::string stream_backend_unavailable_reason(StreamBackend backend);

}  // namespace brenmarlow::client
