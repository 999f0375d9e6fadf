/*
 * Tests the text payloads that frames carry: heartbeats, video frames, cursor updates and relayed
 * input. Each tagged payload starts with a tag line (BMF1, BMC1, BMI1) followed by key=value
 * lines. In video frames and relayed input, an empty line ends the header, and exactly
 * payload_bytes of raw data follow it. Writers emit a fixed line order, so tests compare them with
 * hand-written golden text, and readers are checked for defaults, first-line lookup and fixed
 * refusal sentences. A video payload without the tag line is read as a bare legacy JPEG picture.
 */
#include "protocol/media.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "protocol/frame.h"

namespace brenmarlow::protocol {
namespace {

std::string text_of(const Bytes& bytes) { return std::string(as_text(bytes)); }
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Returns the refusal sentence, or an empty string when the call does not throw, so a wrongly
// accepted case shows up as an empty mismatch.
std::string refusal_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

TEST(HeartbeatTest, WritesDeviceAndTimestampLines) {
    // Each field gets its own line ending in '\n'.
    EXPECT_EQ(encode_heartbeat("dev-1", 1700000000000), "device=dev-1\ntimestamp=1700000000000\n");
}

// A picture that looks like header lines: a reader that scanned past the empty line would
// meet a second codec line.
const std::string tricky_picture = std::string("\x00\x00\x00\x01", 4) + "codec=av1\n\nwidth=1\n";

// The golden text pins the writer's line order. stream_id and the relay deadline follow keyframe,
// the cursor lines come next, and payload_bytes is last before the empty line. Parsing the golden
// text must give back every field.
TEST(VideoFrameTest, FullFrameMatchesHandWrittenPayload) {
    VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = 42;
    frame.capture_timestamp_ms = 1700000000123;
    frame.width = 1920;
    frame.height = 1080;
    frame.codec = VideoCodec::h264;
    frame.keyframe = true;
    frame.stream_id = "s-1";
    // The fields are visible, x, y, width and height, in the order the cursor lines of the golden
    // text show them.
    frame.cursor = CursorState{true, -3, 7, 32, 48};
    frame.relay_deadline_unix_ms = 1700000000400;
    frame.picture = bytes_of(tricky_picture);
    const std::string golden =
        "BMF1\nsequence=42\ncapture_timestamp_ms=1700000000123\nwidth=1920\nheight=1080\n"
        "codec=h264\nkeyframe=1\nstream_id=s-1\nrelay_deadline_unix_ms=1700000000400\n"
        "cursor_visible=1\ncursor_x=-3\ncursor_y=7\ncursor_width=32\ncursor_height=48\n"
        "payload_bytes=" +
        std::to_string(tricky_picture.size()) + "\n\n" + tricky_picture;
    EXPECT_EQ(text_of(encode_video_frame(frame)), golden);
    EXPECT_EQ(parse_video_frame(bytes_of(golden)), frame);
}

// Optional lines are left out: there is no stream_id and no relay deadline, and a hidden cursor
// writes only cursor_visible=0.
TEST(VideoFrameTest, MinimalFrameLeavesOptionalLinesOut) {
    VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = 1;
    frame.capture_timestamp_ms = 2;
    frame.width = 640;
    frame.height = 480;
    frame.codec = VideoCodec::jpeg;
    frame.keyframe = false;
    frame.cursor = CursorState{false, 0, 0, 0, 0};
    frame.picture = {0xFF, 0xD8, 0xFF, 0xD9};
    const std::string golden =
        "BMF1\nsequence=1\ncapture_timestamp_ms=2\nwidth=640\nheight=480\ncodec=jpeg\n"
        "keyframe=0\ncursor_visible=0\npayload_bytes=4\n\n\xFF\xD8\xFF\xD9";
    EXPECT_EQ(text_of(encode_video_frame(frame)), golden);
    const VideoFrame parsed = parse_video_frame(bytes_of(golden));
    EXPECT_EQ(parsed, frame);
    // A missing relay deadline line reads back as an empty optional.
    EXPECT_FALSE(parsed.relay_deadline_unix_ms.has_value());
}

// parse_video_frame_view copies nothing: picture and stream_id point into the payload, so the
// payload must outlive the view.
TEST(VideoFrameTest, ViewPointsIntoThePayload) {
    const Bytes payload = bytes_of(
        "BMF1\nsequence=1\ncapture_timestamp_ms=2\nwidth=3\nheight=4\ncodec=jpeg\nkeyframe=1\n"
        "stream_id=abc\ncursor_visible=0\npayload_bytes=3\n\nPIC");
    const VideoFrameView view = parse_video_frame_view(payload);
    EXPECT_EQ(view.picture.data(), payload.data() + payload.size() - 3);
    EXPECT_EQ(view.picture.size(), 3U);
    EXPECT_EQ(view.stream_id.data(), as_text(payload).data() + as_text(payload).find("abc"));
    EXPECT_EQ(view.stream_id, "abc");
    // Writing the view back reproduces the input bytes exactly.
    EXPECT_EQ(encode_video_frame(view), payload);
}

TEST(VideoFrameTest, ReaderDefaultsAndFirstLineRule) {
    const std::string head = "BMF1\nsequence=5\ncapture_timestamp_ms=6\nheight=2\n";
    // No codec and no keyframe line: a jpeg key frame. Two width lines: the first wins; a line
    // that only ends with a key does not match it; unknown keys are ignored.
    VideoFrame frame = parse_video_frame(
        bytes_of(head + "xwidth=9\nwidth=1\nwidth=7\nmode=x\ncursor_x=5\npayload_bytes=0\n\n"));
    EXPECT_EQ(frame.codec, VideoCodec::jpeg);
    EXPECT_TRUE(frame.keyframe);
    EXPECT_EQ(frame.width, 1U);
    EXPECT_EQ(frame.cursor, CursorState{});  // cursor_x without cursor_visible counts for nothing
    EXPECT_TRUE(frame.stream_id.empty());

    // codec=avc is read as h264. With a codec line but no keyframe line the frame is not a key
    // frame, unlike the jpeg default above.
    frame = parse_video_frame(bytes_of(head + "width=1\ncodec=avc\npayload_bytes=0\n\n"));
    EXPECT_EQ(frame.codec, VideoCodec::h264);
    EXPECT_FALSE(frame.keyframe);

    // A hidden cursor drops any cursor numbers that follow it.
    frame = parse_video_frame(bytes_of(
        head + "width=1\ncursor_visible=0\ncursor_x=5\ncursor_width=9\npayload_bytes=0\n\n"));
    EXPECT_EQ(frame.cursor, CursorState{});

    // "true" makes the cursor visible, and an empty cursor_x reads as 0. Width and height stay 0
    // when missing.
    frame = parse_video_frame(bytes_of(
        head + "width=1\ncursor_visible=true\ncursor_x=\ncursor_y=-2\npayload_bytes=0\n\n"));
    EXPECT_EQ(frame.cursor, (CursorState{true, 0, -2, 0, 0}));
}

// Without the tag line the whole payload is taken as one picture: no metadata, jpeg, a key frame
// and sequence 0.
TEST(VideoFrameTest, BareJpegPicture) {
    const Bytes payload = {0xFF, 0xD8, 0xFF, 0xD9};
    const VideoFrame frame = parse_video_frame(payload);
    EXPECT_FALSE(frame.has_metadata);
    EXPECT_EQ(frame.codec, VideoCodec::jpeg);
    EXPECT_TRUE(frame.keyframe);
    EXPECT_EQ(frame.sequence, 0U);
    EXPECT_EQ(frame.picture, payload);
}

TEST(VideoFrameTest, ReaderRefusals) {
    // A repeated codec line is refused even though repeated width lines are not, and codec names
    // are case sensitive. The byte count must match in both directions and is checked before
    // required fields: "BMF1\npayload_bytes=1\n\n" fails on the count although sequence is missing
    // too.
    const std::string head = "BMF1\nsequence=5\ncapture_timestamp_ms=6\nwidth=1\nheight=2\n";
    // Without the empty line the header is malformed. Width must fit 32 bits, and a CRLF line
    // keeps a CR that fails the digit check. A relay deadline that is present but empty counts as
    // missing. "BMF1" with no line break is not taken as the tag, so it falls to the legacy JPEG
    // check.
    const struct {
        std::string payload;
        std::string expected;
    } cases[] = {
        {head + "codec=h264\ncodec=h264\npayload_bytes=0\n\n", "Invalid video frame field: codec"},
        {head + "codec=\npayload_bytes=0\n\n", "Invalid video frame field: codec"},
        {head + "codec=H264\npayload_bytes=0\n\n", "Invalid video frame field: codec"},
        {head + "payload_bytes=3\n\nabcd", "Video frame payload byte count mismatch."},
        {head + "payload_bytes=5\n\nabcd", "Video frame payload byte count mismatch."},
        {"BMF1\npayload_bytes=1\n\n", "Video frame payload byte count mismatch."},
        {head + "\n", "Missing status field: payload_bytes"},
        {head + "payload_bytes=+0\n\n", "Invalid status field: payload_bytes"},
        {"BMF1\n", "Malformed video frame payload header."},
        {head + "payload_bytes=0\n", "Malformed video frame payload header."},
        {"BMF1\nwidth=1\nheight=2\ncapture_timestamp_ms=6\npayload_bytes=0\n\n",
         "Missing status field: sequence"},
        {"BMF1\nsequence=5\ncapture_timestamp_ms=6\nwidth=4294967296\nheight=2\npayload_bytes="
         "0\n\n",
         "Invalid status field: width"},
        {"BMF1\nsequence=5\ncapture_timestamp_ms=6\nwidth=640\r\nheight=2\npayload_bytes=0\n\n",
         "Invalid status field: width"},
        {head + "keyframe=yes\npayload_bytes=0\n\n", "Invalid video frame field: keyframe"},
        {head + "relay_deadline_unix_ms=\npayload_bytes=0\n\n",
         "Missing status field: relay_deadline_unix_ms"},
        {head + "cursor_visible=TRUE\npayload_bytes=0\n\n",
         "Invalid video frame field: cursor_visible"},
        {head + "cursor_visible=1\ncursor_width=4294967296\npayload_bytes=0\n\n",
         "Invalid status field: cursor_width"},
        {head + "cursor_visible=1\ncursor_x=2147483648\npayload_bytes=0\n\n",
         "Invalid status field: cursor_x"},
        {"\xFF\xD8\xD9", "Invalid legacy JPEG video frame payload."},
        {"BMF1", "Invalid legacy JPEG video frame payload."},
        {"\xFF\xD8\x00\x00", "Invalid legacy JPEG video frame payload."},
        {"", "Invalid legacy JPEG video frame payload."},
    };
    for (const auto& c : cases) {
        const Bytes payload = bytes_of(c.payload);
        EXPECT_EQ(refusal_of([&] { parse_video_frame(payload); }), c.expected) << c.payload;
        // decode_video_frame is the non-throwing form, and it returns nothing for every input
        // here.
        EXPECT_FALSE(decode_video_frame(payload).has_value()) << c.payload;
    }
}

// A hidden cursor writes only cursor_visible=0 and drops the numbers passed in, so it decodes to
// the default CursorState.
TEST(CursorUpdateTest, HandWrittenPayloadsRoundTrip) {
    const std::string hidden =
        "BMC1\nhost=h-1\nsequence=9\ncapture_timestamp_ms=10\ncursor_visible=0\n";
    EXPECT_EQ(text_of(encode_cursor_update("h-1", 9, 10, CursorState{false, 4, 5, 6, 7})), hidden);
    EXPECT_EQ(decode_cursor_update(bytes_of(hidden)), (CursorUpdate{"h-1", 9, 10, CursorState{}}));

    // The visible form adds four cursor lines in x, y, width, height order.
    const CursorState shown{true, -20, 30, 32, 32};
    const std::string visible =
        "BMC1\nhost=h-1\nsequence=9\ncapture_timestamp_ms=10\ncursor_visible=1\ncursor_x=-20\n"
        "cursor_y=30\ncursor_width=32\ncursor_height=32\n";
    EXPECT_EQ(text_of(encode_cursor_update("h-1", 9, 10, shown)), visible);
    EXPECT_EQ(decode_cursor_update(bytes_of(visible)), (CursorUpdate{"h-1", 9, 10, shown}));

    // Hidden cursor numbers are ignored, and host may be absent.
    EXPECT_EQ(
        decode_cursor_update(bytes_of("BMC1\nsequence=1\ncapture_timestamp_ms=2\ncursor_x=x\n")),
        (CursorUpdate{"", 1, 2, CursorState{}}));
}

// "BMC1" without a line break is malformed, and so is a different tag line. Sequence and capture
// time are required, and an empty value counts as missing. cursor_height must be unsigned.
TEST(CursorUpdateTest, Refusals) {
    const struct {
        std::string payload;
        std::string expected;
    } cases[] = {
        {"BMC1", "Malformed cursor update payload."},
        {"BMC2\nsequence=1\ncapture_timestamp_ms=2\n", "Malformed cursor update payload."},
        {"BMC1\ncapture_timestamp_ms=2\n", "Missing status field: sequence"},
        {"BMC1\nsequence=1\ncapture_timestamp_ms=\n", "Missing status field: capture_timestamp_ms"},
        {"BMC1\nsequence=1\ncapture_timestamp_ms=2\ncursor_visible=1\ncursor_height=-1\n",
         "Invalid status field: cursor_height"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of([&] { decode_cursor_update(bytes_of(c.payload)); }), c.expected)
            << c.payload;
    }
}

// payload_bytes counts the event's own line breaks: "key\ndown\n\n65" is 3 + 1 + 4 + 1 + 1 + 2 =
// 12 bytes. The empty line inside the event does not end the header a second time.
TEST(RelayedInputTest, HandWrittenPayloadRoundTrips) {
    const std::string golden =
        "BMI1\nviewer=viewer-1\nviewer_session_id=bms-7\npayload_bytes=12\n\nkey\ndown\n\n65";
    const Bytes encoded = encode_relayed_input("viewer-1", "bms-7", as_bytes("key\ndown\n\n65"));
    EXPECT_EQ(text_of(encoded), golden);
    EXPECT_EQ(decode_relayed_input(encoded),
              (RelayedInput{"viewer-1", "bms-7", bytes_of("key\ndown\n\n65")}));
}

// The writer takes a 2048-byte event, and the cases below show that 2049 bytes and an empty event
// are refused.
TEST(RelayedInputTest, WriterLimits) {
    const std::string event_limit(2048, 'e');
    EXPECT_EQ(decode_relayed_input(encode_relayed_input("v", "s", as_bytes(event_limit))).event,
              bytes_of(event_limit));
    const struct {
        std::string viewer;
        std::string session;
        std::string event;
        std::string expected;
    } cases[] = {
        {"v", "s", std::string(2049, 'e'), "Relayed input event payload is invalid."},
        {"v", "s", "", "Relayed input event payload is invalid."},
        {"", "s", "e", "Relayed input Viewer id is invalid."},
        {"v\r", "s", "e", "Relayed input Viewer id is invalid."},
        {"v", std::string(257, 's'), "e", "Relayed input Viewer session id is invalid."},
    };
    // An empty viewer id, a carriage return in it, and a 257-byte session id are each refused by
    // the writer.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of([&] { encode_relayed_input(c.viewer, c.session, as_bytes(c.event)); }),
                  c.expected);
    }
}

// A valid payload padded to total_bytes with a header line that readers ignore.
std::string padded_relayed_input(std::size_t total_bytes) {
    const std::string viewer(256, 'v');
    const std::string session(256, 's');
    const std::string event(2048, 'e');
    const std::string head = "BMI1\nviewer=" + viewer + "\nviewer_session_id=" + session + "\n";
    const std::string tail = "payload_bytes=2048\n\n" + event;
    const std::size_t pad = total_bytes - head.size() - tail.size();  // includes "p=" and LF
    // With 256-byte ids the head is 544 bytes and the tail 2068, so a 2688-byte total leaves 76
    // pad bytes: "p=", 73 'p's and the line break.
    return head + "p=" + std::string(pad - 3, 'p') + "\n" + tail;
}

TEST(RelayedInputTest, ReaderLimits) {
    // With every field at its maximum, 2688 bytes are accepted. One byte more is refused as
    // malformed, so the whole payload also has a size cap.
    const std::string largest = padded_relayed_input(2688);
    ASSERT_EQ(largest.size(), 2688U);
    EXPECT_EQ(decode_relayed_input(bytes_of(largest)).event.size(), 2048U);

    const std::string malformed = "Malformed relayed input payload.";
    const std::string ids = "BMI1\nviewer=v\nviewer_session_id=s\n";
    // Format problems share the malformed sentence: a tag with no line break, another tag, a
    // missing empty line, an empty or over-limit event, a count that disagrees with the bytes, a
    // signed count or no count at all. Id problems keep their own sentences.
    const struct {
        std::string payload;
        std::string expected;
    } cases[] = {
        {padded_relayed_input(2689), malformed},
        {"BMI1", malformed},
        {"BMI2\nviewer=v\nviewer_session_id=s\npayload_bytes=1\n\ne", malformed},
        {ids + "payload_bytes=1\ne", malformed},
        {ids + "payload_bytes=0\n\n", malformed},
        {ids + "payload_bytes=2049\n\n" + std::string(2049, 'e'), malformed},
        {ids + "payload_bytes=2\n\ne", malformed},
        {ids + "payload_bytes=+1\n\ne", malformed},
        {ids + "\ne", malformed},
        {"BMI1\nviewer=" + std::string(257, 'v') + "\nviewer_session_id=s\npayload_bytes=1\n\ne",
         "Relayed input Viewer id is invalid."},
        {"BMI1\nviewer=v\r\nviewer_session_id=s\npayload_bytes=1\n\ne",
         "Relayed input Viewer id is invalid."},
        {"BMI1\nviewer=v\npayload_bytes=0\n\n", "Relayed input Viewer session id is invalid."},
        // Ids must come from the header, not from lines inside the event.
        {"BMI1\nviewer=v\npayload_bytes=22\n\nviewer_session_id=s\nxx",
         "Relayed input Viewer session id is invalid."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of([&] { decode_relayed_input(bytes_of(c.payload)); }), c.expected)
            << c.payload.substr(0, 80);
    }
}

}  // namespace
}  // namespace brenmarlow::protocol
