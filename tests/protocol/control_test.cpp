/*
 * Tests the line-based control formats: each message is key=value lines ending in a newline,
 * written by an encode_* function and read back by its decode_* partner. Input control is read
 * without checks. Agent control, stream control and stream signals apply length, character and
 * range rules on both writing and reading, throwing invalid_argument with a fixed sentence. Stream
 * signals add a BMSG1 header and a payload_bytes count, then a blank line and exactly that many
 * raw payload bytes.
 */
#include "protocol/control.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace brenmarlow::protocol {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Returns the invalid_argument text, or an empty string when the call succeeds, so "" means the
// input was accepted. Any other exception propagates.
std::string refusal_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

TEST(InputControlTest, OptionalLinesAndUncheckedReader) {
    // action, host and viewer are always written, even when empty; request_id and
    // viewer_session_id appear only when non-empty, as the short form shows.
    EXPECT_EQ(encode_input_control("grant", "h", "v", "r-1", "bms-2"),
              "action=grant\nhost=h\nviewer=v\nrequest_id=r-1\nviewer_session_id=bms-2\n");
    const std::string short_form = encode_input_control("request", "h", "", "", "");
    EXPECT_EQ(short_form, "action=request\nhost=h\nviewer=\n");
    EXPECT_EQ(decode_input_control(short_form), (InputControl{"request", "h", "", "", ""}));
    // The reader keeps values as they stand; the relay and the host check them.
    EXPECT_EQ(decode_input_control("host=a\r\nhost=b\naction=\n"),
              (InputControl{"", "a\r", "", "", ""}));
}

TEST(AgentControlTest, WriterLeavesEmptyOptionalFieldsOut) {
    // request_id is always written, while viewer_session_id and detail are left out when empty.
    const std::string request = encode_agent_control("lock", "h", "v", "r-1", "", "");
    EXPECT_EQ(request, "action=lock\nhost=h\nviewer=v\nrequest_id=r-1\n");
    EXPECT_EQ(decode_agent_control(request), (AgentControl{"lock", "h", "v", "r-1", "", ""}));

    const std::string result = encode_agent_control("failed", "h", "v", "r-1", "bms-3", "denied");
    EXPECT_EQ(result,
              "action=failed\nhost=h\nviewer=v\nrequest_id=r-1\nviewer_session_id=bms-3\n"
              "detail=denied\n");
    // decode_agent_control takes bytes as well as text and gives the same record.
    EXPECT_EQ(decode_agent_control(bytes_of(result)),
              (AgentControl{"failed", "h", "v", "r-1", "bms-3", "denied"}));
}

TEST(AgentControlTest, FieldRulesInOrder) {
    const std::string id256(256, 'i');
    const std::string id257(257, 'i');
    // 256 is the longest id and 2048 the longest detail accepted; the table below goes one past
    // each.
    EXPECT_NO_THROW(
        encode_agent_control(id256, id256, id256, id256, id256, std::string(2048, 'd')));
    // Each case breaks one field. A CR or LF inside an id or the detail is refused just like an
    // overlong value.
    const struct {
        AgentControl control;
        std::string expected;
    } cases[] = {
        {{"", "", "v", "r", "", ""}, "Agent control action is invalid."},
        {{"lock", id257, "v", "r", "", ""}, "Agent control Host id is invalid."},
        {{"lock", "h", "v\n", "r", "", ""}, "Agent control Viewer id is invalid."},
        {{"lock", "h", "v", "", "", ""}, "Agent control request id is invalid."},
        {{"lock", "h", "v", "r", id257, ""}, "Agent control Viewer session id is invalid."},
        {{"lock", "h", "v", "r", "s\r", ""}, "Agent control Viewer session id is invalid."},
        {{"lock", "h", "v", "r", "", std::string(2049, 'd')}, "Agent control detail is invalid."},
        {{"lock", "h", "v", "r", "", "a\rb"}, "Agent control detail is invalid."},
    };
    for (const auto& c : cases) {
        const AgentControl& a = c.control;
        EXPECT_EQ(refusal_of([&] {
                      encode_agent_control(a.action, a.host, a.viewer, a.request_id,
                                           a.viewer_session_id, a.detail);
                  }),
                  c.expected);
    }
    // The reader applies the same rules to what it finds.
    EXPECT_EQ(refusal_of([] { decode_agent_control("action=lock\nhost=h\nviewer=v\n"); }),
              "Agent control request id is invalid.");
    // Unlike the input control reader, this reader refuses the CR left by a CRLF line as a bad
    // host id.
    EXPECT_EQ(
        refusal_of([] { decode_agent_control("action=lock\nhost=h\r\nviewer=v\nrequest_id=r\n"); }),
        "Agent control Host id is invalid.");
}

TEST(AgentControlTest, KnownActions) {
    for (const char* action : {"uninstall", "show-desktop", "task-view", "task-manager",
                               "open-settings", "lock", "logoff", "restart", "shutdown"}) {
        EXPECT_TRUE(is_agent_control_action(action)) << action;
    }
    // Matching is exact, so a different case, a trailing space or a result word such as accepted
    // is refused.
    for (const char* action : {"", "Lock", "reboot", "lock ", "accepted"}) {
        EXPECT_FALSE(is_agent_control_action(action)) << action;
    }
}

TEST(StreamControlTest, WriterOutputAndRoundTrip) {
    // Output order is action, host, viewer, codec, policy_owner, then the three numbers.
    // policy_owner and each zero number are left out.
    const std::string full =
        encode_stream_control("video_policy", "h", "v", VideoCodec::hevc, 30, 80, 4000, "v");
    EXPECT_EQ(full,
              "action=video_policy\nhost=h\nviewer=v\ncodec=hevc\npolicy_owner=v\ncapture_fps=30\n"
              "jpeg_quality=80\nvideo_bitrate_kbps=4000\n");
    EXPECT_EQ(decode_stream_control(full),
              (StreamControl{"video_policy", "h", "v", VideoCodec::hevc, 30, 80, 4000, "v"}));

    const std::string bare =
        encode_stream_control("video_keyframe_request", "h", "v", VideoCodec::h264, 0, 0, 0, "");
    EXPECT_EQ(bare, "action=video_keyframe_request\nhost=h\nviewer=v\ncodec=h264\n");
    EXPECT_EQ(decode_stream_control(bare),
              (StreamControl{"video_keyframe_request", "h", "v", VideoCodec::h264, 0, 0, 0, ""}));

    // encode_stream_policy writes no codec line, so the reader returns std::nullopt for the codec.
    const std::string policy = encode_stream_policy("video_policy", "h", "v", 0, 0, 128, "");
    EXPECT_EQ(policy, "action=video_policy\nhost=h\nviewer=v\nvideo_bitrate_kbps=128\n");
    EXPECT_EQ(decode_stream_control(policy),
              (StreamControl{"video_policy", "h", "v", std::nullopt, 0, 0, 128, ""}));
    // The upper limits 60, 100 and 50000 are all accepted.
    EXPECT_NO_THROW(encode_stream_policy("video_policy", "h", "v", 60, 100, 50000, "o"));
}

TEST(StreamControlTest, WriterLimits) {
    const std::string fps = "capture_fps must be between 1 and 60, or 0 to omit.";
    const std::string quality = "jpeg_quality must be between 1 and 100, or 0 to omit.";
    const std::string bitrate = "video_bitrate_kbps must be between 128 and 50000, or 0 to omit.";
    const std::string empty_policy =
        "stream policy must include capture_fps, jpeg_quality, or video_bitrate_kbps.";
    // Zero omits a number in both writers, but encode_stream_policy also refuses all three at
    // zero. In the last case quality and bitrate are both out of range, and quality is the one
    // reported.
    const struct {
        std::int32_t fps;
        std::int32_t quality;
        std::int32_t bitrate;
        std::string control_refusal;
        std::string policy_refusal;
    } cases[] = {
        {61, 0, 0, fps, fps},
        {-1, 50, 0, fps, fps},
        {0, 101, 0, quality, quality},
        {0, 0, 127, bitrate, bitrate},
        {0, 0, 50001, bitrate, bitrate},
        {0, 0, 0, "", empty_policy},
        {30, 101, 1, quality, quality},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of([&] {
                      encode_stream_control("a", "h", "v", VideoCodec::jpeg, c.fps, c.quality,
                                            c.bitrate, "");
                  }),
                  c.control_refusal)
            << c.fps << " " << c.quality << " " << c.bitrate;
        EXPECT_EQ(refusal_of([&] {
                      encode_stream_policy("a", "h", "v", c.fps, c.quality, c.bitrate, "");
                  }),
                  c.policy_refusal)
            << c.fps << " " << c.quality << " " << c.bitrate;
    }
}

TEST(StreamControlTest, ReaderRefusesValuesOutsideTheLimits) {
    // The reader refuses capture_fps=0, even though 0 means omit for the writers. Signs, a
    // trailing CR, non-digits and an oversized value are refused too, and codec names must be
    // lower case. Leading zeros are accepted: 007 reads as 7.
    const struct {
        std::string line;
        std::string field;
    } cases[] = {
        {"capture_fps=0", "capture_fps"},
        {"capture_fps=61", "capture_fps"},
        {"capture_fps=-5", "capture_fps"},
        {"capture_fps=+5", "capture_fps"},
        {"capture_fps=30\r", "capture_fps"},
        {"jpeg_quality=abc", "jpeg_quality"},
        {"jpeg_quality=-", "jpeg_quality"},
        {"video_bitrate_kbps=127", "video_bitrate_kbps"},
        {"video_bitrate_kbps=99999999999999", "video_bitrate_kbps"},
        {"codec=H264", "codec"},
        {"codec=vp9", "codec"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal_of([&] { decode_stream_control("action=a\n" + c.line + "\n"); }),
                  "Invalid stream control field: " + c.field)
            << c.line;
    }
    // Empty values count as absent.
    EXPECT_EQ(decode_stream_control("codec=\ncapture_fps=\njpeg_quality=007\n"),
              (StreamControl{"", "", "", std::nullopt, 0, 7, 0, ""}));
}

TEST(StreamSignalTest, HandWrittenPayloadRoundTrips) {
    // The SDP has its own CRLFs and blank line. Because the length comes from payload_bytes,
    // nothing inside the payload is read as a separator.
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n\r\n";
    const Bytes encoded = encode_stream_signal("offer", "h", "v", "sig-1", as_bytes(sdp));
    // The layout is header lines, then payload_bytes with the exact byte count, then an empty
    // line, then the raw payload with no terminator.
    const std::string golden =
        "BMSG1\naction=offer\nhost=h\nviewer=v\nsignal_id=sig-1\npayload_bytes=" +
        std::to_string(sdp.size()) + "\n\n" + sdp;
    EXPECT_EQ(std::string(as_text(encoded)), golden);
    EXPECT_EQ(decode_stream_signal(encoded),
              (StreamSignal{"offer", "h", "v", "sig-1", bytes_of(sdp)}));

    // A transition action has an empty payload but still writes payload_bytes=0 and the blank
    // line.
    const Bytes active = encode_stream_signal("webrtc-active", "h", "v", "sig-1", {});
    EXPECT_EQ(
        std::string(as_text(active)),
        "BMSG1\naction=webrtc-active\nhost=h\nviewer=v\nsignal_id=sig-1\npayload_bytes=0\n\n");
    EXPECT_EQ(decode_stream_signal(active), (StreamSignal{"webrtc-active", "h", "v", "sig-1", {}}));
}

// Builds a well-formed signal from the given action, id lines and body, counting payload_bytes
// from the body, so only the part under test is wrong.
std::string signal_payload(std::string_view action, std::string_view body,
                           std::string_view ids = "host=h\nviewer=v\nsignal_id=s\n") {
    return "BMSG1\naction=" + std::string(action) + "\n" + std::string(ids) +
           "payload_bytes=" + std::to_string(body.size()) + "\n\n" + std::string(body);
}

TEST(StreamSignalTest, ReaderRefusals) {
    const std::string malformed = "Malformed stream signal payload.";
    // The largest SDP accepted is 1048576 bytes and the largest candidate 4096; the table goes one
    // past the candidate limit.
    const std::string largest_sdp(1048576, 's');
    EXPECT_EQ(decode_stream_signal(bytes_of(signal_payload("answer", largest_sdp))).payload.size(),
              largest_sdp.size());
    EXPECT_NO_THROW(
        decode_stream_signal(bytes_of(signal_payload("candidate", std::string(4096, 'c')))));

    // The malformed cases cover: header only, wrong magic, no blank line before the payload, no
    // payload_bytes line, a count larger than the payload, and a count that is not plain digits.
    const struct {
        std::string payload;
        std::string expected;
    } cases[] = {
        {std::string(1050625, 'x'), "WebRTC stream signal payload is too large."},
        {"BMSG1", malformed},
        {"BMSG2\naction=offer\n\n", malformed},
        {"BMSG1\naction=offer\nhost=h\nviewer=v\nsignal_id=s\npayload_bytes=1\nx", malformed},
        {"BMSG1\naction=offer\nhost=h\nviewer=v\nsignal_id=s\n\nx", malformed},
        {"BMSG1\naction=offer\nhost=h\nviewer=v\nsignal_id=s\npayload_bytes=2\n\nx", malformed},
        {"BMSG1\naction=offer\nhost=h\nviewer=v\nsignal_id=s\npayload_bytes=01x\n\nx", malformed},
        {signal_payload("", "x"), "WebRTC stream signal action is invalid."},
        {signal_payload("offer", "x", "viewer=v\nsignal_id=s\n"),
         "WebRTC stream signal Host id is invalid."},
        {signal_payload("offer", "x", "host=h\nviewer=v\r\nsignal_id=s\n"),
         "WebRTC stream signal Viewer id is invalid."},
        {signal_payload("offer", "x",
                        "host=h\nviewer=v\nsignal_id=" + std::string(257, 's') + "\n"),
         "WebRTC stream signal signal id is invalid."},
        {signal_payload("offer", ""), "WebRTC SDP stream signal payload is invalid."},
        {signal_payload("candidate", std::string(4097, 'c')),
         "WebRTC candidate stream signal payload is invalid."},
        {signal_payload("candidate", ""), "WebRTC candidate stream signal payload is invalid."},
        {signal_payload("webrtc-active", "x"),
         "WebRTC transition stream signal payload must be empty."},
        {signal_payload("webrtc-fallback", "\n"),
         "WebRTC transition stream signal payload must be empty."},
        {signal_payload("hello", ""), "Unknown WebRTC stream signal action."},
    };
    // Payload rules depend on the action. An offer needs a non-empty SDP, a candidate 1 to 4096
    // bytes, and webrtc-active or webrtc-fallback nothing at all, not even a newline. An
    // unrecognised action gets its own sentence.
    for (const auto& c : cases) {
        // The trace shows only the first 80 characters, since some payloads exceed a megabyte.
        EXPECT_EQ(refusal_of([&] { decode_stream_signal(bytes_of(c.payload)); }), c.expected)
            << c.payload.substr(0, 80);
    }
}

TEST(StreamSignalTest, WriterValidatesBeforeWriting) {
    // One byte past the SDP limit is refused by the writer with the payload sentence, not the size
    // sentence the reader uses.
    EXPECT_EQ(refusal_of([] {
                  encode_stream_signal("offer", "h", "v", "s", as_bytes(std::string(1048577, 's')));
              }),
              "WebRTC SDP stream signal payload is invalid.");
    // An empty host is refused for a transition action too.
    EXPECT_EQ(refusal_of([] { encode_stream_signal("webrtc-negotiating", "", "v", "s", {}); }),
              "WebRTC stream signal Host id is invalid.");
    EXPECT_EQ(refusal_of([] {
                  // validate_stream_signal checks a record directly; an LF in the signal id is
                  // refused.
                  validate_stream_signal(StreamSignal{"candidate", "h", "v", "s\n", bytes_of("c")});
              }),
              "WebRTC stream signal signal id is invalid.");
}

}  // namespace
}  // namespace brenmarlow::protocol
