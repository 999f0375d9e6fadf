// File batches and quick Agent actions from the window record, with tiles that have no
// connection.

#include <gtest/gtest.h>

#include <limits>

#include "launcher/ui/quick_actions.h"
#include "launcher/ui/wall_file_batch.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/wall/wall_tile_files.h"
#include "launcher/ui/window_files.h"
#include "tests/launcher/ui/wall_window_support.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

using testing::TileWallWindow;

// Sizes below 1024 bytes stay in bytes; 153600 is 150 x 1024, and the largest value gives (2^64 -
// 1) / 2^30 truncated, which is 17179869183 GB.
TEST(WallFileBatch, ByteSizeLabels) {
    const std::pair<std::uint64_t, std::u16string_view> cases[] = {
        {0, u"0 B"},
        {1023, u"1023 B"},
        {1024, u"1.0 KB"},
        {153600, u"150 KB"},
        {1572864, u"1.5 MB"},
        {3ULL << 30, u"3.0 GB"},
        {std::numeric_limits<std::uint64_t>::max(), u"17179869183 GB"},
    };
    for (const auto& [bytes, label] : cases) EXPECT_EQ(byte_size_label(bytes), label) << bytes;
    // Adding past the top of uint64 stays at the maximum instead of wrapping.
    EXPECT_EQ(saturating_add(std::numeric_limits<std::uint64_t>::max(), 1),
              std::numeric_limits<std::uint64_t>::max());
}

// Adds to the wall window a temporary folder and a helper that writes a file of the given size
// filled with 'b'.
struct BatchFixture : TileWallWindow {
    test_support::TemporaryDirectory directory;
    std::filesystem::path file(const std::string& name, std::size_t bytes) {
        return directory.write(name, std::string(bytes, 'b'));
    }
};

TEST(WallFileBatch, TargetsCountsAndRefusals) {
    BatchFixture f;
    // An empty file list is refused before the tiles are checked; a file with no tile on the wall
    // is refused next.
    EXPECT_FALSE(send_files_to_wall(f.window, 0, {}));
    EXPECT_EQ(f.port.text(ControlId::status_label),
              u"未找到可发送的文件 / No files available to send.");
    EXPECT_FALSE(send_files_to_wall(f.window, 0, {f.file("a.txt", 3)}));
    EXPECT_EQ(f.port.text(ControlId::status_label),
              u"请先选择一个远程画面 / Select a remote screen first.");
    f.tile(0, 64, 48, false);
    f.tile(1, 64, 48, false);
    f.tile(2, 64, 48, false);

    // Two files dropped on one tile.
    ASSERT_TRUE(send_files_to_wall(f.window, 0, {f.file("a.txt", 3), f.file("b.txt", 4)}));
    EXPECT_TRUE(f.port.text(ControlId::status_label)
                    .starts_with(u"已加入 2 个文件传输任务，目标 1 台设备"));
    EXPECT_EQ(f.window.file_batch.file_count, 2u);
    EXPECT_EQ(f.window.file_batch.byte_count, 7u);
    EXPECT_TRUE(f.window.file_batch.name.empty());
    FileBatchProgress progress = file_batch_progress(f.window);
    EXPECT_TRUE(progress.in_progress);
    EXPECT_EQ(progress.percent, 0u);
    // Only one batch runs at a time; the new drop is refused while the first is unfinished.
    EXPECT_FALSE(send_files_to_wall(f.window, 1, {f.file("c.txt", 1)}));  // one batch at a time
    EXPECT_TRUE(f.port.text(ControlId::status_label).starts_with(u"当前文件批次正在发送"));

    // Tile 0 stopped mid-batch: its files count as failed and the batch finishes.
    f.window.wall.slot_records[0].session->stop();
    f.window.wall.slot_records[0].session.reset();
    progress = file_batch_progress(f.window);
    EXPECT_FALSE(progress.in_progress);
    EXPECT_EQ(progress.files_failed, 2u);
    EXPECT_EQ(progress.devices_failed, 1u);
    EXPECT_EQ(progress.percent, 100u);

    // Dropped on tile 0's place while tiles 1 and 2 are checked: they get it, not the drop target.
    f.tile(0, 64, 48, false);
    // The checked ids agent-1 and agent-2 belong to tiles 1 and 2, so checked devices take over
    // from the drop target, and a single file gives the batch its name.
    f.window.devices.checked_devices = {"agent-1", "agent-2"};
    ASSERT_TRUE(send_files_to_wall(f.window, 0, {f.file("d.txt", 5)}));
    EXPECT_FALSE(f.window.file_batch.targets[0]);
    EXPECT_TRUE(f.window.file_batch.targets[1]);
    EXPECT_TRUE(f.window.file_batch.targets[2]);
    EXPECT_EQ(f.window.file_batch.name, u"d.txt");
}

TEST(WallFileBatch, EmptyFilesCountByFileAndTheIdSkipsZero) {
    BatchFixture f;
    ScreenWallSession& tile = f.tile(0, 64, 48, false);
    // Starting from the largest id, this batch takes that id and the next one wraps to 1, never 0.
    f.window.next_file_batch_id = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(send_files_to_wall(f.window, 0, {f.file("e1", 0), f.file("e2", 0)}));
    EXPECT_EQ(f.window.file_batch.batch_id, std::numeric_limits<std::uint64_t>::max());
    // The tile sends the first empty file.
    WallFileSlot current;
    const auto now = WallFileClock::now();
    // The sender discards every message; only the tile's file state matters here.
    TileSend ignore = [](protocol::MessageType, protocol::ByteView) {};
    start_file_send(current, tile, ignore, now);
    const std::string id = current->source.id;
    const auto ack = [&](const char* message, const char* status) {
        handle_file_ack(current, tile,
                        file_transfer::encode_file_status({id, message, status, 0, 0, "", ""}),
                        now);
    };
    // One file runs the whole exchange: start, an accepted file-start, start again, then a
    // completed file-complete.
    ack("file-start", "accepted");
    start_file_send(current, tile, ignore, now);
    ack("file-complete", "completed");
    const FileBatchProgress progress = file_batch_progress(f.window);
    EXPECT_TRUE(progress.in_progress);
    EXPECT_EQ(progress.total_bytes, 0);
    EXPECT_EQ(progress.files_sent, 1u);
    // With 0 total bytes the progress counts files, so 1 of 2 files sent gives 50%.
    EXPECT_EQ(progress.percent, 50u);

    f.window.wall.slot_records[0].session->stop();
    f.window.wall.slot_records[0].session.reset();
    f.tile(0, 64, 48, false);
    ASSERT_TRUE(send_files_to_wall(f.window, 0, {f.file("e3", 0)}));
    EXPECT_EQ(f.window.file_batch.batch_id, 1u);
}

TEST(WallQuickActions, LiveAndSkippedCountsAndTheQuestion) {
    TileWallWindow w;
    w.tile(0, 64, 48, false);
    w.tile(1, 64, 48, false);
    // "agent-1" twice, "agent-9" not on the wall.
    const std::vector<std::string> ids = {"agent-0", "agent-1", "agent-1", "agent-9"};
    EXPECT_EQ(count_command_targets(w.window, ids), 2u);

    // "restart" asks with the skipped paragraph and the note; No (the default) sends nothing.
    w.port.set_text(ControlId::status_label, u"before");
    // No answer is queued, so the box takes its default No; nothing is sent and the status label
    // is unchanged.
    EXPECT_FALSE(run_quick_action(w.window, ids, "restart"));
    ASSERT_EQ(w.port.boxes.size(), 1u);
    EXPECT_EQ(w.port.boxes[0].caption, u"重启 / Restart");
    EXPECT_EQ(w.port.boxes[0].icon, MessageBoxIcon::warning);
    EXPECT_EQ(w.port.boxes[0].buttons, MessageBoxButtons::yes_no);
    // The question counts 4 ids minus 2 live tiles as 2 skipped.
    EXPECT_EQ(
        w.port.boxes[0].text,
        u"确定对 2 台已选在线设备执行：重启 / Restart？\r\nRun this action on 2 selected online "
        u"device(s)?\r\n\r\n2 台离线、未加载或正在执行其他指令的设备将被跳过。\r\n2 device(s) "
        u"will be skipped because they are offline, not loaded, or busy.\r\n\r\n指令接受后 3 "
        u"秒执行。\r\nThe action starts 3 seconds after it is accepted.");
    EXPECT_EQ(w.port.text(ControlId::status_label), u"before");
    EXPECT_EQ(w.window.wall.slot_records[0].session->view().command_state, 0u);

    // Yes: both tiles take it; the final skipped figure counts distinct ids.
    w.port.box_answers = {MessageBoxAnswer::yes};
    // After Yes the skipped count uses distinct ids: 3 distinct ids minus 2 sent gives 1.
    EXPECT_TRUE(run_quick_action(w.window, ids, "restart"));
    EXPECT_EQ(w.port.text(ControlId::status_label),
              u"重启 / Restart：已向 2 台设备下发 / Requested on device(s).  跳过 / Skipped: 1");
    // A tile made with false reaches command state 1; the tile made with true below reaches state
    // 2.
    EXPECT_EQ(w.window.wall.slot_records[1].session->view().command_state,
              1u);  // waiting for control
    // Busy tiles are no longer live: nothing to run "show-desktop" on, and it never asks.
    EXPECT_FALSE(run_quick_action(w.window, ids, "show-desktop"));
    EXPECT_EQ(w.port.boxes.size(), 2u);
    EXPECT_EQ(w.port.text(ControlId::status_label),
              u"选中的设备当前均未建立画面连接 / None of the selected devices currently has an "
              u"active screen connection.");

    // "logoff" asks without a note.
    TileWallWindow v;
    v.tile(0, 64, 48, true);
    // "logoff" asks the same question without the timing note; with no queued answer it is
    // declined.
    EXPECT_FALSE(run_quick_action(v.window, {"agent-0"}, "logoff"));
    ASSERT_EQ(v.port.boxes.size(), 1u);
    EXPECT_TRUE(v.port.boxes[0].text.ends_with(u"selected online device(s)?\r\n"));
    // "show-desktop" never asks.
    EXPECT_TRUE(run_quick_action(v.window, {"agent-0"}, "show-desktop"));
    EXPECT_EQ(v.port.boxes.size(), 1u);
    EXPECT_EQ(v.window.wall.slot_records[0].session->view().command_state, 2u);
}

TEST(WallQuickActions, ARestartRunsOnThreeTilesAfterItsConfirmation) {
    TileWallWindow w;
    for (int slot = 0; slot < 3; ++slot) w.tile(slot, 64, 48, true);
    w.port.box_answers = {MessageBoxAnswer::yes};
    // After the confirmation, starting each tile's command sends exactly one agent_control message
    // with the restart action.
    ASSERT_TRUE(run_quick_action(w.window, {"agent-0", "agent-1", "agent-2"}, "restart"));
    for (int slot = 0; slot < 3; ++slot) {
        ScreenWallSession& session =
            *w.window.wall.slot_records[static_cast<std::size_t>(slot)].session;
        std::vector<std::string> sent;
        TileSend send = [&](protocol::MessageType type, protocol::ByteView payload) {
            if (type == protocol::MessageType::agent_control)
                sent.push_back(protocol::decode_agent_control(protocol::as_text(payload)).action);
        };
        start_agent_command(session, w.config_of(slot), send);
        EXPECT_EQ(sent, std::vector<std::string>{"restart"});
    }
}

TEST(WallQuickActions, RemovingOfflineRecords) {
    test_support::TemporaryDirectory directory;
    TileWallWindow w;
    w.window.context.flavor = BuildFlavor::control;
    w.window.context.data_directory = directory.path();
    // The start hook does nothing, so no viewer is started while the device lists change.
    w.window.wall.driver.hooks.start_tile = [](ScreenWallSession&, ScreenWallViewerConfig) {};
    w.window.devices.device_ids = {"a", "b", "c"};
    w.window.devices.screen_titles = {u"A", u"B", u"C"};
    w.window.devices.online_device_ids = {"a"};

    // An incomplete online state removes nothing.
    EXPECT_FALSE(remove_offline_device_records(w.window, {"b", "c"}));
    EXPECT_EQ(
        w.port.text(ControlId::status_label),
        u"当前勾选中没有可删除的离线设备 / No selected offline device record can be removed.");
    w.window.devices.online_state_complete = true;
    EXPECT_FALSE(remove_offline_device_records(w.window, {"b", "c"}));  // answered No
    ASSERT_EQ(w.port.boxes.size(), 1u);
    EXPECT_TRUE(w.port.boxes[0].text.starts_with(u"确定删除选中的 2 台离线设备记录吗？"));
    EXPECT_EQ(w.window.devices.device_ids.size(), 3u);

    w.port.box_answers = {MessageBoxAnswer::yes};
    // "a" is online, so only "b" and "c" are removed, which the status label counts as 2.
    ASSERT_TRUE(remove_offline_device_records(w.window, {"a", "b", "c"}));
    EXPECT_EQ(w.window.devices.device_ids, std::vector<std::string>{"a"});
    EXPECT_EQ(w.port.text(ControlId::status_label),
              u"已删除 2 台离线设备记录 / Removed offline device record(s).");
    LauncherWindow reloaded;
    reloaded.context = w.window.context;
    // Reloading from the same data folder shows that the removal was saved, not only applied in
    // memory.
    load_screen_wall_workspace(reloaded.devices, reloaded.context);
    EXPECT_EQ(reloaded.devices.device_ids, std::vector<std::string>{"a"});
}

TEST(WallQuickActions, PopupItemsAreKeptByTheirBuilder) {
    PopupMenu menu;
    PopupMenu submenu;
    std::vector<std::unique_ptr<PopupMenuItem>> items;
    // A null menu is refused and leaves the item list untouched.
    EXPECT_FALSE(append_popup_menu_item(nullptr, items, 1, u"x", true, 0, nullptr, false));
    ASSERT_TRUE(
        append_popup_menu_item(&menu, items, 7, u"重启 / Restart", false, 3, nullptr, false));
    ASSERT_TRUE(append_popup_menu_item(&menu, items, 8, u"More", true, 0, &submenu, false));
    ASSERT_EQ(menu.entries.size(), 2u);
    // The item list owns each item; the menu entry points at the item, keeps the enabled flag and
    // submenu, and the item keeps the tone value given to it.
    EXPECT_EQ(menu.entries[0].item, items[0].get());
    EXPECT_FALSE(menu.entries[0].enabled);
    EXPECT_EQ(menu.entries[0].item->tone, 3);
    EXPECT_TRUE(menu.entries[1].item->has_submenu);
    EXPECT_EQ(menu.entries[1].submenu, &submenu);
}

}  // namespace
}  // namespace brenmarlow::launcher
