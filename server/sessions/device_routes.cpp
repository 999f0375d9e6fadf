/*
 * Hands out one DeviceRouteState per device id and issues per-role publication tokens inside it.
 * The store keeps only weak references keyed by device id, so a state lives as long as callers
 * hold it. Its deleter calls back into the store to drop the table entry, and the serial keeps
 * that from removing a newer state of the same device. issue_publication_token needs the state's
 * route_mutex held.
 */
#include "server/sessions/device_routes.h"

#include <limits>
#include <stdexcept>
#include <thread>

namespace brenmarlow::server {

// Slots 0 to 3 follow the order of publication_tokens; for example, "viewer-cursor" gives 3.
std::size_t publication_role_slot(std::string_view role) {
    if (role == "host") {
        return 0;
    }
    if (role == "viewer") {
        return 1;
    }
    if (role == "host-cursor") {
        return 2;
    }
    if (role == "viewer-cursor") {
        return 3;
    }
    throw std::invalid_argument("Unknown session publication role.");
}

std::uint64_t issue_publication_token(DeviceRouteState& state, std::string_view role) {
    // Tokens start at 1 and the largest value is never handed out, so an issued token is never 0.
    // The role lookup below throws before the counter moves.
    if (state.next_publication_token == std::numeric_limits<std::uint64_t>::max()) {
        throw std::overflow_error("Session publication token space exhausted.");
    }
    const std::size_t slot = publication_role_slot(role);
    const std::uint64_t token = state.next_publication_token++;
    state.publication_tokens[slot] = token;
    return token;
}

std::shared_ptr<DeviceRouteStateStore> DeviceRouteStateStore::create() {
    return std::shared_ptr<DeviceRouteStateStore>(new DeviceRouteStateStore());
}

DeviceRouteStatePtr DeviceRouteStateStore::acquire(const std::string& device_id) {
    const std::lock_guard lock(mutex_);
    const auto entry = states_.find(device_id);
    if (entry != states_.end()) {
        // An entry whose state is gone cannot be locked, so it is erased and a state with a new
        // serial is built in its place.
        if (DeviceRouteStatePtr live = entry->second.state.lock()) {
            return live;
        }
        states_.erase(entry);
    }

    const std::uint64_t serial = next_serial_++;
    auto owned = std::make_unique<DeviceRouteState>(device_id, serial);
    // The state is freed before release runs, so the entry is already expired when release looks
    // at it.
    auto deleter = [store = weak_from_this(), device_id, serial](DeviceRouteState* released) {
        // Only a state the table refers to needs its entry removed.
        std::shared_ptr<DeviceRouteStateStore> owner;
        // in_store is set only once the table entry exists. A state destroyed before that point is
        // destroyed while this thread holds mutex_, and it skips release, which would take mutex_
        // again.
        if (released->in_store) {
            owner = store.lock();
        }
        delete released;
        if (owner) {
            owner->release(device_id, serial);
        }
    };
    // On failure the shared_ptr constructor runs the deleter itself.
    DeviceRouteStatePtr state(owned.release(), std::move(deleter));
    states_[device_id] = Entry{state, serial};
    state->in_store = true;
    return state;
}

void DeviceRouteStateStore::release(const std::string& device_id, std::uint64_t serial) noexcept {
    try {
        const std::lock_guard lock(mutex_);
        const auto entry = states_.find(device_id);
        // A newer state of the same device may have taken the entry meanwhile.
        if (entry != states_.end() && entry->second.serial == serial &&
            entry->second.state.expired()) {
            states_.erase(entry);
        }
    } catch (...) {
        // Releasing a state must never throw; a stale entry is erased by the next acquire.
    }
}

std::size_t DeviceRouteStateStore::size() {
    const std::lock_guard lock(mutex_);
    return states_.size();
}

}  // namespace brenmarlow::server
