#pragma once
// One slot of the screen wall as a record: the device it shows, its route, its notice tokens and
// gates, its hit rectangles, the fullscreen monitor it started and its tile session. The wall
// (screen_wall.h) keeps 100 of them in a `PerSlot`.
//
// Threading: the launcher window's thread; the tile's own threads reach only the session and
// the gates.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/layout_rect.h"
#include "launcher/ui/wall_layout.h"

namespace brenmarlow::launcher {

class ScreenWallSession;
class ScreenWallNotificationGate;

inline constexpr std::size_t no_device_index = std::numeric_limits<std::size_t>::max();

template <typename T>
using PerSlot = std::array<T, screen_wall_slot_count>;

// A slot's route kind: unknown, LAN relay, public relay, the account's central relay.
inline constexpr std::int32_t route_none = 0;
inline constexpr std::int32_t route_lan = 1;
inline constexpr std::int32_t route_public = 2;
inline constexpr std::int32_t route_central = 3;

// A child process the window owns (the process layer implements it).
class OwnedProcess {
  public:
    virtual ~OwnedProcess() = default;
    // Throws std::runtime_error naming `label` when the process cannot be asked.
    virtual bool is_running(std::string_view label) = 0;
};

// A fullscreen monitor a slot started: the process and what it was started with.
struct SlotMonitor {
    std::unique_ptr<OwnedProcess> process;
    std::uint32_t pid = 0;
    std::u16string target;
    std::u16string viewer_id;
    std::int32_t route = 0;
    std::u16string title;
    std::u16string policy_path;
};

// Everything the wall keeps for one of its 100 slots. Within a slot the tile session is declared
// last so it ends before the gates it posts through.
struct Slot {
    Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot();

    std::string device_id;                       // empty = free slot
    std::size_t device_index = no_device_index;  // index into the window's device_ids
    std::int32_t route_kind = 0;
    // Notice tokens waiting for a paint and the last Agent command state the tile reported.
    std::uint64_t pending_frame_token = 0;
    std::uint64_t pending_status_token = 0;
    std::int32_t seen_command_state = 0;
    // Hit rectangles, filled by the tile layout and read by the hit tests.
    LayoutRect rect;
    LayoutRect body_rect;
    LayoutRect title_rect;
    LayoutRect checkbox_rect;
    LayoutRect menu_rect;
    SlotMonitor monitor;
    std::shared_ptr<ScreenWallNotificationGate> frame_gate;
    std::shared_ptr<ScreenWallNotificationGate> status_gate;
    std::unique_ptr<ScreenWallSession> session;
};

}  // namespace brenmarlow::launcher
