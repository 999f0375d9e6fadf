/*
 * Shared steps of wall commands: ending tile input through an optional hook, asking whether a file
 * batch runs, and repainting the wall.
 */
#include "launcher/ui/wall_command_support.h"

#include "launcher/text_utilities.h"
#include "launcher/ui/wall_input.h"
#include "launcher/ui/wall_refresh.h"

namespace brenmarlow::launcher {

void end_focused_tile_input(LauncherWindow& window) {
    if (const auto& end_input = window.wall.driver.hooks.end_tile_input) {
        end_input();
    }
    // The focus is cleared even when no end-input hook is installed.
    window.wall.focused_slot = -1;
}

bool file_batch_running(const LauncherWindow& window) {
    // With no callback installed, no batch counts as running.
    return window.file_batch_in_progress && window.file_batch_in_progress();
}

void repaint_wall_view(LauncherWindow& window) { repaint_screen_wall(window.port); }

}  // namespace brenmarlow::launcher
