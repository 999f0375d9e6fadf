#pragma once
// Quick Agent actions on many devices at once (lock, restart, uninstall and the rest), with the
// confirmation of the destructive ones, the removal of offline devices' records from the wall's
// lists, and the item records of the window's popup menus.
//
// Threading: window thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

std::u16string quick_action_label(std::string_view action);
bool slot_accepts_agent_command(const LauncherWindow& window, std::size_t slot);
std::uint64_t count_command_targets(const LauncherWindow& window,
                                    const std::vector<std::string>& device_ids);

struct QuickActionDispatch {
    std::uint64_t sent = 0;
    std::uint64_t skipped = 0;
};
QuickActionDispatch dispatch_quick_action(LauncherWindow& window,
                                          const std::vector<std::string>& device_ids,
                                          std::string_view action);
// True when at least one tile took the command.
bool run_quick_action(LauncherWindow& window, const std::vector<std::string>& device_ids,
                      std::string_view action);

// In list order; empty while the online state is incomplete.
std::vector<std::string> offline_devices_among(const LauncherWindow& window,
                                               const std::vector<std::string>& device_ids);
// True when records were removed. Save and refresh errors reach the caller after the removal.
bool remove_offline_device_records(LauncherWindow& window,
                                   const std::vector<std::string>& device_ids);

// One item of an owner-drawn popup menu: what the menu painter draws.
struct PopupMenuItem {
    std::u16string text;
    std::int32_t tone = 0;  // 0 plain, 1 accent, 2 warning, 3 danger
    bool separator = false;
    bool has_submenu = false;
};

// A popup menu as data: its entries refer to items that the menu's builder owns until the menu
// is gone.
struct PopupMenu {
    struct Entry {
        std::int32_t command_id = 0;
        bool enabled = true;
        const PopupMenu* submenu = nullptr;
        const PopupMenuItem* item = nullptr;
    };
    std::vector<Entry> entries;
};

// Appends an item at the end of `menu`, kept alive in `items`; false for no menu.
bool append_popup_menu_item(PopupMenu* menu, std::vector<std::unique_ptr<PopupMenuItem>>& items,
                            std::int32_t command_id, std::u16string_view text, bool enabled,
                            std::int32_t tone, const PopupMenu* submenu, bool separator);

}  // namespace brenmarlow::launcher
