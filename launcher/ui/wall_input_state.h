#pragma once
// The window's records of remote input on the wall (keys and buttons held through the wall, the
// tiles each press reached), of the running file batch, and the neutral pointer and key events
// through which the window hands its mouse and keyboard to the wall. No Qt here: the window
// converts its own events into these.

#include <array>
#include <cstdint>
#include <string>

#include "input/viewer_input_event.h"
#include "launcher/ui/wall_layout.h"

namespace brenmarlow::launcher {

// One flag per wall slot.
using SlotFlags = std::array<bool, screen_wall_slot_count>;

// A key pressed through the wall and not yet released, with the tiles that took the press.
struct HeldKey {
    // vk in bits 0..31, scan code from bit 32, bit 63 for an extended key.
    std::uint64_t identity = 0;
    client::ViewerInputEvent down;
    SlotFlags targets{};
};

// A mouse button pressed through the wall, with the remote size its point was mapped with.
struct HeldButton {
    bool active = false;
    client::ViewerInputEvent down;
    std::int32_t width = 0;
    std::int32_t height = 0;
    SlotFlags targets{};
};

inline constexpr std::size_t held_button_count = 6;  // codes 0..5; 0 is never held

struct ScreenWallFileBatch {
    std::uint64_t batch_id = 0;  // 0: no batch
    SlotFlags targets{};
    std::array<std::uint64_t, screen_wall_slot_count> files_per_slot{};
    std::array<std::uint64_t, screen_wall_slot_count> bytes_per_slot{};
    std::uint64_t target_count = 0;
    std::uint64_t file_count = 0;  // a file sent to three tiles counts three
    std::uint64_t byte_count = 0;
    std::u16string name;  // the file's name when the batch has exactly one file
};

struct FileBatchProgress {
    bool active = false;
    bool in_progress = false;
    std::uint32_t percent = 0;
    std::uint64_t target_devices = 0;
    std::uint64_t devices_done = 0;
    std::uint64_t devices_failed = 0;
    std::uint64_t total_files = 0;
    std::uint64_t files_sent = 0;
    std::uint64_t files_failed = 0;
    std::int64_t bytes_done = 0;
    std::int64_t total_bytes = 0;
};

// A mouse event of the window over the wall, in client coordinates.
struct WallPointerEvent {
    client::ViewerInputEventType type = client::ViewerInputEventType::move;
    // 1 left, 2 right, 3 middle, 4 back, 5 forward; 0 none (also for moves and wheels).
    std::uint8_t button = 0;
    // Shift 0x01, Ctrl 0x02, Alt 0x04 at the time of the event, then the buttons down: left 0x08,
    // right 0x10, middle 0x20, back 0x40, forward 0x80.
    std::uint32_t modifiers = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t wheel_delta = 0;  // units of 120 per notch; wheels only
    std::uint64_t timestamp_ms = 0;
};

// A key event of the window, already in the wire's codes (virtual key and set-1 scan code).
struct WallKeyEvent {
    bool down = true;
    std::uint32_t vk = 0;
    std::uint32_t scan = 0;
    bool extended = false;
    bool auto_repeat = false;
    std::uint32_t modifiers = 0;  // Shift 0x01, Ctrl 0x02, Alt 0x04
    std::uint64_t timestamp_ms = 0;
};

}  // namespace brenmarlow::launcher
