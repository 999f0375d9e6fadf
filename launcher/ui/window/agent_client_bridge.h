#pragma once
// What the supervised agent client needs of the launcher window: its start settings and
// configuration read from the controls, the status line, the clock and the watchdog timer.
// UI thread.

#include "launcher/agent_client_supervision.h"
#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

class WindowAgentClient final : public AgentClientWindow {
  public:
    explicit WindowAgentClient(LauncherWindow& window) : window_(window) {}

    AgentClientLaunchSettings launch_settings(AgentClientRole role) override;
    ClientLaunchConfig client_launch_config() override;
    void save_client_config_and_profile() override;
    void set_status_text(std::u16string_view text) override;
    std::uint64_t now_ms() override { return boot_time_ms(); }
    bool start_watchdog_timer() override;

  private:
    LauncherWindow& window_;
};

}  // namespace brenmarlow::launcher
