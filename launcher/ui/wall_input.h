#pragma once
// Remote input from the wall: the focused tile, the three input modes (single control, group
// control to every visible online tile, view only), the mapping of window points into a tile's
// remote pixels with proportional rescaling to other tiles, and the record of held keys and
// buttons, so every press reaches exactly the tiles that later get its release.
//
// Threading: window thread only; queuing and control requests lock each tile's session.

#include <cstdint>
#include <optional>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/wall_input_state.h"

namespace brenmarlow::launcher {

struct RemotePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;  // the remote picture the point lies in
    std::int32_t height = 0;
    friend bool operator==(const RemotePoint&, const RemotePoint&) = default;
};

SlotFlags input_targets(const LauncherWindow& window);
bool focus_slot(LauncherWindow& window, std::int32_t slot);
void set_input_mode(LauncherWindow& window, bool group, bool view_only);
void request_control_on_targets(LauncherWindow& window, const SlotFlags& targets);
std::optional<RemotePoint> map_point_to_remote(const LauncherWindow& window, std::int32_t slot,
                                               std::int32_t x, std::int32_t y);
// Pointer events are rescaled from source_width x source_height to each tile's picture; the
// result flags the tiles that queued the event.
SlotFlags send_input_to_targets(LauncherWindow& window, const SlotFlags& targets,
                                const client::ViewerInputEvent& event, std::int32_t source_width,
                                std::int32_t source_height);
// False when the window should handle the event itself (an unhandled wheel scrolls the wall).
bool pointer_event(LauncherWindow& window, const WallPointerEvent& event);
bool key_event(LauncherWindow& window, const WallKeyEvent& event);
// Releases every held key and button on the tiles that took the press, and the mouse capture.
void end_tile_input(LauncherWindow& window);
void end_tile_input(LauncherWindow& window, std::uint64_t now_ms);

// Repaints the whole wall (the window's client area) when there is a window.
void repaint_screen_wall(LauncherWindow& window);

}  // namespace brenmarlow::launcher
