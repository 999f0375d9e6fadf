#include "launcher/ui/screen_wall.h"

#include <algorithm>

#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

Slot::Slot() = default;
Slot::~Slot() = default;

ScreenWall::ScreenWall() {
    clear_device_indexes();
    visible_slot_order.fill(-1);
}

ScreenWall::~ScreenWall() = default;

void ScreenWall::clear_device_indexes() {
    for (Slot& slot : slot_records) {
        slot.device_index = no_device_index;
    }
}

bool ScreenWall::has_live_tile() const {
    return std::any_of(slot_records.begin(), slot_records.end(),
                       [](const Slot& slot) { return slot.session != nullptr; });
}

void ScreenWall::stop_tiles() {
    for (Slot& slot : slot_records) {
        if (slot.session) slot.session->request_stop();
    }
    for (Slot& slot : slot_records) {
        if (slot.session) {
            slot.session->stop();
            slot.session.reset();
        }
    }
}

void ScreenWall::stop_probes() {
    lan_probe->stop();
    public_probe->stop();
}

}  // namespace brenmarlow::launcher
