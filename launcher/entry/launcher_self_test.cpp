/*
 * Runs the launcher's self-checks for --self-test. Each check pairs a failure text with a
 * predicate covering one area: LAN address classification and ranking, viewer identities, monitor
 * slot reconciliation, listener and server readiness, route merging, the agent client watchdog,
 * the remote-operation texts and the screen wall layout. run_launcher_self_test evaluates them in
 * list order and throws std::runtime_error with the first failing check's text, so later checks do
 * not run. The passed line is appended to the launcher log only after every check has held. The
 * layout test throws its own texts from inside require_self_check.
 */
#include "launcher/entry/launcher_self_test.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

#include "lan/lan_address_order.h"
#include "launcher/client_launch_config.h"
#include "launcher/fullscreen_monitors.h"
#include "launcher/lan_address.h"
#include "launcher/lan_connection_settings.h"
#include "launcher/ui/agent_route_merge.h"
#include "launcher/ui/hit_test.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/remote_operation_texts.h"
#include "launcher/ui/tile_geometry.h"
#include "launcher/ui/window_geometry.h"
#include "launcher/viewer_identities.h"

namespace brenmarlow::launcher {
namespace {

// Parses a dotted literal into a host-order value. A literal that does not parse is a logic_error,
// since every input here is a fixed string.
std::uint32_t ipv4(const char* dotted) {
    in_addr address{};
    if (::inet_pton(AF_INET, dotted, &address) != 1) {
        throw std::logic_error("bad self-test address");
    }
    return ntohl(address.s_addr);
}

bool contains(std::u16string_view text, std::u16string_view part) {
    return text.find(part) != std::u16string_view::npos;
}

// One address from each range, plus one public address that must not count as private.
bool lan_classification_holds() {
    return is_private_ipv4(ipv4("10.1.2.3")) && is_private_ipv4(ipv4("172.16.0.1")) &&
           is_private_ipv4(ipv4("192.168.1.1")) && !is_private_ipv4(ipv4("8.8.8.8")) &&
           is_shared_address_space_ipv4(ipv4("100.64.0.1")) &&
           is_link_local_ipv4(ipv4("169.254.1.1")) && is_loopback_ipv4(ipv4("127.0.0.1")) &&
           is_unspecified_ipv4(ipv4("0.0.0.0"));
}

// The lists match lower-cased adapter texts.
bool downgrade_markers_hold() {
    // WireGuard must match both the virtual and VPN lists, and a physical Wi-Fi adapter name must
    // match neither.
    return is_virtual_adapter_text(u"vmware virtual ethernet adapter") &&
           is_virtual_adapter_text(u"hyper-v vethernet") &&
           is_virtual_adapter_text(u"wireguard vpn") && is_vpn_adapter_text(u"wireguard vpn") &&
           is_bridge_adapter_text(u"hyper-v external switch") &&
           is_bridge_adapter_text(u"microsoft network adapter multiplexor nic team") &&
           !is_virtual_adapter_text(u"intel(r) wi-fi 6 ax201");
}

// The ranks must strictly increase in list order. adjacent_find with >= returns the first pair
// that does not increase, and reaching end means every pair increased.
bool rank_ordering_holds() {
    const std::int32_t ranks[] = {
        lan_address_rank(0, true, true, false, false, false),  // private clean
        lan_address_rank(0, true, false, true, false, true),   // private bridge
        lan_address_rank(1, true, true, false, false, false),  // shared clean
        lan_address_rank(2, true, true, false, false, false),  // routable clean
        lan_address_rank(0, true, false, true, false, false),  // private virtual
        lan_address_rank(0, false, false, true, true, false),  // private VPN
        lan_address_rank(3, true, true, false, false, false),  // link-local clean
    };
    return std::adjacent_find(std::begin(ranks), std::end(ranks),
                              [](std::int32_t a, std::int32_t b) { return a >= b; }) ==
           std::end(ranks);
}

// The scoped id is the plain id for index 0 ("viewer-control-001"), then "~", then exactly 32 more
// characters.
bool scoped_viewer_ids_hold() {
    const std::u16string prefix = u"viewer-control-001~";
    const std::u16string scoped = scoped_control_viewer_id(0);
    return control_viewer_id(0) == u"viewer-control-001" &&
           control_viewer_id(1) == u"viewer-control-002" && scoped.starts_with(prefix) &&
           scoped.size() == prefix.size() + 32;
}

MonitorSlotState live_monitor(std::u16string target) { return {true, true, std::move(target)}; }

// Slots 0 and 1 show A and B and want them swapped. The plan must take slot 0's source from slot 1
// and slot 1's from slot 0, releasing neither.
bool monitor_swap_holds() {
    MonitorSlotStates states{};
    states[0] = live_monitor(u"A");
    states[1] = live_monitor(u"B");
    WantedMonitorTargets wanted{};
    wanted[0] = u"B";
    wanted[1] = u"A";
    const MonitorSlotPlan plan = reconcile_monitor_slots(states, wanted);
    return plan.source_slot[0] == 1 && plan.source_slot[1] == 0 && !plan.release[0] &&
           !plan.release[1];
}

// Two slots show the same A and only slot 0 wants it. Slot 0 keeps its own source and slot 1 is
// released.
bool monitor_duplicate_holds() {
    MonitorSlotStates states{};
    states[0] = live_monitor(u"A");
    states[1] = live_monitor(u"A");
    WantedMonitorTargets wanted{};
    wanted[0] = u"A";
    const MonitorSlotPlan plan = reconcile_monitor_slots(states, wanted);
    return plan.source_slot[0] == 0 && !plan.release[0] && plan.release[1];
}

// B is shown nowhere, so slot 0 gets source -1 and its current A is released.
bool monitor_offline_holds() {
    MonitorSlotStates states{};
    states[0] = live_monitor(u"A");
    WantedMonitorTargets wanted{};
    wanted[0] = u"B";
    const MonitorSlotPlan plan = reconcile_monitor_slots(states, wanted);
    return plan.source_slot[0] == -1 && plan.release[0];
}

// A is live only in slot 3 while slot 0 wants it. Slot 0 takes its source from slot 3, and slot 3
// is not released.
bool monitor_compacted_holds() {
    MonitorSlotStates states{};
    states[3] = live_monitor(u"A");
    WantedMonitorTargets wanted{};
    wanted[0] = u"A";
    const MonitorSlotPlan plan = reconcile_monitor_slots(states, wanted);
    return plan.source_slot[0] == 3 && !plan.release[3];
}

// With 42 expected, no owner gives none and only 42 gives expected. Any other pid gives foreign,
// even alongside 42.
bool listener_owner_holds() {
    return classify_listener_owners({}, 42).kind == ListenerOwnershipKind::none &&
           classify_listener_owners({42}, 42).kind == ListenerOwnershipKind::expected &&
           classify_listener_owners({7}, 42).kind == ListenerOwnershipKind::foreign &&
           classify_listener_owners({42, 7}, 42).kind == ListenerOwnershipKind::foreign;
}

bool server_readiness_holds() {
    for (const LanOperation operation :
         {LanOperation::manual_refresh, LanOperation::automatic_restore,
          LanOperation::fullscreen_monitor_launch, LanOperation::agent_setup_generation}) {
        const LanServerStartupPolicy policy = lan_server_startup_policy(operation);
        if (policy.probe_address != u"127.0.0.1" || !policy.require_listener_owner_match ||
            !policy.require_status_round_trip) {
            return false;
        }
    }
    return true;
}

// Only a running state whose pid still equals the expected one counts as the same process.
bool pid_recheck_holds() {
    return is_same_running_process(ProcessWaitState::running, 42, 42) &&
           !is_same_running_process(ProcessWaitState::exited, 42, 42) &&
           !is_same_running_process(ProcessWaitState::wait_failed, 42, 42) &&
           !is_same_running_process(ProcessWaitState::running, 42, 43);
}

// Both the id order and each id's route source must match; comparing sizes also rules out extra
// routes.
bool routes_are(const AgentRouteTable& table, const std::vector<std::string>& ids,
                const std::vector<std::int32_t>& sources) {
    if (table.agent_ids != ids || table.routes.size() != ids.size()) {
        return false;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto found = table.routes.find(ids[i]);
        if (found == table.routes.end() || found->second != sources[i]) {
            return false;
        }
    }
    return true;
}

// "shared" is on both relays and must route to the LAN relay. LAN ids come first in their order,
// then the public-only ones.
bool lan_first_merge_holds() {
    const std::vector<std::string> lan{"local-only", "shared"};
    const std::vector<std::string> public_hosts{"shared", "public-only"};
    return routes_are(merge_agent_routes(&lan, &public_hosts),
                      {"local-only", "shared", "public-only"},
                      {lan_relay_source, lan_relay_source, public_relay_source});
}

// A null LAN list stands for a failed LAN inventory; the public hosts must still be routed.
bool public_fallback_holds() {
    const std::vector<std::string> public_hosts{"public-retained"};
    // The LAN inventory ["stale-local"] failed, so it is not passed on.
    return routes_are(merge_agent_routes(nullptr, &public_hosts), {"public-retained"},
                      {public_relay_source});
}

// An empty but present public list adds no routes and leaves the LAN route as it is.
bool empty_public_inventory_holds() {
    const std::vector<std::string> lan{"local-only"};
    const std::vector<std::string> public_hosts;
    return routes_are(merge_agent_routes(&lan, &public_hosts), {"local-only"}, {lan_relay_source});
}

// Of these four pairs, only lan_relay with 1 and no_route with 1 may report no change.
bool route_transition_holds() {
    return !monitor_route_changed(AgentRouteKind::lan_relay, 1) &&
           monitor_route_changed(AgentRouteKind::lan_relay, 2) &&
           monitor_route_changed(AgentRouteKind::public_relay, 1) &&
           !monitor_route_changed(AgentRouteKind::no_route, 1);
}

// LAN is preferred only for a LAN route with the flag set.
bool lan_preference_holds() {
    return fullscreen_prefers_lan(AgentRouteKind::lan_relay, true) &&
           !fullscreen_prefers_lan(AgentRouteKind::lan_relay, false) &&
           !fullscreen_prefers_lan(AgentRouteKind::public_relay, true);
}

// The managed token path must be recognised, and a file named differently in the same folder must
// not.
bool managed_token_identity_holds(const LauncherContext& context) {
    const std::filesystem::path token = lan_server_token_path(context);
    return is_lan_server_token_file(context, token) &&
           !is_lan_server_token_file(context, token.parent_path() / "other.token");
}

// The constants mirror the header's action codes. The delay is 1000 ms after one failure and 30000
// ms after 100.
bool watchdog_holds() {
    constexpr std::int32_t start_client = 1;
    constexpr std::int32_t collect_exit = 2;
    return agent_client_watchdog_action(ProcessWaitState::exited, false) == collect_exit &&
           agent_client_watchdog_action(ProcessWaitState::none, true) == start_client &&
           agent_client_restart_delay_ms(1) == 1000 && agent_client_restart_delay_ms(100) == 30000;
}

bool remote_operation_texts_hold() {
    return contains(remote_operation_button_text, u"Remote control") &&
           contains(remote_operation_mode_label, u"Auto optimized") &&
           contains(remote_operation_mode_description, u"LAN first") &&
           contains(remote_operation_mode_description, u"hardware codec") &&
           contains(remote_operation_mode_description, u"FPS and quality adjustable");
}

// A zero-size rect at the centre, used as a click point for the hit tests; odd sizes round down.
LayoutRect centre_point(const LayoutRect& rect) {
    return {rect.x + rect.width / 2, rect.y + rect.height / 2, 0, 0};
}

bool positive(const LayoutRect& rect) { return rect.width > 0 && rect.height > 0; }

// Switches collapse on the same window and sets it back to expanded at the end, so later checks
// start expanded. The sidebar must go from 220 to 0 wide, and the tiles must move left and widen.
void check_sidebar_collapse(LauncherWindow& window) {
    window.sidebar_collapsed = false;
    const LayoutRect expanded_sidebar = device_sidebar_rect(window);
    const LayoutRect expanded_tiles = screen_wall_tiles_rect(window);
    window.sidebar_collapsed = true;
    const LayoutRect collapsed_sidebar = device_sidebar_rect(window);
    const LayoutRect collapsed_area = screen_wall_area_rect(window);
    const LayoutRect collapsed_tiles = screen_wall_tiles_rect(window);
    const DeviceSidebarLayout sidebar = layout_device_sidebar(window);
    const SelectionToolbarLayout toolbar = layout_selection_toolbar(collapsed_area, true);
    window.sidebar_collapsed = false;
    require_self_check(
        expanded_sidebar.width == 220 && collapsed_sidebar.width == 0 && collapsed_area.x == 0 &&
            collapsed_tiles.x < expanded_tiles.x && collapsed_tiles.width > expanded_tiles.width &&
            sidebar.sidebar_button.width > 0 && toolbar.title.x >= sidebar.sidebar_button.right(),
        "Screen wall sidebar collapse layout self-check failed.");
}

// The sort field must be at least 150 and under 240 beside the expanded sidebar. It must be
// exactly 240 when collapsed or in a 1280-wide area.
void check_selection_toolbar(LauncherWindow& window) {
    const SelectionToolbarLayout expanded =
        layout_selection_toolbar(screen_wall_area_rect(window), false);
    window.sidebar_collapsed = true;
    const SelectionToolbarLayout collapsed =
        layout_selection_toolbar(screen_wall_area_rect(window), true);
    window.sidebar_collapsed = false;
    const SelectionToolbarLayout wide = layout_selection_toolbar({0, 0, 1280, 640}, false);
    require_self_check(expanded.invert_selection.width >= 96 && expanded.sort.width >= 150 &&
                           expanded.sort.width < 240 &&
                           expanded.density_down.x >= expanded.quick_actions.right() + 6 &&
                           collapsed.sort.width == 240 && wide.sort.width == 240,
                       "Screen wall selection toolbar layout self-check failed.");
}

// The panel is opened only to measure it and is closed again. Its fields must stack in this order,
// each bottom above the next top.
void check_connection_settings(LauncherWindow& window) {
    window.settings_panel_open = true;
    const LayoutRect panel = connection_settings_panel_rect(window);
    const LayoutRect close = connection_settings_close_rect(window);
    const ConnectionSettingsLayout fields = layout_connection_settings_panel(window);
    window.settings_panel_open = false;
    const LayoutRect stacked[] = {fields.token_file,  fields.transport_secret,
                                  fields.video_codec, fields.video_quality,
                                  fields.capture_fps, fields.agent_setup};
    bool in_order = true;
    for (std::size_t i = 1; i < std::size(stacked); ++i) {
        in_order = in_order && stacked[i - 1].bottom() < stacked[i].y;
    }
    require_self_check(close.x > panel.x + 200 && close.y >= panel.y &&
                           close.right() <= panel.right() - 12 && close.bottom() <= panel.y + 48 &&
                           fields.transport_secret.width > 0 && fields.secret_browse.width > 0 &&
                           in_order && fields.secret_browse.right() <= panel.right() - 18,
                       "Screen wall connection settings layout self-check failed.");
}

// A click at each tile's centre must hit that slot, its checkbox and its menu. Then slot 0's rects
// are cleared, and update_slot_hit_rects must rebuild them.
void check_tile_hits(LauncherWindow& window) {
    update_slot_hit_rects(window);
    const LayoutRect tile0 = centre_point(window.wall.slot_records[0].body_rect);
    const LayoutRect tile1 = centre_point(window.wall.slot_records[1].body_rect);
    const LayoutRect box1 = centre_point(window.wall.slot_records[1].checkbox_rect);
    const LayoutRect menu1 = centre_point(window.wall.slot_records[1].menu_rect);
    require_self_check(positive(window.wall.slot_records[0].body_rect) &&
                           positive(window.wall.slot_records[1].body_rect) &&
                           positive(window.wall.slot_records[1].menu_rect) &&
                           window.wall.slot_records[1].checkbox_rect.width >= 24 &&
                           window.wall.slot_records[1].checkbox_rect.height >= 20 &&
                           hit_test_slot(window, tile0.x, tile0.y) == 0 &&
                           hit_test_slot(window, tile1.x, tile1.y) == 1 &&
                           hit_test_slot_checkbox(window, box1.x, box1.y) == 1 &&
                           hit_test_slot_menu_button(window, menu1.x, menu1.y) == 1,
                       "Screen wall tile hit layout self-check failed.");

    window.wall.slot_records[0].rect = {};
    window.wall.slot_records[0].body_rect = {};
    window.wall.slot_records[0].title_rect = {};
    window.wall.slot_records[0].checkbox_rect = {};
    window.wall.slot_records[0].menu_rect = {};
    update_slot_hit_rects(window);
    const LayoutRect again = centre_point(window.wall.slot_records[0].body_rect);
    require_self_check(positive(window.wall.slot_records[0].body_rect) &&
                           hit_test_slot(window, again.x, again.y) == 0,
                       "Screen wall tile hit layout restore self-check failed.");
}

}  // namespace

// Shared by the list checks and the layout test; it throws with the given text when the condition
// is false.
void require_self_check(bool condition, const std::string& failure_text) {
    if (!condition) {
        throw std::runtime_error(failure_text);
    }
}

// A window with one known device and two slots, so both a present and an absent device get tile
// rects.
void run_screen_wall_layout_self_test(BuildFlavor flavor) {
    LauncherWindow window;
    window.context.flavor = flavor;
    window.devices.device_ids = {"agent-001"};
    window.devices.online_device_ids = {"agent-001"};
    // Every agent's presence is known, so agent-002 shows as kept offline with its menu button.
    window.devices.online_state_complete = true;
    window.wall.slot_records[0].device_id = "agent-001";
    window.wall.slot_records[1].device_id = "agent-002";
    window.wall.slot_records[0].device_index = 0;
    window.wall.visible_slot_order[0] = 0;
    window.wall.visible_slot_order[1] = 1;
    // Two visible tiles, slot 0 then slot 1, so both slot records are laid out.
    window.devices.visible_tile_count = 2;

    // The sidebar and toolbar checks run only in control builds.
    if (is_control_build(flavor)) {
        check_sidebar_collapse(window);
        check_selection_toolbar(window);
    }
    check_connection_settings(window);
    check_tile_hits(window);
}

// order builds a candidate with its last field 0, so comparisons rest on rank, metric and
// interface index alone.
std::vector<SelfCheck> launcher_self_checks(const LauncherContext& context) {
    const auto order = [](std::int32_t rank, std::uint32_t metric, std::uint32_t interface_index) {
        return lan::CandidateOrder{rank, metric, interface_index, 0};
    };
    return {
        {"Launcher LAN IPv4 classification self-check failed.", lan_classification_holds},
        {"Launcher adapter downgrade marker self-check failed.", downgrade_markers_hold},
        {"Launcher physical adapter type self-check failed.",
         [] {
             // Two adapter types must count as physical and two must not.
             return is_physical_adapter_type(6) && is_physical_adapter_type(71) &&
                    !is_physical_adapter_type(24) && !is_physical_adapter_type(131);
         }},
        {"Launcher adapter rank ordering self-check failed.", rank_ordering_holds},
        {"Launcher adapter metric ordering self-check failed.",
         [order] { return lan::is_better_candidate(order(0, 5, 10), order(0, 25, 1)); }},
        {"Launcher adapter rank precedence self-check failed.",
         [order] {
             // The better rank must win despite a metric of 500 against 1.
             return lan::is_better_candidate(
                 order(lan_address_rank(0, true, true, false, false, false), 500, 1),
                 order(lan_address_rank(0, true, false, true, false, true), 1, 1));
         }},
        {"Launcher scoped viewer identity self-check failed.", scoped_viewer_ids_hold},
        {"Launcher monitor swap reconciliation self-check failed.", monitor_swap_holds},
        {"Launcher duplicate monitor reconciliation self-check failed.", monitor_duplicate_holds},
        {"Launcher offline monitor reconciliation self-check failed.", monitor_offline_holds},
        {"Launcher compacted monitor reconciliation self-check failed.", monitor_compacted_holds},
        {"Launcher listener owner self-check failed.", listener_owner_holds},
        {"Launcher three-path server readiness self-check failed.", server_readiness_holds},
        {"Launcher listener PID recheck self-check failed.", pid_recheck_holds},
        {"Launcher LAN-first route merge self-check failed.", lan_first_merge_holds},
        {"Launcher public fallback retention self-check failed.", public_fallback_holds},
        {"Launcher successful empty public inventory self-check failed.",
         empty_public_inventory_holds},
        {"Launcher fullscreen route transition self-check failed.", route_transition_holds},
        {"Launcher fullscreen LAN preference self-check failed.", lan_preference_holds},
        {"Launcher managed LAN token identity self-check failed.",
         [context] { return managed_token_identity_holds(context); }},
        {"Launcher Agent Client watchdog self-check failed.", watchdog_holds},
        {"Launcher automatic remote-operation presentation self-check failed.",
         remote_operation_texts_hold},
        // The geometry throws its own texts; reaching the end means it held.
        {"Screen wall layout self-check failed.",
         [flavor = context.flavor] {
             run_screen_wall_layout_self_test(flavor);
             return true;
         }},
    };
}

// Checks run in order. The first one that fails throws, so the log line is written only when all
// have held.
void run_launcher_self_test(const LauncherContext& context, const std::vector<SelfCheck>& checks) {
    for (const SelfCheck& check : checks) {
        require_self_check(check.holds(), check.failure_text);
    }
    append_launcher_log(context.data_directory, self_test_passed_line);
}

// Runs the built-in list of checks for this context.
void run_launcher_self_test(const LauncherContext& context) {
    run_launcher_self_test(context, launcher_self_checks(context));
}

}  // namespace brenmarlow::launcher
