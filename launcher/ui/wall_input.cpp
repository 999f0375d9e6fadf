#include "launcher/ui/wall_input.h"

#include "launcher/ui/wall_file_batch.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

void repaint_screen_wall(WindowPort* port) {
    if (port != nullptr) {
        port->invalidate(ControlId::window, false);
    }
}

}  // namespace brenmarlow::launcher
