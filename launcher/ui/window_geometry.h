#pragma once
// Every rectangle of the launcher window, computed on demand from the client size, the sidebar
// flag and the current group. Nothing is cached, so a resize or a collapse needs only a repaint.
// Client pixels, no DPI scaling. UI thread (pure reads of the window record and its port).

#include "launcher/layout_rect.h"
#include "launcher/ui/launcher_window.h"

namespace brenmarlow::launcher {

struct SelectionToolbarLayout {
    LayoutRect title, mode_single, mode_group, mode_view, refresh, connect;
    LayoutRect select_all, invert_selection, send_files, quick_actions, density_down, density_value,
        density_up, sort;
};

struct DeviceSidebarLayout {
    LayoutRect title, settings_button, sidebar_button, search, connection_summary,
        my_devices_header, builtin_groups, custom_groups_header, custom_groups, new_group,
        rename_group, delete_group;
};

struct ConnectionSettingsLayout {
    LayoutRect server, token_file, token_browse, transport_encryption, transport_secret,
        secret_browse, video_codec, video_quality, capture_fps, agent_setup, save;
};

// The client area, or 0,0 960 x 640 while there is no window or it is empty.
LayoutRect launcher_client_rect(const LauncherWindow& window);
std::int32_t client_width(const LauncherWindow& window);
std::int32_t client_height(const LauncherWindow& window);
LayoutRect client_layout_rect(const LauncherWindow& window);

LayoutRect device_sidebar_rect(const LauncherWindow& window);
LayoutRect screen_wall_area_rect(const LauncherWindow& window);
LayoutRect wall_header_rect(const LauncherWindow& window);
LayoutRect screen_wall_tiles_rect(const LauncherWindow& window);
LayoutRect wall_scrollbar_rect(const LauncherWindow& window);
LayoutRect transfer_status_rect(const LauncherWindow& window);
LayoutRect status_label_rect(const LauncherWindow& window);
LayoutRect connection_settings_panel_rect(const LauncherWindow& window);
LayoutRect connection_settings_close_rect(const LauncherWindow& window);

// The sharing build's fixed rectangles.
LayoutRect share_wall_card_rect();
LayoutRect share_wall_box_rect();
LayoutRect home_header_card_rect();
LayoutRect home_setup_card_rect();
LayoutRect home_action_bar_rect();
LayoutRect home_step_rect(std::int32_t step);

SelectionToolbarLayout layout_selection_toolbar(const LayoutRect& area, bool sidebar_collapsed);
DeviceSidebarLayout layout_device_sidebar(const LauncherWindow& window);
ConnectionSettingsLayout layout_connection_settings_panel(const LauncherWindow& window);

// Painters skip what lies outside the update rectangle of the paint in progress.
bool needs_paint(const LauncherWindow& window, const LayoutRect& rect);

}  // namespace brenmarlow::launcher
