/*
 * Translates keys between PC set-1 scan codes (each a code and an E0 flag), Linux input codes, and
 * Windows-style virtual keys with their US-layout X keysyms. Two constant tables hold all of it.
 * One pairs scan codes with input codes. The other gives each virtual key a keysym and the scan
 * code it usually comes from, left empty for keys that have none. Every lookup is a linear search
 * of one table that returns the first matching row, so where a value sits in more than one row,
 * table order decides the answer.
 */
#include "platform/key_codes.h"

namespace brenmarlow::platform {
namespace {

// Set-1 codes 0x01..0x53 without E0 equal their Linux input codes.
constexpr ScanCodeRow scan_table[] = {
    {{0x01, false}, 1},   {{0x02, false}, 2},  {{0x03, false}, 3},  {{0x04, false}, 4},
    {{0x05, false}, 5},   {{0x06, false}, 6},  {{0x07, false}, 7},  {{0x08, false}, 8},
    {{0x09, false}, 9},   {{0x0A, false}, 10}, {{0x0B, false}, 11}, {{0x0C, false}, 12},
    {{0x0D, false}, 13},  {{0x0E, false}, 14}, {{0x0F, false}, 15}, {{0x10, false}, 16},
    {{0x11, false}, 17},  {{0x12, false}, 18}, {{0x13, false}, 19}, {{0x14, false}, 20},
    {{0x15, false}, 21},  {{0x16, false}, 22}, {{0x17, false}, 23}, {{0x18, false}, 24},
    {{0x19, false}, 25},  {{0x1A, false}, 26}, {{0x1B, false}, 27}, {{0x1C, false}, 28},
    {{0x1D, false}, 29},  {{0x1E, false}, 30}, {{0x1F, false}, 31}, {{0x20, false}, 32},
    {{0x21, false}, 33},  {{0x22, false}, 34}, {{0x23, false}, 35}, {{0x24, false}, 36},
    {{0x25, false}, 37},  {{0x26, false}, 38}, {{0x27, false}, 39}, {{0x28, false}, 40},
    {{0x29, false}, 41},  {{0x2A, false}, 42}, {{0x2B, false}, 43}, {{0x2C, false}, 44},
    {{0x2D, false}, 45},  {{0x2E, false}, 46}, {{0x2F, false}, 47}, {{0x30, false}, 48},
    {{0x31, false}, 49},  {{0x32, false}, 50}, {{0x33, false}, 51}, {{0x34, false}, 52},
    {{0x35, false}, 53},  {{0x36, false}, 54}, {{0x37, false}, 55}, {{0x38, false}, 56},
    {{0x39, false}, 57},  {{0x3A, false}, 58}, {{0x3B, false}, 59}, {{0x3C, false}, 60},
    {{0x3D, false}, 61},  {{0x3E, false}, 62}, {{0x3F, false}, 63}, {{0x40, false}, 64},
    {{0x41, false}, 65},  {{0x42, false}, 66}, {{0x43, false}, 67}, {{0x44, false}, 68},
    {{0x45, false}, 119},  // Pause (the Windows scan without E1)
    {{0x46, false}, 70},  {{0x47, false}, 71}, {{0x48, false}, 72}, {{0x49, false}, 73},
    {{0x4A, false}, 74},  {{0x4B, false}, 75}, {{0x4C, false}, 76}, {{0x4D, false}, 77},
    {{0x4E, false}, 78},  {{0x4F, false}, 79}, {{0x50, false}, 80}, {{0x51, false}, 81},
    {{0x52, false}, 82},  {{0x53, false}, 83}, {{0x56, false}, 86},  // 102nd key
    {{0x57, false}, 87},                                             // F11
    {{0x58, false}, 88},                                             // F12
    {{0x64, false}, 183},                                            // F13
    {{0x65, false}, 184},                                            // F14
    {{0x66, false}, 185},                                            // F15
    {{0x67, false}, 186},                                            // F16
    {{0x68, false}, 187},                                            // F17
    {{0x69, false}, 188},                                            // F18
    {{0x6A, false}, 189},                                            // F19
    {{0x6B, false}, 190},                                            // F20
    {{0x6C, false}, 191},                                            // F21
    {{0x6D, false}, 192},                                            // F22
    {{0x6E, false}, 193},                                            // F23
    {{0x76, false}, 194},                                            // F24
    {{0x70, false}, 93},                                             // Katakana/Hiragana
    {{0x73, false}, 89},                                             // Ro
    {{0x79, false}, 92},                                             // Henkan
    {{0x7B, false}, 94},                                             // Muhenkan
    {{0x7D, false}, 124},                                            // Yen
    {{0x7E, false}, 121},                                            // keypad comma
    {{0x10, true}, 165},                                             // previous track
    {{0x19, true}, 163},                                             // next track
    {{0x1C, true}, 96},                                              // keypad Enter
    {{0x1D, true}, 97},                                              // right Ctrl
    {{0x20, true}, 113},                                             // mute
    {{0x21, true}, 140},                                             // calculator
    {{0x22, true}, 164},                                             // play/pause
    {{0x24, true}, 166},                                             // stop media
    {{0x2E, true}, 114},                                             // volume down
    {{0x30, true}, 115},                                             // volume up
    {{0x32, true}, 172},                                             // browser home
    {{0x35, true}, 98},                                              // keypad divide
    {{0x37, true}, 99},                                              // Print Screen
    {{0x38, true}, 100},                                             // right Alt
    {{0x45, true}, 69},                                              // Num Lock
    {{0x47, true}, 102},                                             // Home
    {{0x48, true}, 103},                                             // Up
    {{0x49, true}, 104},                                             // Page Up
    {{0x4B, true}, 105},                                             // Left
    {{0x4D, true}, 106},                                             // Right
    {{0x4F, true}, 107},                                             // End
    {{0x50, true}, 108},                                             // Down
    {{0x51, true}, 109},                                             // Page Down
    {{0x52, true}, 110},                                             // Insert
    {{0x53, true}, 111},                                             // Delete
    {{0x5B, true}, 125},                                             // left Windows
    {{0x5C, true}, 126},                                             // right Windows
    {{0x5D, true}, 127},                                             // Menu
    {{0x5E, true}, 116},                                             // power
    {{0x5F, true}, 142},                                             // sleep
    {{0x63, true}, 143},                                             // wake
    {{0x65, true}, 217},                                             // browser search
    {{0x66, true}, 156},                                             // favorites
    {{0x67, true}, 173},                                             // browser refresh
    {{0x68, true}, 128},                                             // browser stop
    {{0x69, true}, 159},                                             // browser forward
    {{0x6A, true}, 158},                                             // browser back
    {{0x6B, true}, 157},                                             // my computer
    {{0x6C, true}, 155},                                             // mail
    {{0x6D, true}, 226},                                             // media select
};

// Keysyms of the US layout; VK_PAUSE has a scan code but is always sent by virtual key.
constexpr VirtualKeyRow virtual_key_table[] = {
    {0x08, 0xff08, {0x0E, false}},  // Backspace
    {0x09, 0xff09, {0x0F, false}},  // Tab
    {0x0C, 0xff0b, {0x4C, false}},  // Clear (keypad 5 without Num Lock)
    {0x0D, 0xff0d, {0x1C, false}},  // Return
    {0x10, 0xffe1, {0x2A, false}},  // Shift
    {0x11, 0xffe3, {0x1D, false}},  // Control
    {0x12, 0xffe9, {0x38, false}},  // Alt
    {0x13, 0xff13, {0x45, false}},  // Pause
    {0x14, 0xffe5, {0x3A, false}},  // Caps Lock
    {0x1B, 0xff1b, {0x01, false}},  // Escape
    {0x20, 0x20, {0x39, false}},    // space
    {0x21, 0xff55, {0x49, true}},   // Page Up
    {0x22, 0xff56, {0x51, true}},   // Page Down
    {0x23, 0xff57, {0x4F, true}},   // End
    {0x24, 0xff50, {0x47, true}},   // Home
    {0x25, 0xff51, {0x4B, true}},   // Left
    {0x26, 0xff52, {0x48, true}},   // Up
    {0x27, 0xff53, {0x4D, true}},   // Right
    {0x28, 0xff54, {0x50, true}},   // Down
    {0x29, 0xff60, {}},             // Select
    {0x2B, 0xff62, {}},             // Execute
    {0x2C, 0xff61, {0x37, true}},   // Print Screen
    {0x2D, 0xff63, {0x52, true}},   // Insert
    {0x2E, 0xffff, {0x53, true}},   // Delete
    {0x2F, 0xff6a, {}},             // Help
    {0x30, 0x30, {0x0B, false}},    // 0
    {0x31, 0x31, {0x02, false}},
    {0x32, 0x32, {0x03, false}},
    {0x33, 0x33, {0x04, false}},
    {0x34, 0x34, {0x05, false}},
    {0x35, 0x35, {0x06, false}},
    {0x36, 0x36, {0x07, false}},
    {0x37, 0x37, {0x08, false}},
    {0x38, 0x38, {0x09, false}},
    {0x39, 0x39, {0x0A, false}},
    {0x41, 0x61, {0x1E, false}},  // A
    {0x42, 0x62, {0x30, false}},
    {0x43, 0x63, {0x2E, false}},
    {0x44, 0x64, {0x20, false}},
    {0x45, 0x65, {0x12, false}},
    {0x46, 0x66, {0x21, false}},
    {0x47, 0x67, {0x22, false}},
    {0x48, 0x68, {0x23, false}},
    {0x49, 0x69, {0x17, false}},
    {0x4A, 0x6a, {0x24, false}},
    {0x4B, 0x6b, {0x25, false}},
    {0x4C, 0x6c, {0x26, false}},
    {0x4D, 0x6d, {0x32, false}},
    {0x4E, 0x6e, {0x31, false}},
    {0x4F, 0x6f, {0x18, false}},
    {0x50, 0x70, {0x19, false}},
    {0x51, 0x71, {0x10, false}},
    {0x52, 0x72, {0x13, false}},
    {0x53, 0x73, {0x1F, false}},
    {0x54, 0x74, {0x14, false}},
    {0x55, 0x75, {0x16, false}},
    {0x56, 0x76, {0x2F, false}},
    {0x57, 0x77, {0x11, false}},
    {0x58, 0x78, {0x2D, false}},
    {0x59, 0x79, {0x15, false}},
    {0x5A, 0x7a, {0x2C, false}},
    {0x5B, 0xffeb, {0x5B, true}},      // left Windows
    {0x5C, 0xffec, {0x5C, true}},      // right Windows
    {0x5D, 0xff67, {0x5D, true}},      // Menu
    {0x5F, 0x1008ff2f, {0x5F, true}},  // Sleep
    {0x60, 0xffb0, {0x52, false}},     // keypad 0
    {0x61, 0xffb1, {0x4F, false}},
    {0x62, 0xffb2, {0x50, false}},
    {0x63, 0xffb3, {0x51, false}},
    {0x64, 0xffb4, {0x4B, false}},
    {0x65, 0xffb5, {0x4C, false}},
    {0x66, 0xffb6, {0x4D, false}},
    {0x67, 0xffb7, {0x47, false}},
    {0x68, 0xffb8, {0x48, false}},
    {0x69, 0xffb9, {0x49, false}},
    {0x6A, 0xffaa, {0x37, false}},  // keypad *
    {0x6B, 0xffab, {0x4E, false}},  // keypad +
    {0x6C, 0xffac, {}},             // keypad separator
    {0x6D, 0xffad, {0x4A, false}},  // keypad -
    {0x6E, 0xffae, {0x53, false}},  // keypad .
    {0x6F, 0xffaf, {0x35, true}},   // keypad /
    {0x70, 0xffbe, {0x3B, false}},  // F1
    {0x71, 0xffbf, {0x3C, false}},
    {0x72, 0xffc0, {0x3D, false}},
    {0x73, 0xffc1, {0x3E, false}},
    {0x74, 0xffc2, {0x3F, false}},
    {0x75, 0xffc3, {0x40, false}},
    {0x76, 0xffc4, {0x41, false}},
    {0x77, 0xffc5, {0x42, false}},
    {0x78, 0xffc6, {0x43, false}},
    {0x79, 0xffc7, {0x44, false}},
    {0x7A, 0xffc8, {0x57, false}},
    {0x7B, 0xffc9, {0x58, false}},
    {0x7C, 0xffca, {0x64, false}},
    {0x7D, 0xffcb, {0x65, false}},
    {0x7E, 0xffcc, {0x66, false}},
    {0x7F, 0xffcd, {0x67, false}},
    {0x80, 0xffce, {0x68, false}},
    {0x81, 0xffcf, {0x69, false}},
    {0x82, 0xffd0, {0x6A, false}},
    {0x83, 0xffd1, {0x6B, false}},
    {0x84, 0xffd2, {0x6C, false}},
    {0x85, 0xffd3, {0x6D, false}},
    {0x86, 0xffd4, {0x6E, false}},
    {0x87, 0xffd5, {0x76, false}},
    {0x90, 0xff7f, {0x45, true}},      // Num Lock
    {0x91, 0xff14, {0x46, false}},     // Scroll Lock
    {0xA0, 0xffe1, {0x2A, false}},     // left Shift
    {0xA1, 0xffe2, {0x36, false}},     // right Shift
    {0xA2, 0xffe3, {0x1D, false}},     // left Control
    {0xA3, 0xffe4, {0x1D, true}},      // right Control
    {0xA4, 0xffe9, {0x38, false}},     // left Alt
    {0xA5, 0xffea, {0x38, true}},      // right Alt
    {0xA6, 0x1008ff26, {0x6A, true}},  // browser back
    {0xA7, 0x1008ff27, {0x69, true}},  // browser forward
    {0xA8, 0x1008ff29, {0x67, true}},  // browser refresh
    {0xA9, 0x1008ff28, {0x68, true}},  // browser stop
    {0xAA, 0x1008ff1b, {0x65, true}},  // browser search
    {0xAB, 0x1008ff30, {0x66, true}},  // favorites
    {0xAC, 0x1008ff18, {0x32, true}},  // browser home
    {0xAD, 0x1008ff12, {0x20, true}},  // mute
    {0xAE, 0x1008ff11, {0x2E, true}},  // volume down
    {0xAF, 0x1008ff13, {0x30, true}},  // volume up
    {0xB0, 0x1008ff17, {0x19, true}},  // next track
    {0xB1, 0x1008ff16, {0x10, true}},  // previous track
    {0xB2, 0x1008ff15, {0x24, true}},  // stop media
    {0xB3, 0x1008ff14, {0x22, true}},  // play/pause
    {0xB4, 0x1008ff19, {0x6C, true}},  // mail
    {0xB5, 0x1008ff32, {0x6D, true}},  // media select
    {0xBA, 0x3b, {0x27, false}},       // ; (US)
    {0xBB, 0x3d, {0x0D, false}},       // =
    {0xBC, 0x2c, {0x33, false}},       // ,
    {0xBD, 0x2d, {0x0C, false}},       // -
    {0xBE, 0x2e, {0x34, false}},       // .
    {0xBF, 0x2f, {0x35, false}},       // / (US)
    {0xC0, 0x60, {0x29, false}},       // ` (US)
    {0xDB, 0x5b, {0x1A, false}},       // [ (US)
    {0xDC, 0x5c, {0x2B, false}},       // \ (US)
    {0xDD, 0x5d, {0x1B, false}},       // ] (US)
    {0xDE, 0x27, {0x28, false}},       // ' (US)
    {0xE2, 0x3c, {0x56, false}},       // 102nd key
};

}  // namespace

// The span views the static table itself, so it stays valid for the whole program. It walks the
// rows in table order, the same order every lookup below searches in.
std::span<const ScanCodeRow> scan_code_rows() { return scan_table; }

// The same for the virtual-key table. Its Shift, Control and Alt rows (0x10 to 0x12) share both
// keysym and usual scan with the left-hand rows 0xA0, 0xA2 and 0xA4 further down.
std::span<const VirtualKeyRow> virtual_key_rows() { return virtual_key_table; }

// The code and the E0 flag must both match, and each pair sits in only one row. {0x1D, false}
// gives 29 by the identity rule above, while {0x1D, true} gives 97, right Control. Pause breaks
// that rule: {0x45, false} gives 119, and 69 belongs to {0x45, true}, Num Lock.
std::optional<std::uint16_t> evdev_code_for_scan(ScanCode scan) {
    for (const auto& row : scan_table) {
        if (row.scan == scan) return row.evdev;
    }
    // A pair without a row, such as 0x54 or 0x5A without E0, gives nothing.
    return std::nullopt;
}

// No input code appears in two rows, so this reverse search does not depend on table order. 97
// gives {0x1D, true} and 119 gives {0x45, false}. An input code without a row, such as 84, gives
// nothing.
std::optional<ScanCode> scan_for_evdev_code(std::uint16_t evdev) {
    for (const auto& row : scan_table) {
        if (row.evdev == evdev) return row.scan;
    }
    return std::nullopt;
}

// Each virtual key has one row, so this is a direct lookup. 0x25 (Left) gives 0xff51 and 0x41 (A)
// gives 0x61. A virtual key without a row, such as 0x0A, gives nothing.
std::optional<std::uint32_t> keysym_for_virtual_key(std::uint32_t virtual_key) {
    for (const auto& row : virtual_key_table) {
        if (row.virtual_key == virtual_key) return row.keysym;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> virtual_key_for_keysym(std::uint32_t keysym) {
    // The first row of a keysym is its generic key: VK_SHIFT comes before VK_LSHIFT.
    constexpr std::uint32_t shift_r = 0xffe2, control_r = 0xffe4, alt_r = 0xffea;
    // The right-hand keysyms sit only in their own rows (0xA1, 0xA3 and 0xA5), so the search below
    // would return those sided keys. These checks send them to the generic key, where their
    // left-hand keysyms already go, so 0xffe1 and 0xffe2 both give 0x10.
    if (keysym == shift_r) return std::uint16_t{0x10};
    if (keysym == control_r) return std::uint16_t{0x11};
    if (keysym == alt_r) return std::uint16_t{0x12};
    // Outside those three pairs every keysym has a single row, so the first match is the only one.
    // A keysym without a row gives nothing.
    for (const auto& row : virtual_key_table) {
        if (row.keysym == keysym) return row.virtual_key;
    }
    return std::nullopt;
}

// Finds the virtual key whose usual scan equals `scan`, and the first row wins where rows share
// one. {0x2A, false} gives 0x10 (Shift) rather than 0xA0, and {0x4C, false} gives 0x0C (Clear)
// rather than the later keypad row 0x65. Yet {0x1D, true} gives 0xA3 (right Control), since no
// generic row holds that pair.
std::optional<std::uint16_t> virtual_key_for_scan(ScanCode scan) {
    // Scan 0 is turned away first, whatever its E0 flag. The rows of keys without a scan, such as
    // Select, Execute and Help, hold an empty code that would otherwise match it.
    if (scan.scan == 0) return std::nullopt;
    for (const auto& row : virtual_key_table) {
        if (row.usual_scan == scan) return row.virtual_key;
    }
    return std::nullopt;
}

// Returns the usual scan of a virtual key straight from its row. 0x2E (Delete) gives {0x53, true}
// and 0x6E (keypad .) gives {0x53, false}: the same code, told apart only by E0.
std::optional<ScanCode> usual_scan_for_virtual_key(std::uint32_t virtual_key) {
    for (const auto& row : virtual_key_table) {
        if (row.virtual_key == virtual_key) {
            // A row with an empty scan, such as 0x29 (Select) or 0x6C (keypad separator), answers
            // nothing rather than a zero code.
            if (row.usual_scan.scan == 0) return std::nullopt;
            // The result need not lead back to the same key. 0xA0 (left Shift) gives {0x2A,
            // false}, which virtual_key_for_scan turns into 0x10.
            return row.usual_scan;
        }
    }
    // A virtual key without a row also gives nothing.
    return std::nullopt;
}

}  // namespace brenmarlow::platform
