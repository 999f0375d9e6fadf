#pragma once
// The streaming client the launcher starts from its window: host or viewer. On an agent PC the
// sharing product keeps the host-mode client alive: it starts it inside the owned-process job,
// looks at it once a second, restarts it after an exit with a growing delay (1000, 2000, 4000 ms
// and on, at most 30000 ms) and forgives past failures once a run lasted 30000 ms. A host the
// user starts from the sharing product's window without a packaged configuration is owned the
// same way (in the job, recorded, one at a time) but not restarted: a shared screen must not
// outlive the window that says it is shared. Every other start (viewers, the control product,
// desktop entries) is detached and forgotten.
//
// Threading: the launcher window's thread; start requests, timer ticks and the shutdown are
// window messages there.

#include <cstdint>
#include <string_view>

#include "launcher/owned_processes.h"

namespace brenmarlow::launcher {

inline constexpr std::uint32_t agent_client_watchdog_timer_id = 42;
inline constexpr std::uint32_t agent_client_watchdog_interval_ms = 1000;
inline constexpr std::uint64_t agent_client_stable_run_ms = 30000;
inline constexpr std::int32_t agent_client_failure_cap = 32;

// What a client start needs of the launcher window.
class AgentClientWindow {
  public:
    virtual ~AgentClientWindow() = default;
    // The client settings of the controls for `role`.
    virtual AgentClientLaunchSettings launch_settings(AgentClientRole role) = 0;
    // The controls as the client configuration file (as the window saves it).
    virtual ClientLaunchConfig client_launch_config() = 0;
    virtual void save_client_config_and_profile() = 0;
    virtual void set_status_text(std::u16string_view text) = 0;
    // The boot-time clock in milliseconds (it keeps counting through suspend).
    virtual std::uint64_t now_ms() = 0;
    // Starts the window's 1000 ms timer that calls agent_client_watchdog_tick; false when the
    // window refused it.
    virtual bool start_watchdog_timer() = 0;
};

// What the launcher knows about itself when it starts a client.
struct AgentClientFacts {
    bool agent_configuration_detected = false;  // a packaged client configuration was loaded
    bool agent_mode = false;                    // started by the agent service
    bool agent_authorized = false;              // holds the agent authorization channel
    int authorization_fd = -1;                  // that channel (our descriptor 0), else -1
    int output_fd = 1;                          // the launcher's own output and error
    int error_fd = 2;
};

bool agent_client_autostart_allowed(const LauncherContext& context, const AgentClientFacts& facts,
                                    AgentClientRole role);
// Whether a start goes into the job and the agent client record (supervised or not).
bool agent_client_owned(const LauncherContext& context, AgentClientRole role);
void start_agent_client(LauncherChildren& children, AgentClientWindow& window,
                        const AgentClientFacts& facts, AgentClientRole role);
void start_agent_client_watchdog(LauncherChildren& children, AgentClientWindow& window);
std::int32_t schedule_agent_client_restart(AgentClientRecord& record, std::uint64_t now_ms);
void agent_client_watchdog_tick(LauncherChildren& children, AgentClientWindow& window,
                                const AgentClientFacts& facts);
// The launcher flavour that is neither product opens the two products instead.
void launch_desktop_entry(LauncherChildren& children, AgentClientWindow& window,
                          std::string_view program_file_name, std::u16string_view status_text);
// The window's two main commands, share this PC (host) and open a viewer: a named product starts
// the client in that role; the generic launcher opens the product that does it.
void run_main_command(LauncherChildren& children, AgentClientWindow& window,
                      const AgentClientFacts& facts, AgentClientRole role);

// A viewer reads only what viewer mode accepts: the saved configuration without the host-only
// keys, written beside it (so its relative paths keep their meaning).
std::string format_viewer_client_config(const ClientLaunchConfig& config);
std::filesystem::path viewer_client_config_path(const std::filesystem::path& config_path);

// CLOCK_BOOTTIME in milliseconds.
std::uint64_t boot_time_ms();

}  // namespace brenmarlow::launcher
