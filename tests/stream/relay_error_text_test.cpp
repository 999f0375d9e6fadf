/*
 * Pins the user-facing text for relay error codes. describe_relay_error maps each code to an
 * English sentence and appends the raw code as a diagnostic. Codes it does not know, including
 * wrong case and the empty string, get a generic sentence. is_terminal_relay_reason picks out the
 * terminal codes separately from the wording. The Chinese variant puts its own sentence before the
 * English one. The remaining tests cover escaping peer text for a log line and the stream backend
 * names.
 */
#include "stream/relay_error_text.h"

#include <gtest/gtest.h>

#include <string>

#include "stream/stream_backend.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {
namespace {

// The fallback sentence for any code without a row of its own.
const std::string unrecognized = "Server returned an unrecognized error.";
// Shared by every code that starts with agent_control_ and has no exact row.
const std::string agent_changed =
    "Agent command was rejected because the target or Viewer session changed. Refresh the screen "
    "wall, select the device again, and retry.";

TEST(RelayErrorText, RowsPrefixAndCase) {
    struct Case {
        std::string code;
        std::string english;
        bool terminal;
    };
    // Exact codes are checked first. Anything starting with agent_control_, even with nothing
    // after the underscore, takes the target-changed sentence, while agent_control alone is
    // unknown. Several terminal codes have only the fallback sentence, so wording and terminality
    // are decided independently.
    const Case cases[] = {
        {"auth_failed",
         "Authentication failed. Check that the host, viewer, and server are using the same token "
         "or token file.",
         true},
        {"host_offline",
         "Target host is offline or not registered. Start the host client, check the target "
         "device id, and confirm both clients use the same server address.",
         true},
        {"viewer_not_authorized",
         "Viewer is not authorized for this host. Add the viewer device id with --allow-viewer or "
         "-AllowViewer on the host.",
         true},
        {"input_not_authorized",
         "Remote input is not authorized. Grant control from the host with --grant-input-to or "
         "-GrantInputTo for this viewer.",
         false},
        {"agent_control_not_authorized",
         "Agent command requires an active remote-control grant for this exact Viewer session. "
         "Request control again, then retry the command.",
         false},
        {"agent_control_target_changed", agent_changed, false},
        {"agent_control_", agent_changed, false},
        {"agent_control", unrecognized, false},
        {"viewer_not_attached",
         "Viewer is connected to a different host or has not reattached yet. Keep the shared "
         "Agent running, refresh the screen wall, and wait for the viewer tile to reconnect.",
         false},
        {"server_busy",
         "Server is at its connection limit. Try again after another client disconnects, or ask "
         "the server operator to increase max_sessions.",
         true},
        {"video_stream_disconnected",
         "Video stream disconnected. Check that the host is still sharing the screen, then "
         "reconnect the viewer.",
         false},
        {"input_channel_disconnected",
         "Input channel disconnected. Reconnect the viewer, then ask the host to grant remote "
         "input again if control is needed.",
         false},
        {"heartbeat_failed",
         "Connection heartbeat failed. Check the network path to the server and reconnect.", false},
        {"device_required", unrecognized, true},
        {"first_frame_not_register", unrecognized, true},
        {"role_invalid", unrecognized, true},
        {"session_replaced", unrecognized, true},
        {"video_codec_not_supported", unrecognized, true},
        {"Auth_failed", unrecognized, false},
        {"", unrecognized, false},
    };
    for (const Case& c : cases) {
        // The suffix repeats the code exactly as passed, even when empty; server_busy ends with
        // (diagnostic: server_busy).
        EXPECT_EQ(describe_relay_error(c.code), c.english + " (diagnostic: " + c.code + ")")
            << c.code;
        EXPECT_EQ(is_terminal_relay_reason(c.code), c.terminal) << c.code;
    }
    // Agent-control reasons are recognized by the prefix including its underscore.
    EXPECT_TRUE(is_agent_control_reason("agent_control_x"));
    EXPECT_FALSE(is_agent_control_reason("agent_control"));
}

TEST(RelayErrorText, ChineseTextThenTheEnglishOfTheSameRow) {
    // The Chinese sentence, a slash, then the complete English text with its diagnostic.
    EXPECT_EQ(describe_relay_error_chinese("server_busy"),
              "服务器连接数已满。请稍后重试，或提高 max_sessions 限制。 / " +
                  describe_relay_error("server_busy"));
    // agent_control_gone has no exact row, so both languages fall back to the prefix's sentence.
    EXPECT_EQ(describe_relay_error_chinese("agent_control_gone"),
              "快捷指令或被控端操作请求已被拒绝，目标设备或控制会话可能已变更。请刷新画面墙并重新"
              "选择设备。 / " +
                  describe_relay_error("agent_control_gone"));
    // Bytes of the code become the characters of the same value.
    EXPECT_EQ(describe_relay_error_chinese("x\xe9"),
              "服务器返回了无法识别的错误。 / " + unrecognized + " (diagnostic: x\xc3\xa9)");
}

TEST(RelayErrorText, PeerTextEscapedForOneLogLine) {
    // Newline, ESC and DEL become \x escapes with two lowercase hex digits. A backslash is
    // doubled, so an escape already in the peer's text cannot pass for one added here. Printable
    // bytes such as [2J stay as they are.
    EXPECT_EQ(escape_control_characters("bad\ncode\x1b[2J\\x\x7f"),
              "bad\\x0acode\\x1b[2J\\\\x\\x7f");
    // Printable text, including multi-byte UTF-8, passes through unchanged.
    EXPECT_EQ(escape_control_characters("plain text ü"), "plain text ü");
}

TEST(StreamBackend, NamesAndReasons) {
    EXPECT_EQ(parse_stream_backend("auto"), StreamBackend::auto_select);
    EXPECT_EQ(parse_stream_backend("legacy-relay"), StreamBackend::legacy_relay);
    EXPECT_EQ(parse_stream_backend("webrtc"), StreamBackend::webrtc);
    // Names match exactly and are case-sensitive, so the capitalized spelling is rejected.
    EXPECT_THROW(parse_stream_backend("WebRTC"), std::invalid_argument);
    EXPECT_EQ(stream_backend_name(StreamBackend::auto_select), "auto");
    EXPECT_EQ(stream_backend_name(StreamBackend::legacy_relay), "legacy-relay");
    EXPECT_EQ(stream_backend_name(StreamBackend::webrtc), "webrtc");
    // An enum value with no name of its own falls back to the legacy relay's name.
    EXPECT_EQ(stream_backend_name(static_cast<StreamBackend>(7)), "legacy-relay");
    // webrtc has its own reason; legacy_relay gets the generic sentence.
    EXPECT_EQ(stream_backend_unavailable_reason(StreamBackend::webrtc),
              "WebRTC stream backend is not compiled into this Brenmarlow build.");
    EXPECT_EQ(stream_backend_unavailable_reason(StreamBackend::legacy_relay),
              "Requested stream backend is not available in this Brenmarlow build.");
}

}  // namespace
}  // namespace brenmarlow::client
