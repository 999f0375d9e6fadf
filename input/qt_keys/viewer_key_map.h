#pragma once
// Qt keys to the virtual-key codes, set-1 scan codes and extended flags that travel on the wire.
// Pure functions; safe from any thread.

#include <Qt>
#include <cstdint>
#include <optional>

namespace brenmarlow::client {

struct ViewerKey {
    std::uint32_t vk = 0;
    std::uint32_t scan = 0;
    bool extended = false;
};

// The virtual key from the Qt key (the scan code's key when Qt names none), the scan code from
// the X key code (`native_scan_code`, 0 when unknown: the key's usual scan code then). Shift,
// Ctrl and Alt give their generic virtual keys; the scan code tells left from right.
std::optional<ViewerKey> map_qt_key(int qt_key, Qt::KeyboardModifiers modifiers,
                                    std::uint32_t native_scan_code);

// Bit 0 Shift, bit 1 Ctrl, bit 2 Alt.
std::uint32_t keyboard_modifier_bits(Qt::KeyboardModifiers modifiers);

}  // namespace brenmarlow::client
