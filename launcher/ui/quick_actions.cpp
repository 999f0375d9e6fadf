/*
 * Runs an Agent command on many selected devices at once and removes the records of offline
 * devices from the wall's lists. run_quick_action counts the tiles that can take the command, asks
 * the operator to confirm the disruptive actions, then dispatch_quick_action sends the command
 * slot by slot and reports sent and skipped counts. remove_offline_device_records asks first,
 * checks the online state again after the answer, then rewrites the device lists, saves them and
 * refreshes the wall. append_popup_menu_item builds popup menus whose entries point at items owned
 * by a separate vector.
 */
#include "launcher/ui/quick_actions.h"

#include <unordered_set>

#include "launcher/text_utilities.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/device_order.h"
#include "launcher/ui/wall_file_batch.h"
#include "launcher/ui/wall_input.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/ui/window_files.h"
#include "launcher/wall/wall_tile_control.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {

namespace {

constexpr std::u16string_view delayed_note =
    u"\r\n指令接受后 3 秒执行。\r\nThe action starts 3 seconds after it is accepted.";
constexpr std::u16string_view uninstall_note =
    u"\r\n卸载后设备将离线，再次使用必须重新安装被控端。\r\nThe Agent must be reinstalled before "
    u"the device can be controlled again.";

// Only these four actions ask first. Show-desktop, task-view, task-manager, open-settings, lock
// and any unknown id run without a question.
bool needs_confirmation(std::string_view action) {
    return action == "uninstall" || action == "logoff" || action == "restart" ||
           action == "shutdown";
}

// Restart and shutdown add the delayed-start note and uninstall adds the reinstall note. Every
// other action gets an empty view, so the question ends right after the skip lines.
std::u16string_view confirmation_note(std::string_view action) {
    if (action == "restart" || action == "shutdown") {
        return delayed_note;
    }
    return action == "uninstall" ? uninstall_note : std::u16string_view();
}

// Yes only when the operator picked Yes; the box defaults to No.
bool confirmed(LauncherWindow& window, std::u16string_view text, std::u16string_view caption) {
    // Without a port no box can be shown, so the answer counts as No and nothing is sent.
    return window.port != nullptr &&
           window.port->message_box(text, caption, MessageBoxIcon::warning,
                                    MessageBoxButtons::yes_no) == MessageBoxAnswer::yes;
}

}  // namespace

// Only the nine listed ids take their label from agent_command_label. Any other id is shown as its
// own UTF-8 text, widened as it stands.
std::u16string quick_action_label(std::string_view action) {
    static constexpr std::string_view known[] = {"show-desktop",  "task-view", "task-manager",
                                                 "open-settings", "lock",      "logoff",
                                                 "restart",       "shutdown",  "uninstall"};
    for (const std::string_view id : known) {
        if (id == action) {
            return agent_command_label(action);
        }
    }
    return utf8_to_wide(action);
}

bool slot_accepts_agent_command(const LauncherWindow& window, std::size_t slot) {
    // A slot outside the wall, one with no device or one with no tile session cannot take a
    // command. The bounds test comes first so slot_records is never read past its end.
    if (slot >= screen_wall_slot_count || window.wall.slot_records[slot].device_id.empty() ||
        window.wall.slot_records[slot].session == nullptr) {
        return false;
    }
    const ScreenWallTileView view = window.wall.slot_records[slot].session->view();
    // A connected tile takes a command unless its view reports command_state 1 or 2.
    return view.connected && view.command_state != 1 && view.command_state != 2;
}

std::uint64_t count_command_targets(const LauncherWindow& window,
                                    const std::vector<std::string>& device_ids) {
    // Duplicate ids collapse in the set and the wall is walked slot by slot, so a device is
    // matched by slots, not by how often it is listed.
    const std::unordered_set<std::string> ids(device_ids.begin(), device_ids.end());
    std::uint64_t count = 0;
    for (std::size_t slot = 0; slot < screen_wall_slot_count; ++slot) {
        if (ids.contains(window.wall.slot_records[slot].device_id) &&
            slot_accepts_agent_command(window, slot)) {
            ++count;
        }
    }
    return count;
}

QuickActionDispatch dispatch_quick_action(LauncherWindow& window,
                                          const std::vector<std::string>& device_ids,
                                          std::string_view action) {
    const std::unordered_set<std::string> ids(device_ids.begin(), device_ids.end());
    QuickActionDispatch result;
    for (std::size_t slot = 0; slot < screen_wall_slot_count; ++slot) {
        if (ids.contains(window.wall.slot_records[slot].device_id) &&
            slot_accepts_agent_command(window, slot) &&
            send_agent_command(*window.wall.slot_records[slot].session, action)) {
            ++result.sent;
        }
    }
    // skipped counts distinct ids that got no command, and the min keeps it from wrapping below
    // zero. For example, ids {a, b, c} with 2 sent gives 1 skipped.
    result.skipped = ids.size() - std::min<std::uint64_t>(ids.size(), result.sent);
    return result;
}

bool run_quick_action(LauncherWindow& window, const std::vector<std::string>& device_ids,
                      std::string_view action) {
    // This count only sizes the question. dispatch_quick_action checks every slot again after the
    // answer, so the status line reports what was actually sent.
    const std::uint64_t live = count_command_targets(window, device_ids);
    const std::uint64_t given = device_ids.size();
    // For example, 5 ids with 3 live tiles gives 2 skipped, which the question mentions. The min
    // keeps a live count above the list size from wrapping.
    const std::uint64_t skipped = given - std::min(given, live);
    // With no live target the operator gets no question, only the status line.
    if (live == 0) {
        set_status_text(window,
                        u"选中的设备当前均未建立画面连接 / None of the selected devices "
                        u"currently has an active screen connection.");
        return false;
    }
    const std::u16string label = quick_action_label(action);
    if (needs_confirmation(action)) {
        std::u16string question = u"确定对 " + decimal_text(live) + u" 台已选在线设备执行：" +
                                  label + u"？\r\nRun this action on " + decimal_text(live) +
                                  u" selected online device(s)?\r\n";
        if (skipped > 0) {
            question += u"\r\n" + decimal_text(skipped) +
                        u" 台离线、未加载或正在执行其他指令的设备将被跳过。\r\n" +
                        decimal_text(skipped) +
                        u" device(s) will be skipped because they are offline, not loaded, or "
                        u"busy.\r\n";
        }
        question += confirmation_note(action);
        if (!confirmed(window, question, label)) {
            return false;
        }
    }
    const QuickActionDispatch result = dispatch_quick_action(window, device_ids, action);
    set_status_text(window, label + u"：已向 " + decimal_text(result.sent) +
                                u" 台设备下发 / Requested on device(s).  跳过 / Skipped: " +
                                decimal_text(result.skipped));
    // The wall is repainted after every dispatch, also when nothing was sent.
    repaint_screen_wall(window.port);
    return result.sent > 0;
}

std::vector<std::string> offline_devices_among(const LauncherWindow& window,
                                               const std::vector<std::string>& device_ids) {
    std::vector<std::string> offline;
    // Until every device's online state is known nothing counts as offline, so no record is
    // removed on a partial picture.
    if (!window.devices.online_state_complete) {
        return offline;
    }
    for (const std::string& id : device_ids) {
        if (!is_agent_online(window.devices, id)) {
            offline.push_back(id);
        }
    }
    return offline;
}

bool remove_offline_device_records(LauncherWindow& window,
                                   const std::vector<std::string>& device_ids) {
    const std::vector<std::string> offline = offline_devices_among(window, device_ids);
    if (offline.empty()) {
        set_status_text(window,
                        u"当前勾选中没有可删除的离线设备 / No selected offline device "
                        u"record can be removed.");
        return false;
    }
    const std::u16string question =
        u"确定删除选中的 " + decimal_text(offline.size()) +
        u" 台离线设备记录吗？\r\nRemove selected offline device record(s)?\r\n\r\n"
        u"此操作只删除控制端历史记录，不会卸载远程被控端。\r\nThis removes Control history only "
        u"and does not uninstall the remote Agent.\r\n设备重新上线后会再次出现。 / The device "
        u"will reappear when it comes online.";
    if (!confirmed(window, question, u"删除离线设备 / Remove offline devices")) {
        return false;
    }
    // The title edit is committed before remove_wall_devices rewrites the titles list.
    commit_screen_title_edit(window);
    // Devices may have come online while the question was open.
    const std::vector<std::string> still = offline_devices_among(window, offline);
    const std::unordered_set<std::string> ids(still.begin(), still.end());
    if (ids.empty()) {
        set_status_text(window,
                        u"设备状态已更新，未删除记录 / Device status changed; no record "
                        u"was removed.");
        return false;
    }
    const std::uint64_t removed =
        remove_wall_devices(window.devices.device_ids, window.devices.screen_titles,
                            window.devices.workspace, window.devices.checked_devices, ids);
    // No matching record returns false without a status message.
    if (removed == 0) {
        return false;
    }
    // Workspace and titles are written only after the removal. An error from these writes reaches
    // the caller with the records already gone.
    save_screen_wall_workspace(window.devices, window.context);
    save_screen_wall_titles(window.devices, window.context);
    // false: the refresh asks the relays or the account for nothing new.
    window.wall.refresh_wall_now(window.wall_window, false);
    // The checked set changed with the removal.
    update_send_files_button(window, file_batch_in_progress(window));
    update_quick_actions_button(window);
    repaint_screen_wall(window.port);
    set_status_text(window, u"已删除 " + decimal_text(removed) +
                                u" 台离线设备记录 / Removed offline device record(s).");
    return true;
}

bool append_popup_menu_item(PopupMenu* menu, std::vector<std::unique_ptr<PopupMenuItem>>& items,
                            std::int32_t command_id, std::u16string_view text, bool enabled,
                            std::int32_t tone, const PopupMenu* submenu, bool separator) {
    if (menu == nullptr) {
        return false;
    }
    // has_submenu is derived from whether submenu is set, not passed in.
    auto item = std::make_unique<PopupMenuItem>(
        PopupMenuItem{std::u16string(text), tone, separator, submenu != nullptr});
    // The entry keeps a raw pointer to the item. The unique_ptr moved into items keeps that
    // address stable even when items reallocates, so the entries stay valid as long as items does.
    menu->entries.push_back(PopupMenu::Entry{command_id, enabled, submenu, item.get()});
    items.push_back(std::move(item));
    return true;
}

}  // namespace brenmarlow::launcher
