/*
 * Tests the launcher's menu builders and inline edits. Entry lists for quick actions and tile
 * context menus are checked by id for enabled state, tone and text. A recorded popup runner takes
 * the place of the real popup, so the test can choose which id it returns. The inline-edit tests
 * open a group or title editor on the canvas, send key or focus events straight to the line edit,
 * then deliver posted events before checking the saved name and that the editor control is gone.
 * WindowRun supplies the session, and callbacks set on its commands record what the menus trigger.
 */
#include <gtest/gtest.h>

#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>

#include "launcher/ui/window/inline_edits.h"
#include "launcher/ui/window/launcher_menus.h"
#include "launcher/ui/window_geometry.h"
#include "tests/launcher/ui/window/window_test_support.h"

namespace brenmarlow::launcher {
namespace {

using test::WindowRun;

// Depth-first search for the first non-separator entry with the given id, checking each entry
// before descending into its submenu; a separator with a matching id is skipped but its submenu is
// still searched. The returned pointer points into entries and is valid only while that vector
// lives; nullptr means no match at any depth.
const MenuEntry* find_entry(const std::vector<MenuEntry>& entries, std::int32_t id) {
    for (const MenuEntry& entry : entries) {
        if (entry.id == id && !entry.separator) {
            return &entry;
        }
        if (const MenuEntry* inner = find_entry(entry.submenu, id)) {
            return inner;
        }
    }
    return nullptr;
}

TEST(LauncherMenus, QuickActionsEnableByCommandableAndOfflineCounts) {
    const auto none = quick_actions_menu_entries(0, 2);
    // With no commandable devices, every entry from 42001 through 42008 must exist and be
    // disabled, while the offline count of 2 still enables 42009.
    for (std::int32_t id = 42001; id <= 42008; ++id) {
        ASSERT_NE(find_entry(none, id), nullptr);
        EXPECT_FALSE(find_entry(none, id)->enabled) << id;
    }
    EXPECT_TRUE(find_entry(none, 42009)->enabled);
    EXPECT_EQ(find_entry(none, 42009)->text, u"删除选中离线记录 (2) / Remove offline");
    EXPECT_FALSE(find_entry(none, 42010)->enabled);
    EXPECT_EQ(find_entry(none, 42010)->text, u"卸载选中被控端 (0) / Uninstall Agents");

    // The first argument's count appears in the uninstall text (1234) and the second's in the
    // remove-offline text, so an offline count of zero disables 42009.
    const auto live = quick_actions_menu_entries(1234, 0);
    EXPECT_TRUE(find_entry(live, 42001)->enabled);
    EXPECT_EQ(find_entry(live, 42001)->tone, MenuTone::accent);
    EXPECT_EQ(find_entry(live, 42008)->tone, MenuTone::danger);
    EXPECT_FALSE(find_entry(live, 42009)->enabled);
    EXPECT_EQ(find_entry(live, 42010)->text, u"卸载选中被控端 (1234) / Uninstall Agents");
    // Only top-level separators are counted here; separators inside submenus do not add to the
    // two.
    EXPECT_EQ(
        std::count_if(live.begin(), live.end(), [](const MenuEntry& e) { return e.separator; }), 2);
}

TEST(LauncherMenus, TileMenuEnablingFollowsOnlineStateAndAccountMode) {
    LauncherWindow window;
    // Each case pairs one tile's facts, written positionally, with the expected enabled state of
    // the open, send-files, remove-offline and uninstall entries.
    struct Case {
        SlotMenuFacts facts;
        bool open_full, send_files, remove_offline, uninstall;
    };
    const Case cases[] = {
        {{false, true, false, 0U}, false, false, true, false},  // offline device in LAN mode
        {{false, false, false, 1}, true, true, false, true},    // online state incomplete
        {{true, false, true, 1}, false, true, false, true},     // account mode
    };
    for (const Case& c : cases) {
        const auto entries = slot_context_menu_entries(window, c.facts);
        EXPECT_EQ(find_entry(entries, 41001)->enabled, c.open_full);
        EXPECT_EQ(find_entry(entries, 41004)->enabled, c.send_files);
        EXPECT_EQ(find_entry(entries, 41007)->enabled, c.remove_offline);
        EXPECT_EQ(find_entry(entries, 41006)->enabled, c.uninstall);
        // The select entry's wording flips on slot_checked, so it also checks that the facts reach
        // the builder.
        EXPECT_EQ(find_entry(entries, 41003)->text,
                  c.facts.slot_checked ? u"取消选中 / Deselect" : u"选中设备 / Select device");
    }
    // Without custom groups the submenu says so, then a separator and "Ungrouped".
    const auto entries = slot_context_menu_entries(window, {});
    // Default facts and no groups: the group submenu hangs off the fifth top-level entry, and
    // 41005 is the Ungrouped item after the separator.
    const auto& groups = entries[4].submenu;
    ASSERT_EQ(groups.size(), 3U);
    EXPECT_EQ(groups[0].text, u"暂无自定义分组 / No custom groups");
    EXPECT_FALSE(groups[0].enabled);
    EXPECT_TRUE(groups[1].separator);
    EXPECT_EQ(groups[2].id, 41005);
}

// The tile in slot 0 shows agent-b, which is itself checked, so the move goes to every checked
// device rather than only the tile's own.
TEST(LauncherMenus, TileMenuActsOnEveryCheckedDeviceWhenItsOwnIsChecked) {
    WindowRun run(BuildFlavor::control);
    std::vector<std::string> moved;
    std::string moved_to;
    run.commands.on.move_devices_to_group =
        [&](LauncherWindow&, const std::vector<std::string>& devices, const std::string& key) {
            moved = devices;
            moved_to = key;
        };
    run.run([&](LauncherSession& session) {
        LauncherWindow& window = session.window;
        window.devices.device_ids = {"agent-a", "agent-b", "agent-c"};
        window.wall.slot_records[0].device_index = 1;
        window.wall.slot_records[0].device_id = "agent-b";
        window.devices.checked_devices = {"agent-c", "agent-b"};
        window.devices.workspace.groups.push_back({"g1", u"Lab", {}});
        std::vector<MenuEntry> shown;
        // The runner records the entries it would show and answers 41100, which selects the first
        // custom group: the move callback then receives key g1 for the Lab entry checked below.
        session.canvas.context().popup_runner = [&shown](const std::vector<MenuEntry>& entries) {
            shown = entries;
            return 41100;
        };
        show_slot_context_menu(session.dispatcher, session.canvas, 0);
        // Cleared before leaving the callback because the runner holds a reference to the local
        // shown vector.
        session.canvas.context().popup_runner = {};
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown[4].submenu[0].text, u"Lab");
    });
    // The devices arrive as agent-b then agent-c, the order of device_ids, even though
    // checked_devices lists agent-c first.
    EXPECT_EQ(moved, (std::vector<std::string>{"agent-b", "agent-c"}));
    EXPECT_EQ(moved_to, "g1");
}

TEST(LauncherMenus, QuickActionsWithoutCheckedDevicesOpenNoMenu) {
    WindowRun run(BuildFlavor::control);
    run.run([&](LauncherSession& session) {
        int menus = 0;
        session.canvas.context().popup_runner = [&menus](const std::vector<MenuEntry>&) {
            // Comma expression: counts the popup and answers 0, so a menu that did open would pick
            // nothing.
            return ++menus, 0;
        };
        session.dispatcher.on_command(ControlId::quick_actions_button,
                                      ControlNotification::clicked);
        session.canvas.context().popup_runner = {};
        // With nothing checked, the click reports on the status label instead of opening a menu.
        EXPECT_EQ(menus, 0);
        EXPECT_EQ(session.canvas.text(ControlId::status_label),
                  u"请先勾选设备 / Select devices before using quick actions.");
    });
}

// Delivers a key press without modifiers synchronously through sendEvent, so the handler has run
// by the time press returns; no key release follows.
void press(QWidget* target, int code) {
    QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

TEST(LauncherInlineEdits, ReturnEscapeAndFocusLossCloseTheGroupEditOnce) {
    WindowRun run(BuildFlavor::control);
    run.run([&](LauncherSession& session) {
        LauncherWindow& window = session.window;
        window.devices.workspace.groups.push_back({"g1", u"Lab", {}});

        // Opening the edit on group 0 preselects the current name and caps its length at
        // group_name_max_length.
        begin_group_name_edit(session.canvas, 0);
        auto* edit = qobject_cast<QLineEdit*>(session.canvas.control(ControlId::group_edit));
        ASSERT_NE(edit, nullptr);
        EXPECT_EQ(edit->maxLength(), group_name_max_length);
        EXPECT_EQ(edit->selectedText(), QStringLiteral("Lab"));
        edit->setText(QStringLiteral("Office"));
        press(edit, Qt::Key_Return);
        EXPECT_EQ(edit->text(), QStringLiteral("Office"));  // the key never reached the edit
        // Return only schedules the commit: the name changes once posted events are delivered, and
        // then the edit is removed and group_edit_index goes back to -1.
        test::deliver_posted(session);
        EXPECT_EQ(window.devices.workspace.groups[0].name, u"Office");
        EXPECT_FALSE(session.canvas.has_control(ControlId::group_edit));
        EXPECT_EQ(window.group_edit_index, -1);

        begin_group_name_edit(session.canvas, 0);
        edit = qobject_cast<QLineEdit*>(session.canvas.control(ControlId::group_edit));
        edit->setText(QStringLiteral("Discarded"));
        // Escape discards the typed text, leaving the name committed by Return above.
        press(edit, Qt::Key_Escape);
        test::deliver_posted(session);
        EXPECT_EQ(window.devices.workspace.groups[0].name, u"Office");
        EXPECT_FALSE(session.canvas.has_control(ControlId::group_edit));

        begin_group_name_edit(session.canvas, 0);
        edit = qobject_cast<QLineEdit*>(session.canvas.control(ControlId::group_edit));
        edit->setText(QStringLiteral("Hall"));
        QFocusEvent lost(QEvent::FocusOut, Qt::MouseFocusReason);
        // Focus loss commits at once, without a delivery of posted events, as the next check
        // shows.
        QCoreApplication::sendEvent(edit, &lost);
        EXPECT_EQ(window.devices.workspace.groups[0].name, u"Hall");
        EXPECT_FALSE(session.canvas.has_control(ControlId::group_edit));
        // A second focus loss of the closing edit saves nothing more.
        window.devices.workspace.groups[0].name = u"Kept";
        // The closing edit still receives this second FocusOut; overwriting the name first makes
        // any repeated save visible.
        QCoreApplication::sendEvent(edit, &lost);
        test::deliver_posted(session);
        EXPECT_EQ(window.devices.workspace.groups[0].name, u"Kept");
    });
}

TEST(LauncherInlineEdits, EscapeInTheTitleEditKeepsTheTitle) {
    WindowRun run(BuildFlavor::control);
    run.run([&](LauncherSession& session) {
        LauncherWindow& window = session.window;
        window.devices.device_ids = {"agent-a"};
        window.devices.screen_titles = {u"Front desk"};
        window.wall.slot_records[5].device_index = 0;
        window.wall.slot_records[5].device_id = "agent-a";
        window.wall.slot_records[5].rect = {300, 200, 100, 80};  // no title rectangle laid out
        begin_screen_title_edit(session.canvas, 5);
        QWidget* edit = session.canvas.control(ControlId::title_edit);
        ASSERT_NE(edit, nullptr);
        // With no title rectangle, the edit sits 14 pixels right and 8 down from the tile's
        // corner, 300,200 to 314,208. It is 120 by 24, wider than the 100-pixel tile.
        EXPECT_EQ(edit->geometry(), QRect(314, 208, 120, 24));
        qobject_cast<QLineEdit*>(edit)->setText(QStringLiteral("Changed"));
        press(edit, Qt::Key_Escape);
        test::deliver_posted(session);
        EXPECT_EQ(window.devices.screen_titles[0], u"Front desk");
        EXPECT_FALSE(session.canvas.has_control(ControlId::title_edit));
        // title_edit_slot returns to -1 once the close caused by Escape has been delivered.
        EXPECT_EQ(window.title_edit_slot, -1);
    });
}

TEST(LauncherInlineEdits, RenamingTheTwelfthGroupScrollsItIntoView) {
    WindowRun run(BuildFlavor::control);
    run.run([&](LauncherSession& session) {
        LauncherWindow& window = session.window;
        for (int i = 0; i < 20; ++i) {
            window.devices.workspace.groups.push_back({"g" + std::to_string(i), u"G", {}});
        }
        // The sidebar's custom group list fits rows whole rows of group_row_height_px, at least
        // one; the test needs fewer than 12 so that index 11 starts out of view.
        const LayoutRect list = layout_device_sidebar(window).custom_groups;
        const std::int32_t rows = std::max(1, list.height / group_row_height_px);
        ASSERT_LT(rows, 12);
        begin_group_name_edit(session.canvas, 11);
        // Editing index 11 scrolls just far enough to make it the last visible row: with 8 rows,
        // for example, group_scroll becomes 11 - 8 + 1 = 4, showing rows 4 through 11.
        EXPECT_EQ(window.group_scroll, 11 - rows + 1);
        // The edit lands on the last visible row, rows - 1 rows down the list plus a 5-pixel
        // inset.
        EXPECT_EQ(session.canvas.control(ControlId::group_edit)->geometry().top(),
                  list.y + group_row_height_px * (rows - 1) + 5);
        begin_group_name_edit(session.canvas, 2);  // commits the first, scrolls back up
        // Index 2 lies above the scrolled view, so the scroll moves up to put it in the top row.
        EXPECT_EQ(window.group_scroll, 2);
    });
}

}  // namespace
}  // namespace brenmarlow::launcher
