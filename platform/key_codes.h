#pragma once
// One key table for both ends of remote input: Windows virtual keys and set-1 scan codes travel
// on the wire; X servers with the evdev keycodes (keycode = evdev code + 8) receive them on the
// host, and the viewer builds them from X key events. Pure data, no X and no Qt.

#include <cstdint>
#include <optional>
#include <span>

namespace brenmarlow::platform {

// X keycodes of the evdev range sit this far above the kernel's input codes.
inline constexpr std::uint32_t evdev_keycode_offset = 8;

struct ScanCode {
    std::uint16_t scan = 0;  // set-1 make code without the E0 prefix
    bool extended = false;   // the E0 prefix
    bool operator==(const ScanCode&) const = default;
};

// A physical key: its set-1 code and the Linux input code of the same key.
struct ScanCodeRow {
    ScanCode scan;
    std::uint16_t evdev = 0;
};

// A virtual key: the X keysym it stands for (unshifted) and, where the key has one, the scan
// code a US keyboard usually gives it (0 when none).
struct VirtualKeyRow {
    std::uint16_t virtual_key = 0;
    std::uint32_t keysym = 0;
    ScanCode usual_scan;
};

std::span<const ScanCodeRow> scan_code_rows();
std::span<const VirtualKeyRow> virtual_key_rows();

std::optional<std::uint16_t> evdev_code_for_scan(ScanCode scan);
std::optional<ScanCode> scan_for_evdev_code(std::uint16_t evdev);
std::optional<std::uint32_t> keysym_for_virtual_key(std::uint32_t virtual_key);
// Left and right modifier keysyms give the generic key (VK_SHIFT, VK_CONTROL, VK_MENU), as a
// Windows key message would; the side is in the scan code.
std::optional<std::uint16_t> virtual_key_for_keysym(std::uint32_t keysym);
// The virtual key whose usual scan this is (the first row that has it); used where keys can only
// go by keysym.
std::optional<std::uint16_t> virtual_key_for_scan(ScanCode scan);
// The viewer's fallback when the window system gives no native scan code.
std::optional<ScanCode> usual_scan_for_virtual_key(std::uint32_t virtual_key);

}  // namespace brenmarlow::platform
