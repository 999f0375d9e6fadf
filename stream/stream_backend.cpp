/*
 * Maps the --stream-backend text to StreamBackend and back, and gives the refusal text for a
 * backend this build cannot run.
 */
#include "stream/stream_backend.h"

#include <stdexcept>

namespace brenmarlow::client {

StreamBackend parse_stream_backend(std::string_view text) {
    // Matching is exact and case-sensitive, so "Auto" or " auto" throws.
    if (text == "auto") {
        return StreamBackend::auto_select;
    }
    if (text == "legacy-relay") {
        return StreamBackend::legacy_relay;
    }
    if (text == "webrtc") {
        return StreamBackend::webrtc;
    }
    throw std::invalid_argument("stream backend must be auto, legacy-relay, or webrtc.");
}

std::string_view stream_backend_name(StreamBackend backend) {
    switch (backend) {
        case StreamBackend::auto_select:
            return "auto";
        case StreamBackend::webrtc:
            return "webrtc";
        // This branch covers legacy_relay and any value outside the enumeration.
        default:
            return "legacy-relay";
    }
}

std::string stream_backend_unavailable_reason(StreamBackend backend) {
    // webrtc gets its own text. Any other backend passed here, auto and legacy_relay included,
    // gets the generic one.
    if (backend == StreamBackend::webrtc) {
        return "WebRTC stream backend is not compiled into this Brenmarlow build.";
    }
    return "Requested stream backend is not available in this Brenmarlow build.";
}

}  // namespace brenmarlow::client
