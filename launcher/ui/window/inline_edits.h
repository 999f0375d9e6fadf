#pragma once
// The two inline rename edits, laid over a tile's title or a group row: pre-filled, all text
// selected, Return posts the commit, Escape the cancel, and a focus loss commits. Only one of each
// is open at a time. UI thread.

#include <cstdint>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/window/launcher_canvas.h"

namespace brenmarlow::launcher {

inline constexpr std::int32_t group_row_height_px = 34;
inline constexpr int group_name_max_length = 48;

void begin_screen_title_edit(LauncherCanvas& canvas, std::int32_t slot);
void cancel_screen_title_edit(LauncherCanvas& canvas);
void begin_group_name_edit(LauncherCanvas& canvas, std::int32_t group_index);
void cancel_group_name_edit(LauncherCanvas& canvas);

}  // namespace brenmarlow::launcher
