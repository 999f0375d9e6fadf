/*
 * Tests how live video policy and relay changes reach running tiles and fullscreen monitors, and
 * how a control wall restores its connection. sync_live_video_policy saves the fps and quality
 * controls, pushes them into each tile session and rewrites each monitor's policy file. It reports
 * a failed write in the status instead of throwing. apply_relay_connection_change stops monitors
 * when the relays differ, then drops tiles and relay state and starts a new probe cycle; a monitor
 * that will not stop aborts it before tiles or relays change. restore_wall_connection tries the
 * LAN relay through a hook and falls back to the public relay.
 */
#include "launcher/ui/live_policy_sync.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "launcher/fullscreen_monitors.h"
#include "launcher/launcher_files.h"
#include "launcher/owned_processes.h"
#include "launcher/ui/relay_probes.h"
#include "launcher/ui/video_policy.h"
#include "launcher/ui/wall_refresh.h"
#include "launcher/wall/wall_tile_session.h"
#include "tests/launcher/launcher_test_support.h"
#include "tests/launcher/ui/wall_commands_fixture.h"

namespace brenmarlow::launcher {
namespace {

using testing::WallCommandFixture;

class RunningProcess final : public OwnedProcess {
  public:
    // Reports every process as running, so a slot holding this object counts as in use without a
    // real child.
    bool is_running(std::string_view) override { return true; }
};

// The relays a probe was asked about; the probe never connects anywhere.
struct ProbeLog {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<protocol::Endpoint> endpoints;

    std::unique_ptr<ScreenWallServerProbe> probe() {
        return std::make_unique<ScreenWallServerProbe>(
            [this](const ScreenWallServerProbeRequest& request)
                -> std::optional<protocol::ServerStatus> {
                std::lock_guard lock(mutex);
                // Logs each request and wakes the waiters; returning nullopt reports no server
                // status.
                endpoints.push_back(request.endpoint);
                changed.notify_all();
                return std::nullopt;
            });
    }
    // Waits until the probe was asked (bounded: the worker runs at once).
    bool wait_for(const protocol::Endpoint& endpoint) {
        std::unique_lock lock(mutex);
        // Waits up to 10 seconds, rechecking the log under the lock each time it changes. false
        // means the endpoint was never asked about.
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(endpoints.begin(), endpoints.end(), endpoint) != endpoints.end();
        });
    }
};

ScreenWallServerProbeRequest relay(std::string host, std::uint16_t port, std::string token) {
    ScreenWallServerProbeRequest request;
    request.endpoint = {std::move(host), port};
    request.token = std::move(token);
    return request;
}

struct PolicySync : WallCommandFixture {
    ProbeLog lan_log;
    ProbeLog public_log;
    std::vector<std::pair<std::int32_t, std::string>> monitor_stops;

    PolicySync() {
        // Declared before the window, so they outlive its probes' workers.
        window.wall.lan_probe = lan_log.probe();
        window.wall.public_probe = public_log.probe();
        // Records each stop and frees the slot as an exited monitor would, so later calls find it
        // unused.
        window.stop_fullscreen_monitor = [this](std::int32_t slot, std::string_view reason) {
            monitor_stops.emplace_back(slot, std::string(reason));
            clear_monitor(static_cast<std::size_t>(slot));
        };
    }
    // The probe workers call into lan_log and public_log, so they are stopped here, before those
    // members are destroyed.
    ~PolicySync() override { window.wall.stop_probes(); }

    void add_monitor(std::size_t slot, std::filesystem::path policy) {
        window.wall.slot_records[slot].monitor.process = std::make_unique<RunningProcess>();
        // The pid is 4000 plus the slot, so slot 2 carries 4002.
        window.wall.slot_records[slot].monitor.pid = 4000 + static_cast<std::uint32_t>(slot);
        window.wall.slot_records[slot].monitor.target =
            u"host-" + utf8_to_wide(std::to_string(slot));
        window.wall.slot_records[slot].monitor.viewer_id = u"viewer-control-001";
        window.wall.slot_records[slot].monitor.policy_path = policy.u16string();
    }
    // The policy path is kept, so policy_text can still read the file after a stop.
    void clear_monitor(std::size_t slot) {
        window.wall.slot_records[slot].monitor.process.reset();
        window.wall.slot_records[slot].monitor.pid = 0;
        window.wall.slot_records[slot].monitor.target.clear();
        window.wall.slot_records[slot].monitor.viewer_id.clear();
    }
    ScreenWallSession& add_tile(std::size_t slot) {
        window.wall.slot_records[slot].session = std::make_unique<ScreenWallSession>();
        return *window.wall.slot_records[slot].session;
    }
    std::string policy_text(std::size_t slot) {
        return read_whole_file(
                   std::filesystem::path(window.wall.slot_records[slot].monitor.policy_path))
            .value_or("");
    }
    LauncherConnectionSettings settings(std::optional<ScreenWallServerProbeRequest> public_relay) {
        LauncherConnectionSettings made;
        made.local_probe = relay("127.0.0.1", 38580, "lan-token");
        made.public_probe = std::move(public_relay);
        return made;
    }
};

TEST_F(PolicySync, WithNothingLiveThePolicyIsOnlySaved) {
    port.set_text(ControlId::capture_fps_edit, u"24");
    // With no tile and no monitor, the policy goes only to client.conf, using the auto codec and
    // the balanced preset still selected.
    sync_live_video_policy(window);
    const VideoQualityPreset balanced = find_video_quality_preset("balanced");
    EXPECT_EQ(status(), u"视频策略已保存 / Video policy saved: " + codec_label("auto") +
                            u" / 24 FPS / " + preset_label(balanced));
    EXPECT_NE(read_whole_file(data.path / "client.conf").value_or("").find("capture_fps=24"),
              std::string::npos);
}

TEST_F(PolicySync, TilesAndMonitorsTakeThePolicyAndAFailedFileIsReported) {
    // There is a tile in slot 3 and monitors in slots 0 and 5. Each gets 15 fps and the hd preset,
    // each monitor file names its own host, and the status counts 2 synced monitors.
    ScreenWallSession& tile = add_tile(3);
    add_monitor(0, data.path / "p0.conf");
    add_monitor(5, data.path / "p5.conf");
    port.set_text(ControlId::capture_fps_edit, u"15");
    select_quality_preset(port, ControlId::video_quality_combo, "hd");
    const VideoQualityPreset hd = find_video_quality_preset("hd");

    sync_live_video_policy(window);
    EXPECT_EQ(tile.stream_policy().capture_fps, 15);
    EXPECT_EQ(tile.stream_policy().jpeg_quality, hd.jpeg_quality);
    EXPECT_EQ(tile.stream_policy().video_bitrate_kbps, hd.video_bitrate_kbps);
    EXPECT_EQ(policy_text(0),
              viewer_stream_policy_text("host-0", "viewer-control-001", "auto", 15, hd));
    EXPECT_EQ(policy_text(5),
              viewer_stream_policy_text("host-5", "viewer-control-001", "auto", 15, hd));
    EXPECT_EQ(status(), u"视频策略已实时更新 / Live video policy updated: " + codec_label("auto") +
                            u" / 15 FPS / " + preset_label(hd) +
                            u" / 操作窗口已同步 / control monitors synced: 2");

    // The second monitor's file cannot be written: reported, not thrown; the first has it.
    std::ofstream(data.path / "blocker") << "x";
    // A regular file named blocker sits where a folder is needed, so writing p5.conf fails. The
    // sync still completes, and the error text ends the status.
    window.wall.slot_records[5].monitor.policy_path =
        (data.path / "blocker" / "p5.conf").u16string();
    port.set_text(ControlId::capture_fps_edit, u"20");
    sync_live_video_policy(window);
    EXPECT_EQ(tile.stream_policy().capture_fps, 20);
    EXPECT_NE(policy_text(0).find("20"), std::string::npos);
    EXPECT_EQ(policy_text(0),
              viewer_stream_policy_text("host-0", "viewer-control-001", "auto", 20, hd));
    EXPECT_EQ(status(), u"视频策略已实时更新 / Live video policy updated: " + codec_label("auto") +
                            u" / 20 FPS / " + preset_label(hd) +
                            u" / 操作窗口策略写入失败 / control monitor policy write failed: "
                            u"Could not write fullscreen viewer stream policy.");
}

TEST_F(PolicySync, ARunningWallStartsANewProbeCycle) {
    // With the refresh timer running, a policy change starts probing again, here at the LAN relay
    // on port 1.
    window.wall.lan_relay_request = relay("127.0.0.1", 1, "t");
    window.wall.start_refresh_timer(window.port);
    sync_live_video_policy(window);
    EXPECT_TRUE(lan_log.wait_for({"127.0.0.1", 1}));
    EXPECT_EQ(status().rfind(u"视频策略已实时更新 / Live video policy updated: ", 0), 0u);
}

TEST_F(PolicySync, IdenticalRelaysRestartTheTilesButKeepTheMonitors) {
    const auto public_relay = relay("127.0.0.1", 2, "public-token");
    const LauncherConnectionSettings same = settings(public_relay);
    window.wall.lan_relay_request = same.local_probe;
    window.wall.public_relay_request = public_relay;
    add_tile(1);
    add_tile(7);
    add_monitor(2, data.path / "p2.conf");
    window.devices.device_ids = {"a", "b"};
    window.wall.slot_records[1].device_id = "a";
    window.wall.lan_relay_hosts = {"a"};
    window.wall.public_relay_hosts = {"b"};
    window.wall.agent_routes = {{"a", 0}, {"b", 1}};
    window.wall.lan_probe_answered = window.wall.public_probe_answered = true;
    window.devices.online_state_complete = true;
    window.wall.lan_relay_viewers = 3;

    // With the same relays, the tiles are dropped but the monitor in slot 2 stays with pid 4002.
    // Routes, relay hosts, the answered flags, the online flag and the viewer count are cleared,
    // while the device list stays. Refreshing restarts on a 1000 ms timer and both relays are
    // probed. The call returns true here and false below, where the public relay goes away.
    EXPECT_TRUE(apply_relay_connection_change(window, same));
    EXPECT_FALSE(window.wall.has_live_tile());
    EXPECT_TRUE(monitor_stops.empty());
    EXPECT_EQ(window.wall.slot_records[2].monitor.pid, 4002u);
    EXPECT_TRUE(window.wall.agent_routes.empty());
    EXPECT_TRUE(window.wall.lan_relay_hosts.empty());
    EXPECT_TRUE(window.wall.public_relay_hosts.empty());
    EXPECT_FALSE(window.wall.lan_probe_answered || window.wall.public_probe_answered ||
                 window.devices.online_state_complete);
    EXPECT_EQ(window.wall.lan_relay_viewers, 0u);
    EXPECT_EQ(window.devices.device_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(window.wall.wall_refresh_running);
    EXPECT_EQ(port.timers[WindowTimer::wall_refresh], 1000u);
    EXPECT_TRUE(lan_log.wait_for({"127.0.0.1", 38580}));
    EXPECT_TRUE(public_log.wait_for({"127.0.0.1", 2}));

    // Without a public relay only the LAN relay is probed.
    EXPECT_FALSE(apply_relay_connection_change(window, settings(std::nullopt)));
    // Dropping the public relay clears its request.
    EXPECT_FALSE(window.wall.public_relay_request.has_value());
}

TEST_F(PolicySync, ChangedRelaysStopTheMonitorsFirst) {
    window.wall.lan_relay_request = relay("127.0.0.1", 38580, "old-token");
    add_tile(4);
    add_monitor(2, data.path / "p2.conf");
    add_monitor(6, data.path / "p6.conf");

    // A monitor that does not end stops the change: tiles and relays stay as they were.
    auto stop = window.stop_fullscreen_monitor;
    // The wrapped hook throws for slot 6 after slot 2 has stopped normally.
    window.stop_fullscreen_monitor = [&](std::int32_t slot, std::string_view reason) {
        if (slot == 6) {
            throw std::runtime_error(
                "The previous fullscreen viewer did not exit, so a replacement viewer was not "
                "started.");
        }
        stop(slot, reason);
    };
    EXPECT_THROW(apply_relay_connection_change(window, settings(std::nullopt)), std::runtime_error);
    // Slot 2 was stopped first. The throw at slot 6 left the tile, the old token and the stopped
    // refresh as they were.
    EXPECT_EQ(monitor_stops,
              (std::vector<std::pair<std::int32_t, std::string>>{{2, "relay_connection_changed"}}));
    EXPECT_TRUE(window.wall.has_live_tile());
    EXPECT_EQ(window.wall.lan_relay_request->token, "old-token");
    EXPECT_FALSE(window.wall.wall_refresh_running);

    window.stop_fullscreen_monitor = stop;
    // Slot 2 is already free, so only slot 6 is stopped this time, and the tiles and the LAN token
    // change.
    apply_relay_connection_change(window, settings(std::nullopt));
    EXPECT_EQ(monitor_stops.back(),
              (std::pair<std::int32_t, std::string>{6, "relay_connection_changed"}));
    EXPECT_FALSE(window.wall.has_live_tile());
    EXPECT_EQ(window.wall.lan_relay_request->token, "lan-token");

    // Without a way to stop a monitor, a change that needs it fails before anything changes.
    add_monitor(9, data.path / "p9.conf");
    // With no stop hook, the monitor in slot 9 makes the change throw, and the public relay stays
    // unset.
    window.stop_fullscreen_monitor = nullptr;
    EXPECT_THROW(apply_relay_connection_change(window, settings(relay("127.0.0.1", 2, "p"))),
                 std::runtime_error);
    EXPECT_FALSE(window.wall.public_relay_request.has_value());
}

// Monitors opened by the launcher core live among its children, not in the window's slots.
TEST_F(PolicySync, MonitorsAmongTheChildrenAreSyncedAndStopped) {
    LauncherChildren children;
    children.context = window.context;
    create_owned_process_job(children);
    // The guard shuts the real children down at scope exit, whatever the test's outcome.
    struct Shutdown {
        LauncherChildren& children;
        ~Shutdown() { shutdown_owned_processes(children); }
    } shutdown{children};
    for (const std::size_t slot : {1u, 8u}) {
        OwnedChildStart start;
        // Each monitor is a real /bin/sleep 30 child in the owned process job, so it stays alive
        // through the test.
        start.executable = "/bin/sleep";
        start.arguments = {"30"};
        start.kind = "fullscreen_viewer";
        FullscreenMonitorSlot& monitor = children.monitors[slot];
        monitor.process = create_owned_child_process(children, start);
        monitor.pid = static_cast<std::uint32_t>(monitor.process.pid());
        monitor.target = u"agent-" + utf8_to_wide(std::to_string(slot));
        monitor.viewer_id = u"viewer-control-00" + utf8_to_wide(std::to_string(slot));
        monitor.policy_path = (data.path / ("m" + std::to_string(slot) + ".conf")).u16string();
    }
    // The window reaches these monitors only through the driver's children. The stop hook is null,
    // yet both monitors are synced and then stopped below.
    window.wall.driver.children = &children;
    window.stop_fullscreen_monitor = nullptr;

    port.set_text(ControlId::capture_fps_edit, u"12");
    sync_live_video_policy(window);
    EXPECT_NE(status().find(u" / 操作窗口已同步 / control monitors synced: 2"),
              std::u16string::npos);
    EXPECT_EQ(read_whole_file(data.path / "m8.conf").value_or(""),
              viewer_stream_policy_text("agent-8", "viewer-control-008", "auto", 12,
                                        find_video_quality_preset("balanced")));

    // The old token makes the relays differ, so the change has to stop the children's monitors.
    window.wall.lan_relay_request = relay("127.0.0.1", 38580, "old-token");
    apply_relay_connection_change(window, settings(std::nullopt));
    EXPECT_FALSE(is_monitor_slot_in_use(children.monitors[1]));
    EXPECT_FALSE(is_monitor_slot_in_use(children.monitors[8]));
    EXPECT_EQ(window.wall.lan_relay_request->token, "lan-token");
}

struct Restore : PolicySync {
    std::vector<LanOperation> ensure_calls;
    bool lan_ready = false;

    Restore() {
        std::ofstream(data.path / "public.token") << "public-token-value\n";
        std::ofstream(data.path / "public.secret") << std::string(64, 'a') << "\n";
        port.set_text(ControlId::transport_secret_edit,
                      utf8_to_wide((data.path / "public.secret").string()));
        port.set_text(ControlId::server_edit, u"127.0.0.1:2");
        port.set_text(ControlId::token_file_edit,
                      utf8_to_wide((data.path / "public.token").string()));
        window.wall.driver.hooks.lan_address_source = one_lan_card();  // 192.168.1.20
        // Records each LAN request, and writes the failure text unless lan_ready is set.
        window.wall.driver.hooks.ensure_lan_server_for_operation =
            [this](const LauncherConnectionSettings&, LanOperation operation,
                   std::string* failure) {
                ensure_calls.push_back(operation);
                if (!lan_ready && failure != nullptr) {
                    *failure = "the local relay did not answer";
                }
                return lan_ready;
            };
    }
};

TEST_F(Restore, OnlyAnIdleControlWallWithFilledFieldsIsRestored) {
    EXPECT_TRUE(should_restore_wall(window));
    const std::u16string server = port.text(ControlId::server_edit);
    const std::u16string token = port.text(ControlId::token_file_edit);
    // Each case changes one condition and puts it back.
    const struct {
        const char* name;
        std::function<void(bool)> set;
    } cases[] = {
        {"share build",
         [&](bool on) { window.context.flavor = on ? BuildFlavor::share : BuildFlavor::control; }},
        {"running wall", [&](bool on) { window.wall.wall_refresh_running = on; }},
        {"live tile",
         [&](bool on) {
             window.wall.slot_records[0].session =
                 on ? std::make_unique<ScreenWallSession>() : nullptr;
         }},
        {"blank server",
         [&](bool on) { port.set_text(ControlId::server_edit, on ? u" \t" : server); }},
        {"no token file",
         [&](bool on) { port.set_text(ControlId::token_file_edit, on ? u"" : token); }},
    };
    // Each case must block both the check and the restore, and the check must pass again once the
    // case is undone. The ensure hook is never reached and the wall never starts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.set(true);
        EXPECT_FALSE(should_restore_wall(window));
        EXPECT_FALSE(restore_wall_connection(window));
        c.set(false);
        EXPECT_TRUE(should_restore_wall(window));
    }
    EXPECT_TRUE(ensure_calls.empty());
    EXPECT_FALSE(window.wall.wall_refresh_running);
}

TEST_F(Restore, AnUnstartableLocalRelayFallsBackToThePublicRelay) {
    // The LAN hook fails, so the public relay from the fields is used and the hook's failure text
    // is appended to the status.
    EXPECT_TRUE(restore_wall_connection(window));
    EXPECT_EQ(ensure_calls, std::vector<LanOperation>{LanOperation::automatic_restore});
    EXPECT_EQ(
        status(),
        u"本地 Relay 未启动，已自动使用公网 Relay / Local Relay unavailable; restored through "
        u"public Relay. the local relay did not answer");
    ASSERT_TRUE(window.wall.public_relay_request.has_value());
    EXPECT_EQ(window.wall.public_relay_request->endpoint, (protocol::Endpoint{"127.0.0.1", 2}));
    // The token and the secret are read from their files without the trailing newline.
    EXPECT_EQ(window.wall.public_relay_request->token, "public-token-value");
    EXPECT_EQ(window.wall.public_relay_request->transport_secret, std::string(64, 'a'));
    EXPECT_TRUE(window.wall.wall_refresh_running);
    EXPECT_TRUE(public_log.wait_for({"127.0.0.1", 2}));
    EXPECT_FALSE(restore_wall_connection(window));  // the wall runs now
}

TEST_F(Restore, TheLanRelayTokenPointsTheServerFieldAtThisMachine) {
    // The token file is the LAN server's own token and the relay is ready. The server field
    // therefore becomes this machine's LAN address with port 38580, that address is saved to
    // client.conf, and no public relay is set.
    lan_ready = true;
    port.set_text(ControlId::token_file_edit,
                  utf8_to_wide(lan_server_token_path(window.context).string()));
    EXPECT_TRUE(restore_wall_connection(window));
    EXPECT_EQ(port.text(ControlId::server_edit), u"192.168.1.20:38580");
    EXPECT_EQ(status(), u"已自动恢复画面墙连接 / Screen wall restored automatically.");
    EXPECT_NE(read_whole_file(data.path / "client.conf").value_or("").find("192.168.1.20:38580"),
              std::string::npos);
    EXPECT_FALSE(window.wall.public_relay_request.has_value());
    // With the fixture's secret field filled, the LAN request requires transport encryption.
    EXPECT_EQ(window.wall.lan_relay_request->transport_encryption,
              TransportEncryptionMode::required);
}

TEST_F(Restore, InvalidFieldsReachTheCaller) {
    // A missing token file throws before the LAN hook runs or the wall starts.
    port.set_text(ControlId::token_file_edit, utf8_to_wide((data.path / "missing.token").string()));
    EXPECT_THROW(restore_wall_connection(window), std::runtime_error);
    EXPECT_TRUE(ensure_calls.empty());
    EXPECT_FALSE(window.wall.wall_refresh_running);
}

}  // namespace
}  // namespace brenmarlow::launcher
