/*
 * Keeps the launcher's fixed array of fullscreen viewer slots in step with the BrenmarlowClient
 * children it starts. open_fullscreen_monitor first reuses or replaces any slot already serving
 * the target, then allocates a slot and a viewer identity, picks a relay from the preferred agent
 * route, writes the stream policy and starts a logged child. stop_fullscreen_monitor clears a slot
 * only once the child's exit is confirmed, and stop_previous_fullscreen_monitor turns an
 * unconfirmed stop into an exception. reconcile_fullscreen_monitors drops viewers whose process or
 * device has gone and restarts those whose route changed. reconcile_monitor_slots is a separate
 * pure plan that matches wanted targets to live slots.
 */
#include "launcher/fullscreen_monitors.h"

#include <algorithm>
#include <stdexcept>

#include "launcher/client_launch_config.h"
#include "launcher/text_utilities.h"
#include "launcher/viewer_identities.h"
#include "platform/window_focus_xcb.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;

std::string number(std::int64_t value) { return std::to_string(value); }

// Valid slot indices run from 0 to fullscreen_monitor_slot_count - 1. slot_at does no check of its
// own, so its callers here pass only loop indices or values checked by in_range.
bool in_range(std::int32_t slot) { return slot >= 0 && slot < fullscreen_monitor_slot_count; }

FullscreenMonitorSlot& slot_at(LauncherChildren& children, std::int32_t slot) {
    return children.monitors[static_cast<std::size_t>(slot)];
}

}  // namespace

// A preferred value of zero or below never counts as a change. For example, preferred 2 against
// launched 1 is a change, while preferred 0 against launched 1 is not.
bool monitor_route_changed(AgentRouteKind preferred, std::int32_t launched) {
    const auto value = static_cast<std::int32_t>(preferred);
    return value > 0 && value != launched;
}

// Only the LAN relay route with a public probe configured sets the flag. Without a public probe,
// open_fullscreen_monitor already dials the local probe, so the flag is not needed.
bool fullscreen_prefers_lan(AgentRouteKind preferred, bool public_relay_configured) {
    return preferred == AgentRouteKind::lan_relay && public_relay_configured;
}

// Narrows the platform's focus result to int32 without interpreting it.
std::int32_t focus_monitor_window(std::uint32_t pid) {
    return static_cast<std::int32_t>(platform::focus_process_window(static_cast<pid_t>(pid)));
}

// A slot counts as used when any field differs from a default slot. A slot whose child has exited
// therefore still blocks reuse until clear_monitor_slot resets it.
bool is_monitor_slot_in_use(const FullscreenMonitorSlot& slot) {
    return slot.process.valid() || slot.pid != 0 || !slot.target.empty() ||
           !slot.viewer_id.empty() || slot.launched_route != 0 || !slot.title.empty() ||
           !slot.policy_path.empty();
}

// Reconnect settings are fixed: 999 attempts, a 1000 ms delay and a 5000 ms maximum delay. The
// title goes through utf8_hex, so any characters survive as plain command-line text. The secret
// file is passed only when transport encryption is not disabled, and prefer_lan adds one bare
// flag.
std::vector<std::string> fullscreen_monitor_arguments(
    const ScreenWallServerProbeRequest& relay, std::u16string_view viewer_id,
    std::string_view target, const fs::path& token_file, const fs::path& policy_path,
    std::u16string_view title, bool prefer_lan, const fs::path& secret_file) {
    const std::string mode(transport_encryption_name(relay.transport_encryption));
    std::vector<std::string> arguments{"--mode",
                                       "viewer",
                                       "--server",
                                       relay.endpoint.host + ":" + number(relay.endpoint.port),
                                       "--device",
                                       wide_to_utf8(viewer_id),
                                       "--target",
                                       std::string(target),
                                       "--token-file",
                                       token_file.string(),
                                       "--transport-encryption",
                                       mode,
                                       "--request-input-on-start",
                                       "--fullscreen",
                                       "--stream-policy-file",
                                       policy_path.string(),
                                       "--window-title-utf8-hex",
                                       utf8_hex(title),
                                       "--reconnect-attempts",
                                       "999",
                                       "--reconnect-delay-ms",
                                       "1000",
                                       "--reconnect-max-delay-ms",
                                       "5000"};
    if (prefer_lan) arguments.emplace_back("--prefer-lan");
    if (relay.transport_encryption != TransportEncryptionMode::disabled) {
        arguments.insert(arguments.end(), {"--transport-secret-file", secret_file.string()});
    }
    return arguments;
}

// Goes under the active account's logs folder when account paths exist, else directly in the data
// directory.
fs::path viewer_process_log_path(const LauncherContext& context, std::int32_t identity) {
    const std::string name = "viewer-process-" + three_digit_number(identity) + ".log";
    if (const auto& account = active_account_paths(context)) {
        return account->account_dir / "logs" / name;
    }
    return context.data_directory / name;
}

// The checks run before any slot or file is touched. Each existing slot for the same target is
// then reviewed. A dead process or a changed route stops that viewer and the loop continues. A
// focus result of 1 or 2 sets a status text and returns, and any other result stops the viewer as
// running without a visible window.
void open_fullscreen_monitor(LauncherChildren& children, MonitorWindow& window,
                             std::int32_t preferred_slot, std::string_view target,
                             std::u16string_view title) {
    if (!in_range(preferred_slot)) {
        throw std::invalid_argument("The preferred fullscreen monitor slot is out of range.");
    }
    if (target.empty()) {
        throw std::invalid_argument("A fullscreen monitor cannot start without an Agent target.");
    }
    if (window.account_mode()) {
        throw std::runtime_error(
            "Account mode keeps full control inside the authenticated screen wall. The legacy "
            "fullscreen subprocess is disabled because it cannot carry a ControlLease safely.");
    }
    const AgentRouteKind route = window.preferred_agent_route(target);
    const std::u16string wide_target = utf8_to_wide(target);
    for (std::int32_t index = 0; index < fullscreen_monitor_slot_count; ++index) {
        FullscreenMonitorSlot& slot = slot_at(children, index);
        if (slot.target != wide_target) continue;
        if (!is_process_running(slot.process, "fullscreen viewer focus")) {
            stop_previous_fullscreen_monitor(children, index, "stale_target_process");
            continue;
        }
        if (monitor_route_changed(route, slot.launched_route)) {
            stop_previous_fullscreen_monitor(children, index,
                                             "preferred_route_changed_before_focus");
            continue;
        }
        switch (window.focus_monitor_window(slot.pid)) {
            case 1:
                window.set_status_text(
                    u"操作窗口已打开，已切换到现有窗口 / Control monitor already open, focused "
                    u"existing window.");
                return;
            case 2:
                window.set_status_text(
                    u"操作窗口已在运行，请在任务栏切换 / Control monitor is already running.");
                return;
            default:
                stop_previous_fullscreen_monitor(children, index, "running_without_visible_window");
                break;
        }
    }

    // Slot and identity are allocated separately. The identity prefers the slot's index but
    // differs when a running child elsewhere still holds that identity.
    const std::int32_t slot_index = allocate_monitor_slot(children, preferred_slot);
    const LauncherConnectionSettings settings = window.connection_settings();
    // LAN readiness is ensured before the relay is chosen. With a public probe, both LAN and
    // public routes dial the public relay, and LAN without one dials the local probe. Any other
    // route throws before the program is looked up or any file or child is made.
    if (route == AgentRouteKind::lan_relay) window.ensure_lan_relay_ready(settings);
    ScreenWallServerProbeRequest relay;
    const bool lan = route == AgentRouteKind::lan_relay;
    if ((lan || route == AgentRouteKind::public_relay) && settings.public_probe) {
        relay = *settings.public_probe;
    } else if (lan) {
        relay = settings.local_probe;
    } else {
        throw std::runtime_error(
            "The selected Agent does not currently have a local or public Relay route.");
    }
    const fs::path program =
        runtime_sibling_path(children.context.executable_path, "BrenmarlowClient");
    if (!fs::exists(program)) {
        throw std::runtime_error(
            "BrenmarlowClient was not found next to the control console or in private-runtime.");
    }
    const std::int32_t identity = allocate_monitor_identity(children, slot_index);
    const fs::path policy_path = viewer_policy_path(children.context, identity);
    const fs::path log_path = viewer_process_log_path(children.context, identity);
    const std::u16string viewer_id = scoped_control_viewer_id(identity);
    // The policy file is written before the child starts because its path is one of the child's
    // arguments.
    window.write_stream_policy(policy_path, target, wide_to_utf8(viewer_id));
    const bool prefer_lan = fullscreen_prefers_lan(route, settings.public_probe.has_value());
    // Only the LAN relay's own files are named here; a public relay reached by a monitor uses
    // the same token and secret files the settings hold.
    const std::vector<std::string> arguments =
        fullscreen_monitor_arguments(relay, viewer_id, target, settings.token_file, policy_path,
                                     title, prefer_lan, settings.transport_secret_file);

    // Allocation does not mark the slot, and the fields are filled only after the child exists. A
    // start that throws therefore leaves the slot free.
    platform::OwnedChild child = create_logged_child_process(
        children,
        {program, arguments, log_path, "Could not open the fullscreen viewer process log ",
         "Could not open the fullscreen viewer null input ", "fullscreen_viewer",
         "Could not start the fullscreen Brenmarlow monitor."});

    FullscreenMonitorSlot& slot = slot_at(children, slot_index);
    // The pid is read before the move, because the child is moved into the slot on the next line.
    slot.pid = static_cast<std::uint32_t>(child.pid());
    slot.process = std::move(child);
    slot.target = wide_target;
    slot.viewer_id = viewer_id;
    slot.launched_route = static_cast<std::int32_t>(route);
    slot.title = std::u16string(title);
    slot.policy_path = utf8_to_wide(policy_path.string());
    // Slot and identity numbers are logged 1-based, so preferred_slot 0 appears as
    // requested_slot=1.
    log_line(
        children,
        "viewer_process started requested_slot=" + number(preferred_slot + 1) +
            " monitor_slot=" + number(slot_index + 1) + " identity_slot=" + number(identity + 1) +
            " child_pid=" + number(slot.pid) + " viewer_id=" + wide_to_utf8(viewer_id) +
            " preferred_route=" + number(static_cast<std::int32_t>(route)) + " policy_path=" +
            log_quoted(policy_path.string()) + " process_log=" + log_quoted(log_path.string()) +
            " target=" + std::string(target) + " title=" + log_quoted(wide_to_utf8(title)));
    window.set_status_text(u"已打开全屏监控控制窗口 / Fullscreen control monitor opened: " +
                           std::u16string(title));
}

// Returns true when the slot ends up empty. An out-of-range index counts as done, and a slot
// without a valid process is simply cleared. Returns false, keeping the slot and its process, when
// the wait state or the stop cannot be confirmed, so a child that may still run is not forgotten.
bool stop_fullscreen_monitor(LauncherChildren& children, std::int32_t slot_index,
                             std::string_view reason) {
    if (!in_range(slot_index)) return true;
    FullscreenMonitorSlot& slot = slot_at(children, slot_index);
    if (!slot.process.valid()) {
        clear_monitor_slot(children, slot_index);
        return true;
    }
    const std::string where = "slot=" + number(slot_index + 1) + " child_pid=" + number(slot.pid);
    const ProcessWaitResult state = process_wait_state(slot.process);
    if (state.state == ProcessWaitState::wait_failed) {
        log_line(children, "viewer_process state_wait_failed " + where +
                               " error=" + number(state.error) + " ownership_retained=1");
        return false;
    }
    // stop_requested is logged only for a running child. An exited child is still passed to
    // stop_owned_child so its exit is confirmed.
    if (state.state == ProcessWaitState::running) {
        log_line(children, "viewer_process stop_requested " + where + " viewer_id=" +
                               wide_to_utf8(slot.viewer_id) + " reason=" + std::string(reason));
    }
    const ChildStopResult stop = stop_owned_child(slot.process);
    if (!stop.confirmed) {
        log_line(children, "viewer_process wait_failed " + where +
                               " wait_result=" + number(process_wait_timeout_result) +
                               " wait_error=" + number(stop.wait_error) + " ownership_retained=1");
        return false;
    }
    // The exit code is logged as "unknown" when the stop result carries none.
    log_line(children, "viewer_process stopped " + where + " reason=" + std::string(reason) +
                           " exit_confirmed=1 exit_code=" +
                           (stop.exit_code ? number(*stop.exit_code) : std::string("unknown")) +
                           " exit_code_error=0");
    clear_monitor_slot(children, slot_index);
    return true;
}

// Throwing here aborts the caller before it starts a replacement beside a viewer that may still
// run.
void stop_previous_fullscreen_monitor(LauncherChildren& children, std::int32_t slot,
                                      std::string_view reason) {
    if (!stop_fullscreen_monitor(children, slot, reason)) {
        throw std::runtime_error(
            "The previous fullscreen viewer did not exit, so a replacement viewer was not "
            "started.");
    }
}

// Works in two passes. The first stops every dead, unlisted or re-routed viewer and collects the
// re-routed ones. The second reopens them, so open_fullscreen_monitor's slot allocation never runs
// while slots are still being stopped. A throw from any stop ends reconciliation at that slot.
void reconcile_fullscreen_monitors(LauncherChildren& children, MonitorWindow& window,
                                   const std::vector<std::string>& device_ids) {
    struct MonitorRestart {
        std::int32_t slot;
        std::string target;
        std::u16string title;
        AgentRouteKind route;
    };
    std::vector<MonitorRestart> restarts;
    for (std::int32_t index = 0; index < fullscreen_monitor_slot_count; ++index) {
        FullscreenMonitorSlot& slot = slot_at(children, index);
        if (!is_monitor_slot_in_use(slot)) continue;
        if (!is_process_running(slot.process, "fullscreen viewer online reconciliation")) {
            stop_previous_fullscreen_monitor(children, index, "stale_process");
            continue;
        }
        const std::string target = wide_to_utf8(slot.target);
        // An empty target never matches, so a used slot without a target is stopped as offline.
        const bool listed = !target.empty() && std::find(device_ids.begin(), device_ids.end(),
                                                         target) != device_ids.end();
        if (!listed) {
            stop_previous_fullscreen_monitor(children, index, "device_offline");
            continue;
        }
        const AgentRouteKind route = window.preferred_agent_route(target);
        if (!monitor_route_changed(route, slot.launched_route)) continue;
        // Falls back to the target text when no title was stored.
        const std::u16string title = slot.title.empty() ? slot.target : slot.title;
        log_line(children, "viewer_process route_changed slot=" + number(index + 1) + " target=" +
                               target + " launched_route=" + number(slot.launched_route) +
                               " preferred_route=" + number(static_cast<std::int32_t>(route)) +
                               " action=restart");
        stop_previous_fullscreen_monitor(children, index, "preferred_route_changed");
        restarts.push_back({index, target, title, route});
    }
    for (const MonitorRestart& restart : restarts) {
        log_line(children,
                 "viewer_process route_restart target=" + restart.target +
                     " preferred_route=" + number(static_cast<std::int32_t>(restart.route)));
        // The reopen asks for the same index. The stop cleared that slot, so allocation returns it
        // unless the slot is in use again by then. The route is looked up afresh inside
        // open_fullscreen_monitor.
        open_fullscreen_monitor(children, window, restart.slot, restart.target, restart.title);
    }
}

// First reclaims every used slot whose process is not running, throwing when such a stop is
// unconfirmed. It then returns preferred_slot if that slot is free, else the lowest free index.
std::int32_t allocate_monitor_slot(LauncherChildren& children, std::int32_t preferred_slot) {
    for (std::int32_t index = 0; index < fullscreen_monitor_slot_count; ++index) {
        FullscreenMonitorSlot& slot = slot_at(children, index);
        if (is_monitor_slot_in_use(slot) &&
            !is_process_running(slot.process, "fullscreen viewer slot allocation")) {
            stop_previous_fullscreen_monitor(children, index, "reclaim_exited_process");
        }
    }
    if (in_range(preferred_slot) && !is_monitor_slot_in_use(slot_at(children, preferred_slot))) {
        return preferred_slot;
    }
    for (std::int32_t index = 0; index < fullscreen_monitor_slot_count; ++index) {
        if (!is_monitor_slot_in_use(slot_at(children, index))) return index;
    }
    throw std::runtime_error("At most 100 fullscreen control monitors can be open at once.");
}

// Identity i counts as taken only when some slot with viewer id scoped_control_viewer_id(i) has a
// running process. For example, preferred 3 with identity 3 held returns the lowest identity not
// taken.
std::int32_t allocate_monitor_identity(LauncherChildren& children, std::int32_t preferred) {
    std::array<bool, fullscreen_monitor_slot_count> taken{};
    for (std::int32_t identity = 0; identity < fullscreen_monitor_slot_count; ++identity) {
        const std::u16string id = scoped_control_viewer_id(identity);
        for (const FullscreenMonitorSlot& slot : children.monitors) {
            if (slot.viewer_id == id &&
                is_process_running(slot.process, "fullscreen viewer identity allocation")) {
                taken[static_cast<std::size_t>(identity)] = true;
                break;
            }
        }
    }
    if (in_range(preferred) && !taken[static_cast<std::size_t>(preferred)]) return preferred;
    for (std::int32_t identity = 0; identity < fullscreen_monitor_slot_count; ++identity) {
        if (!taken[static_cast<std::size_t>(identity)]) return identity;
    }
    throw std::runtime_error("No fixed fullscreen viewer identity is available.");
}

// A default slot is what is_monitor_slot_in_use reports as free.
void clear_monitor_slot(LauncherChildren& children, std::int32_t slot) {
    if (in_range(slot)) slot_at(children, slot) = FullscreenMonitorSlot{};
}

// Pure plan with no side effects. source_slot[i] names the existing slot that should serve
// wanted[i], or -1 when a new viewer is needed. The first pass keeps slots already serving their
// own target in place. The second lends unclaimed live slots to the remaining targets in index
// order, using each slot at most once. Example: wanted {A, B}, with slot 0 serving B and slot 1
// serving A, gives source {1, 0} and no release.
MonitorSlotPlan reconcile_monitor_slots(const MonitorSlotStates& states,
                                        const WantedMonitorTargets& wanted) {
    MonitorSlotPlan plan;
    plan.source_slot.fill(-1);
    std::array<bool, fullscreen_monitor_slot_count> claimed{};
    const auto serves = [&](std::size_t entry, const std::u16string& target) {
        return states[entry].occupied && states[entry].live && states[entry].target == target;
    };
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (!wanted[i].empty() && serves(i, wanted[i])) {
            plan.source_slot[i] = static_cast<std::int32_t>(i);
            claimed[i] = true;
        }
    }
    for (std::size_t j = 0; j < wanted.size(); ++j) {
        if (wanted[j].empty() || plan.source_slot[j] != -1) continue;
        for (std::size_t k = 0; k < states.size(); ++k) {
            if (!claimed[k] && serves(k, wanted[j])) {
                plan.source_slot[j] = static_cast<std::int32_t>(k);
                claimed[k] = true;
                break;
            }
        }
    }
    for (std::size_t k = 0; k < states.size(); ++k) {
        // Occupied slots that are dead or were not claimed are released, and an unoccupied slot
        // never is.
        plan.release[k] = states[k].occupied && !claimed[k];
    }
    return plan;
}

}  // namespace brenmarlow::launcher
