// The wall driver: routes from two relays' host lists (the project's relay on loopback with
// scripted hosts, or statuses given directly), the slots and tiles it keeps, re-tunes and
// stops, the refresh timer, and the ids it refuses.
#include "launcher/ui/wall_refresh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "account/account_session.h"
#include "launcher/text_utilities.h"
#include "protocol/crypto/crypto.h"
#include "protocol/net/tcp_socket.h"
#include "tests/launcher/ui/fake_account_api.h"
#include "tests/launcher/ui/wall_driver_test_support.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::launcher {
namespace {

using server::testing::eventually;
using testing::WallDriverFixture;

// Builds ids such as d00 ... d09, d10. Indices below 10 get a leading zero, so the first hundred
// ids sort in list order.
std::vector<std::string> ids(const char* prefix, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(prefix + std::string(i < 10 ? "0" : "") + std::to_string(i));
    }
    return out;
}

// Hosts registered at one relay under the relay's token.
struct ScriptedHosts {
    // Owns the peers, so each one stays in scope for the whole test after add returns.
    std::vector<std::unique_ptr<server::testing::RelayPeer>> peers;
    // Connects a new peer to the relay on the given port and registers it under the device id; no
    // other registration field is set.
    void add(std::uint16_t port, const std::string& device) {
        auto peer = std::make_unique<server::testing::RelayPeer>(port);
        server::testing::PeerRegistration registration;
        registration.device = device;
        peer->register_as(registration);
        peers.push_back(std::move(peer));
    }
};

// agent-both registers at both relays. The wall must list it once, route it through the LAN relay
// and start its tile there.
TEST(WallRoutes, AnAgentOfBothRelaysGoesThroughTheLanRelay) {
    server::testing::RunningRelay lan(server::testing::loopback_relay_options());
    server::testing::RunningRelay relay(server::testing::loopback_relay_options());
    ScriptedHosts hosts;
    hosts.add(lan.port(), "agent-both");
    hosts.add(lan.port(), "agent-lan");
    hosts.add(relay.port(), "agent-public");
    hosts.add(relay.port(), "agent-both");

    WallDriverFixture wall;
    wall.set_layout("3x2");
    wall.configure_relays(lan.port(), relay.port());
    wall.window.wall.start_refresh_timer(wall.window.port);
    // Starting the timer sets wall_refresh to 1000 ms at this device count.
    EXPECT_EQ(wall.port.timers.at(WindowTimer::wall_refresh), 1000u);
    // The relays list every scripted host before the wall asks.
    for (const auto* relay_request :
         {&*wall.window.wall.lan_relay_request, &*wall.window.wall.public_relay_request}) {
        // Waiting until each relay lists both of its hosts keeps the wall's probes from racing the
        // registrations.
        ASSERT_TRUE(eventually([&] {
            const auto status = probe_screen_wall_server(*relay_request);
            return status && status->host_devices.size() == 2;
        }));
    }
    // submit_probes starts both probes, and on_probe_results is polled until each relay has
    // answered.
    wall.window.wall.submit_probes(false);
    ASSERT_TRUE(eventually([&] {
        wall.window.wall.on_probe_results(wall.window.wall_window);
        return wall.window.wall.lan_probe_answered && wall.window.wall.public_probe_answered;
    }));
    // Four registrations give three distinct devices.
    ASSERT_EQ(wall.window.devices.online_device_ids.size(), 3u);

    const auto& online = wall.window.devices.online_device_ids;
    EXPECT_EQ(std::count(online.begin(), online.end(), "agent-both"), 1);
    EXPECT_EQ(online.back(), "agent-public");  // the LAN hosts come first
    // agent_routes stores 0 for the LAN relay and 1 for the public one, while the fixture's
    // route_of reports 1 and 2 for the same routes.
    EXPECT_EQ(wall.window.wall.agent_routes.at("agent-both"), 0);
    EXPECT_EQ(wall.window.wall.agent_routes.at("agent-public"), 1);
    EXPECT_TRUE(wall.window.devices.online_state_complete);
    EXPECT_EQ(wall.route_of("agent-both"), 1);
    EXPECT_EQ(wall.route_of("agent-lan"), 1);
    EXPECT_EQ(wall.route_of("agent-public"), 2);
    // Each live tile was started through its route (a public answer that came first may have
    // started agent-both through the public relay before the LAN answer moved it).
    for (const std::string id : {"agent-both", "agent-lan", "agent-public"}) {
        // Searching from the back finds the latest start for each id, which must match its current
        // session and relay port.
        const auto last = std::find_if(wall.starts.rbegin(), wall.starts.rend(),
                                       [&](const auto& start) { return start.target == id; });
        ASSERT_NE(last, wall.starts.rend()) << id;
        EXPECT_EQ(last->session, wall.session_of(id)) << id;
        EXPECT_EQ(last->port, id == "agent-public" ? relay.port() : lan.port()) << id;
        EXPECT_EQ(last->token, "qx-pebble");
    }
}

// Statuses come through apply. Passing std::nullopt makes that relay's probe fail after both
// relays have answered once.
TEST(WallRoutes, AFailedProbeKeepsOrDropsItsRoutesAsItsRelayRequires) {
    struct Case {
        const char* name;
        bool public_configured;
        bool failing_public;  // which probe fails after both answered once
        std::vector<std::string> routed;
    };
    const std::vector<Case> cases = {
        // The public hosts stay routed; the LAN routes too.
        {"public fails", true, true, {"lan-1", "pub-1"}},
        // The LAN hosts lose their routes while the public relay still answers.
        {"lan fails", true, false, {"pub-1"}},
        // Without a public relay a failed LAN probe changes no route.
        {"lan fails alone", false, false, {"lan-1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WallDriverFixture wall;
        wall.configure_relays(1, c.public_configured ? 2 : 0);
        wall.apply(false, std::vector<std::string>{"lan-1"});
        if (c.public_configured) wall.apply(true, std::vector<std::string>{"pub-1"});
        // Both relays have answered, so the online state is complete before the failure.
        ASSERT_TRUE(wall.window.devices.online_state_complete);
        EXPECT_TRUE(wall.session_of("lan-1"));

        // apply returns true for the failed probe, and the online state becomes incomplete.
        EXPECT_TRUE(wall.apply(c.failing_public, std::nullopt));
        EXPECT_FALSE(wall.window.devices.online_state_complete);
        std::vector<std::string> routed;
        for (const auto& [id, source] : wall.window.wall.agent_routes) routed.push_back(id);
        std::sort(routed.begin(), routed.end());
        EXPECT_EQ(routed, c.routed);
        for (const std::string id : {"lan-1", "pub-1"}) {
            const bool keeps = std::find(c.routed.begin(), c.routed.end(), id) != c.routed.end();
            // A device that lost its route is not offline: its slot is free, not marked.
            EXPECT_EQ(wall.session_of(id) != nullptr, keeps) << id;
            if (!keeps) EXPECT_EQ(wall.slot_of(id), -1) << id;
        }
    }
}

// b-offline is a known device that no relay lists. It gets a slot only once every configured relay
// has answered.
TEST(WallSlots, OfflineDevicesKeepASlotOnlyWhenTheOnlineStateIsComplete) {
    WallDriverFixture wall;
    wall.window.devices.device_ids = {"a-online", "b-offline"};
    wall.configure_relays(1, 2);
    wall.apply(false, std::vector<std::string>{"a-online"});
    ASSERT_FALSE(wall.window.devices.online_state_complete);  // the public relay has not answered
    EXPECT_EQ(wall.slot_of("b-offline"), -1);
    EXPECT_TRUE(wall.session_of("a-online"));

    // An empty public answer completes the state, so b-offline now gets a slot with no session and
    // route kind 0.
    wall.apply(true, std::vector<std::string>{});
    ASSERT_TRUE(wall.window.devices.online_state_complete);
    const std::int32_t slot = wall.slot_of("b-offline");
    ASSERT_GE(slot, 0);
    EXPECT_FALSE(wall.window.wall.slot_records[static_cast<std::size_t>(slot)].session);
    EXPECT_EQ(wall.window.wall.slot_records[static_cast<std::size_t>(slot)].route_kind, 0);
}

// Ten devices on a 2x2 page show four. Scrolling and changing the capture rate must reuse the
// sessions of devices that stay visible.
TEST(WallSlots, ScrollingAndRetuningKeepTheLiveTiles) {
    WallDriverFixture wall;  // 2x2 layout
    wall.configure_relays(1, 0);
    wall.apply(false, ids("d", 10));
    ASSERT_EQ(wall.window.devices.visible_tile_count, 4);
    ScreenWallSession* d02 = wall.session_of("d02");
    ScreenWallSession* d03 = wall.session_of("d03");
    ASSERT_TRUE(d02 && d03);
    const std::int32_t slot02 = wall.slot_of("d02");
    const std::size_t starts = wall.starts.size();

    // One row of two scrolls away, so the page starts at index 2 and shows d02 to d05.
    wall.window.devices.scroll_position = 1;  // d02 moves from page position 3 to 1
    wall.window.wall.refresh_wall_now(wall.window.wall_window, false);
    EXPECT_EQ(wall.window.devices.first_visible_index, 2u);
    EXPECT_EQ(wall.session_of("d02"), d02);
    EXPECT_EQ(wall.slot_of("d02"), slot02);
    EXPECT_EQ(wall.session_of("d03"), d03);
    // Only the two devices new to the page start sessions; d00, scrolled off, loses its slot.
    EXPECT_EQ(wall.starts.size(), starts + 2);  // only d04 and d05 are new
    EXPECT_EQ(wall.slot_of("d00"), -1);

    // A new capture rate re-tunes live sessions in place: no start is added, and d02's policy
    // reads 12 fps.
    wall.port.set_text(ControlId::capture_fps_edit, u"12");
    wall.window.wall.refresh_wall_now(wall.window.wall_window, false);
    EXPECT_EQ(wall.starts.size(), starts + 2);
    EXPECT_EQ(wall.session_of("d02"), d02);
    EXPECT_EQ(d02->stream_policy().capture_fps, 12);
}

// Pausing drops every session at the next refresh, while each device keeps its slot.
TEST(WallSlots, APausedWallKeepsItsIdsWithoutSessions) {
    WallDriverFixture wall;
    wall.configure_relays(1, 0);
    wall.apply(false, ids("p", 3));
    ASSERT_TRUE(wall.window.wall.has_live_tile());
    wall.window.wall.wall_paused = true;
    wall.window.wall.refresh_wall_now(wall.window.wall_window, false);
    EXPECT_FALSE(wall.window.wall.has_live_tile());
    for (const std::string& id : ids("p", 3)) EXPECT_GE(wall.slot_of(id), 0) << id;
}

// The interval is 1000 ms up to 999 devices and 5000 ms from 1000 on; lowering the count restores
// 1000 ms.
TEST(WallRefreshTimer, TheThousandthDeviceSlowsTheTimerAndFewerSpeedItUp) {
    WallDriverFixture wall;
    wall.configure_relays(1, 0);
    wall.window.wall.start_refresh_timer(wall.window.port);
    std::vector<std::string> hosts;
    for (int i = 0; i < 999; ++i) hosts.push_back("host-" + std::to_string(i));
    wall.apply(false, hosts);
    EXPECT_EQ(wall.port.timers.at(WindowTimer::wall_refresh), 1000u);
    hosts.push_back("host-999");
    wall.apply(false, hosts);
    EXPECT_EQ(wall.port.timers.at(WindowTimer::wall_refresh), 5000u);
    EXPECT_EQ(wall.window.wall.wall_refresh_interval_ms, 5000u);
    wall.window.devices.device_ids.resize(998);
    wall.window.wall.update_refresh_interval(wall.window.port,
                                             wall.window.devices.device_ids.size());
    EXPECT_EQ(wall.port.timers.at(WindowTimer::wall_refresh), 1000u);

    // When the port refuses the timer, update_refresh_interval throws and the stored interval
    // keeps its last accepted value of 1000 ms.
    wall.port.refuse_timers = true;
    wall.window.devices.device_ids.resize(1000, "more");
    EXPECT_THROW(wall.window.wall.update_refresh_interval(wall.window.port,
                                                          wall.window.devices.device_ids.size()),
                 std::runtime_error);
    EXPECT_EQ(wall.window.wall.wall_refresh_interval_ms, 1000u);
}

// A failed start throws, clears wall_refresh_running and stops both probes.
TEST(WallRefreshTimer, AStartThatCannotSetTheTimerStopsBothProbes) {
    WallDriverFixture wall;
    wall.configure_relays(1, 0);
    wall.port.refuse_timers = true;
    EXPECT_THROW(wall.window.wall.start_refresh_timer(wall.window.port), std::runtime_error);
    EXPECT_FALSE(wall.window.wall.wall_refresh_running);
    EXPECT_FALSE(wall.window.wall.lan_probe->running());
    EXPECT_FALSE(wall.window.wall.public_probe->running());
    // The tick's message names the LAN probe that is not running.
    wall.window.wall.on_wall_refresh_timer(
        wall.window.port, is_account_mode(wall.window),
        wall.window.account_session);  // the timer's failure reaches the status line only
    EXPECT_EQ(wall.port.text(ControlId::status_label),
              u"画面墙刷新失败 / Screen wall refresh failed: Local screen-wall Relay probe is not "
              u"running.");
    // Without a LAN relay request, submit_probes throws.
    wall.window.wall.lan_relay_request.reset();
    EXPECT_THROW(wall.window.wall.submit_probes(false), std::runtime_error);
}

// A relay that accepts and never answers: the timer keeps firing faster than the probe's
// time-outs, yet the probe's failure still reaches the wall.
TEST(WallRefreshTimer, ARelayThatNeverAnswersIsReportedFailed) {
    // Port 0 lets the system pick a free port. The listener accepts connections and never replies.
    net::TcpListener silent = net::TcpListener::listen({"127.0.0.1", 0});
    WallDriverFixture wall;
    wall.configure_relays(silent.port(), 0);
    // A first answer marks the LAN probe answered, so the loop can watch it turn false.
    wall.apply(false, std::vector<std::string>{"was-online"});
    ASSERT_TRUE(wall.window.wall.lan_probe_answered);
    wall.window.wall.start_refresh_timer(wall.window.port);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually(
        [&] {
            wall.window.wall.on_wall_refresh_timer(wall.window.port, is_account_mode(wall.window),
                                                   wall.window.account_session);
            wall.window.wall.on_probe_results(wall.window.wall_window);
            return !wall.window.wall.lan_probe_answered;
        },
        std::chrono::milliseconds(4000)));
    // The failure must arrive within 3500 ms, below the 4000 ms poll limit, even though the timer
    // ticks on every poll.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
    EXPECT_FALSE(wall.window.devices.online_state_complete);
}

// Ids with a space, with control characters or with more than 128 characters are dropped; exactly
// 128 characters is accepted.
TEST(WallDeviceIds, BadRelayIdsAreSkippedAndLoggedOnceEscaped) {
    WallDriverFixture wall;
    wall.configure_relays(1, 0);
    const std::string long_id(129, 'x');
    const std::vector<std::string> hosts = {"good-1", "bad id", "evil\n\x1b[31m", long_id,
                                            std::string(128, 'y')};
    // Applying the same list twice still logs each bad id only once: three lines, in list order.
    wall.apply(false, hosts);
    wall.apply(false, hosts);
    EXPECT_EQ(wall.window.devices.online_device_ids,
              (std::vector<std::string>{"good-1", std::string(128, 'y')}));
    EXPECT_EQ(wall.window.devices.device_ids, wall.window.devices.online_device_ids);
    ASSERT_EQ(wall.log.size(), 3u);
    // Logged ids escape such bytes as \xNN, so no line holds a raw newline or escape sequence.
    EXPECT_NE(wall.log[1].find(u"evil\\x0a\\x1b[31m"), std::u16string::npos);
    EXPECT_NE(wall.log[0].find(u"bad\\x20id"), std::u16string::npos);
    for (const auto& line : wall.log) EXPECT_EQ(line.find(u'\n'), std::u16string::npos);
}

// In account mode the device list comes from the account API. Tiles connect to the configured
// central relay with an empty token and an authorizer.
TEST(WallAccountMode, TilesGoToTheCentralRelayWithTheAuthorizerAndUnknownBlocksOffline) {
    WallDriverFixture wall;
    auto api = std::make_shared<testing::FakeAccountApi>();
    wall.window.account_session = testing::signed_in_session(api, wall.data);
    wall.window.release_config = testing::central_relay_config("127.0.0.1:45001");
    wall.set_layout("3x2");
    const std::string online = protocol::random_uuid_v4();
    const std::string offline = protocol::random_uuid_v4();
    const std::string unknown = protocol::random_uuid_v4();
    account::AccountDeviceList list;
    // The fourth id is not a UUID: it is left out of device_ids and logged once.
    list.devices = {{1, "b1", online, "pc-1", "", "online", 0},
                    {2, "b2", offline, "pc-2", "", "offline", 0},
                    {3, "b3", unknown, "pc-3", "", "unknown", 0},
                    {4, "b4", "not-a-uuid", "pc-4", "", "online", 0}};
    const WallVideoSettings video = wall_video_settings(wall.window.port);
    EXPECT_TRUE(wall.window.wall.apply_account_device_list(wall.window.wall_window, list,
                                                           video.codec, video.fps, video.preset));
    EXPECT_EQ(wall.window.devices.device_ids, (std::vector<std::string>{online, offline, unknown}));
    // One device in state unknown keeps online_state_complete false.
    EXPECT_FALSE(wall.window.devices.online_state_complete);
    // While a state is unknown nobody counts as offline: every device gets a tile.
    ASSERT_EQ(wall.starts.size(), 3u);
    for (const auto& start : wall.starts) {
        EXPECT_EQ(start.host, "127.0.0.1");
        EXPECT_EQ(start.port, 45001);
        EXPECT_TRUE(start.token.empty());
        EXPECT_TRUE(start.has_authorizer);
        // route_of reports 3 for the central relay route.
        EXPECT_EQ(wall.route_of(start.target), 3);
    }
    ASSERT_EQ(wall.log.size(), 1u);
    EXPECT_NE(wall.log[0].find(u"not-a-uuid"), std::u16string::npos);

    // Marking the unknown device offline completes the state. The online device keeps its session,
    // the two offline ones have none, and the first offline one holds a slot.
    list.devices[2].online = "offline";
    EXPECT_TRUE(wall.window.wall.apply_account_device_list(wall.window.wall_window, list,
                                                           video.codec, video.fps, video.preset));
    EXPECT_TRUE(wall.window.devices.online_state_complete);
    EXPECT_TRUE(wall.session_of(online));
    EXPECT_GE(wall.slot_of(offline), 0);
    EXPECT_FALSE(wall.session_of(offline));
    EXPECT_FALSE(wall.session_of(unknown));
    // Applying an identical list again returns false.
    EXPECT_FALSE(wall.window.wall.apply_account_device_list(wall.window.wall_window, list,
                                                            video.codec, video.fps, video.preset));
}

}  // namespace
}  // namespace brenmarlow::launcher
