#pragma once
// One launcher window in Qt: the top-level widget around the canvas (and, in the control
// product, the one-line status bar below it), its dispatcher and its start-up.
// `run_launcher_window` builds one per call on the one QApplication of the process and runs a
// nested event loop until it closes. Tests give their own commands and dialogs and reach the
// running window. UI thread.

#include <QWidget>
#include <functional>

#include "launcher/agent_client_supervision.h"
#include "launcher/launcher_window_entry.h"
#include "launcher/owned_processes.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/window/launcher_canvas.h"
#include "launcher/ui/window/launcher_dispatch.h"
#include "launcher/ui/window/launcher_seams.h"

class QLabel;

namespace brenmarlow::launcher {

inline constexpr int share_client_width_px = 960;
inline constexpr int share_client_height_px = 640;

// The product a window class name stands for; any other name opens the plain launcher.
BuildFlavor flavor_of_window_class(std::string_view class_name);

// What a running window offers to the code that started it.
struct LauncherSession {
    LauncherWindow& window;
    LauncherCanvas& canvas;
    LauncherDispatcher& dispatcher;
    QWidget& top;
    QLabel* status_bar = nullptr;  // the control product's bar below the canvas
};

struct LauncherWindowSetup {
    // Tests put their fake in front of the launcher's own commands (given) and return it; unset,
    // the window uses the launcher's own.
    std::function<LauncherCommands&(LauncherCommands& core, LauncherWindow& window)> commands;
    LauncherDialogs* dialogs = nullptr;  // the Qt dialogs when null
    std::function<void(LauncherContext&)> adjust_context;
    // Called once the start-up messages are posted, before the loop runs.
    std::function<void(LauncherSession&)> started;
    // Whether a loaded profile asks for the wall to come back; the wall's own rule when unset.
    std::function<bool(const LauncherWindow&)> should_restore_wall;
};

int run_launcher_window_with(const LauncherWindowArguments& arguments, bool& logged_out,
                             LauncherWindowSetup setup);

}  // namespace brenmarlow::launcher
