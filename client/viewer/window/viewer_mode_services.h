#pragma once
// The production services of the viewer mode: the Qt window with its file queue, and the viewer
// session run in it. The entry adds them to the client's services.

#include "client/host/viewer_mode.h"

namespace brenmarlow::client {

// Replaces create_window and run_viewer_session; leaves discover_lan_server as it is.
void install_viewer_mode_services(ViewerModeServices& services);

}  // namespace brenmarlow::client
