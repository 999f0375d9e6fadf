#pragma once
// What the viewer draws over the picture: a status text box or the statistics card. GUI thread
// only.

#include <optional>
#include <string>

#include "client/viewer/viewer_window_interface.h"
#include "client/viewer/viewer_window_logic.h"

class QPainter;

namespace brenmarlow::client {

void draw_status_overlay(QPainter& painter, const ViewerRect& target, const std::string& status,
                         const std::optional<ViewerStatsSnapshot>& stats, bool frame_drawn,
                         bool expanded);

}  // namespace brenmarlow::client
