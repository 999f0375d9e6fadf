/*
 * Builds and reads the line-based "key=value" control texts. Each encoder writes an action, host
 * and viewer header through append_stream_header, then optional lines, and each decoder pulls
 * fields back with find_field. Agent control is checked on both sides by validate_agent_control.
 * Stream control checks its limits when written and parses them with read_stream_limit when read.
 * Input control is not checked on either side. Stream signals differ: a "BMSG1" magic line, a
 * header ended by a blank line whose payload_bytes line must match the raw bytes after it, and
 * check_stream_signal applied by both the encoder and the decoder.
 */
#include "protocol/control.h"

#include <array>
#include <cstring>
#include <stdexcept>

#include "protocol/support.h"

namespace brenmarlow::protocol {
namespace {

// The decoder compares these six bytes, newline included, at the start of a signal before it looks
// for the header's end.
constexpr std::string_view stream_signal_magic = "BMSG1\n";

bool has_line_break(std::string_view value) {
    return find_line_break(value.data(), value.size()) >= 0;
}

// Writes key and value as one line; the key already carries its "=", so "host=" with "h1" gives
// "host=h1\n".
void append_line(std::string& text, std::string_view key, std::string_view value) {
    text.append(key).append(value).push_back('\n');
}

// An empty value writes no line at all; since an absent key decodes as empty, the field still
// comes back empty.
void append_line_if_set(std::string& text, std::string_view key, std::string_view value) {
    if (!value.empty()) {
        append_line(text, key, value);
    }
}

// Refusing line breaks keeps each value on its own line: a value such as "x\nrequest_id=y" would
// otherwise add a line the decoder could read as another field. Both size bounds are inclusive
// byte counts.
void check_agent_control_field(std::string_view value, std::size_t min_bytes, std::size_t max_bytes,
                               std::string_view field_name) {
    if (value.size() < min_bytes || value.size() > max_bytes || has_line_break(value)) {
        throw std::invalid_argument("Agent control " + std::string(field_name) + " is invalid.");
    }
}

// Marked noreturn so the parsing branches that call it need no return of their own.
[[noreturn]] void throw_invalid_stream_control_field(std::string_view field_name) {
    throw std::invalid_argument("Invalid stream control field: " + std::string(field_name));
}

// A whole signed decimal within min..max; absent or empty gives 0.
std::int32_t read_stream_limit(std::string_view text, std::string_view key,
                               std::string_view field_name, std::int32_t min, std::int32_t max) {
    std::string_view value = find_field(text, key);
    if (value.empty()) {
        return 0;
    }
    // An optional leading "-" is the only sign accepted: "+5" fails at the digit check, and a lone
    // "-" is refused here.
    std::size_t digits_from = value.front() == '-' ? 1 : 0;
    if (digits_from == value.size()) {
        throw_invalid_stream_control_field(field_name);
    }
    std::int64_t magnitude = 0;
    for (std::size_t i = digits_from; i < value.size(); ++i) {
        char c = value[i];
        if (c < '0' || c > '9') {
            throw_invalid_stream_control_field(field_name);
        }
        magnitude = magnitude * 10 + (c - '0');
        // Checking against max after every digit keeps magnitude far from int64 overflow however
        // long the text is. Leading zeros pass, so "060" reads as 60, while "075" fails as soon as
        // it reaches 75.
        if (magnitude > max) {
            throw_invalid_stream_control_field(field_name);
        }
    }
    std::int64_t result = digits_from == 1 ? -magnitude : magnitude;
    // The sign is applied only now, so a negative value meets min here. With min 1, both "-5" and
    // an explicit "0" are refused, so a limit line that is present can never carry 0.
    if (result < min) {
        throw_invalid_stream_control_field(field_name);
    }
    return static_cast<std::int32_t>(result);
}

// Every control text starts with these three lines in this order, empty values included.
void append_stream_header(std::string& text, std::string_view action, std::string_view host,
                          std::string_view viewer) {
    append_line(text, "action=", action);
    append_line(text, "host=", host);
    append_line(text, "viewer=", viewer);
}

// Unlike the agent control fields, every signal field, the id included, must hold at least one
// byte.
void check_stream_signal_field(std::string_view value, std::string_view field_name) {
    if (value.empty() || value.size() > max_control_id_bytes || has_line_break(value)) {
        throw std::invalid_argument("WebRTC stream signal " + std::string(field_name) +
                                    " is invalid.");
    }
}

// The rules of validate_stream_signal on borrowed fields, shared by the writer and the reader.
void check_stream_signal(std::string_view action, std::string_view host, std::string_view viewer,
                         std::string_view signal_id, std::size_t payload_bytes) {
    check_stream_signal_field(action, "action");
    check_stream_signal_field(host, "Host id");
    check_stream_signal_field(viewer, "Viewer id");
    check_stream_signal_field(signal_id, "signal id");
    // The action picks the payload rule. Offers and answers carry SDP up to
    // max_stream_signal_sdp_bytes, and candidates carry up to max_stream_signal_candidate_bytes;
    // both must be non-empty. The three transitions carry nothing, and any other word is refused.
    if (action == "offer" || action == "answer") {
        if (payload_bytes == 0 || payload_bytes > max_stream_signal_sdp_bytes) {
            throw std::invalid_argument("WebRTC SDP stream signal payload is invalid.");
        }
    } else if (action == "candidate") {
        if (payload_bytes == 0 || payload_bytes > max_stream_signal_candidate_bytes) {
            throw std::invalid_argument("WebRTC candidate stream signal payload is invalid.");
        }
    } else if (action == "webrtc-negotiating" || action == "webrtc-active" ||
               action == "webrtc-fallback") {
        if (payload_bytes != 0) {
            throw std::invalid_argument("WebRTC transition stream signal payload must be empty.");
        }
    } else {
        throw std::invalid_argument("Unknown WebRTC stream signal action.");
    }
}

[[noreturn]] void throw_malformed_stream_signal() {
    throw std::invalid_argument("Malformed stream signal payload.");
}

}  // namespace

// No field is checked, so a value holding a line break is written as it stands.
std::string encode_input_control(std::string_view action, std::string_view host,
                                 std::string_view viewer, std::string_view request_id,
                                 std::string_view viewer_session_id) {
    std::string text;
    text.reserve(64 + action.size() + host.size() + viewer.size() + request_id.size() +
                 viewer_session_id.size());
    append_stream_header(text, action, host, viewer);
    append_line_if_set(text, "request_id=", request_id);
    append_line_if_set(text, "viewer_session_id=", viewer_session_id);
    return text;
}

InputControl decode_input_control(std::string_view text) {
    return InputControl{
        std::string(find_field(text, "action=")), std::string(find_field(text, "host=")),
        std::string(find_field(text, "viewer=")), std::string(find_field(text, "request_id=")),
        std::string(find_field(text, "viewer_session_id="))};
}

// Exact, case-sensitive comparison against the nine words, so "Lock" is not an action.
bool is_agent_control_action(std::string_view action) {
    static constexpr std::array<std::string_view, 9> actions = {
        "uninstall", "show-desktop", "task-view", "task-manager", "open-settings",
        "lock",      "logoff",       "restart",   "shutdown",
    };
    for (std::string_view known : actions) {
        if (action == known) {
            return true;
        }
    }
    return false;
}

void validate_agent_control(std::string_view action, std::string_view host, std::string_view viewer,
                            std::string_view request_id, std::string_view viewer_session_id,
                            std::string_view detail) {
    // Fields are checked in this order and the first failure throws, naming that field.
    // viewer_session_id and detail may be empty; the other four need at least one byte.
    check_agent_control_field(action, 1, max_control_id_bytes, "action");
    check_agent_control_field(host, 1, max_control_id_bytes, "Host id");
    check_agent_control_field(viewer, 1, max_control_id_bytes, "Viewer id");
    check_agent_control_field(request_id, 1, max_control_id_bytes, "request id");
    check_agent_control_field(viewer_session_id, 0, max_control_id_bytes, "Viewer session id");
    check_agent_control_field(detail, 0, max_agent_control_detail_bytes, "detail");
}

std::string encode_agent_control(std::string_view action, std::string_view host,
                                 std::string_view viewer, std::string_view request_id,
                                 std::string_view viewer_session_id, std::string_view detail) {
    // Validating before anything is built means a refused control never yields partial text.
    validate_agent_control(action, host, viewer, request_id, viewer_session_id, detail);
    std::string text;
    text.reserve(80 + action.size() + host.size() + viewer.size() + request_id.size() +
                 viewer_session_id.size() + detail.size());
    append_stream_header(text, action, host, viewer);
    // validate_agent_control requires request_id, so it is always written, unlike the two optional
    // lines after it.
    append_line(text, "request_id=", request_id);
    append_line_if_set(text, "viewer_session_id=", viewer_session_id);
    append_line_if_set(text, "detail=", detail);
    return text;
}

AgentControl decode_agent_control(std::string_view text) {
    AgentControl control{std::string(find_field(text, "action=")),
                         std::string(find_field(text, "host=")),
                         std::string(find_field(text, "viewer=")),
                         std::string(find_field(text, "request_id=")),
                         std::string(find_field(text, "viewer_session_id=")),
                         std::string(find_field(text, "detail="))};
    // The decoder applies the same rules as the encoder, so a missing request_id, which decodes as
    // empty, is refused here.
    validate_agent_control(control.action, control.host, control.viewer, control.request_id,
                           control.viewer_session_id, control.detail);
    return control;
}

void validate_stream_limits(std::int32_t capture_fps, std::int32_t jpeg_quality,
                            std::int32_t video_bitrate_kbps) {
    // The unsigned cast folds the negative range into one test: -1 becomes 4294967295 and fails
    // the > 60 check, while 0 passes as the omit value.
    if (static_cast<std::uint32_t>(capture_fps) > 60) {
        throw std::invalid_argument("capture_fps must be between 1 and 60, or 0 to omit.");
    }
    if (static_cast<std::uint32_t>(jpeg_quality) > 100) {
        throw std::invalid_argument("jpeg_quality must be between 1 and 100, or 0 to omit.");
    }
    auto bitrate = static_cast<std::uint32_t>(video_bitrate_kbps);
    // 0 means omitted. Values 1 through 127 are refused, and a negative value becomes a huge
    // unsigned number above 50000.
    if (bitrate != 0 && (bitrate < 128 || bitrate > 50000)) {
        throw std::invalid_argument(
            "video_bitrate_kbps must be between 128 and 50000, or 0 to omit.");
    }
}

void append_stream_limits(std::string& text, std::int32_t capture_fps, std::int32_t jpeg_quality,
                          std::int32_t video_bitrate_kbps) {
    // Only positive values produce a line; a 0 leaves the key out, and the decoder then reads 0
    // back.
    if (capture_fps > 0) {
        append_line(text, "capture_fps=", std::to_string(capture_fps));
    }
    if (jpeg_quality > 0) {
        append_line(text, "jpeg_quality=", std::to_string(jpeg_quality));
    }
    if (video_bitrate_kbps > 0) {
        append_line(text, "video_bitrate_kbps=", std::to_string(video_bitrate_kbps));
    }
}

std::string encode_stream_control(std::string_view action, std::string_view host,
                                  std::string_view viewer, VideoCodec codec,
                                  std::int32_t capture_fps, std::int32_t jpeg_quality,
                                  std::int32_t video_bitrate_kbps, std::string_view policy_owner) {
    validate_stream_limits(capture_fps, jpeg_quality, video_bitrate_kbps);
    std::string text;
    text.reserve(128 + action.size() + host.size() + viewer.size() + policy_owner.size());
    append_stream_header(text, action, host, viewer);
    // The codec line is always written here, so every stream control carries a codec, while a
    // stream policy never does.
    append_line(text, "codec=", video_codec_name(codec));
    append_line_if_set(text, "policy_owner=", policy_owner);
    append_stream_limits(text, capture_fps, jpeg_quality, video_bitrate_kbps);
    return text;
}

std::string encode_stream_policy(std::string_view action, std::string_view host,
                                 std::string_view viewer, std::int32_t capture_fps,
                                 std::int32_t jpeg_quality, std::int32_t video_bitrate_kbps,
                                 std::string_view policy_owner) {
    if (static_cast<std::uint32_t>(capture_fps) > 60) {
        throw std::invalid_argument("capture_fps must be between 1 and 60, or 0 to omit.");
    }
    // A policy must name some limit. A negative value passes this test but is refused by
    // validate_stream_limits just after.
    if (capture_fps == 0 && jpeg_quality == 0 && video_bitrate_kbps == 0) {
        throw std::invalid_argument(
            "stream policy must include capture_fps, jpeg_quality, or video_bitrate_kbps.");
    }
    validate_stream_limits(capture_fps, jpeg_quality, video_bitrate_kbps);
    std::string text;
    text.reserve(128 + action.size() + host.size() + viewer.size() + policy_owner.size());
    append_stream_header(text, action, host, viewer);
    append_line_if_set(text, "policy_owner=", policy_owner);
    append_stream_limits(text, capture_fps, jpeg_quality, video_bitrate_kbps);
    return text;
}

StreamControl decode_stream_control(std::string_view text) {
    StreamControl control;
    // An absent codec leaves the optional empty, while a codec word that parse_video_codec does
    // not know is refused.
    std::string_view codec = find_field(text, "codec=");
    if (!codec.empty()) {
        control.codec = parse_video_codec(codec);
        if (!control.codec) {
            throw_invalid_stream_control_field("codec");
        }
    }
    // Only the codec and the limits are checked; action, host, viewer and policy_owner are taken
    // as found.
    control.capture_fps = read_stream_limit(text, "capture_fps=", "capture_fps", 1, 60);
    control.jpeg_quality = read_stream_limit(text, "jpeg_quality=", "jpeg_quality", 1, 100);
    control.video_bitrate_kbps =
        read_stream_limit(text, "video_bitrate_kbps=", "video_bitrate_kbps", 128, 50000);
    control.action = find_field(text, "action=");
    control.host = find_field(text, "host=");
    control.viewer = find_field(text, "viewer=");
    control.policy_owner = find_field(text, "policy_owner=");
    return control;
}

void validate_stream_signal(const StreamSignal& signal) {
    check_stream_signal(signal.action, signal.host, signal.viewer, signal.signal_id,
                        signal.payload.size());
}

Bytes encode_stream_signal(std::string_view action, std::string_view host, std::string_view viewer,
                           std::string_view signal_id, ByteView payload) {
    // Checks run before any bytes are built, using the same rules decode_stream_signal applies.
    check_stream_signal(action, host, viewer, signal_id, payload.size());
    std::string header;
    header.reserve(96 + action.size() + host.size() + viewer.size() + signal_id.size());
    header.append(stream_signal_magic);
    append_stream_header(header, action, host, viewer);
    append_line(header, "signal_id=", signal_id);
    // The decoder compares this count with the bytes that actually follow the blank line, so a
    // shortened or lengthened body is refused.
    append_line(header, "payload_bytes=", std::to_string(payload.size()));
    // This empty line ends the header. Ids cannot hold line breaks, so the first "\n\n" is always
    // this one. For a three-byte offer the header reads
    // "BMSG1\naction=offer\nhost=h\nviewer=v\nsignal_id=s\npayload_bytes=3\n\n", followed by
    // "abc".
    header.push_back('\n');
    Bytes out;
    out.reserve(header.size() + payload.size());
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

StreamSignal decode_stream_signal(ByteView payload) {
    // The size cap is checked before any scanning, so an oversized payload is refused without
    // being read.
    if (payload.size() > max_stream_signal_payload_bytes) {
        throw std::invalid_argument("WebRTC stream signal payload is too large.");
    }
    if (payload.size() <= 5 ||
        std::memcmp(payload.data(), stream_signal_magic.data(), stream_signal_magic.size()) != 0) {
        throw_malformed_stream_signal();
    }
    const std::string_view text = as_text(payload);
    // The search starts after the magic, whose own newline would otherwise pair with a newline
    // right after it.
    const std::size_t header_end = text.find("\n\n", stream_signal_magic.size());
    if (header_end == std::string_view::npos) {
        throw_malformed_stream_signal();
    }
    const std::string_view header = text.substr(0, header_end);
    // The body is everything after the blank line and is kept as raw bytes, not text.
    const ByteView body = payload.subspan(header_end + 2);
    std::optional<std::uint64_t> body_bytes =
        parse_length_line(find_field(header, "payload_bytes="), payload.size());
    if (!body_bytes || *body_bytes != body.size()) {
        throw_malformed_stream_signal();
    }
    StreamSignal signal{std::string(find_field(header, "action=")),
                        std::string(find_field(header, "host=")),
                        std::string(find_field(header, "viewer=")),
                        std::string(find_field(header, "signal_id=")), Bytes()};
    // Fields are checked before the body is copied, so a refused signal never copies its payload.
    check_stream_signal(signal.action, signal.host, signal.viewer, signal.signal_id, body.size());
    signal.payload.assign(body.begin(), body.end());
    return signal;
}

}  // namespace brenmarlow::protocol
