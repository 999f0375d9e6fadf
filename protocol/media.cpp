/*
 * Encodes and decodes the payloads of video frames, cursor updates, relayed input and heartbeats,
 * all of which start with key=value text lines. Video frames and relayed input add an empty line
 * and then raw bytes whose count must equal the payload_bytes field. Encoders append to a Bytes
 * buffer through TextAppender. Decoders view the payload as text and read fields with helpers such
 * as find_field and parse_status_uint. A parsed VideoFrameView points into the payload, so the
 * payload must outlive it unless to_frame copies it out. A payload that does not begin with the
 * BMF1 magic is accepted only as a bare JPEG.
 */
#include "protocol/media.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "protocol/frame.h"
#include "protocol/support.h"

namespace brenmarlow::protocol {
namespace {

// Width, height and cursor sizes are parsed as 64-bit values and then checked against this limit
// before narrowing to 32 bits.
constexpr std::uint64_t max_u32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view video_magic = "BMF1\n";
constexpr std::string_view cursor_magic = "BMC1\n";
constexpr std::string_view relayed_input_magic = "BMI1\n";

// Appends header text and decimal numbers to a payload buffer.
class TextAppender {
  public:
    // Keeps only a reference to out, so the buffer must outlive the appender; each call appends at
    // the end, so the order of calls is the order of lines on the wire.
    explicit TextAppender(Bytes& out) : out_(out) {}

    TextAppender& text(std::string_view value) {
        out_.insert(out_.end(), value.begin(), value.end());
        return *this;
    }

    template <typename Integer>
    TextAppender& number(Integer value) {
        char digits[24];
        auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), value);
        (void)ec;  // 24 characters hold any 64-bit value with its sign
        // to_chars writes no terminator, so the length comes from end - digits; for example,
        // number(-42) appends the three bytes "-42".
        return text(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }

    template <typename Integer>
    TextAppender& number_line(std::string_view key, Integer value) {
        // For example, number_line("width=", 1920) appends "width=1920\n".
        return text(key).number(value).text("\n");
    }

  private:
    Bytes& out_;
};

void append_cursor_lines(TextAppender& out, const CursorState& cursor) {
    // A hidden cursor is written as the single line cursor_visible=0, which read_cursor accepts
    // without any position or size fields.
    out.text(cursor.visible ? "cursor_visible=1\n" : "cursor_visible=0\n");
    if (cursor.visible) {
        out.number_line("cursor_x=", cursor.x);
        out.number_line("cursor_y=", cursor.y);
        out.number_line("cursor_width=", cursor.width);
        out.number_line("cursor_height=", cursor.height);
    }
}

std::uint32_t parse_u32_field(std::string_view value, std::string_view field_name) {
    std::uint64_t result = parse_status_uint(value, field_name);
    // For example, "4294967296" passes parse_status_uint but throws here with "Invalid status
    // field: width".
    if (result > max_u32) {
        throw std::invalid_argument("Invalid status field: " + std::string(field_name));
    }
    return static_cast<std::uint32_t>(result);
}

// Shared by BMF1 and BMC1: the cursor numbers count only when the cursor is visible.
CursorState read_cursor(std::string_view visible, std::string_view x, std::string_view y,
                        std::string_view width, std::string_view height) {
    CursorState cursor;
    // false is passed to parse_flag_field as its fallback value, and a hidden cursor returns
    // before any number is read.
    cursor.visible = parse_flag_field(visible, false, "cursor_visible");
    if (!cursor.visible) {
        return cursor;
    }
    cursor.x = parse_status_int(x, "cursor_x");
    cursor.y = parse_status_int(y, "cursor_y");
    // An empty width or height reads as 0 instead of failing; x and y are always handed to
    // parse_status_int.
    cursor.width = width.empty() ? 0 : parse_u32_field(width, "cursor_width");
    cursor.height = height.empty() ? 0 : parse_u32_field(height, "cursor_height");
    return cursor;
}

// Compares raw bytes, so the payload does not need to be valid text; returns false when the
// payload is shorter than the magic.
bool starts_with(ByteView payload, std::string_view magic) {
    return payload.size() >= magic.size() &&
           std::memcmp(payload.data(), magic.data(), magic.size()) == 0;
}

// Fields of the BMF1 header other than codec, which is read as soon as its line is met.
enum VideoField : std::size_t {
    field_sequence,
    field_capture_timestamp_ms,
    field_width,
    field_height,
    field_keyframe,
    field_stream_id,
    field_relay_deadline,
    field_cursor_visible,
    field_cursor_x,
    field_cursor_y,
    field_cursor_width,
    field_cursor_height,
    field_payload_bytes,
    // Sizes the key, value and presence arrays, so a new field must be added above it, with its
    // key at the same index in video_keys.
    video_field_count,
};

// Order must match VideoField; each key ends with '=' so that "width=" cannot match a longer name
// such as "widthx".
constexpr std::array<std::string_view, video_field_count> video_keys = {
    "sequence=",     "capture_timestamp_ms=",   "width=",          "height=",   "keyframe=",
    "stream_id=",    "relay_deadline_unix_ms=", "cursor_visible=", "cursor_x=", "cursor_y=",
    "cursor_width=", "cursor_height=",          "payload_bytes=",
};

struct VideoHeader {
    std::array<std::string_view, video_field_count> values{};
    // Tells a missing line apart from an empty value; only relay_deadline depends on this, and
    // values of absent fields stay empty views.
    std::array<bool, video_field_count> present{};
    // Stays empty when the header has no codec line; parse_video_frame_view then assumes jpeg.
    std::optional<VideoCodec> codec;
    std::size_t length = 0;  // through the empty line
};

void read_video_header_line(std::string_view line, VideoHeader& header) {
    // codec is checked as soon as it is met: an unknown name or a second codec line throws at
    // once.
    if (line.starts_with("codec=")) {
        std::optional<VideoCodec> codec = parse_video_codec(line.substr(6));
        if (header.codec || !codec) {
            throw std::invalid_argument("Invalid video frame field: codec");
        }
        header.codec = codec;
        return;
    }
    for (std::size_t field = 0; field < video_field_count; ++field) {
        // The first byte rules out almost every key before the full comparison.
        std::string_view key = video_keys[field];
        // line is never empty here, because scan_video_header ends the header at the first empty
        // line, so line[0] can be read directly.
        if (line[0] == key[0] && line.starts_with(key)) {
            // The first occurrence wins and later duplicates are ignored, unlike codec; lines that
            // match no key are skipped.
            if (!header.present[field]) {
                header.present[field] = true;
                header.values[field] = line.substr(key.size());
            }
            return;
        }
    }
}

VideoHeader scan_video_header(std::string_view text) {
    VideoHeader header;
    // For example, "BMF1\nsequence=1\n\n" finds the empty line at offset 16, so length becomes 17.
    std::size_t offset = video_magic.size();
    for (;;) {
        std::size_t end = text.find('\n', offset);
        // A header with no empty line throws, even when bytes follow it.
        if (end == std::string_view::npos) {
            throw std::invalid_argument("Malformed video frame payload header.");
        }
        if (end == offset) {
            header.length = end + 1;
            return header;
        }
        read_video_header_line(text.substr(offset, end - offset), header);
        offset = end + 1;
    }
}

VideoFrameView read_bare_jpeg(ByteView payload) {
    const std::size_t n = payload.size();
    // Needs at least the FF D8 start and FF D9 end markers; the frame carries no metadata, and
    // picture is the whole payload.
    if (n < 4 || payload[0] != 0xFF || payload[1] != 0xD8 || payload[n - 2] != 0xFF ||
        payload[n - 1] != 0xD9) {
        throw std::invalid_argument("Invalid legacy JPEG video frame payload.");
    }
    VideoFrameView frame;
    frame.codec = VideoCodec::jpeg;
    frame.keyframe = true;
    frame.picture = payload;
    return frame;
}

[[noreturn]] void throw_malformed_relayed_input() {
    throw std::invalid_argument("Malformed relayed input payload.");
}

}  // namespace

// The view borrows stream_id and picture from this frame, so it is valid only while the frame is
// alive.
VideoFrameView VideoFrame::view() const {
    return VideoFrameView{
        has_metadata, sequence, capture_timestamp_ms,   width,  height, codec, keyframe,
        stream_id,    cursor,   relay_deadline_unix_ms, picture};
}

// Copies stream_id and picture into owned storage, so the result no longer depends on the parsed
// payload.
VideoFrame VideoFrameView::to_frame() const {
    return VideoFrame{has_metadata,
                      sequence,
                      capture_timestamp_ms,
                      width,
                      height,
                      codec,
                      keyframe,
                      std::string(stream_id),
                      cursor,
                      relay_deadline_unix_ms,
                      Bytes(picture.begin(), picture.end())};
}

// For example, ("d1", 5) gives "device=d1\ntimestamp=5\n"; the extra 40 bytes cover the fixed text
// and up to 20 digits.
std::string encode_heartbeat(std::string_view device_id, std::uint64_t timestamp_ms) {
    std::string text;
    text.reserve(device_id.size() + 40);
    text.append("device=").append(device_id).append("\ntimestamp=");
    text.append(std::to_string(timestamp_ms)).push_back('\n');
    return text;
}

Bytes encode_video_frame(const VideoFrameView& frame) {
    Bytes out;
    out.reserve(320 + frame.stream_id.size() + frame.picture.size());
    TextAppender header(out);
    header.text(video_magic);
    header.number_line("sequence=", frame.sequence);
    header.number_line("capture_timestamp_ms=", frame.capture_timestamp_ms);
    header.number_line("width=", frame.width);
    header.number_line("height=", frame.height);
    header.text("codec=").text(video_codec_name(frame.codec)).text("\n");
    header.text(frame.keyframe ? "keyframe=1\n" : "keyframe=0\n");
    // An empty stream_id and an absent deadline are left out; the parser reads them back as empty
    // and unset, so both survive a round trip.
    if (!frame.stream_id.empty()) {
        header.text("stream_id=").text(frame.stream_id).text("\n");
    }
    if (frame.relay_deadline_unix_ms) {
        header.number_line("relay_deadline_unix_ms=", *frame.relay_deadline_unix_ms);
    }
    append_cursor_lines(header, frame.cursor);
    // The second newline is the empty line that ends the header, and the picture bytes follow
    // directly after it.
    header.text("payload_bytes=").number(frame.picture.size()).text("\n\n");
    out.insert(out.end(), frame.picture.begin(), frame.picture.end());
    return out;
}

Bytes encode_video_frame(const VideoFrame& frame) { return encode_video_frame(frame.view()); }

VideoFrameView parse_video_frame_view(ByteView payload) {
    // The BMF1 magic is 5 bytes, so a payload of 4 bytes or fewer, or one without the magic, can
    // only be a bare JPEG.
    if (payload.size() <= 4 || !starts_with(payload, video_magic)) {
        return read_bare_jpeg(payload);
    }
    const std::string_view text = as_text(payload);
    const VideoHeader header = scan_video_header(text);
    const auto& values = header.values;

    std::uint64_t picture_bytes = parse_status_uint(values[field_payload_bytes], "payload_bytes");
    // For example, a 17-byte header followed by 100 picture bytes needs payload_bytes=100; extra
    // or missing bytes throw.
    if (picture_bytes != payload.size() - header.length) {
        throw std::invalid_argument("Video frame payload byte count mismatch.");
    }

    VideoFrameView frame;
    frame.has_metadata = true;
    frame.cursor =
        read_cursor(values[field_cursor_visible], values[field_cursor_x], values[field_cursor_y],
                    values[field_cursor_width], values[field_cursor_height]);
    if (header.present[field_relay_deadline]) {
        frame.relay_deadline_unix_ms =
            parse_status_uint(values[field_relay_deadline], "relay_deadline_unix_ms");
    }
    frame.sequence = parse_status_uint(values[field_sequence], "sequence");
    frame.capture_timestamp_ms =
        parse_status_uint(values[field_capture_timestamp_ms], "capture_timestamp_ms");
    frame.width = parse_u32_field(values[field_width], "width");
    frame.height = parse_u32_field(values[field_height], "height");
    // A frame with no codec line is treated as jpeg, and keyframe falls back to true only for
    // jpeg.
    frame.codec = header.codec.value_or(VideoCodec::jpeg);
    frame.keyframe =
        parse_flag_field(values[field_keyframe], frame.codec == VideoCodec::jpeg, "keyframe");
    frame.stream_id = values[field_stream_id];
    frame.picture = payload.subspan(header.length);
    return frame;
}

VideoFrame parse_video_frame(ByteView payload) {
    return parse_video_frame_view(payload).to_frame();
}

// Only std::invalid_argument becomes nullopt; any other exception, such as one from copying in
// to_frame, still propagates.
std::optional<VideoFrame> decode_video_frame(ByteView payload) {
    try {
        return parse_video_frame(payload);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// Writes only header lines, with no payload_bytes and no empty line, because a cursor update
// carries no binary body.
Bytes encode_cursor_update(std::string_view host, std::uint64_t sequence,
                           std::uint64_t capture_timestamp_ms, const CursorState& cursor) {
    Bytes out;
    out.reserve(160 + host.size());
    TextAppender text(out);
    text.text(cursor_magic).text("host=").text(host).text("\n");
    text.number_line("sequence=", sequence);
    text.number_line("capture_timestamp_ms=", capture_timestamp_ms);
    append_cursor_lines(text, cursor);
    return out;
}

CursorUpdate decode_cursor_update(ByteView payload) {
    // Unlike video frames, this has no bare-JPEG fallback, so a missing magic always throws.
    if (payload.size() <= 4 || !starts_with(payload, cursor_magic)) {
        throw std::invalid_argument("Malformed cursor update payload.");
    }
    const std::string_view text = as_text(payload);
    CursorUpdate update;
    // find_field searches the whole text, so the order of the lines does not matter.
    update.cursor = read_cursor(find_field(text, "cursor_visible="), find_field(text, "cursor_x="),
                                find_field(text, "cursor_y="), find_field(text, "cursor_width="),
                                find_field(text, "cursor_height="));
    update.host = find_field(text, "host=");
    update.sequence = parse_status_uint(find_field(text, "sequence="), "sequence");
    update.capture_timestamp_ms =
        parse_status_uint(find_field(text, "capture_timestamp_ms="), "capture_timestamp_ms");
    return update;
}

// Rejects values that are empty, longer than max_relayed_input_id_bytes, or contain a line break;
// a line break would add extra header lines.
void check_relayed_input_field(std::string_view value, std::string_view field_name) {
    if (value.empty() || value.size() > max_relayed_input_id_bytes ||
        find_line_break(value.data(), value.size()) >= 0) {
        throw std::invalid_argument("Relayed input " + std::string(field_name) + " is invalid.");
    }
}

// Applies the same field checks that decode_relayed_input applies, so an invalid payload is
// refused before it is built.
Bytes encode_relayed_input(std::string_view viewer, std::string_view viewer_session_id,
                           ByteView event) {
    check_relayed_input_field(viewer, "Viewer id");
    check_relayed_input_field(viewer_session_id, "Viewer session id");
    if (event.empty() || event.size() > max_relayed_input_event_bytes) {
        throw std::invalid_argument("Relayed input event payload is invalid.");
    }
    Bytes out;
    out.reserve(64 + viewer.size() + viewer_session_id.size() + event.size());
    TextAppender text(out);
    text.text(relayed_input_magic).text("viewer=").text(viewer).text("\n");
    text.text("viewer_session_id=").text(viewer_session_id).text("\n");
    text.text("payload_bytes=").number(event.size()).text("\n\n");
    out.insert(out.end(), event.begin(), event.end());
    return out;
}

RelayedInput decode_relayed_input(ByteView payload) {
    // The total size is checked before any scanning, so an oversized payload is refused without
    // searching it.
    if (payload.size() < relayed_input_magic.size() ||
        payload.size() > max_relayed_input_payload_bytes ||
        !starts_with(payload, relayed_input_magic)) {
        throw_malformed_relayed_input();
    }
    const std::string_view text = as_text(payload);
    // The header ends at the first "\n\n" after the magic; the event bytes after it may themselves
    // contain newlines.
    const std::size_t header_end = text.find("\n\n", relayed_input_magic.size());
    if (header_end == std::string_view::npos) {
        throw_malformed_relayed_input();
    }
    const std::string_view header = text.substr(0, header_end);
    const ByteView event = payload.subspan(header_end + 2);

    RelayedInput input;
    input.viewer = find_field(header, "viewer=");
    check_relayed_input_field(input.viewer, "Viewer id");
    input.viewer_session_id = find_field(header, "viewer_session_id=");
    check_relayed_input_field(input.viewer_session_id, "Viewer session id");

    std::optional<std::uint64_t> event_bytes =
        parse_length_line(find_field(header, "payload_bytes="), max_relayed_input_event_bytes);
    // The event must be non-empty and its length must equal payload_bytes exactly, so trailing
    // bytes are rejected.
    if (!event_bytes || *event_bytes == 0 || *event_bytes != event.size()) {
        throw_malformed_relayed_input();
    }
    input.event.assign(event.begin(), event.end());
    return input;
}

}  // namespace brenmarlow::protocol
