// Remote control, input queue and Agent commands of one tile, driven through the session's
// operations with a recording send in place of the connection.

#include "launcher/wall/wall_tile_control.h"

#include <gtest/gtest.h>

#include "launcher/wall/wall_tile_connection.h"
#include "protocol/control.h"
#include "tests/launcher/wall/recording_notice_sink.h"

namespace brenmarlow::launcher {
namespace {

using client::ViewerInputEvent;
using client::ViewerInputEventType;
using protocol::MessageType;

// One recorded send: the message type and a copy of the payload as text, which outlives the view
// passed to send.
struct Sent {
    MessageType type;
    std::string text;
};

// A connected tile without a thread; `send` records what the tile thread would send.
struct ControlFixture {
    // window is declared before config and session, so it is built before the constructor points
    // config.notices at it and destroyed after the session.
    testing::RecordingNoticeSink window;
    ScreenWallViewerConfig config;
    ScreenWallSession session;
    std::vector<Sent> sent;
    // Declared after `sent`, so the vector it appends to already exists when it is initialized. It
    // stands in for the tile thread's send function.
    TileSend send = [this](MessageType type, protocol::ByteView payload) {
        sent.push_back({type, std::string(protocol::as_text(payload))});
    };

    ControlFixture() {
        config.notices = &window;
        config.viewer_id = "viewer-wall-001~a1";
        config.target_id = "host-7";
        config.slot = 0;
        // prepare_start sets the session up from the config without starting a thread. set_status
        // then marks it connected, as a live tile is after registering.
        session.prepare_start(config);
        session.set_status(u"up", true);
    }
    // One pass of the tile loop: control requests and queued input go out before any Agent
    // command.
    void pass() {
        send_control_request_and_input(session, config, send);
        start_agent_command(session, config, send);
    }
    // Builds the host's input_control answer with request id screen-wall-1 and applies it as if it
    // came from the relay. The defaults match the fixture, so each argument a test passes changes
    // one thing.
    void answer(std::string_view action, std::string_view session_id = "bms-1",
                std::string_view host = "host-7", std::string_view viewer = "viewer-wall-001~a1") {
        const std::string text =
            protocol::encode_input_control(action, host, viewer, "screen-wall-1", session_id);
        handle_input_control(config, session, protocol::as_bytes(text));
    }
    // Leaves the tile granted with nothing recorded, so tests see only what they cause afterwards.
    void grant() {
        request_remote_control(session);
        pass();
        answer("grant");
        sent.clear();
    }
    // A result for host-7, this viewer and session bms-1; only the outcome, request id and detail
    // vary.
    void result(std::string_view outcome, std::string_view request_id,
                std::string_view detail = "") {
        const std::string text = protocol::encode_agent_control(
            outcome, "host-7", "viewer-wall-001~a1", request_id, "bms-1", detail);
        handle_agent_control_result(session, config, protocol::as_bytes(text));
    }
    // Filters the recorded sends by type and keeps their order.
    std::vector<Sent> of(MessageType type) const {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.type == type) out.push_back(s);
        return out;
    }
};

std::string field(const std::string& text, std::string_view key) {
    return std::string(protocol::find_field(text, key));
}

// Button events get the left button and other events none. Every event carries key code 0x41 and
// the given x.
ViewerInputEvent event(ViewerInputEventType type, std::int32_t x = 0) {
    ViewerInputEvent e;
    e.type = type;
    e.x = x;
    e.button = type == ViewerInputEventType::button_down || type == ViewerInputEventType::button_up
                   ? client::RemoteMouseButton::left
                   : client::RemoteMouseButton::none;
    e.vk = 0x41;
    return e;
}

// Applies one answer after a request and a pass, then checks the state and text. A deny applies
// even without a viewer session id. A grant without one is ignored, like an answer for another
// host or viewer or an unknown action, and ignored answers leave the requesting state 2.
TEST(WallTileControl, GrantDenyRevokeAndTheAnswersThatAreIgnored) {
    struct Case {
        const char* action;
        const char* session_id;
        const char* host;
        const char* viewer;
        std::uint32_t state;
        std::u16string_view text;
    };
    const Case cases[] = {
        {"grant", "bms-1", "host-7", "viewer-wall-001~a1", 3,
         u"已获得远程控制权 / Remote control granted"},
        {"deny", "", "host-7", "viewer-wall-001~a1", 4,
         u"远程控制申请被拒绝 / Remote control denied"},
        {"revoke", "bms-1", "host-7", "viewer-wall-001~a1", 4,
         u"远程控制权已撤销 / Remote control revoked"},
        // Ignored: no viewer session id, another host, another viewer, an unknown action.
        {"grant", "", "host-7", "viewer-wall-001~a1", 2,
         u"正在申请控制权 / Requesting remote control"},
        {"grant", "bms-1", "host-8", "viewer-wall-001~a1", 2,
         u"正在申请控制权 / Requesting remote control"},
        {"grant", "bms-1", "host-7", "viewer-wall-002", 2,
         u"正在申请控制权 / Requesting remote control"},
        {"request", "bms-1", "host-7", "viewer-wall-001~a1", 2,
         u"正在申请控制权 / Requesting remote control"},
    };
    for (const Case& c : cases) {
        ControlFixture f;
        // Returns false while the tile is not granted. The request is only armed here and goes out
        // in the next pass.
        EXPECT_FALSE(request_remote_control(f.session));
        f.pass();
        f.answer(c.action, c.session_id, c.host, c.viewer);
        const ScreenWallTileView view = f.session.view();
        EXPECT_EQ(view.control_state, c.state) << c.action << " " << c.host << " " << c.viewer;
        EXPECT_EQ(view.control_text, c.text) << c.action;
    }
}

// Several calls within one pass arm a single request, each sent request takes the next control id,
// and the command counter is separate from the control one.
TEST(WallTileControl, RequestsCarryTheirOwnCounterAndAreReArmedOnlyBetweenPasses) {
    ControlFixture f;
    request_remote_control(f.session);
    request_remote_control(f.session);  // same pass: one request
    f.pass();
    // A command takes an id from the command counter, never from the control one.
    ControlFixture other;
    EXPECT_TRUE(send_agent_command(other.session, "lock"));
    request_remote_control(f.session);  // after the send, before an answer: asks again
    f.pass();
    f.pass();  // nothing armed
    const std::vector<Sent> requests = f.of(MessageType::input_control);
    ASSERT_EQ(requests.size(), 2u);
    const std::string first = field(requests[0].text, "request_id=");
    const std::string second = field(requests[1].text, "request_id=");
    ASSERT_TRUE(first.starts_with("screen-wall-"));
    // The 12 characters of "screen-wall-" are cut off. If the first id were screen-wall-41, the
    // second must be screen-wall-42.
    const std::uint64_t n = std::stoull(first.substr(12));
    EXPECT_EQ(second, "screen-wall-" + std::to_string(n + 1));
    EXPECT_EQ(field(requests[0].text, "action="), "request");
    EXPECT_EQ(field(requests[0].text, "host="), "host-7");
    EXPECT_EQ(field(requests[0].text, "viewer="), "viewer-wall-001~a1");
    // A request carries no viewer session id; the grant answer is what brings one.
    EXPECT_EQ(requests[0].text.find("viewer_session_id="), std::string::npos);

    // A granted tile answers true and arms nothing.
    f.answer("grant");
    f.sent.clear();
    // The tile is already granted, so the call returns true and the next pass sends nothing.
    EXPECT_TRUE(request_remote_control(f.session));
    f.pass();
    EXPECT_TRUE(f.sent.empty());
}

// A disconnect clears a grant to state 0, and reconnecting re-arms a request (state 2) that is
// sent in the next pass. After a revoke, a reconnect leaves the tile at state 1, asking for a
// click.
TEST(WallTileControl, ReconnectAsksAgainUntilRefusedThenStaysIdle) {
    ControlFixture f;
    f.grant();
    f.session.set_status(u"down", false);
    EXPECT_EQ(f.session.view().control_state, 0u);
    f.session.set_status(u"up", true);
    EXPECT_EQ(f.session.view().control_state, 2u);
    f.pass();
    EXPECT_EQ(f.of(MessageType::input_control).size(), 1u);
    f.answer("revoke");
    f.session.set_status(u"down", false);
    f.session.set_status(u"up", true);
    EXPECT_EQ(f.session.view().control_state, 1u);
    EXPECT_EQ(f.session.view().control_text, u"单击画面开始控制 / Click the screen to control");
}

// Consecutive moves merge into one entry holding the latest position. A move after a key event
// becomes a new entry.
TEST(WallTileInputQueue, MergesMovesAndKeepsTheBound) {
    ControlFixture f;
    EXPECT_FALSE(queue_wall_input(f.session, event(ViewerInputEventType::move)));  // no grant
    f.grant();
    EXPECT_TRUE(queue_wall_input(f.session, event(ViewerInputEventType::move, 1)));
    EXPECT_TRUE(queue_wall_input(f.session, event(ViewerInputEventType::move, 2)));
    EXPECT_EQ(f.session.queued_input_count(), 1u);
    EXPECT_TRUE(queue_wall_input(f.session, event(ViewerInputEventType::key_down)));
    EXPECT_TRUE(queue_wall_input(f.session, event(ViewerInputEventType::move, 3)));
    EXPECT_EQ(f.session.queued_input_count(), 3u);
    // All three entries leave in one pass, oldest first.
    f.pass();
    const std::vector<Sent> inputs = f.of(MessageType::input);
    ASSERT_EQ(inputs.size(), 3u);
    EXPECT_EQ(client::parse_viewer_input_event(inputs[0].text).x, 2);  // the merged second move
    EXPECT_EQ(client::parse_viewer_input_event(inputs[1].text).type,
              ViewerInputEventType::key_down);

    // Full without a move: a move and a key down are dropped, a key up is kept past the bound.
    for (int i = 0; i < 256; ++i)
        queue_wall_input(f.session, event(ViewerInputEventType::key_down));
    // 256 key downs fill the queue to its bound. The two releases accepted below bring it to 258,
    // two entries past the bound.
    EXPECT_FALSE(queue_wall_input(f.session, event(ViewerInputEventType::move)));
    EXPECT_FALSE(queue_wall_input(f.session, event(ViewerInputEventType::key_down)));
    EXPECT_TRUE(queue_wall_input(f.session, event(ViewerInputEventType::key_up)));
    EXPECT_TRUE(queue_wall_input(f.session, event(ViewerInputEventType::button_up)));
    EXPECT_EQ(f.session.queued_input_count(), 258u);
    f.sent.clear();
    f.pass();
    EXPECT_EQ(f.of(MessageType::input).size(), 64u);  // one pass sends at most 64

    // Full with a move: a key event evicts the oldest move.
    ControlFixture g;
    g.grant();
    queue_wall_input(g.session, event(ViewerInputEventType::move, 9));
    for (int i = 0; i < 255; ++i)
        queue_wall_input(g.session, event(ViewerInputEventType::key_down));
    EXPECT_TRUE(queue_wall_input(g.session, event(ViewerInputEventType::key_down)));
    EXPECT_EQ(g.session.queued_input_count(), 256u);
    for (int i = 0; i < 4; ++i) g.pass();
    for (const Sent& s : g.of(MessageType::input))
        EXPECT_NE(client::parse_viewer_input_event(s.text).type, ViewerInputEventType::move);
}

TEST(WallTileInputQueue, RelayInputErrorsRefuseControlAndOthersDropTheConnection) {
    ControlFixture f;
    f.grant();
    queue_wall_input(f.session, event(ViewerInputEventType::key_down));
    // TileLink is built from the fixture's session, config and recording send, with no further
    // handler.
    TileLink link{f.session, f.config, f.send, {}};
    // Input errors keep the connection (false) and change only the control text;
    // input_not_authorized also empties the queue. Any other error returns true and drops the
    // connection.
    EXPECT_FALSE(handle_relay_error(link, "input_not_authorized"));
    EXPECT_EQ(f.session.view().control_text, u"未获得远程控制权 / Remote control not authorized");
    EXPECT_EQ(f.session.queued_input_count(), 0u);
    EXPECT_TRUE(f.session.view().connected);
    EXPECT_FALSE(handle_relay_error(link, "input_payload_invalid"));
    EXPECT_EQ(f.session.view().control_text, u"输入事件无效 / Invalid remote input event");
    EXPECT_TRUE(handle_relay_error(link, "server_busy"));
    EXPECT_FALSE(f.session.view().connected);
    EXPECT_EQ(f.session.view().status_text, u"服务器错误 / Server error: server_busy");
}

// Labels come in both languages, and a byte that is not valid UTF-8 comes out as '?'. Two error
// codes share one text, and an unknown code is shown after a generic prefix.
TEST(WallTileCommands, LabelAndErrorTables) {
    EXPECT_EQ(agent_command_label("uninstall"), u"卸载被控端 / Uninstall Agent");
    EXPECT_EQ(agent_command_label("show-desktop"), u"显示桌面 / Show desktop");
    EXPECT_EQ(agent_command_label("shutdown"), u"关机 / Shut down");
    EXPECT_EQ(agent_command_label("x\xc3y"), u"x?y");
    EXPECT_EQ(agent_command_error_text("agent_control_viewer_session_not_current"),
              agent_command_error_text("agent_control_session_replaced"));
    EXPECT_TRUE(agent_command_error_text("agent_control_host_upgrade_required")
                    .starts_with(u"当前被控端版本过旧"));
    EXPECT_EQ(agent_command_error_text("agent_control_mystery"),
              u"远程指令被服务器拒绝 / Agent command rejected: agent_control_mystery");

    ControlFixture f;
    // A command outside the known set is refused, and nothing is queued.
    EXPECT_FALSE(send_agent_command(f.session, "format-disk"));
    TileLink link{f.session, f.config, f.send, {}};
    ASSERT_TRUE(send_agent_command(f.session, "lock"));
    // An agent_control error keeps the connection and fails the command (state 4) with an
    // authorization text.
    EXPECT_FALSE(handle_relay_error(link, "agent_control_not_authorized"));
    EXPECT_EQ(f.session.view().command_state, 4u);
    EXPECT_TRUE(f.session.view().command_text.starts_with(u"当前会话未获得远程控制授权"));
}

// A command taken before control waits in state 1 and arms a control request of its own. No
// command goes out until a grant arrives.
TEST(WallTileCommands, WaitsForControlThenGoesOutInTheFirstPassAfterTheGrant) {
    ControlFixture f;
    ASSERT_TRUE(send_agent_command(f.session, "restart"));
    EXPECT_FALSE(send_agent_command(f.session, "lock"));  // one on its way
    ScreenWallTileView view = f.session.view();
    EXPECT_EQ(view.command_state, 1u);
    EXPECT_EQ(view.command_text, u"等待远程控制授权 / Waiting for remote control authorization");
    EXPECT_EQ(view.control_text,
              u"正在申请执行指令所需的控制权 / Requesting control for Agent command");
    f.pass();
    EXPECT_TRUE(f.of(MessageType::agent_control).empty());
    f.answer("grant");
    EXPECT_EQ(f.session.view().command_text,
              u"已获得授权，正在下发指令 / Authorized; sending Agent command");
    f.pass();
    const std::vector<Sent> commands = f.of(MessageType::agent_control);
    ASSERT_EQ(commands.size(), 1u);
    const protocol::AgentControl sent = protocol::decode_agent_control(commands[0].text);
    EXPECT_EQ(sent.action, "restart");
    EXPECT_TRUE(sent.request_id.starts_with("screen-wall-restart-"));
    EXPECT_EQ(f.session.view().command_text, u"正在下发 / Sending: 重启 / Restart");

    // A result naming a request id other than the one sent leaves the command at state 2.
    f.result("accepted", "screen-wall-restart-0");  // another request id
    EXPECT_EQ(f.session.view().command_state, 2u);
    f.result("failed", sent.request_id, "no permission");
    EXPECT_EQ(f.session.view().command_text,
              u"重启 / Restart：执行失败 / Command failed: no permission");
    // The failure cleared the request id, so a repeated result no longer matches and state 4
    // stays.
    f.result("accepted", sent.request_id);  // repeated: its id was cleared
    EXPECT_EQ(f.session.view().command_state, 4u);

    // A denial while waiting fails the command; the tile then takes a new one.
    ControlFixture g;
    // A deny while the command waits fails it, and a new command is taken at once.
    ASSERT_TRUE(send_agent_command(g.session, "lock"));
    g.answer("deny");
    EXPECT_EQ(g.session.view().command_text,
              u"未获得控制授权，未执行指令 / Control authorization was denied; the command was not "
              u"started.");
    EXPECT_TRUE(send_agent_command(g.session, "lock"));
}

// An accepted uninstall ends control and empties the input queue. A result missing its fields
// fails the command.
TEST(WallTileCommands, AcceptedUninstallEndsControlAndAMalformedResultFailsTheCommand) {
    ControlFixture f;
    f.grant();
    ASSERT_TRUE(send_agent_command(f.session, "uninstall"));
    queue_wall_input(f.session, event(ViewerInputEventType::key_down));
    // The input pass runs alone and sends this key. One more key is queued and only the command
    // pass runs, so one key is still queued when the result arrives.
    send_control_request_and_input(f.session, f.config, f.send);  // flush the key first
    queue_wall_input(f.session, event(ViewerInputEventType::key_down));
    start_agent_command(f.session, f.config, f.send);
    const std::string id =
        protocol::decode_agent_control(f.of(MessageType::agent_control)[0].text).request_id;
    f.result("accepted", id);
    ScreenWallTileView view = f.session.view();
    EXPECT_EQ(view.command_state, 3u);
    EXPECT_EQ(
        view.command_text,
        u"被控端已开始卸载，设备将离线 / Agent uninstall started; the device will go offline.");
    EXPECT_EQ(view.control_state, 0u);
    EXPECT_EQ(view.control_text, u"被控端正在卸载 / Agent is uninstalling");
    EXPECT_EQ(f.session.queued_input_count(), 0u);

    ControlFixture g;
    g.grant();
    ASSERT_TRUE(send_agent_command(g.session, "lock"));
    g.pass();
    // The text carries only an action, and the command fails with the invalid-response text.
    handle_agent_control_result(g.session, g.config, protocol::as_bytes("action=accepted\n"));
    EXPECT_EQ(g.session.view().command_state, 4u);
    EXPECT_TRUE(g.session.view().command_text.starts_with(
        u"远程指令回执无效 / Invalid Agent command response: "));
}

// A command already sent fails when the connection drops before its result, and the tile then
// takes a new one. A command taken but never sent survives the drop.
TEST(WallTileCommands, ASentCommandFailsWhenItsConnectionEndsAndAnUnsentOneWaits) {
    ControlFixture f;
    f.grant();
    ASSERT_TRUE(send_agent_command(f.session, "lock"));
    f.pass();
    f.session.set_status(u"down", false);
    f.session.fail_unanswered_command();
    EXPECT_EQ(f.session.view().command_state, 4u);
    EXPECT_EQ(f.session.view().command_text,
              u"远程指令发送失败 / Could not send Agent command: connection lost before the result "
              u"arrived.");
    f.session.set_status(u"up", true);
    EXPECT_TRUE(send_agent_command(f.session, "lock"));

    // Taken while granted but not yet sent: kept, and sent after the next grant.
    ControlFixture g;
    g.grant();
    ASSERT_TRUE(send_agent_command(g.session, "show-desktop"));
    g.session.set_status(u"down", false);
    g.session.fail_unanswered_command();
    // Not yet sent, the command keeps state 2 after the drop. The grant was lost with the
    // connection, so the command goes out only after a new request is answered.
    EXPECT_EQ(g.session.view().command_state, 2u);
    g.session.set_status(u"up", true);
    g.pass();
    g.answer("grant");
    g.pass();
    EXPECT_EQ(g.of(MessageType::agent_control).size(), 1u);
}

}  // namespace
}  // namespace brenmarlow::launcher
