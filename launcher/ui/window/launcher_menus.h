#pragma once
// The wall's two popup menus, built fresh on every opening from plain item records, shown over
// the window, and acted on after they closed: the quick actions for the checked devices and the
// context menu of one tile. UI thread.

#include <QPoint>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/ui/launcher_window.h"
#include "launcher/ui/paint_rules.h"
#include "launcher/ui/window/launcher_canvas.h"
#include "launcher/ui/window/launcher_seams.h"

namespace brenmarlow::launcher {

class LauncherDispatcher;

struct MenuEntry {
    std::int32_t id = 0;
    std::u16string text;
    MenuTone tone = MenuTone::plain;
    bool enabled = true;
    bool separator = false;
    std::vector<MenuEntry> submenu;
};

// `commandable`: checked devices whose tile takes an Agent command.
std::vector<MenuEntry> quick_actions_menu_entries(std::uint64_t commandable,
                                                  std::uint64_t offline_checked);
struct SlotMenuFacts {
    bool slot_checked = false;
    bool remove_offline = false;  // the tile's own device offline and offline targets exist
    bool account_mode = false;
    std::uint64_t command_targets = 0;
};
std::vector<MenuEntry> slot_context_menu_entries(const LauncherWindow& window,
                                                 const SlotMenuFacts& facts);

// Shows the entries at `where` over the canvas, with its menu maker or its runner, and returns
// the chosen id (0 when dismissed).
std::int32_t run_popup_menu(LauncherCanvas& canvas, const std::vector<MenuEntry>& entries,
                            const QPoint& where);

void show_quick_actions_menu(LauncherDispatcher& dispatcher, LauncherCanvas& canvas);
void show_slot_context_menu(LauncherDispatcher& dispatcher, LauncherCanvas& canvas,
                            std::int32_t slot);

}  // namespace brenmarlow::launcher
