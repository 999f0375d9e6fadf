// Connecting and disconnecting the wall through fakes of the launcher core, the connect
// button's label, and the fullscreen open queued until the button is released.
#include "launcher/ui/wall_connection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/fullscreen_monitors.h"
#include "launcher/lan_connection_settings.h"
#include "launcher/owned_processes.h"
#include "launcher/text_utilities.h"
#include "launcher/ui/account_device_refresh.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/ui/fake_account_api.h"
#include "tests/launcher/ui/wall_driver_test_support.h"

namespace brenmarlow::launcher {
namespace {

using testing::WallDriverFixture;

// The wall with fakes of the LAN relay and of the relay change.
struct ConnectWall : WallDriverFixture {
    // When false, the ensure hook reports failure and copies lan_failure into the caller's text,
    // which the connect's status line then ends with.
    bool lan_ready = true;
    std::string lan_failure;
    // Every settings value the connect handed to the relay change, in call order; tests check the
    // count and whether a public probe was set.
    std::vector<LauncherConnectionSettings> changes;
    // The operation named by each ensure call, in order.
    std::vector<LanOperation> ensured;

    ConnectWall() {
        WallDriverHooks& hooks = window.wall.driver.hooks;
        hooks.lan_address_source = one_lan_card();
        hooks.ensure_lan_server_for_operation = [this](const LauncherConnectionSettings&,
                                                       LanOperation operation,
                                                       std::string* failure) {
            ensured.push_back(operation);
            // The failure text is written only if the caller passed a place for it and the relay
            // is not ready; the return value alone tells success.
            if (!lan_ready && failure != nullptr) *failure = lan_failure;
            return lan_ready;
        };
        hooks.apply_relay_connection_change = [this](const LauncherConnectionSettings& settings) {
            changes.push_back(settings);
        };
        // Starts paused so each test can see the connect clear the flag.
        window.wall.wall_paused = true;
    }
    std::u16string status() const { return port.text(ControlId::status_label); }
};

// With no server or token set, one connect asks for the LAN relay once as a manual refresh, writes
// its address and token path into the settings controls and saves them to the config file.
TEST(WallConnect, ALanOnlyConnectFillsTheLanRelayAndSavesIt) {
    ConnectWall wall;
    wall.window.wall.connect_screen_wall(wall.window.wall_window);
    EXPECT_FALSE(wall.window.wall.wall_paused);
    ASSERT_EQ(wall.changes.size(), 1u);
    EXPECT_FALSE(wall.changes[0].public_probe);
    EXPECT_EQ(wall.ensured, std::vector<LanOperation>{LanOperation::manual_refresh});
    EXPECT_EQ(wall.port.text(ControlId::server_edit), u"192.168.1.20:38580");
    EXPECT_EQ(std::filesystem::path(wall.port.text(ControlId::token_file_edit)),
              lan_server_token_path(wall.window.context));
    // The driver fixture points the config path edit at this file, so the save lands here.
    const std::filesystem::path config = wall.data / "client.public.conf";
    ASSERT_TRUE(std::filesystem::exists(config));
    std::ifstream saved(config);
    // Reads the whole file; finding the address proves the save used the filled-in server value.
    const std::string text((std::istreambuf_iterator<char>(saved)), {});
    EXPECT_NE(text.find("192.168.1.20:38580"), std::string::npos);
    EXPECT_EQ(wall.status(), u"画面已刷新 / Screens refreshed.");
}

// The server, token and secret edits describe a public relay; with the LAN relay failing, the
// single change carries a public probe. The token file's line is read without its newline
// ("public-relay-token\n" gives "public-relay-token").
TEST(WallConnect, APublicRelayCarriesTheWallWhenTheLanRelayFails) {
    ConnectWall wall;
    const std::filesystem::path token = wall.data / "public.token";
    std::ofstream(token) << "public-relay-token\n";
    wall.port.set_text(ControlId::server_edit, u"127.0.0.1:45000");
    wall.port.set_text(ControlId::token_file_edit, token.u16string());
    const std::filesystem::path secret = wall.data / "public.secret";
    std::ofstream(secret) << std::string(64, 'a') << "\n";
    wall.port.set_text(ControlId::transport_secret_edit, secret.u16string());
    wall.lan_ready = false;
    wall.lan_failure = "port 38580 is taken";
    wall.window.wall.connect_screen_wall(wall.window.wall_window);
    ASSERT_EQ(wall.changes.size(), 1u);
    ASSERT_TRUE(wall.changes[0].public_probe);
    EXPECT_EQ(wall.changes[0].public_probe->token, "public-relay-token");
    EXPECT_EQ(wall.status(),
              u"本地 Relay 未启动，已使用公网 Relay / Local Relay unavailable; using public "
              u"Relay. port 38580 is taken");
    // The server edit keeps the public address, unlike the LAN-only connect, which overwrites it.
    EXPECT_EQ(wall.port.text(ControlId::server_edit), u"127.0.0.1:45000");

    // A second connect with both relays usable reports that the fastest connection was chosen.
    wall.lan_ready = true;
    wall.window.wall.connect_screen_wall(wall.window.wall_window);
    EXPECT_EQ(wall.status(),
              u"画面已刷新，已自动选择当前最快连接 / Screens refreshed with the fastest available "
              u"connection.");
}

TEST(WallConnect, DisconnectStopsTilesAndProbesButKeepsListsAndMonitors) {
    ConnectWall wall;
    wall.window.wall.wall_paused = false;
    // LAN relay on port 1 only; 0 leaves the public relay unconfigured.
    wall.configure_relays(1, 0);
    wall.window.wall.start_refresh_timer(wall.window.port);
    // A LAN probe listing two hosts starts live tiles and fills the device list the disconnect
    // must keep.
    wall.apply(false, std::vector<std::string>{"keep-1", "keep-2"});
    ASSERT_TRUE(wall.window.wall.has_live_tile());
    LauncherChildren children;
    // A monitor slot with a pid and target stands for an open fullscreen viewer; the disconnect
    // must leave it in use.
    children.monitors[3].pid = 4242;
    children.monitors[3].target = u"keep-1";
    wall.window.wall.driver.children = &children;
    // Set so the disconnect can be seen resetting it to -1.
    wall.window.wall.focused_slot = 0;
    bool input_ended = false;
    // Records that the disconnect ended tile input.
    wall.window.wall.driver.hooks.end_tile_input = [&] { input_ended = true; };

    wall.window.wall.disconnect_screen_wall(wall.window.port);
    EXPECT_TRUE(input_ended);
    EXPECT_FALSE(wall.window.wall.has_live_tile());
    EXPECT_FALSE(wall.port.timers.contains(WindowTimer::wall_refresh));
    EXPECT_FALSE(wall.window.wall.lan_probe->running());
    EXPECT_FALSE(wall.window.wall.wall_refresh_running);
    EXPECT_EQ(wall.window.wall.wall_refresh_interval_ms, 0u);
    EXPECT_TRUE(wall.window.wall.wall_paused);
    EXPECT_EQ(wall.window.wall.focused_slot, -1);
    EXPECT_FALSE(wall.port.is_enabled(ControlId::send_files_button));
    EXPECT_EQ(wall.window.devices.device_ids, (std::vector<std::string>{"keep-1", "keep-2"}));
    EXPECT_TRUE(is_monitor_slot_in_use(children.monitors[3]));
    EXPECT_EQ(wall.status(),
              u"画面墙连接已暂停，分组和设备列表保留 / Screen wall disconnected; groups and "
              u"devices are preserved.");
}

TEST(WallConnect, TheButtonLabelFollowsTheStateAlsoWhenTheConnectFails) {
    ConnectWall wall;
    wall.port.set_text(ControlId::server_edit, u"127.0.0.1:45000");  // no token file
    // The throw comes after the toggle has unpaused the wall and relabelled the button, which the
    // next two checks rely on.
    EXPECT_THROW(wall.window.wall.toggle_screen_wall_connection(wall.window.wall_window),
                 std::invalid_argument);
    EXPECT_FALSE(wall.window.wall.wall_paused);
    EXPECT_EQ(wall.port.text(ControlId::connect_button), u"断开连接");
    // The second toggle disconnects and brings back the connect label.
    wall.window.wall.toggle_screen_wall_connection(wall.window.wall_window);
    EXPECT_TRUE(wall.window.wall.wall_paused);
    EXPECT_EQ(wall.port.text(ControlId::connect_button), u"连接 / Connect");
}

// With a signed-in session and a central relay config, connect starts the wall and device
// refreshes and leaves the relay settings untouched.
TEST(WallConnect, AccountModeRefreshesTheDevicesInsteadOfTheRelays) {
    ConnectWall wall;
    auto api = std::make_shared<testing::FakeAccountApi>();
    wall.window.account_session = testing::signed_in_session(api, wall.data);
    wall.window.release_config = testing::central_relay_config("127.0.0.1:45001");
    wall.window.wall.connect_screen_wall(wall.window.wall_window);
    EXPECT_TRUE(wall.window.wall.wall_refresh_running);
    EXPECT_TRUE(wall.window.wall.device_refresh_running);
    EXPECT_TRUE(wall.changes.empty());
    // Waits for the device refresh the connect started and drops its results before the fixture is
    // torn down.
    wall.window.wall.join_device_refresh();
    wall.window.wall.discard_device_refresh_results(wall.window.port);
}

// Records each fullscreen open as slot, device id and title, and starts one tile for "agent-a"
// over the LAN relay.
struct QueuedOpen : WallDriverFixture {
    std::vector<std::tuple<std::int32_t, std::string, std::u16string>> opened;
    QueuedOpen() {
        window.wall.driver.hooks.open_fullscreen_monitor =
            [this](std::int32_t slot, std::string_view id, std::u16string_view title) {
                opened.emplace_back(slot, std::string(id), std::u16string(title));
            };
        configure_relays(1, 0);
        apply(false, std::vector<std::string>{"agent-a"});
    }
};

TEST(WallQueuedOpen, TheReleaseOpensTheQueuedSlotAndLogsBothLines) {
    QueuedOpen wall;
    const std::int32_t slot = wall.slot_of("agent-a");
    ASSERT_GE(slot, 0);
    // Nothing queued yet, so running reports that it did nothing.
    EXPECT_FALSE(wall.window.wall.run_queued_viewer_open(wall.window.wall_window.monitor_view()));
    // Queuing captures the mouse and opens nothing; the open only happens when the queue is run,
    // as on button release.
    wall.window.wall.queue_viewer_open(wall.window.port, wall.window.context.data_directory, slot,
                                       40, 50, viewer_open_double_click);
    EXPECT_TRUE(wall.port.mouse_captured);
    EXPECT_TRUE(wall.opened.empty());
    EXPECT_TRUE(wall.window.wall.run_queued_viewer_open(wall.window.wall_window.monitor_view()));
    EXPECT_FALSE(wall.port.mouse_captured);
    EXPECT_EQ(wall.window.wall.queued_open_slot, -1);
    ASSERT_EQ(wall.opened.size(), 1u);
    EXPECT_EQ(std::get<0>(wall.opened[0]), slot);
    EXPECT_EQ(std::get<1>(wall.opened[0]), "agent-a");
    EXPECT_EQ(std::get<2>(wall.opened[0]), u"agent-a");
    // The log shows the slot one-based: slot 0 is logged as visible_slot=1, with the click
    // position as given.
    const std::u16string place =
        u" visible_slot=" + utf8_to_wide(std::to_string(slot + 1)) + u" x=40 y=50";
    EXPECT_EQ(wall.log,
              (std::vector<std::u16string>{u"viewer_open queued gesture=wm_lbuttondblclk" + place,
                                           u"viewer_open gesture=wm_lbuttondblclk" + place}));
}

// Clearing the queue, as on focus loss, leaves nothing to run; a queued slot with no device is
// still handled but only sets the status.
TEST(WallQueuedOpen, FocusLossDropsTheOpenAndAnEmptySlotSaysSo) {
    QueuedOpen wall;
    wall.window.wall.queue_viewer_open(wall.window.port, wall.window.context.data_directory,
                                       wall.slot_of("agent-a"), 1, 2, viewer_open_capture_fallback);
    wall.window.wall.clear_queued_viewer_open();
    EXPECT_FALSE(wall.window.wall.run_queued_viewer_open(wall.window.wall_window.monitor_view()));
    EXPECT_TRUE(wall.opened.empty());

    // Slot 57 has no device; the log shows it as visible_slot=58, and a gesture code without a
    // name is logged as unknown.
    wall.window.wall.queue_viewer_open(wall.window.port, wall.window.context.data_directory, 57, 1,
                                       2, 9);
    EXPECT_TRUE(wall.window.wall.run_queued_viewer_open(wall.window.wall_window.monitor_view()));
    EXPECT_TRUE(wall.opened.empty());
    EXPECT_EQ(wall.port.text(ControlId::status_label),
              u"该画面槽位还未接入 Agent / This screen slot has no Agent yet.");
    EXPECT_EQ(wall.log.back(), u"viewer_open gesture=unknown visible_slot=58 x=1 y=2");
}

TEST(WallQueuedOpen, AnAccountModeOpenEndsInTheRefusalBox) {
    WallDriverFixture wall;
    auto api = std::make_shared<testing::FakeAccountApi>();
    wall.window.account_session = testing::signed_in_session(api, wall.data);
    wall.window.release_config = testing::central_relay_config("127.0.0.1:45001");
    LauncherChildren children;
    children.context = wall.window.context;
    wall.window.wall.driver.children = &children;
    // Puts the device straight into slot 0 without a probe, so the open has a target.
    wall.window.wall.slot_records[0].device_id = "2b3c4d5e-0000-4000-8000-000000000001";
    wall.window.wall.queue_viewer_open(wall.window.port, wall.window.context.data_directory, 0, 5,
                                       5, viewer_open_double_click);
    EXPECT_TRUE(wall.window.wall.run_queued_viewer_open(wall.window.wall_window.monitor_view()));
    ASSERT_EQ(wall.port.boxes.size(), 1u);
    const auto& box = wall.port.boxes[0];
    EXPECT_EQ(box.icon, MessageBoxIcon::error);
    EXPECT_EQ(box.caption, u"Brenmarlow群控台");
    // rfind at position 0 checks that the box text starts with this prefix.
    EXPECT_EQ(box.text.rfind(u"操作失败 / Operation failed:\r\nAccount mode keeps full control", 0),
              0u);
    EXPECT_EQ(wall.port.text(ControlId::status_label), box.text);
    // The refused open leaves monitor slot 0 free.
    EXPECT_FALSE(is_monitor_slot_in_use(children.monitors[0]));
}

}  // namespace
}  // namespace brenmarlow::launcher
