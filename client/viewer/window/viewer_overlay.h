#pragma once
// What the viewer draws over the picture: a status text box or the statistics card. GUI thread
// only.

#include <optional>
#include <string>

#include "client/viewer/viewer_window_interface.h"
#include "client/viewer/viewer_window_logic.h"

class QPainter;
class QRegion;

namespace brenmarlow::client {

// dirty: the region being repainted; the statistics card is laid out and drawn only where it
// meets it (a picture repainted in a few small rectangles leaves the card as it is).
void draw_status_overlay(QPainter& painter, const QRegion& dirty, const ViewerRect& target,
                         const std::string& status,
                         const std::optional<ViewerStatsSnapshot>& stats, bool frame_drawn,
                         bool expanded);

}  // namespace brenmarlow::client
