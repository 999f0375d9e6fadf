/*
 * Turns tile notices into the smallest repaint that shows them, and acknowledges each notice's
 * token once a paint covers that area. A notice is posted for one slot, or for every slot when
 * slot is -1. Frame notices repaint a tile's rectangle, or the whole wall when that fails, and
 * status notices repaint the transfer status strip. On arrival the token is stored as the slot's
 * pending token for that kind. acknowledge_frame_notifications and
 * acknowledge_status_notifications clear it against the painted rectangle, and the acknowledgement
 * may hand back a next token, which is posted again.
 */
#include "launcher/ui/tile_notifications.h"

#include <algorithm>

#include "launcher/text_utilities.h"
#include "launcher/ui/wall_file_batch.h"
#include "launcher/ui/window_geometry.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::launcher {
namespace {

// Tiles and the strip are grown by this much on each side before they are invalidated or tested
// against the painted area.
constexpr std::int32_t border_margin = 2;

// Acknowledges `token` at `gate` and posts the gate's next token when changes arrived meanwhile;
// a failed post hands the token back so that the gate posts afresh on its next change.
void acknowledge_and_rearm(LauncherWindow& window, ScreenWallNotificationGate& gate,
                           TileNoticeKind kind, std::int32_t slot, std::uint64_t token) {
    // An empty result means there is no further token to post, so the call ends here.
    const std::optional<std::uint64_t> next = gate.acknowledge(token);
    if (!next) {
        return;
    }
    const bool posted =
        window.port != nullptr && window.port->post_tile_notice(TileNotice{kind, slot, *next});
    if (!posted) {
        gate.cancel(*next);
    }
}

}  // namespace

LayoutRect intersect_rects(const LayoutRect& a, const LayoutRect& b) {
    const std::int32_t left = std::max(a.x, b.x);
    const std::int32_t top = std::max(a.y, b.y);
    const std::int32_t right = std::min(a.right(), b.right());
    const std::int32_t bottom = std::min(a.bottom(), b.bottom());
    // Touching edges count as no overlap: a rectangle ending at 10 and one starting at 10 give the
    // empty default.
    if (right <= left || bottom <= top) {
        return {};
    }
    return {left, top, right - left, bottom - top};
}

void report_tile_command_status(LauncherWindow& window, std::int32_t slot) {
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return;
    }
    const auto index = static_cast<std::size_t>(slot);
    if (!window.wall.slot_records[index].session) {
        return;
    }
    const ScreenWallTileView view = window.wall.slot_records[index].session->view();
    const auto state = static_cast<std::int32_t>(view.command_state);
    // Only a change of command state is reported, and the new state is recorded even when no text
    // is shown.
    if (state == window.wall.slot_records[index].seen_command_state) {
        return;
    }
    window.wall.slot_records[index].seen_command_state = state;
    if (state == 0 || view.command_text.empty()) {
        return;
    }
    const std::string& device = window.wall.slot_records[index].device_id;
    // An empty device id is shown as "Agent", giving for example "Agent: " followed by the command
    // text.
    std::u16string text = device.empty() ? u"Agent" : utf8_to_wide(device);
    text += u": ";
    text += view.command_text;
    set_status_text(window, text);
}

bool invalidate_slot(LauncherWindow& window, std::int32_t slot) {
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return false;
    }
    const LayoutRect& tile = window.wall.slot_records[static_cast<std::size_t>(slot)].rect;
    // An empty rectangle means the tile was not laid out on the current page.
    if (tile.empty()) {
        return false;
    }
    // Returns false when the slot is out of range, not laid out, or outside the client area, so
    // callers can fall back to repainting the whole wall.
    const LayoutRect region =
        intersect_rects(inflate_rect(tile, border_margin), launcher_client_rect(window));
    if (region.empty()) {
        return false;
    }
    if (window.port != nullptr) {
        window.port->invalidate_rect(region, false);
    }
    return true;
}

LayoutRect wall_invalidation_rect(const LauncherWindow& window) {
    // Control builds repaint the client layout area and other builds the share wall box; if the
    // grown box misses the client area, the whole client is used.
    const LayoutRect wall = is_control_build(window.context.flavor) ? client_layout_rect(window)
                                                                    : share_wall_box_rect();
    const LayoutRect client = launcher_client_rect(window);
    const LayoutRect region = intersect_rects(inflate_rect(wall, border_margin), client);
    return region.empty() ? client : region;
}

void invalidate_screen_wall(LauncherWindow& window) {
    if (window.port != nullptr) {
        window.port->invalidate_rect(wall_invalidation_rect(window), false);
    }
}

void invalidate_wall_header(LauncherWindow& window) {
    // Only control builds have the wall header and status label repainted here.
    if (window.port == nullptr || !is_control_build(window.context.flavor)) {
        return;
    }
    window.port->invalidate_rect(wall_header_rect(window), false);
    window.port->invalidate_rect(status_label_rect(window), false);
}

namespace {

void on_tile_frame_notice(LauncherWindow& window, std::int32_t slot, std::uint64_t token) {
    // A broadcast gives the same token to every slot that has a frame gate and repaints the whole
    // wall so that each of those slots can be acknowledged.
    if (slot == -1) {
        for (std::size_t index = 0; index < window.wall.slot_records.size(); ++index) {
            if (window.wall.slot_records[index].frame_gate) {
                window.wall.slot_records[index].pending_frame_token = token;
            }
        }
        invalidate_screen_wall(window);
        return;
    }
    // Any other out-of-range slot repaints the whole wall but stores no token.
    if (slot < 0 || slot >= screen_wall_slot_count) {
        invalidate_screen_wall(window);
        return;
    }
    // A changed command state is reported to the status text before the tile is repainted.
    report_tile_command_status(window, slot);
    window.wall.slot_records[static_cast<std::size_t>(slot)].pending_frame_token = token;
    if (!invalidate_slot(window, slot)) {
        invalidate_screen_wall(window);
    }
}

void on_tile_status_notice(LauncherWindow& window, std::int32_t slot, std::uint64_t token) {
    if (slot == -1) {
        for (std::size_t index = 0; index < window.wall.slot_records.size(); ++index) {
            if (window.wall.slot_records[index].status_gate) {
                window.wall.slot_records[index].pending_status_token = token;
            }
        }
    } else if (slot >= 0 && slot < screen_wall_slot_count) {
        window.wall.slot_records[static_cast<std::size_t>(slot)].pending_status_token = token;
    }
    update_send_files_button(window, file_batch_in_progress(window));
    const LayoutRect strip = inflate_rect(transfer_status_rect(window), border_margin);
    if (transfer_status_rect(window).empty()) {
        // No strip is laid out (a narrow window with the sidebar open): no paint will ever
        // cover it, so the tokens are acknowledged now rather than left pending for good.
        acknowledge_status_notifications(window, strip);
        return;
    }
    if (window.port != nullptr) {
        window.port->invalidate_rect(strip, false);
    }
}

}  // namespace

void on_tile_notice(LauncherWindow& window, const TileNotice& notice) {
    // Token 0 means no pending notice, so a notice carrying it is ignored.
    if (notice.token == 0) {
        return;
    }
    if (notice.kind == TileNoticeKind::status) {
        on_tile_status_notice(window, notice.slot, notice.token);
    } else {
        on_tile_frame_notice(window, notice.slot, notice.token);
    }
}

void acknowledge_frame_notifications(LauncherWindow& window, const LayoutRect& painted) {
    // Only slots with a pending token and a gate are considered; a copied shared_ptr holds the
    // gate for the duration of the call.
    for (std::size_t slot = 0; slot < window.wall.slot_records.size(); ++slot) {
        const std::uint64_t token = window.wall.slot_records[slot].pending_frame_token;
        const std::shared_ptr<ScreenWallNotificationGate> gate =
            window.wall.slot_records[slot].frame_gate;
        if (token == 0 || !gate) {
            continue;
        }
        const LayoutRect& tile = window.wall.slot_records[slot].rect;
        // A tile with no rectangle is tested against the whole-wall region, which matches the
        // fallback used when its notice arrived.
        const LayoutRect region =
            tile.empty() ? wall_invalidation_rect(window) : inflate_rect(tile, border_margin);
        if (!region.intersects(painted)) {
            continue;
        }
        // The pending token is cleared before acknowledging, so the same token is never
        // acknowledged twice.
        window.wall.slot_records[slot].pending_frame_token = 0;
        acknowledge_and_rearm(window, *gate, TileNoticeKind::frame, static_cast<std::int32_t>(slot),
                              token);
    }
}

void acknowledge_status_notifications(LauncherWindow& window, const LayoutRect& painted) {
    const LayoutRect strip = transfer_status_rect(window);
    // An empty strip is never painted; its tokens go at once (see on_tile_status_notice).
    if (!strip.empty() && !inflate_rect(strip, border_margin).intersects(painted)) {
        return;
    }
    for (std::size_t slot = 0; slot < window.wall.slot_records.size(); ++slot) {
        const std::uint64_t token = window.wall.slot_records[slot].pending_status_token;
        const std::shared_ptr<ScreenWallNotificationGate> gate =
            window.wall.slot_records[slot].status_gate;
        if (token == 0 || !gate) {
            continue;
        }
        window.wall.slot_records[slot].pending_status_token = 0;
        acknowledge_and_rearm(window, *gate, TileNoticeKind::status,
                              static_cast<std::int32_t>(slot), token);
    }
}

}  // namespace brenmarlow::launcher
