#pragma once
// The settings panel's remote-operation row: the button, the mode pill and the mode's
// description. Constant; any thread.

#include <string_view>

namespace brenmarlow::launcher {

inline constexpr std::u16string_view remote_operation_button_text = u"远程操作 / Remote control";
inline constexpr std::u16string_view remote_operation_mode_label = u"自动优化 / Auto optimized";
inline constexpr std::u16string_view remote_operation_mode_description =
    u"局域网优先，公网 Relay "
    u"备用；编码自动优先硬件并兼容回退。\r\n帧率和画质由你设置，保存后实时下发。"
    u" / LAN first; hardware codec auto; FPS and quality adjustable.";

}  // namespace brenmarlow::launcher
