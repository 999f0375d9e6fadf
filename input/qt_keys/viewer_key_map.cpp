/*
 * Turns a Qt key press into the virtual key, scan code and extended flag sent to the host, and
 * turns Qt modifier flags into the wire's modifier bits. map_qt_key looks for the virtual key in a
 * fixed order: the keypad table when Qt marks the key as a keypad key, then the plain table, then
 * the key implied by the physical scan code. The scan code and extended flag come from the X key
 * code when it maps, otherwise from the virtual key's usual scan code.
 */
#include "input/qt_keys/viewer_key_map.h"

#include <map>

#include "input/viewer_input_event.h"
#include "platform/key_codes.h"

namespace brenmarlow::client {

namespace {

// Only used under Qt::KeypadModifier. Digits are mapped by arithmetic, so Key_7 gives 0x60 + 7 =
// 0x67, and Period and Comma both give 0x6E.
std::optional<std::uint32_t> keypad_virtual_key(int key) {
    if (key >= Qt::Key_0 && key <= Qt::Key_9) {
        return 0x60 + static_cast<std::uint32_t>(key - Qt::Key_0);
    }
    switch (key) {
        case Qt::Key_Asterisk:
            return 0x6A;
        case Qt::Key_Plus:
            return 0x6B;
        case Qt::Key_Minus:
            return 0x6D;
        case Qt::Key_Period:
        case Qt::Key_Comma:
            return 0x6E;
        case Qt::Key_Slash:
            return 0x6F;
        default:
            return std::nullopt;
    }
}

// Qt letter and digit key values pass through unchanged. F-keys count up from 0x70, so Key_F5
// gives 0x70 + 4 = 0x74. Any other key needs the table and yields nothing when it is not listed.
std::optional<std::uint32_t> plain_virtual_key(int key) {
    if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
        return static_cast<std::uint32_t>(key);
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) {
        return 0x70 + static_cast<std::uint32_t>(key - Qt::Key_F1);
    }
    static const std::map<int, std::uint32_t> table = {
        {Qt::Key_Backspace, 0x08}, {Qt::Key_Tab, 0x09},      {Qt::Key_Backtab, 0x09},
        {Qt::Key_Return, 0x0D},    {Qt::Key_Enter, 0x0D},    {Qt::Key_Shift, 0x10},
        {Qt::Key_Control, 0x11},   {Qt::Key_Alt, 0x12},      {Qt::Key_AltGr, 0x12},
        {Qt::Key_Pause, 0x13},     {Qt::Key_CapsLock, 0x14}, {Qt::Key_Escape, 0x1B},
        {Qt::Key_Space, 0x20},     {Qt::Key_PageUp, 0x21},   {Qt::Key_PageDown, 0x22},
        {Qt::Key_End, 0x23},       {Qt::Key_Home, 0x24},     {Qt::Key_Left, 0x25},
        {Qt::Key_Up, 0x26},        {Qt::Key_Right, 0x27},    {Qt::Key_Down, 0x28},
        {Qt::Key_Print, 0x2C},     {Qt::Key_Insert, 0x2D},   {Qt::Key_Delete, 0x2E},
        {Qt::Key_Meta, 0x5B},      {Qt::Key_Menu, 0x5D},     {Qt::Key_NumLock, 0x90},
        {Qt::Key_ScrollLock, 0x91}};
    const auto found = table.find(key);
    if (found == table.end()) {
        return std::nullopt;
    }
    return found->second;
}

}  // namespace

std::optional<ViewerKey> map_qt_key(int qt_key, Qt::KeyboardModifiers modifiers,
                                    std::uint32_t native_scan_code) {
    std::optional<platform::ScanCode> native;
    // Values below evdev_keycode_offset, including the 0 that means unknown, leave native empty;
    // larger ones are shifted down to the evdev code first.
    if (native_scan_code >= platform::evdev_keycode_offset) {
        native = platform::scan_for_evdev_code(
            static_cast<std::uint16_t>(native_scan_code - platform::evdev_keycode_offset));
    }
    const bool keypad = modifiers & Qt::KeypadModifier;
    // A keypad key that the keypad table does not know, such as Enter, falls through to the plain
    // table below.
    std::optional<std::uint32_t> vk =
        keypad ? keypad_virtual_key(qt_key) : std::optional<std::uint32_t>{};
    if (!vk) {
        vk = plain_virtual_key(qt_key);
    }
    // This is the last resort for a key Qt names with no known virtual key: the virtual key comes
    // from the physical key instead.
    if (!vk && native) {
        if (const auto from_scan = platform::virtual_key_for_scan(*native)) {
            vk = *from_scan;
        }
    }
    if (!vk) {
        return std::nullopt;
    }
    ViewerKey key{*vk, 0, false};
    // A known physical key always decides scan and extended, which keeps left and right Shift
    // apart. Without one, the virtual key's usual scan code is used, and scan stays 0 when there
    // is none.
    if (native) {
        key.scan = native->scan;
        key.extended = native->extended;
    } else if (const auto usual = platform::usual_scan_for_virtual_key(*vk)) {
        key.scan = usual->scan;
        key.extended = usual->extended;
        // The keypad's Enter is the extended twin of the main Enter.
        if (keypad && qt_key == Qt::Key_Enter) {
            key.extended = true;
        }
    }
    return key;
}

// Meta and keypad flags are dropped. Shift together with Alt gives 0x01 | 0x04 = 0x05.
std::uint32_t keyboard_modifier_bits(Qt::KeyboardModifiers modifiers) {
    return (modifiers & Qt::ShiftModifier ? input_modifier_shift : 0U) |
           (modifiers & Qt::ControlModifier ? input_modifier_ctrl : 0U) |
           (modifiers & Qt::AltModifier ? input_modifier_alt : 0U);
}

}  // namespace brenmarlow::client
