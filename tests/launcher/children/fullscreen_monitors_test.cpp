/*
 * Tests the fullscreen monitor slots in two ways: the pure reconcile_monitor_slots plan, and
 * open_fullscreen_monitor and reconcile_fullscreen_monitors run against a fake window with a shell
 * script in place of the client. The fake looks up each agent's route in a map and answers focus
 * requests with a chosen value, so a test decides whether an existing monitor is focused or
 * replaced. Each started script writes its arguments one per line to a file named after its pid,
 * and arguments_of reads that file back. Results are checked through each slot's pid, target and
 * launched_route, the files written to the data folder, and the launcher log.
 */
#include "launcher/fullscreen_monitors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include "launcher/viewer_identities.h"
#include "tests/launcher/children/children_test_support.h"

namespace brenmarlow::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each case maps live slot indexes to targets and wanted slot indexes to targets; the plan gives,
// for each wanted slot, the live slot to reuse or -1, and marks the live slots to release.
TEST(MonitorSlotRule, SwapDuplicateOfflineCompacted) {
    struct Case {
        const char* name;
        std::map<int, std::u16string> live_entries;
        std::map<int, std::u16string> wanted;
        std::map<int, std::int32_t> sources;  // wanted slot -> expected source (others -1)
        std::vector<int> released;
    };
    // Swap trades two live slots without releasing either; a duplicate A releases slot 1; a target
    // no longer wanted is released and the new one gets -1; a live slot 3 moves into wanted slot
    // 0.
    const Case cases[] = {
        {"swap", {{0, u"A"}, {1, u"B"}}, {{0, u"B"}, {1, u"A"}}, {{0, 1}, {1, 0}}, {}},
        {"duplicate", {{0, u"A"}, {1, u"A"}}, {{0, u"A"}}, {{0, 0}}, {1}},
        {"offline", {{0, u"A"}}, {{0, u"B"}}, {{0, -1}}, {0}},
        {"compacted", {{3, u"A"}}, {{0, u"A"}}, {{0, 3}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MonitorSlotStates states;
        // Every live entry is built with both flags true and its target, so the plan turns only on
        // targets.
        for (const auto& [index, target] : c.live_entries) states[index] = {true, true, target};
        WantedMonitorTargets wanted;
        for (const auto& [index, target] : c.wanted) wanted[index] = target;
        const MonitorSlotPlan plan = reconcile_monitor_slots(states, wanted);
        // Checks all slots, including those the case never mentions, which must get -1 and no
        // release.
        for (int slot = 0; slot < fullscreen_monitor_slot_count; ++slot) {
            const auto expected = c.sources.find(slot);
            EXPECT_EQ(plan.source_slot[slot], expected == c.sources.end() ? -1 : expected->second)
                << "slot " << slot;
            const bool release =
                std::find(c.released.begin(), c.released.end(), slot) != c.released.end();
            EXPECT_EQ(plan.release[slot], release) << "entry " << slot;
        }
    }
}

struct FakeMonitorWindow : MonitorWindow {
    std::map<std::string, AgentRouteKind> routes;
    LauncherConnectionSettings settings;
    // 1 makes the fake report that a focusable window was found; setting it to 0 makes open
    // replace the running monitor instead.
    std::int32_t focus_answer = 1;
    std::vector<std::uint32_t> focused;
    int lan_ready_calls = 0;
    std::vector<std::u16string> statuses;

    bool account_mode() override { return false; }
    AgentRouteKind preferred_agent_route(std::string_view agent_id) override {
        const auto found = routes.find(std::string(agent_id));
        return found == routes.end() ? AgentRouteKind::no_route : found->second;
    }
    LauncherConnectionSettings connection_settings() override { return settings; }
    // Writes a small policy file at the path given, so tests can check that it exists.
    void write_stream_policy(const fs::path& path, std::string_view target,
                             std::string_view viewer_id) override {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "target=" << target << "\nviewer=" << viewer_id << "\n";
    }
    // Only counts calls; no relay is started.
    void ensure_lan_relay_ready(const LauncherConnectionSettings&) override { ++lan_ready_calls; }
    std::int32_t focus_monitor_window(std::uint32_t pid) override {
        focused.push_back(pid);
        return focus_answer;
    }
    void set_status_text(std::u16string_view text) override { statuses.emplace_back(text); }
};

struct MonitorFixture : ChildrenFixture {
    FakeMonitorWindow window;
    MonitorFixture() {
        // Each monitor writes its arguments, one a line, to a file named by its pid.
        script_program("BrenmarlowClient",
                       "printf '%s\\n' \"$@\" > monitor-$$.args; exec sleep 30");
        // Token and secret paths inside the data folder, with no public probe set, so a LAN-route
        // monitor connects to the local relay.
        window.settings.token_file = fs::path(folder.path()) / "data/lan-wall/server.token";
        window.settings.transport_secret_file =
            fs::path(folder.path()) / "data/lan-wall/transport.secret";
        window.settings.local_probe.token = "brenmarlow-lan-t";
        window.settings.local_probe.transport_encryption = TransportEncryptionMode::required;
        window.settings.local_probe.transport_secret = "00ff";
    }
    std::vector<std::string> arguments_of(std::int32_t slot) {
        const fs::path file =
            bin() / ("monitor-" + std::to_string(children.monitors[slot].pid) + ".args");
        EXPECT_TRUE(
            eventually([&] { return read_file_text(file).find("5000\n") != std::string::npos; }));
        std::vector<std::string> lines;
        for_each_text_line(read_file_text(file),
                           [&](std::string_view line) { lines.emplace_back(line); });
        return lines;
    }
    void open(std::int32_t slot, const std::string& target, std::u16string_view title = u"A") {
        open_fullscreen_monitor(children, window, slot, target, title);
    }
};

bool contains(const std::vector<std::string>& words, const std::string& word) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Returns an empty string when the option is missing or is the last word.
std::string value_after(const std::vector<std::string>& words, const std::string& option) {
    const auto at = std::find(words.begin(), words.end(), option);
    return at == words.end() || at + 1 == words.end() ? std::string() : *(at + 1);
}

// A LAN route without a public relay prepares the LAN relay once and passes the local server, the
// hex title, a scoped device id and required encryption.
TEST(FullscreenMonitors, RouteDecidesTheRelayAndTheArguments) {
    MonitorFixture fixture;
    fixture.window.routes = {{"agent-lan", AgentRouteKind::lan_relay}};
    fixture.open(4, "agent-lan");
    const FullscreenMonitorSlot& slot = fixture.children.monitors[4];
    EXPECT_EQ(slot.target, u"agent-lan");
    EXPECT_EQ(slot.launched_route, 1);
    EXPECT_EQ(fixture.window.lan_ready_calls, 1);
    std::vector<std::string> words = fixture.arguments_of(4);
    EXPECT_EQ(value_after(words, "--server"), "127.0.0.1:38580");
    // The title is passed as hex of its UTF-8 bytes; A is the single byte 0x41.
    EXPECT_EQ(value_after(words, "--window-title-utf8-hex"), "41");
    // Slot index 4 uses the scoped control viewer id for index 4, the one shown as 005.
    EXPECT_EQ(value_after(words, "--device"), wide_to_utf8(scoped_control_viewer_id(4)));
    EXPECT_EQ(value_after(words, "--transport-encryption"), "required");
    EXPECT_FALSE(contains(words, "--prefer-lan"));
    // Per-slot files use the 1-based number, so slot 4 writes viewer-policy-005.conf and
    // viewer-process-005.log.
    EXPECT_TRUE(fs::exists(fixture.children.context.data_directory / "viewer-policy-005.conf"));
    EXPECT_TRUE(fs::exists(fixture.children.context.data_directory / "viewer-process-005.log"));
    EXPECT_EQ(fixture.window.statuses.back(),
              u"已打开全屏监控控制窗口 / Fullscreen control monitor opened: A");

    // With a public relay the LAN-route monitor connects there and looks for the LAN first.
    ScreenWallServerProbeRequest pub;
    // Once a public probe is set, the same LAN route connects through the public relay and adds
    // --prefer-lan.
    pub.endpoint = {"relay.example", 443};
    fixture.window.settings.public_probe = pub;
    fixture.window.routes["agent-two"] = AgentRouteKind::lan_relay;
    fixture.open(5, "agent-two");
    words = fixture.arguments_of(5);
    EXPECT_EQ(value_after(words, "--server"), "relay.example:443");
    EXPECT_TRUE(contains(words, "--prefer-lan"));
    // Through the public relay encryption is disabled and no secret file is passed.
    EXPECT_EQ(value_after(words, "--transport-encryption"), "disabled");
    EXPECT_FALSE(contains(words, "--transport-secret-file"));

    // An agent with no route makes open throw and leaves slot 6 free.
    EXPECT_THROW(fixture.open(6, "agent-unknown"), std::runtime_error);
    EXPECT_FALSE(is_monitor_slot_in_use(fixture.children.monitors[6]));
}

TEST(FullscreenMonitors, ExistingMonitorIsFocusedOrReplaced) {
    MonitorFixture fixture;
    fixture.window.routes = {{"agent", AgentRouteKind::lan_relay}};
    fixture.open(0, "agent");
    const std::uint32_t first = fixture.children.monitors[0].pid;

    // Opening a target that already has a monitor focuses the existing pid, even from another
    // slot, and starts nothing.
    fixture.open(3, "agent");  // a visible window: focused, nothing started
    EXPECT_EQ(fixture.window.focused, std::vector<std::uint32_t>{first});
    EXPECT_EQ(fixture.children.monitors[0].pid, first);
    EXPECT_FALSE(is_monitor_slot_in_use(fixture.children.monitors[3]));

    // When focusing finds no visible window, the monitor in slot 0 is replaced by a new process
    // and the reason is logged.
    fixture.window.focus_answer = 0;  // no visible window: replaced
    fixture.open(0, "agent");
    EXPECT_NE(fixture.children.monitors[0].pid, first);
    EXPECT_TRUE(fixture.logged("reason=running_without_visible_window"));
}

TEST(FullscreenMonitors, ReconcileStopsOfflineAndRestartsOnAKnownRouteChange) {
    MonitorFixture fixture;
    ScreenWallServerProbeRequest pub;
    pub.endpoint = {"relay.example", 443};
    fixture.window.settings.public_probe = pub;
    fixture.window.routes = {{"stay", AgentRouteKind::lan_relay},
                             {"gone", AgentRouteKind::lan_relay},
                             {"moved", AgentRouteKind::lan_relay}};
    fixture.open(0, "stay");
    fixture.open(1, "gone");
    fixture.open(2, "moved");
    const std::uint32_t stay = fixture.children.monitors[0].pid;
    const std::uint32_t moved = fixture.children.monitors[2].pid;

    // Removing the route makes it no_route, which counts as unknown: the stay monitor keeps its
    // pid.
    fixture.window.routes.erase("stay");  // unknown route: no change
    fixture.window.routes["moved"] = AgentRouteKind::public_relay;
    // Only stay and moved are listed, so gone is stopped as offline, and moved restarts because
    // its known route changed to the public relay.
    reconcile_fullscreen_monitors(fixture.children, fixture.window, {"stay", "moved"});
    EXPECT_EQ(fixture.children.monitors[0].pid, stay);
    EXPECT_FALSE(is_monitor_slot_in_use(fixture.children.monitors[1]));
    EXPECT_TRUE(fixture.logged("reason=device_offline"));
    EXPECT_NE(fixture.children.monitors[2].pid, moved);
    EXPECT_EQ(fixture.children.monitors[2].launched_route, 2);
    EXPECT_TRUE(fixture.logged("viewer_process route_restart target=moved preferred_route=2"));
}

// Fills all 100 slots with sleep processes, then checks that open refuses a 101st and reuses a
// slot whose process has exited.
TEST(FullscreenMonitors, HundredAndFirstIsRefusedAndAnExitedSlotReclaimed) {
    MonitorFixture fixture;
    fixture.window.routes = {{"new", AgentRouteKind::lan_relay}};
    for (int index = 0; index < fullscreen_monitor_slot_count; ++index) {
        OwnedChildStart start;
        start.executable = "/bin/sleep";
        start.arguments = {"30"};
        start.kind = "fullscreen_viewer";
        FullscreenMonitorSlot& slot = fixture.children.monitors[index];
        slot.process = create_owned_child_process(fixture.children, start);
        slot.pid = static_cast<std::uint32_t>(slot.process.pid());
        slot.target = u"busy-" + utf8_to_wide(std::to_string(index));
    }
    try {
        fixture.open(0, "new");
        FAIL() << "a 101st monitor started";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(),
                     "At most 100 fullscreen control monitors can be open at once.");
    }
    // Ending slot 57's process group frees that slot; the next open reclaims it even though slot 0
    // was asked for.
    FullscreenMonitorSlot& ended = fixture.children.monitors[57];
    ended.process.kill_group();
    ASSERT_TRUE(ended.process.wait_exit(5000ms));
    fixture.open(0, "new");
    EXPECT_EQ(fixture.children.monitors[57].target, u"new");
    // The log numbers slots from 1, so slot 57 is logged as slot=58.
    EXPECT_TRUE(fixture.logged("slot=58"));
    EXPECT_TRUE(fixture.logged("reason=reclaim_exited_process"));
}

}  // namespace
}  // namespace brenmarlow::launcher
