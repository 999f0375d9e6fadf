/*
 * Keeps the wall's slot tiles, its two probes and the account device refresh worker in step.
 * start_tile and clear_slot pair each slot's tile session with its device and route, and
 * stop_tiles stops them all. The refresh worker is started only when none is outstanding and the
 * wall is not closing. Shutdown sets the worker's stop flag, joins it, then drops its queued
 * results.
 */
#include "launcher/ui/screen_wall.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "launcher/ui/account_device_refresh.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

DeviceRefreshWorker::~DeviceRefreshWorker() {
    // The flag is set before joining so the worker stops posting however the wall is torn down.
    stop.store(true, std::memory_order_release);
    if (thread.joinable()) {
        thread.join();
    }
}

Slot::Slot() = default;
Slot::~Slot() = default;

// -1 marks every display position as empty until a page is assigned.
ScreenWall::ScreenWall() { visible_slot_order.fill(-1); }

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
    // Every tile is asked to stop first so their shutdowns run together. The second pass then
    // joins each tile and drops it.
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

void ScreenWall::start_tile(std::int32_t slot, const std::string& agent_id,
                            ScreenWallViewerConfig config, std::int32_t route_kind) {
    // slot must be in 0..99 because it indexes slot_records directly.
    Slot& record = slot_records[static_cast<std::size_t>(slot)];
    config.slot = slot;
    // Gates are made once per slot and reused by later tiles there, so every tile of a slot posts
    // through the same gates.
    if (!record.frame_gate) {
        record.frame_gate = std::make_shared<ScreenWallNotificationGate>();
    }
    if (!record.status_gate) {
        record.status_gate = std::make_shared<ScreenWallNotificationGate>();
    }
    config.frame_gate = record.frame_gate;
    config.status_gate = record.status_gate;

    auto session = std::make_unique<ScreenWallSession>();
    // The driver's hook, when set, replaces the real session start.
    if (const TileStarter& start = driver.hooks.start_tile) {
        start(*session, std::move(config));
    } else {
        start_screen_wall_session(*session, std::move(config));
    }
    record.session = std::move(session);
    // The new tile starts with no command state seen and takes over the slot's device and route.
    record.seen_command_state = 0;
    record.device_id = agent_id;
    record.route_kind = route_kind;
}

void ScreenWall::clear_slot(std::int32_t slot) {
    Slot& record = slot_records[static_cast<std::size_t>(slot)];
    if (record.session) {
        record.session->stop();
        record.session.reset();
    }
    record.seen_command_state = 0;
    record.device_id.clear();
    record.route_kind = route_none;
}

void ScreenWall::start_device_refresh(std::shared_ptr<account::AccountSession> session,
                                      WindowPort* port) {
    // The stop flag stays set once the wall closes, so no worker starts afterwards.
    if (!session || device_refresh_running || device_refresh.stop.load(std::memory_order_acquire)) {
        return;
    }
    // The previous worker is joined before the thread member is reassigned, because assigning over
    // a joinable std::thread terminates the program.
    join_device_refresh();
    device_refresh_running = true;
    DeviceRefreshTask task{std::move(session), port, &device_refresh.stop};
    try {
        device_refresh.thread = std::thread(refresh_account_devices, std::move(task));
    } catch (...) {
        // If the thread cannot be made, the running flag is cleared and the exception passes on.
        device_refresh_running = false;
        throw;
    }
}

void ScreenWall::join_device_refresh() {
    if (device_refresh.thread.joinable()) {
        device_refresh.thread.join();
    }
    device_refresh_running = false;
}

void ScreenWall::discard_device_refresh_results(WindowPort* port) {
    if (port != nullptr) {
        port->discard_posted(WindowMessage::account_refresh);
    }
}

void ScreenWall::shut_down_device_refresh(WindowPort* port) {
    device_refresh.stop.store(true, std::memory_order_release);
    join_device_refresh();
    // Discarding comes after the join so no result can be posted after the queue was cleared.
    discard_device_refresh_results(port);
}

void ScreenWall::stop_probes() {
    lan_probe->stop();
    public_probe->stop();
}

}  // namespace brenmarlow::launcher
