/*
 * Turns what is known about a wall slot (its device id, a copy of its session's view, the device's
 * online state and the wall's pause flag) into a tile's title, badge, detail line and accent
 * colour. summarize_screen_wall_tile gathers that input from the window, using slot_tile_view for
 * the session copy, and passes it to summarize_tile_state. That function tests in a fixed order:
 * command state, known offline, paused wall, no session, file transfer, disconnected, no first
 * frame, then frame age. The first test that matches returns. format_frame_age and
 * file_send_percent supply numbers for the detail line and the send badge.
 */
#include "launcher/ui/tile_summary.h"

#include "launcher/text_utilities.h"
#include "launcher/ui/device_list.h"

namespace brenmarlow::launcher {
namespace {

// Badge and accent are always set together, so a tile never shows one state's badge in another
// state's colour.
void set_state(ScreenWallTileSummary& summary, std::u16string_view badge, RgbColor accent) {
    summary.badge = badge;
    summary.accent = accent;
}

// Example: 1920, 1080, latency 35 and age 850 give "1920x1080  |  延迟 / latency 35 ms  |  更新 / age
// 850 ms"; the dropped-frames part is added only when frames_skipped is nonzero.
std::u16string live_detail(const ScreenWallTileView& view) {
    std::u16string detail = decimal_text(view.frame_width) + u"x" +
                            decimal_text(view.frame_height) + u"  |  延迟 / latency " +
                            decimal_text(view.latency_ms) + u" ms  |  更新 / age " +
                            format_frame_age(view.frame_age_ms);
    if (view.frames_skipped != 0) {
        detail += u"  |  丢帧 / dropped " + decimal_text(view.frames_skipped);
    }
    return detail;
}

}  // namespace

// The tenths digit is truncated, not rounded: 12345 gives 12 + "." + 345/100 = "12.3 s", and 1999
// gives "1.9 s"; 999 stays "999 ms".
std::u16string format_frame_age(std::uint64_t age_ms) {
    if (age_ms < 1000) {
        return decimal_text(age_ms) + u" ms";
    }
    return decimal_text(age_ms / 1000) + u"." + decimal_text(age_ms % 1000 / 100) + u" s";
}

std::uint32_t file_send_percent(std::uint64_t bytes_sent, std::uint64_t bytes_total) {
    if (bytes_total == 0) {
        return 0;
    }
    if (bytes_sent >= bytes_total) {
        return 100;
    }
    // The share is computed in double so bytes_sent * 100 cannot wrap as it could in 64-bit
    // integers; 1 of 3 gives 33.33, truncated to 33.
    return static_cast<std::uint32_t>(static_cast<double>(bytes_sent) * 100.0 /
                                      static_cast<double>(bytes_total));
}

ScreenWallTileSummary summarize_tile_state(const TileSummaryInput& input) {
    ScreenWallTileSummary summary;
    // A slot without a device id returns before any view or online data is read.
    if (input.device_id.empty()) {
        summary.title = u"空闲槽位 / Empty slot";
        summary.badge = u"空闲 / EMPTY";
        summary.detail = u"等待共享端接入 / Waiting for Agent";
        return summary;
    }
    summary.title = utf8_to_wide(input.device_id);
    // Without a session, a default view is read so the tests below have values; the missing
    // session itself is tested later through input.view.
    const ScreenWallTileView view = input.view.value_or(ScreenWallTileView{});

    // A command state outranks everything, even offline and paused. A value other than 1 to 4
    // still shows command_text, but with an empty badge and the default border accent.
    if (view.command_state != 0) {
        summary.detail = view.command_text;
        switch (view.command_state) {
            case 1:
                set_state(summary, u"待授权 / AUTH", palette::warning_amber);
                break;
            case 2:
                set_state(summary, u"指令发送中 / COMMAND", palette::warning_amber);
                break;
            case 3:
                set_state(summary, u"指令已接受 / ACCEPTED", palette::success_green);
                break;
            case 4:
                set_state(summary, u"指令失败 / FAILED", palette::danger_red);
                break;
            default:
                break;
        }
        return summary;
    }
    // Offline is reported only once the online list is complete; before that, a missing device is
    // not treated as offline.
    if (input.online_state_complete && !input.device_online) {
        set_state(summary, u"离线 / OFFLINE", palette::danger_red);
        summary.detail = u"设备已保留在分组中，等待重新上线 / Kept in group; waiting to reconnect";
        return summary;
    }
    if (input.wall_paused) {
        set_state(summary, u"已断开 / OFF", palette::text_muted);
        summary.detail = u"点击连接恢复画面 / Select Connect to resume";
        return summary;
    }
    if (!input.view) {
        set_state(summary, u"连接中 / CONNECT", palette::warning_amber);
        summary.detail = u"正在建立画面 / Connecting to video";
        return summary;
    }
    // A file transfer is reported before the connection state, so a send keeps its badge even when
    // the session is disconnected.
    if (view.file_state != 0) {
        summary.detail = view.file_text;
        switch (view.file_state) {
            case 1:
                set_state(summary, u"待发送 / QUEUED", palette::warning_amber);
                break;
            case 2:
                set_state(summary,
                          u"发送 " +
                              decimal_text(
                                  file_send_percent(view.file_bytes_sent, view.file_bytes_total)) +
                              u"% / SEND",
                          palette::accent_blue);
                break;
            case 3:
                set_state(summary, u"已发送 / SENT", palette::success_green);
                break;
            case 4:
                set_state(summary, u"发送失败 / FAILED", palette::danger_red);
                break;
            default:
                break;
        }
        return summary;
    }
    if (!view.connected) {
        set_state(summary, u"离线 / OFFLINE", palette::danger_red);
        summary.detail = view.status_text.empty() ? u"连接已断开 / Disconnected" : view.status_text;
        return summary;
    }
    if (!view.has_frame) {
        set_state(summary, u"等待 / WAIT", palette::warning_amber);
        summary.detail = u"已连接，等待首帧 / Connected; waiting for first frame";
        return summary;
    }
    // 4999 ms still counts as live; from 5000 ms on the tile shows PAUSED.
    if (view.frame_age_ms < 5000) {
        set_state(summary, u"正常 / OK", palette::success_green);
        summary.detail = live_detail(view);
        return summary;
    }
    set_state(summary, u"暂停 / PAUSED", palette::warning_amber);
    summary.detail = u"超过 5 秒未更新，设备可能已锁屏 / No frame for 5s; device may be locked";
    return summary;
}

std::optional<ScreenWallTileView> slot_tile_view(const LauncherWindow& window, std::int32_t slot) {
    // The bounds check guards the index into slot_records.
    if (slot < 0 || slot >= screen_wall_slot_count) {
        return std::nullopt;
    }
    const auto& session = window.wall.slot_records[static_cast<std::size_t>(slot)].session;
    if (!session) {
        return std::nullopt;
    }
    return session->view();
}

ScreenWallTileSummary summarize_screen_wall_tile(const LauncherWindow& window, std::int32_t slot) {
    TileSummaryInput input;
    // Out-of-range slots keep an empty device id, so they fall into the empty-slot summary; window
    // state is read only for an assigned slot.
    if (slot >= 0 && slot < screen_wall_slot_count) {
        input.device_id = window.wall.slot_records[static_cast<std::size_t>(slot)].device_id;
    }
    if (!input.device_id.empty()) {
        input.view = slot_tile_view(window, slot);
        input.online_state_complete = window.devices.online_state_complete;
        input.device_online = is_agent_online(window.devices, input.device_id);
        input.wall_paused = window.wall.wall_paused;
    }
    return summarize_tile_state(input);
}

}  // namespace brenmarlow::launcher
