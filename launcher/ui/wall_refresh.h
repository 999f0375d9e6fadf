#pragma once
// What the screen wall's driver checks and reads beside the wall: the device ids a relay or the
// account may report and their escaping for the log, and the video settings the controls show.
// The driver itself (the route table, the rebuild of the 100 slots from the device list, the
// tiles it starts, keeps, re-tunes or stops) is `ScreenWall`'s (screen_wall.h).
//
// Threading: the launcher window's thread only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/launcher_records.h"
#include "launcher/ui/window_port.h"

namespace brenmarlow::launcher {

// Host ids a relay may report: printable ASCII without blanks, at most this long.
inline constexpr std::size_t relay_device_id_max_bytes = 128;

// Ids a relay lists as hosts: printable ASCII 0x21..0x7E, 1 to 128 bytes.
bool is_acceptable_relay_device_id(std::string_view id);
// Ids of the account's device list: canonical UUIDv4 texts.
bool is_acceptable_account_device_id(std::string_view id);
// The id with every byte outside 0x21..0x7E (and the backslash) written as \xNN.
std::string escape_device_id(std::string_view id);

// The codec, FPS and quality preset the window's controls show now.
struct WallVideoSettings {
    std::string codec;
    std::int32_t fps = 0;
    VideoQualityPreset preset;
};
WallVideoSettings wall_video_settings(WindowPort* port);

}  // namespace brenmarlow::launcher
