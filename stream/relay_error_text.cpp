/*
 * Maps relay refusal codes to fixed English and Chinese explanations through one ordered table,
 * appends the raw code as a diagnostic, and keeps the list of codes that count as terminal.
 * explanation_of is the one lookup both describe functions use. The Chinese form repeats the
 * English text after widening it byte by byte, so raw bytes in a code still form valid UTF-8. All
 * data is constexpr and nothing is kept between calls.
 */
#include "stream/relay_error_text.h"

#include <array>

namespace brenmarlow::client {
namespace {

struct Explanation {
    std::string_view code;  // empty: the row of the agent_control_ prefix
    std::string_view english;
    std::string_view chinese;
};

constexpr std::string_view agent_control_prefix = "agent_control_";

// Order matters. "agent_control_not_authorized" sits above the prefix row, so it gets its own
// text, while every other "agent_control_" code falls to the prefix row.
constexpr std::array<Explanation, 11> explanations{{
    {"auth_failed",
     "Authentication failed. Check that the host, viewer, and server are using the same token or "
     "token file.",
     "认证失败。请确认共享端、控制端和服务器使用相同的令牌或令牌文件。"},
    {"host_offline",
     "Target host is offline or not registered. Start the host client, check the target device "
     "id, and confirm both clients use the same server address.",
     "目标共享端离线或尚未注册。请启动共享端，检查目标设备 ID，并确认双方使用相同的服务器地址。"},
    {"viewer_not_authorized",
     "Viewer is not authorized for this host. Add the viewer device id with --allow-viewer or "
     "-AllowViewer on the host.",
     "当前控制端无权访问该共享端。请在共享端添加此控制端的设备 ID。"},
    {"input_not_authorized",
     "Remote input is not authorized. Grant control from the host with --grant-input-to or "
     "-GrantInputTo for this viewer.",
     "尚未授权远程控制。请在共享端为此控制端授予键盘和鼠标控制权限。"},
    {"agent_control_not_authorized",
     "Agent command requires an active remote-control grant for this exact Viewer session. "
     "Request control again, then retry the command.",
     "被控端操作需要当前控制会话的远程控制授权。请重新申请控制权后再试。"},
    {"",
     "Agent command was rejected because the target or Viewer session changed. Refresh the "
     "screen wall, select the device again, and retry.",
     "快捷指令或被控端操作请求已被拒绝，目标设备或控制会话可能已变更。请刷新画面墙并重新选择设备"
     "。"},
    {"viewer_not_attached",
     "Viewer is connected to a different host or has not reattached yet. Keep the shared Agent "
     "running, refresh the screen wall, and wait for the viewer tile to reconnect.",
     "控制端尚未接入目标共享端或正在重新连接。请保持 Agent 运行并刷新画面墙。"},
    {"server_busy",
     "Server is at its connection limit. Try again after another client disconnects, or ask the "
     "server operator to increase max_sessions.",
     "服务器连接数已满。请稍后重试，或提高 max_sessions 限制。"},
    {"video_stream_disconnected",
     "Video stream disconnected. Check that the host is still sharing the screen, then reconnect "
     "the viewer.",
     "画面连接已断开。请确认共享端仍在共享画面，然后重新连接。"},
    {"input_channel_disconnected",
     "Input channel disconnected. Reconnect the viewer, then ask the host to grant remote input "
     "again if control is needed.",
     "远程控制通道已断开。请重新连接，然后重新授权控制。"},
    {"heartbeat_failed",
     "Connection heartbeat failed. Check the network path to the server and reconnect.",
     "连接心跳失败。请检查到服务器的网络并重新连接。"},
}};

// Also reached by the empty code: no exact row matches it, and it is too short for the prefix row.
constexpr Explanation unrecognized{"", "Server returned an unrecognized error.",
                                   "服务器返回了无法识别的错误。"};

// Matched separately from the explanation table. "device_required" is terminal but has no
// explanation row, so it is described as unrecognized.
constexpr std::array<std::string_view, 9> terminal_reasons{"auth_failed",
                                                           "device_required",
                                                           "first_frame_not_register",
                                                           "host_offline",
                                                           "role_invalid",
                                                           "server_busy",
                                                           "session_replaced",
                                                           "video_codec_not_supported",
                                                           "viewer_not_authorized"};

// Rows in order, first match wins; the English and Chinese lookups share it.
const Explanation& explanation_of(std::string_view code) {
    for (const Explanation& row : explanations) {
        // The empty-code row matches by prefix; every other row matches by exact equality.
        if (row.code.empty() ? is_agent_control_reason(code) : row.code == code) {
            return row;
        }
    }
    return unrecognized;
}

void append_utf8_latin1(std::string& out, unsigned char byte) {
    // ASCII passes through. Byte 0xE9 becomes 0xC3 0xA9: 0xC0|(0xE9>>6)=0xC3 and
    // 0x80|(0xE9&0x3F)=0xA9.
    if (byte < 0x80) {
        out += static_cast<char>(byte);
    } else {
        out += static_cast<char>(0xC0 | (byte >> 6));
        out += static_cast<char>(0x80 | (byte & 0x3F));
    }
}

}  // namespace

// For ("Text.", "x") the result is "Text. (diagnostic: x)".
std::string append_diagnostic_suffix(std::string_view explanation, std::string_view code) {
    std::string text(explanation);
    text += " (diagnostic: ";
    text += code;
    text += ')';
    return text;
}

std::string describe_relay_error(std::string_view code) {
    return append_diagnostic_suffix(explanation_of(code).english, code);
}

std::string describe_relay_error_chinese(std::string_view code) {
    std::string text(explanation_of(code).chinese);
    text += " / ";
    // The English rows are ASCII, so widening changes only the bytes of the code at or above 0x80.
    text += widen_bytes_to_utf8(describe_relay_error(code));
    return text;
}

bool is_terminal_relay_reason(std::string_view code) {
    // A linear, exact, case-sensitive scan over the nine entries.
    for (const std::string_view reason : terminal_reasons) {
        if (reason == code) {
            return true;
        }
    }
    return false;
}

bool is_agent_control_reason(std::string_view code) {
    return code.size() >= agent_control_prefix.size() && code.starts_with(agent_control_prefix);
}

std::string widen_bytes_to_utf8(std::string_view bytes) {
    std::string text;
    // This is a lower bound: each byte at or above 0x80 adds one more output byte.
    text.reserve(bytes.size());
    for (const char c : bytes) {
        append_utf8_latin1(text, static_cast<unsigned char>(c));
    }
    return text;
}

}  // namespace brenmarlow::client
