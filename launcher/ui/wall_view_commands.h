#pragma once
// The three controls that change which devices the wall shows without touching the device list:
// the search, the vertical scrolling of the wall and the density (the layout choice with its "-"
// and "+" buttons). Each changes one window member, re-lays the wall and reports the result on
// the status line; refresh failures reach the caller. UI thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

// Without leading and trailing white space (iswspace).
std::u16string trim_search_text(std::u16string_view text);

// Applies the search edit's trimmed text; the same text again does nothing.
void apply_search(LauncherWindow& window);
// Scrolls to the row, clamped to the wall's rows.
void scroll_wall_to(LauncherWindow& window, std::int32_t row);
// Takes the layout combo's choice; the first device on the page stays on the first row.
void apply_wall_density(LauncherWindow& window);
// One fixed grid fewer (negative direction) or more; nothing at either end.
void step_wall_density(LauncherWindow& window, std::int32_t direction);

}  // namespace brenmarlow::launcher
