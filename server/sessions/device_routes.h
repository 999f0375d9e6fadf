#pragma once
// Per-device route state shared by every session of one device id, the store that hands it
// out.
//
// Threading: DeviceRouteStateStore::acquire is safe from any thread; the store's `mutex_`
// guards `states_` and `next_serial_`. A DeviceRouteState's `device_id` and `serial` never
// change; `in_store` is written once by the store before the state is handed out;
// `next_publication_token` and `publication_tokens` are guarded by its `route_mutex`. A state
// may outlive its store: its release then only frees it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "server/connection/ranked_mutex.h"

namespace brenmarlow::server {

struct FanoutSnapshot;

struct DeviceRouteState {
    DeviceRouteState(std::string device_id_value, std::uint64_t serial_value)
        : device_id(std::move(device_id_value)), serial(serial_value) {}
    DeviceRouteState(const DeviceRouteState&) = delete;
    DeviceRouteState& operator=(const DeviceRouteState&) = delete;

    const std::string device_id;
    const std::uint64_t serial;  // tells this state apart from a later one of the same device
    bool in_store = false;
    // Ranked as in the lock order of docs/architecture.md.
    RankedMutex route_mutex{LockRank::route};
    RankedMutex fanout_mutex{LockRank::fanout};
    RankedMutex stream_signal_mutex{LockRank::stream_signal};
    RankedMutex stream_control_mutex{LockRank::stream_control};
    RankedMutex device_video_mutex{LockRank::device_video};
    // The fan-out of the device's host at the last generation one was built for; guarded by
    // fanout_mutex.
    std::shared_ptr<const FanoutSnapshot> fanout_snapshot;
    std::uint64_t next_publication_token = 1;
    // Current publication token per role: host, viewer, host-cursor, viewer-cursor.
    std::array<std::uint64_t, 4> publication_tokens{};
};

using DeviceRouteStatePtr = std::shared_ptr<DeviceRouteState>;

// Index of a role text in DeviceRouteState::publication_tokens; std::invalid_argument
// "Unknown session publication role." for any other text.
std::size_t publication_role_slot(std::string_view role);

// Draws the device's next publication token and records it as current for the role. The
// caller holds the state's route_mutex. Throws std::overflow_error when the token space is
// exhausted and std::invalid_argument for an unknown role; nothing changes then.
std::uint64_t issue_publication_token(DeviceRouteState& state, std::string_view role);

class DeviceRouteStateStore : public std::enable_shared_from_this<DeviceRouteStateStore> {
  public:
    // The store hands its states a weak reference to itself, so it lives in a shared_ptr.
    static std::shared_ptr<DeviceRouteStateStore> create();

    DeviceRouteStateStore(const DeviceRouteStateStore&) = delete;
    DeviceRouteStateStore& operator=(const DeviceRouteStateStore&) = delete;

    // The live state of the device, or a new one (new serial, fresh tokens) when none lives.
    DeviceRouteStatePtr acquire(const std::string& device_id);

    // Number of table entries; for diagnostics and tests.
    std::size_t size();

  private:
    struct Entry {
        std::weak_ptr<DeviceRouteState> state;
        std::uint64_t serial = 0;
    };

    DeviceRouteStateStore() = default;
    void release(const std::string& device_id, std::uint64_t serial) noexcept;

    std::mutex mutex_;
    std::unordered_map<std::string, Entry> states_;
    std::uint64_t next_serial_ = 1;
};

}  // namespace brenmarlow::server
