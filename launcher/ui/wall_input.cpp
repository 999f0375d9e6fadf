/*
 * Asks the port to redraw the window, or does nothing without one.
 */
#include "launcher/ui/wall_input.h"

namespace brenmarlow::launcher {

void repaint_screen_wall(WindowPort* port) {
    if (port != nullptr) {
        port->invalidate(ControlId::window, false);
    }
}

}  // namespace brenmarlow::launcher
