#pragma once
// The launcher window's child controls: made once, then only moved, re-texted, shown or hidden.
// The control product lays out a console of three areas (group sidebar, selection toolbar,
// connection settings panel) on every resize; the sharing product makes its home card once. Both
// keep the hidden settings controls that reading and saving settings need. UI thread.

#include "launcher/ui/window/launcher_canvas.h"

namespace brenmarlow::launcher {

class LauncherDispatcher;

inline constexpr char16_t search_cue_text[] = u"搜索设备 / Search devices";

void create_launcher_controls(LauncherCanvas& canvas, LauncherDispatcher& dispatcher);
// Control product only; a hide pass hides every console control.
void layout_console_controls(LauncherCanvas& canvas, LauncherDispatcher& dispatcher,
                             bool hide_pass);
void relayout_console_controls(LauncherCanvas& canvas, LauncherDispatcher& dispatcher);
void ensure_settings_controls(LauncherCanvas& canvas, LauncherDispatcher& dispatcher);
void create_sharing_home_controls(LauncherCanvas& canvas, LauncherDispatcher& dispatcher);

// The FPS edit at its place with its stepper keys and wheel.
void place_fps_edit(LauncherCanvas& canvas, LauncherDispatcher& dispatcher, const LayoutRect& at);

}  // namespace brenmarlow::launcher
