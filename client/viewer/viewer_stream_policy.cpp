/*
 * Reads a policy text file and turns it into the payload the viewer forwards to its host.
 * read_stream_policy_file yields the file's text with trailing whitespace removed.
 * build_stream_policy_payload decodes that text, checks its action, host and viewer, and
 * re-encodes it under this viewer's own target and device id. An empty text yields no payload, and
 * a failed check throws std::invalid_argument.
 */
#include "client/viewer/viewer_stream_policy.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "protocol/control.h"

namespace brenmarlow::client {

std::string read_stream_policy_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::string();
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Stripping trailing whitespace makes a file ending in a newline decode the same as one
    // without it; a file holding only whitespace becomes empty and yields no payload.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == '\t' ||
                             text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::optional<std::string> build_stream_policy_payload(const ClientOptions& options,
                                                       const std::string& text) {
    if (text.empty()) {
        return std::nullopt;
    }
    const protocol::StreamControl control = protocol::decode_stream_control(text);
    if (control.action != "video_policy") {
        throw std::invalid_argument("stream policy file action must be video_policy.");
    }
    // An empty host or viewer in the file is accepted, because the payload is re-encoded with the
    // options' target and device id either way.
    if (!control.host.empty() && control.host != options.target) {
        throw std::invalid_argument("stream policy file host does not match viewer target.");
    }
    if (!control.viewer.empty() && control.viewer != options.device_id) {
        throw std::invalid_argument("stream policy file viewer does not match this viewer.");
    }
    // With a codec, the full stream-control form carries it; without one, encode_stream_policy is
    // used, which takes no codec argument.
    if (control.codec) {
        return protocol::encode_stream_control(
            "video_policy", options.target, options.device_id, *control.codec, control.capture_fps,
            control.jpeg_quality, control.video_bitrate_kbps, "");
    }
    return protocol::encode_stream_policy("video_policy", options.target, options.device_id,
                                          control.capture_fps, control.jpeg_quality,
                                          control.video_bitrate_kbps, "");
}

}  // namespace brenmarlow::client
