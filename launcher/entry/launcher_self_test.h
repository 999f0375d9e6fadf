#pragma once
// "--self-test": the launcher's own decision rules fed fixed inputs and compared with fixed
// answers, in a fixed order: LAN address choice, viewer identities, fullscreen monitor
// reconciliation and routing, LAN relay readiness, relay route merging, the agent-client
// watchdog, fixed texts and the screen-wall geometry. No window, no child, no file but the one
// log line written after the last check passed. Runs on the calling thread.

#include <functional>
#include <string>
#include <vector>

#include "launcher/build_flavor.h"
#include "launcher/launcher_files.h"

namespace brenmarlow::launcher {

struct SelfCheck {
    std::string failure_text;
    std::function<bool()> holds;
};

inline constexpr std::u16string_view self_test_passed_line =
    u"launcher_self_test passed ipv4_rank=1 scoped_viewer_ids=1 monitor_reconcile_cases=4 "
    u"listener_owner=1 server_start_paths=3 pid_recheck=1 manual_relay_route_merge=3 "
    u"fullscreen_route_transition=4 fullscreen_lan_preference=3 managed_lan_dhcp_identity=1 "
    u"agent_client_watchdog=1 automatic_remote_operation_ui=1 screen_wall_hit_layout=1";

// Throws std::runtime_error(failure_text) when the condition is false.
void require_self_check(bool condition, const std::string& failure_text);

// The checks of `context`'s product, in the order they run; the last one is the screen-wall
// geometry.
std::vector<SelfCheck> launcher_self_checks(const LauncherContext& context);

// The geometry checks on a window state without a window; the control console's two sidebar
// and toolbar checks are left out for any other product. Throws at the first failure.
void run_screen_wall_layout_self_test(BuildFlavor flavor);

// Runs `checks` in order, stopping with std::runtime_error at the first that does not hold (or
// throws); after the last, appends the fixed line to the launcher log of `context`.
void run_launcher_self_test(const LauncherContext& context, const std::vector<SelfCheck>& checks);
void run_launcher_self_test(const LauncherContext& context);

}  // namespace brenmarlow::launcher
