#pragma once
// What a screen-wall tile tells the operator in words: its title, a short state badge, a detail
// line and the accent colour of both. The order of the tests is the tile's state machine as the
// operator sees it; the first rule that applies decides. UI thread for the window overload; the
// state overload is pure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/build_flavor.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/paint_rules.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

struct ScreenWallTileSummary {
    std::u16string title;
    std::u16string badge;  // empty when no state applies
    std::u16string detail;
    RgbColor accent = palette::border;
};

// Everything the summary reads, gathered from the window.
struct TileSummaryInput {
    std::string device_id;  // empty: a free slot
    // The session's view copy; empty when the slot has no session.
    std::optional<ScreenWallTileView> view;
    bool online_state_complete = false;
    bool device_online = false;
    bool wall_paused = false;
};

ScreenWallTileSummary summarize_tile_state(const TileSummaryInput& input);
// A slot outside 0..99 is summarized as an empty slot.
ScreenWallTileSummary summarize_screen_wall_tile(const LauncherWindow& window, std::int32_t slot);

// The view copy of the slot's session; empty without a session or for a slot outside 0..99.
std::optional<ScreenWallTileView> slot_tile_view(const LauncherWindow& window, std::int32_t slot);

// "850 ms" below a second, else whole seconds and truncated tenths: "12.3 s".
std::u16string format_frame_age(std::uint64_t age_ms);
// Sent share of a file in whole percent, truncated; 0 of 0 is 0 and overshoot is 100.
std::uint32_t file_send_percent(std::uint64_t bytes_sent, std::uint64_t bytes_total);

}  // namespace brenmarlow::launcher
