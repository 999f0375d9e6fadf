#pragma once
// Fullscreen control monitors: up to 100 BrenmarlowClient viewer processes, one per slot, each
// fullscreen on one agent with its own stream policy file, log and fixed viewer identity, all
// inside the owned-process job. Opening a monitor for an agent that already has one brings
// that one to the front; after every wall refresh the monitors are reconciled with the wall
// (agents gone: stopped; preferred route changed: restarted on the new route). Also the pure
// 100-slot reconciliation rule the self-test checks.
//
// Threading: the launcher window's thread; the slots are touched by no other thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/owned_processes.h"

namespace brenmarlow::launcher {

enum class AgentRouteKind : std::int32_t {
    no_route = 0,
    lan_relay = 1,
    public_relay = 2,
    account_relay = 3,
};

// Only a known route counts as a change: 0 never stops or restarts a running monitor.
bool monitor_route_changed(AgentRouteKind preferred, std::int32_t launched);
// A LAN-route monitor connects to the public relay when one is configured, and looks for the
// LAN relay first ("--prefer-lan").
bool fullscreen_prefers_lan(AgentRouteKind preferred, bool public_relay_configured);

// What the monitors need of the launcher window.
class MonitorWindow {
  public:
    virtual ~MonitorWindow() = default;
    virtual bool account_mode() = 0;
    virtual AgentRouteKind preferred_agent_route(std::string_view agent_id) = 0;
    // The connection fields checked for one operation (throws the operator's sentence).
    virtual LauncherConnectionSettings connection_settings() = 0;
    // Writes the stream policy file with the codec, rate and quality the window has selected.
    virtual void write_stream_policy(const std::filesystem::path& path, std::string_view target,
                                     std::string_view viewer_id) = 0;
    // Makes the LAN relay ready for a fullscreen monitor launch (throws when it is not).
    virtual void ensure_lan_relay_ready(const LauncherConnectionSettings& settings) = 0;
    // 0 no visible window, 1 brought to the front, 2 shown but not made active.
    virtual std::int32_t focus_monitor_window(std::uint32_t pid) = 0;
    virtual void set_status_text(std::u16string_view text) = 0;
};

// focus_process_window of the platform on $DISPLAY, as the number above.
std::int32_t focus_monitor_window(std::uint32_t pid);

bool is_monitor_slot_in_use(const FullscreenMonitorSlot& slot);

// The monitor's arguments for the relay request it connects through (each value its own
// argument).
std::vector<std::string> fullscreen_monitor_arguments(const ScreenWallServerProbeRequest& relay,
                                                      std::u16string_view viewer_id,
                                                      std::string_view target,
                                                      const std::filesystem::path& token_file,
                                                      const std::filesystem::path& policy_path,
                                                      std::u16string_view title, bool prefer_lan,
                                                      const std::filesystem::path& secret_file);
std::filesystem::path viewer_process_log_path(const LauncherContext& context,
                                              std::int32_t identity);

void open_fullscreen_monitor(LauncherChildren& children, MonitorWindow& window,
                             std::int32_t preferred_slot, std::string_view target,
                             std::u16string_view title);
// True when the slot is free afterwards; false when the exit was not confirmed.
bool stop_fullscreen_monitor(LauncherChildren& children, std::int32_t slot,
                             std::string_view reason);
// Throws "The previous fullscreen viewer did not exit, so a replacement viewer was not started."
void stop_previous_fullscreen_monitor(LauncherChildren& children, std::int32_t slot,
                                      std::string_view reason);
void reconcile_fullscreen_monitors(LauncherChildren& children, MonitorWindow& window,
                                   const std::vector<std::string>& device_ids);
std::int32_t allocate_monitor_slot(LauncherChildren& children, std::int32_t preferred_slot);
std::int32_t allocate_monitor_identity(LauncherChildren& children, std::int32_t preferred);
void clear_monitor_slot(LauncherChildren& children, std::int32_t slot);

struct MonitorSlotState {
    bool occupied = false;
    bool live = false;
    std::u16string target;
};
struct MonitorSlotPlan {
    std::array<std::int32_t, fullscreen_monitor_slot_count> source_slot{};
    std::array<bool, fullscreen_monitor_slot_count> release{};
};
using MonitorSlotStates = std::array<MonitorSlotState, fullscreen_monitor_slot_count>;
using WantedMonitorTargets = std::array<std::u16string, fullscreen_monitor_slot_count>;
MonitorSlotPlan reconcile_monitor_slots(const MonitorSlotStates& states,
                                        const WantedMonitorTargets& wanted);

}  // namespace brenmarlow::launcher
