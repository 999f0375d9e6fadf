#pragma once
// The production services of the viewer mode: the Qt window with its file queue, and the viewer
// session run in it. The entry adds them to the client's services.

#include "client/viewer/viewer_mode.h"

namespace brenmarlow::client {

// Replaces create_window and run_viewer_session; an explicit --server (without --prefer-lan)
// skips the LAN search that discover_lan_server otherwise runs.
void install_viewer_mode_services(ViewerModeServices& services);

}  // namespace brenmarlow::client
