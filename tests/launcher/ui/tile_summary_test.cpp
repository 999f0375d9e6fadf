/*
 * Checks which badge, accent colour and detail line summarize_tile_state picks for a tile. A table
 * of cases runs in priority order: command, offline, paused, connecting, file transfer,
 * disconnected, waiting, then a live or stalled stream. It also checks the frame-age and
 * send-percentage formatters. Last, it checks summarize_screen_wall_tile, which builds the same
 * input from a window's slot record, session and device lists.
 */
#include "launcher/ui/tile_summary.h"

#include <gtest/gtest.h>

namespace brenmarlow::launcher {
namespace {

// A connected tile with a 1920 x 1080 frame, 35 ms latency and a 120 ms old frame; left alone it
// summarizes as OK.
ScreenWallTileView live_view() {
    ScreenWallTileView view;
    view.connected = true;
    view.has_frame = true;
    view.frame_width = 1920;
    view.frame_height = 1080;
    view.latency_ms = 35;
    view.frame_age_ms = 120;
    return view;
}

// An online tile for "host-7"; passing std::nullopt models a slot with a device but no session.
TileSummaryInput occupied(std::optional<ScreenWallTileView> view) {
    TileSummaryInput input;
    input.device_id = "host-7";
    input.view = std::move(view);
    input.device_online = true;
    return input;
}

struct StateCase {
    const char* name;
    TileSummaryInput input;
    std::u16string badge;
    RgbColor accent;
    std::u16string detail;  // empty: not checked
};

std::vector<StateCase> state_cases() {
    std::vector<StateCase> cases;
    // A default input has an empty device id, which makes the slot free whatever else is set.
    cases.push_back({"empty slot", TileSummaryInput{}, u"空闲 / EMPTY", palette::border,
                     u"等待共享端接入 / Waiting for Agent"});
    // States 1 to 4 each have a badge and colour; an unknown state such as 9 gives an empty badge
    // in the border colour but still shows the command text.
    const std::pair<std::uint32_t, std::pair<std::u16string, RgbColor>> commands[] = {
        {1, {u"待授权 / AUTH", palette::warning_amber}},
        {2, {u"指令发送中 / COMMAND", palette::warning_amber}},
        {3, {u"指令已接受 / ACCEPTED", palette::success_green}},
        {4, {u"指令失败 / FAILED", palette::danger_red}},
        {9, {u"", palette::border}}};
    for (const auto& [state, expected] : commands) {
        auto view = live_view();
        view.command_state = state;
        view.command_text = u"restart";
        auto input = occupied(view);
        // A command wins over an offline device on a paused wall.
        input.online_state_complete = true;
        input.device_online = false;
        input.wall_paused = true;
        cases.push_back({"command", input, expected.first, expected.second, u"restart"});
    }
    {
        auto input = occupied(live_view());
        input.online_state_complete = true;
        input.device_online = false;
        input.wall_paused = true;
        cases.push_back(
            {"offline wins over paused", input, u"离线 / OFFLINE", palette::danger_red,
             u"设备已保留在分组中，等待重新上线 / Kept in group; waiting to reconnect"});
    }
    {
        auto input = occupied(live_view());
        input.device_online = false;  // state not complete: not known offline
        input.wall_paused = true;
        cases.push_back({"paused", input, u"已断开 / OFF", palette::text_muted,
                         u"点击连接恢复画面 / Select Connect to resume"});
    }
    // Without a session the tile is still connecting, whatever the device's online flag says.
    cases.push_back({"no session", occupied(std::nullopt), u"连接中 / CONNECT",
                     palette::warning_amber, u"正在建立画面 / Connecting to video"});
    // State 2 shows the send percentage: 1 of 3 bytes gives 33%. State 7 is unknown and gives an
    // empty badge in the border colour.
    const std::pair<std::uint32_t, std::pair<std::u16string, RgbColor>> files[] = {
        {1, {u"待发送 / QUEUED", palette::warning_amber}},
        {2, {u"发送 33% / SEND", palette::accent_blue}},
        {3, {u"已发送 / SENT", palette::success_green}},
        {4, {u"发送失败 / FAILED", palette::danger_red}},
        {7, {u"", palette::border}}};
    for (const auto& [state, expected] : files) {
        auto view = live_view();
        view.connected = false;  // the file state is told before the connection
        view.file_state = state;
        view.file_text = u"a.txt";
        view.file_bytes_sent = 1;
        view.file_bytes_total = 3;
        cases.push_back({"file", occupied(view), expected.first, expected.second, u"a.txt"});
    }
    {
        // The detail line falls back to a fixed "Disconnected" text only when status_text is
        // empty.
        auto view = live_view();
        view.connected = false;
        cases.push_back({"disconnected without status", occupied(view), u"离线 / OFFLINE",
                         palette::danger_red, u"连接已断开 / Disconnected"});
        view.status_text = u"relay refused";
        cases.push_back({"disconnected with status", occupied(view), u"离线 / OFFLINE",
                         palette::danger_red, u"relay refused"});
    }
    {
        // Connected but with no frame yet gives WAIT, ahead of any frame-age check.
        auto view = live_view();
        view.has_frame = false;
        cases.push_back({"waiting", occupied(view), u"等待 / WAIT", palette::warning_amber,
                         u"已连接，等待首帧 / Connected; waiting for first frame"});
    }
    {
        auto view = live_view();
        // 4999 ms prints as 4.9 s, so the seconds are truncated, not rounded.
        view.frame_age_ms = 4999;
        cases.push_back({"ok without drops", occupied(view), u"正常 / OK", palette::success_green,
                         u"1920x1080  |  延迟 / latency 35 ms  |  更新 / age 4.9 s"});
        // The dropped-frame part is appended only when frames_skipped is nonzero.
        view.frames_skipped = 6;
        cases.push_back(
            {"ok with drops", occupied(view), u"正常 / OK", palette::success_green,
             u"1920x1080  |  延迟 / latency 35 ms  |  更新 / age 4.9 s  |  丢帧 / dropped 6"});
        // At 5000 ms the stream counts as stalled and the PAUSED badge replaces OK.
        view.frame_age_ms = 5000;
        cases.push_back(
            {"paused stream", occupied(view), u"暂停 / PAUSED", palette::warning_amber,
             u"超过 5 秒未更新，设备可能已锁屏 / No frame for 5s; device may be locked"});
    }
    return cases;
}

TEST(TileSummary, StatesInPriorityOrder) {
    for (const StateCase& c : state_cases()) {
        SCOPED_TRACE(c.name);
        const ScreenWallTileSummary summary = summarize_tile_state(c.input);
        EXPECT_EQ(summary.badge, c.badge);
        EXPECT_EQ(summary.accent, c.accent);
        EXPECT_EQ(summary.detail, c.detail);
        // The title is the device id, or a fixed empty-slot text when there is none.
        EXPECT_EQ(summary.title, c.input.device_id.empty() ? u"空闲槽位 / Empty slot" : u"host-7");
    }
}

TEST(TileSummary, FrameAgeAndSendPercent) {
    // Under 1000 ms the age prints in milliseconds; from 1000 ms it prints as seconds with one
    // truncated decimal, so 12345 gives 12.3 s.
    EXPECT_EQ(format_frame_age(0), u"0 ms");
    EXPECT_EQ(format_frame_age(999), u"999 ms");
    EXPECT_EQ(format_frame_age(1000), u"1.0 s");
    EXPECT_EQ(format_frame_age(1999), u"1.9 s");
    EXPECT_EQ(format_frame_age(12345), u"12.3 s");
    // A total of 0 gives 0%, more sent than total is held at 100%, and division floors, so 999 of
    // 1000 gives 99%.
    EXPECT_EQ(file_send_percent(0, 0), 0u);
    EXPECT_EQ(file_send_percent(120, 100), 100u);
    EXPECT_EQ(file_send_percent(1, 3), 33u);
    EXPECT_EQ(file_send_percent(999, 1000), 99u);
    // Large byte counts must not overflow on the way to the percentage.
    EXPECT_EQ(file_send_percent(UINT64_MAX / 2, UINT64_MAX), 50u);
}

// The window summary reads the slot's device id, its session, and the device lists of the same
// window.
TEST(TileSummary, WindowSlotsReadTheirSessionAndLists) {
    LauncherWindow window;
    // Slots outside the records summarize as a free slot rather than failing.
    EXPECT_EQ(summarize_screen_wall_tile(window, -1).badge, u"空闲 / EMPTY");
    EXPECT_EQ(summarize_screen_wall_tile(window, 100).badge, u"空闲 / EMPTY");
    window.wall.slot_records[4].device_id = "dev-4";
    EXPECT_EQ(summarize_screen_wall_tile(window, 4).badge, u"连接中 / CONNECT");

    window.wall.slot_records[4].session = std::make_unique<ScreenWallSession>();
    // A session whose status reports connected but has no frame yet summarizes as WAIT.
    window.wall.slot_records[4].session->set_status(u"", true);
    EXPECT_EQ(summarize_screen_wall_tile(window, 4).badge, u"等待 / WAIT");

    window.devices.online_state_complete = true;
    // Once the online state is complete, a device missing from online_device_ids is offline;
    // adding it restores WAIT.
    EXPECT_EQ(summarize_screen_wall_tile(window, 4).badge, u"离线 / OFFLINE");
    window.devices.online_device_ids = {"dev-4"};
    EXPECT_EQ(summarize_screen_wall_tile(window, 4).badge, u"等待 / WAIT");
    EXPECT_EQ(summarize_screen_wall_tile(window, 4).title, u"dev-4");
}

}  // namespace
}  // namespace brenmarlow::launcher
