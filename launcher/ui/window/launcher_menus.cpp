/*
 * Builds the wall's two popup menus as plain MenuEntry records, turns them into QMenus made by the
 * canvas's control factory, and maps the chosen id back onto commands. show_quick_actions_menu and
 * show_slot_context_menu first gather counts and flags about the devices the menu would act on.
 * They pass these to the entry builders, show the result through run_popup_menu and act on the
 * returned id only after the menu has closed. Ids are fixed constants; 0 means an entry with no
 * action or a dismissed menu, and group entries take ids counted up from first_group_id by the
 * group's index.
 */
#include "launcher/ui/window/launcher_menus.h"

#include <QAbstractButton>
#include <QMenu>
#include <algorithm>

#include "launcher/text_utilities.h"
#include "launcher/ui/device_group_commands.h"
#include "launcher/ui/device_list.h"
#include "launcher/ui/quick_actions.h"
#include "launcher/ui/window/inline_edits.h"
#include "launcher/ui/window/launcher_control_factory.h"
#include "launcher/ui/window/launcher_dispatch.h"
#include "launcher/ui/window/paint/owner_drawn_controls.h"

namespace brenmarlow::launcher {
namespace {

// Tile menu ids; none of them may be 0, because run_popup_menu returns 0 for a dismissed menu and
// for entries without an action.
constexpr std::int32_t open_full_control_id = 41001;
constexpr std::int32_t rename_device_id = 41002;
constexpr std::int32_t toggle_selection_id = 41003;
constexpr std::int32_t send_files_id = 41004;
constexpr std::int32_t ungrouped_id = 41005;
constexpr std::int32_t uninstall_agent_id = 41006;
constexpr std::int32_t remove_offline_id = 41007;
// A group entry gets this base plus its index in workspace.groups, so the third group (index 2)
// gets 41102; show_slot_context_menu subtracts the base to find the group again.
constexpr std::int32_t first_group_id = 41100;
// These follow the quick action ids 42001 to 42008 in the same range, so one returned id can be
// checked against the table and both of these.
constexpr std::int32_t remove_offline_checked_id = 42009;
constexpr std::int32_t uninstall_checked_id = 42010;

// One row of the quick actions menu: its id, its bilingual label, its colour tone and the action
// string that run_quick_action receives when the row is chosen.
struct QuickAction {
    std::int32_t id;
    const char16_t* text;
    MenuTone tone;
    const char* action;
};

// Table order is menu order; quick_actions_menu_entries inserts separators after ids 42004 and
// 42008.
constexpr QuickAction quick_actions[] = {
    {42001, u"显示桌面 / Show desktop", MenuTone::accent, "show-desktop"},
    {42002, u"任务视图 / Task view", MenuTone::plain, "task-view"},
    {42003, u"任务管理器 / Task Manager", MenuTone::plain, "task-manager"},
    {42004, u"打开设置 / Open Settings", MenuTone::plain, "open-settings"},
    {42005, u"锁定 / Lock", MenuTone::plain, "lock"},
    {42006, u"注销 / Sign out", MenuTone::warning, "logoff"},
    {42007, u"重启 / Restart", MenuTone::warning, "restart"},
    {42008, u"关机 / Shut down", MenuTone::danger, "shutdown"},
};

// Keeps id 0 and is disabled, so fill_menu turns it into a Qt separator and choosing it can never
// produce an id.
MenuEntry separator() {
    MenuEntry entry;
    entry.enabled = false;
    entry.separator = true;
    return entry;
}

MenuEntry item(std::int32_t id, std::u16string text, MenuTone tone, bool enabled) {
    MenuEntry entry;
    entry.id = id;
    entry.text = std::move(text);
    entry.tone = tone;
    entry.enabled = enabled;
    return entry;
}

// Recursive: an entry with a submenu becomes a nested QMenu from the same factory, parented to
// `menu`, so deleting the top menu also deletes every submenu.
void fill_menu(QMenu& menu, const std::vector<MenuEntry>& entries,
               const LauncherControlFactory& factory) {
    for (const MenuEntry& entry : entries) {
        if (entry.separator) {
            menu.addSeparator();
            continue;
        }
        // The UTF-16 text is converted by its length, so no terminating zero is needed.
        const QString text =
            QString::fromUtf16(entry.text.data(), static_cast<qsizetype>(entry.text.size()));
        QAction* action = nullptr;
        if (!entry.submenu.empty()) {
            QMenu* sub = factory.make_menu(&menu);
            sub->setTitle(text);
            fill_menu(*sub, entry.submenu, factory);
            // The submenu's own action carries no id data; a click inside the submenu yields the
            // inner action instead.
            action = menu.addMenu(sub);
        } else {
            action = menu.addAction(text);
            // The id travels in the action's data, and run_popup_menu reads it back with toInt.
            action->setData(entry.id);
        }
        // The tone travels with the action for an owner-drawn menu to colour.
        action->setProperty(menu_tone_property, static_cast<int>(entry.tone));
        // Disabled entries stay visible but cannot be chosen, so their ids never come back.
        action->setEnabled(entry.enabled);
    }
}

}  // namespace

// All eight quick actions are enabled only when commandable > 0, and the two trailing entries show
// their counts in the label; with commandable 3 and offline_checked 1 they read "(1) / Remove
// offline", enabled, and "(3) / Uninstall Agents", enabled.
std::vector<MenuEntry> quick_actions_menu_entries(std::uint64_t commandable,
                                                  std::uint64_t offline_checked) {
    std::vector<MenuEntry> entries;
    for (const QuickAction& action : quick_actions) {
        entries.push_back(item(action.id, action.text, action.tone, commandable > 0));
        // Splits the menu into three groups: desktop and settings actions, session and power
        // actions, then the two destructive record actions.
        if (action.id == 42004 || action.id == 42008) {
            entries.push_back(separator());
        }
    }
    entries.push_back(
        item(remove_offline_checked_id,
             u"删除选中离线记录 (" + decimal_text(offline_checked) + u") / Remove offline",
             MenuTone::danger, offline_checked > 0));
    entries.push_back(
        item(uninstall_checked_id,
             u"卸载选中被控端 (" + decimal_text(commandable) + u") / Uninstall Agents",
             MenuTone::danger, commandable > 0));
    return entries;
}

// Open full control and Send files are enabled only when the tile is not flagged for offline
// removal, and Open full control also needs account mode off; with remove_offline false and
// account_mode true, Send files is enabled but Open full control is not.
std::vector<MenuEntry> slot_context_menu_entries(const LauncherWindow& window,
                                                 const SlotMenuFacts& facts) {
    const bool send_files = !facts.remove_offline;
    const bool open_full = send_files && !facts.account_mode;
    std::vector<MenuEntry> entries;
    entries.push_back(item(open_full_control_id, u"打开全屏控制 / Open full control",
                           MenuTone::accent, open_full));
    entries.push_back(item(rename_device_id, u"重命名设备 / Rename device", MenuTone::plain, true));
    entries.push_back(
        item(toggle_selection_id,
             facts.slot_checked ? u"取消选中 / Deselect" : u"选中设备 / Select device",
             MenuTone::plain, true));
    entries.push_back(separator());
    // This header keeps id 0 and only holds the submenu built below.
    MenuEntry groups = item(0, u"移动到分组 / Move to group", MenuTone::plain, true);
    for (std::size_t i = 0; i < window.devices.workspace.groups.size(); ++i) {
        groups.submenu.push_back(item(first_group_id + static_cast<std::int32_t>(i),
                                      window.devices.workspace.groups[i].name, MenuTone::plain,
                                      true));
    }
    // With no groups, a disabled placeholder says so, and Ungrouped still follows it.
    if (window.devices.workspace.groups.empty()) {
        groups.submenu.push_back(
            item(0, u"暂无自定义分组 / No custom groups", MenuTone::plain, false));
    }
    groups.submenu.push_back(separator());
    groups.submenu.push_back(item(ungrouped_id, u"未分组 / Ungrouped", MenuTone::plain, true));
    entries.push_back(std::move(groups));
    entries.push_back(item(send_files_id, u"发送文件 / Send files", MenuTone::plain, send_files));
    entries.push_back(separator());
    // Enabled when at least one of the targets takes an Agent command.
    entries.push_back(item(uninstall_agent_id, u"卸载被控端 / Uninstall Agent", MenuTone::danger,
                           facts.command_targets > 0));
    entries.push_back(item(remove_offline_id, u"删除离线设备 / Remove offline device",
                           MenuTone::danger, facts.remove_offline));
    return entries;
}

// A popup_runner in the context takes over the whole showing, and its return value is used as is.
// Otherwise a factory-made QMenu runs modally at `where` until an entry is chosen or the menu is
// dismissed.
std::int32_t run_popup_menu(LauncherCanvas& canvas, const std::vector<MenuEntry>& entries,
                            const QPoint& where) {
    const LauncherCanvasContext& context = canvas.context();
    if (context.popup_runner) {
        return context.popup_runner(entries);
    }
    QMenu* menu = context.factory.make_menu(&canvas);
    // A missing menu returns 0, exactly like a dismissal, so callers do nothing.
    if (menu == nullptr) {
        return 0;  // no menu, no message
    }
    fill_menu(*menu, entries, context.factory);
    const QAction* chosen = menu->exec(where);
    // A dismissal gives a null action and therefore 0.
    const std::int32_t id = chosen != nullptr ? chosen->data().toInt() : 0;
    // The chosen action's id is already copied out, so deleting the menu, and the submenus
    // parented to it, is safe here.
    delete menu;
    return id;
}

// Does nothing but set a status line when no device is checked. Both counts are taken before
// showing, so the labels and enabled states reflect the moment the menu opened.
void show_quick_actions_menu(LauncherDispatcher& dispatcher, LauncherCanvas& canvas) {
    LauncherWindow& window = canvas.window();
    LauncherCommands& commands = dispatcher.commands();
    const std::vector<std::string> checked = checked_devices_in_list_order(window);
    if (checked.empty()) {
        set_status_text(window, u"请先勾选设备 / Select devices before using quick actions.");
        return;
    }
    const std::uint64_t commandable = commands.count_command_targets(checked);
    const std::uint64_t offline = offline_devices_among(window, checked).size();
    QPoint where = dispatcher.cursor_position();
    // Below the quick actions button's bottom-left corner when the canvas has that control,
    // otherwise at the cursor.
    if (QWidget* button = canvas.control(ControlId::quick_actions_button)) {
        where = button->mapToGlobal(QPoint(0, button->height()));
    }
    const std::int32_t chosen =
        run_popup_menu(canvas, quick_actions_menu_entries(commandable, offline), where);
    // Passes the whole checked list, not only its offline members, and returns so nothing below
    // runs.
    if (chosen == remove_offline_checked_id) {
        commands.remove_offline_device_records(checked);
        return;
    }
    // Scans the table for the chosen id and runs that row's action string on the checked devices;
    // 0 matches no row.
    for (const QuickAction& action : quick_actions) {
        if (chosen == action.id) {
            commands.run_quick_action(checked, action.action);
        }
    }
    // Uninstall uses the same quick-action path, with its own action string.
    if (chosen == uninstall_checked_id) {
        commands.run_quick_action(checked, "uninstall");
    }
}

// A slot with no device key opens no menu. The targets and their offline subset are computed once,
// before the menu opens.
void show_slot_context_menu(LauncherDispatcher& dispatcher, LauncherCanvas& canvas,
                            std::int32_t slot) {
    LauncherWindow& window = canvas.window();
    LauncherCommands& commands = dispatcher.commands();
    const std::string device = slot_device_key(window, slot);
    if (device.empty()) {
        return;
    }
    const std::vector<std::string> targets = action_target_devices(window, slot);
    const std::vector<std::string> offline = offline_devices_among(window, targets);
    SlotMenuFacts facts;
    facts.slot_checked = window.devices.checked_devices.count(device) != 0;
    // Only once the online state is complete, the tile's own device is not online and at least one
    // target is offline.
    facts.remove_offline = window.devices.online_state_complete &&
                           !is_agent_online(window.devices, device) && !offline.empty();
    facts.account_mode = is_account_mode(window);
    facts.command_targets = commands.count_command_targets(targets);
    const std::int32_t chosen = run_popup_menu(canvas, slot_context_menu_entries(window, facts),
                                               dispatcher.cursor_position());
    // The choice runs after the menu closed, so its own dialogs never overlap the menu.
    const auto group_count = static_cast<std::int32_t>(window.devices.workspace.groups.size());
    switch (chosen) {
        case open_full_control_id:
            commands.open_slot_fullscreen_monitor(slot);
            return;
        case rename_device_id:
            begin_screen_title_edit(canvas, slot);
            return;
        case toggle_selection_id:
            commands.toggle_slot_selection(slot);
            return;
        case send_files_id: {
            // A cancelled or empty file choice sends nothing.
            const std::vector<std::filesystem::path> files = dispatcher.dialogs().choose_files();
            if (!files.empty()) {
                commands.send_files_to_wall(slot, files);
            }
            return;
        }
        case uninstall_agent_id:
            commands.run_quick_action(targets, "uninstall");
            return;
        case remove_offline_id:
            // Removes only the offline targets found before the menu opened.
            commands.remove_offline_device_records(offline);
            return;
        case ungrouped_id:
            // The targets are fetched again here, after the menu closed, rather than reusing
            // `targets`.
            commands.move_devices_to_group(action_target_devices(window, slot),
                                           "ungrouped");
            return;
        default:
            break;
    }
    // With two groups, only 41100 and 41101 are accepted, and 41101 picks index 1; any other id,
    // including 0, does nothing.
    if (chosen >= first_group_id && chosen < first_group_id + group_count) {
        const std::string key =
            window.devices.workspace.groups[static_cast<std::size_t>(chosen - first_group_id)].key;
        commands.move_devices_to_group(action_target_devices(window, slot), key);
    }
}

}  // namespace brenmarlow::launcher
