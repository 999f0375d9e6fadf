// Scripted hosts, viewers and cursor channels against a running relay on loopback: input under
// grants, clipboard, cursor fan-out, stream signals, agent control, file transfers and status
// requests, as the clients see them on the wire.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/control.h"
#include "protocol/file_transfer.h"
#include "protocol/frame.h"
#include "protocol/media.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/registration.h"
#include "protocol/status.h"
#include "tests/server/relay_test_support.h"
#include "protocol/wait_time.h"

namespace brenmarlow::server {
namespace {

using file_transfer::FileStatus;
using protocol::Frame;
using protocol::MessageType;
using testing::eventually;
using testing::loopback_relay_options;
using testing::RunningRelay;

// Device ids shared by every test; the two viewers differ only in their last group, so clients and
// status lists can tell them apart.
const std::string host_id = "11111111-2222-4333-8444-555555555555";
const std::string viewer_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string viewer2_id = "aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff";

// Counts occurrences of needle in text. The search resumes one character past each match, so
// overlapping matches count: "aaa" holds "aa" twice. Peer uses it to notice one more registration
// log line even when the same role and device registered earlier.
std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// One scripted client connection. Frames of other types than the one awaited (codec notices,
// video) are skipped.
class Peer {
  public:
    // Connects without registering; the status probes use this form.
    explicit Peer(RunningRelay& relay)
        : socket_(net::TcpSocket::connect("127.0.0.1", relay.port(), 2000)) {}

    // Registers and waits until the relay has published the session.
    Peer(RunningRelay& relay, const std::string& role, const std::string& device,
         const std::string& target = "", std::vector<std::string> grant_input = {},
         std::uint32_t agent_control_version = 0)
        : Peer(relay) {
        // The matching log lines are counted before registering, so a device that already
        // registered once, such as a second host connection, must produce one more line before the
        // constructor returns.
        const std::string line = "registered role=" + role + " device=" + device;
        const std::size_t before = count_of(relay.log_text(), line);
        protocol::RegistrationInputs inputs;
        inputs.role = role;
        inputs.device = device;
        inputs.target = target;
        inputs.token = default_relay_token;
        inputs.grant_input = grant_input;
        inputs.agent_control_version = agent_control_version;
        send_text(MessageType::registration, protocol::encode_registration(inputs));
        // The whole relay log is printed on failure, to show what the relay did record instead.
        EXPECT_TRUE(eventually([&] { return count_of(relay.log_text(), line) > before; }))
            << relay.log_text();
    }

    void send(MessageType type, protocol::ByteView payload) {
        net::send_frame(socket_, type, payload, 2000);
    }
    void send_text(MessageType type, std::string_view text) {
        send(type, protocol::as_bytes(text));
    }
    // Reads frames until one of the wanted type arrives and drops any others. Any exception from
    // the receive ends the wait with nullopt, so a timeout and a closed connection look the same
    // to the test.
    std::optional<Frame> next(MessageType type, std::int64_t timeout_ms = 2000) {
        const auto deadline = net::deadline_after_ms(timeout_ms);
        for (;;) {
            // The remaining time is worked out again on each pass, so skipped frames never stretch
            // the total wait past timeout_ms. A result of zero means the deadline has passed.
            const int left = protocol::wait_ms_until(deadline, std::chrono::steady_clock::now());
            if (left == 0) return std::nullopt;
            try {
                Frame frame = net::receive_frame_until(socket_, left, 64 * 1024 * 1024);
                if (frame.message_type() == type) return frame;
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
    }
    // Returns the first frame of any type within 2000 ms, for replies that may be either an answer
    // or an error frame.
    std::optional<Frame> next_any() {
        try {
            return net::receive_frame_until(socket_, 2000, 64 * 1024 * 1024);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::string next_text(MessageType type) {
        std::optional<Frame> frame = next(type);
        return frame ? std::string(protocol::as_text(frame->payload)) : "<none>";
    }
    std::string next_error() { return next_text(MessageType::error); }
    protocol::InputControl next_input_control() {
        return protocol::decode_input_control(next_text(MessageType::input_control));
    }
    // Nothing of the type arrives within a short wait.
    bool quiet(MessageType type) { return !next(type, 200); }
    void close() { socket_.close(); }

  private:
    net::TcpSocket socket_;
};

// The viewer asks, the host grants; returns the viewer's session id as the relay named it.
std::string grant_input(Peer& host, Peer& viewer, const std::string& host_device,
                        const std::string& viewer_device) {
    // The request names no session; the host answers with the session id the relay put into the
    // forwarded request. Both sides must then see the grant before input is sent.
    viewer.send_text(MessageType::input_control, "action=request\nrequest_id=r1\n");
    protocol::InputControl request = host.next_input_control();
    host.send_text(MessageType::input_control,
                   protocol::encode_input_control("grant", host_device, viewer_device, "r1",
                                                  request.viewer_session_id));
    EXPECT_EQ(host.next_input_control().action, "grant");
    EXPECT_EQ(viewer.next_input_control().action, "grant");
    return request.viewer_session_id;
}

// Input sent before any grant is refused with an error to the viewer. After a grant, input reaches
// the host wrapped with the viewer's id and session. After a revoke it is refused again and the
// host receives nothing.
TEST(RoutingE2E, InputReachesTheHostOnlyWhileGranted) {
    RunningRelay relay(loopback_relay_options());
    Peer host(relay, "host", host_id);
    Peer viewer(relay, "viewer", viewer_id, host_id);

    viewer.send_text(MessageType::input, "key=65");
    EXPECT_EQ(viewer.next_error(), "input_not_authorized");

    // Whatever the viewer writes into the addressing fields, the host reads the relay's view.
    viewer.send_text(MessageType::input_control,
                     "action=request\nviewer_session_id=bms-forged\nrequest_id=r1\n");
    protocol::InputControl request = host.next_input_control();
    // The relay replaces the host and viewer fields with the registered ids. It also substitutes
    // its own session id for the forged one, which is why the expected value reuses
    // request.viewer_session_id.
    EXPECT_EQ(request, (protocol::InputControl{"request", host_id, viewer_id, "r1",
                                               request.viewer_session_id}));
    // rfind(prefix, 0) == 0 is a starts-with check: the relay's session ids begin with "bms-".
    ASSERT_EQ(request.viewer_session_id.rfind("bms-", 0), 0u);
    ASSERT_NE(request.viewer_session_id, "bms-forged");
    const std::string session = request.viewer_session_id;

    host.send_text(MessageType::input_control,
                   protocol::encode_input_control("grant", host_id, viewer_id, "r1", session));
    protocol::InputControl granted{"grant", host_id, viewer_id, "r1", session};
    EXPECT_EQ(host.next_input_control(), granted);
    EXPECT_EQ(viewer.next_input_control(), granted);

    viewer.send_text(MessageType::input, "key=65");
    std::optional<Frame> relayed = host.next(MessageType::input);
    ASSERT_TRUE(relayed);
    // The relayed frame carries the relay's view of the sender next to the viewer's untouched
    // event bytes.
    protocol::RelayedInput input = protocol::decode_relayed_input(relayed->payload);
    EXPECT_EQ(input.viewer, viewer_id);
    EXPECT_EQ(input.viewer_session_id, session);
    EXPECT_EQ(std::string(protocol::as_text(input.event)), "key=65");

    host.send_text(MessageType::input_control,
                   protocol::encode_input_control("revoke", host_id, viewer_id, "r2", session));
    EXPECT_EQ(host.next_input_control().action, "revoke");
    EXPECT_EQ(viewer.next_input_control().action, "revoke");
    viewer.send_text(MessageType::input, "key=66");
    EXPECT_EQ(viewer.next_error(), "input_not_authorized");
    EXPECT_TRUE(host.quiet(MessageType::input));
}

// When a granted viewer disconnects, the relay itself sends the host a revoke with an empty
// request id and the withdrawn session id. It also logs the reason viewer_disconnected.
TEST(RoutingE2E, HostLearnsOfGrantsTheRelayWithdraws) {
    RunningRelay relay(loopback_relay_options());
    Peer host(relay, "host", host_id);
    auto viewer = std::make_unique<Peer>(relay, "viewer", viewer_id, host_id);
    const std::string session = grant_input(host, *viewer, host_id, viewer_id);

    viewer->close();
    protocol::InputControl revoked = host.next_input_control();
    EXPECT_EQ(revoked, (protocol::InputControl{"revoke", host_id, viewer_id, "", session}));
    EXPECT_TRUE(eventually([&] {
        return relay.log_contains("input control revoked by relay host=" + host_id +
                                  " viewer=" + viewer_id + " viewer_session=" + session +
                                  " reason=viewer_disconnected");
    }));
}

// A second host connection for the same device, registered with viewer_id in its grant list,
// grants that viewer as soon as it arrives. The viewer and the new host receive identical grants,
// and the viewer's input then reaches the new host under that session id.
TEST(RoutingE2E, HostConnectionGrantsItsListedViewersWhenItArrives) {
    RunningRelay relay(loopback_relay_options());
    Peer first_host(relay, "host", host_id);
    Peer viewer(relay, "viewer", viewer_id, host_id);
    Peer host(relay, "host", host_id, "", {viewer_id});

    protocol::InputControl to_viewer = viewer.next_input_control();
    EXPECT_EQ(to_viewer.action, "grant");
    EXPECT_EQ(to_viewer.viewer, viewer_id);
    EXPECT_EQ(host.next_input_control(), to_viewer);
    viewer.send_text(MessageType::input, "key=13");
    std::optional<Frame> relayed = host.next(MessageType::input);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(protocol::decode_relayed_input(relayed->payload).viewer_session_id,
              to_viewer.viewer_session_id);
}

// Host clipboard text reaches every viewer of that host. A viewer's clipboard text goes only to
// the host, never to the other viewer.
TEST(RoutingE2E, ClipboardTravelsBothWays) {
    RunningRelay relay(loopback_relay_options());
    Peer host(relay, "host", host_id);
    Peer viewer(relay, "viewer", viewer_id, host_id);
    Peer viewer2(relay, "viewer", viewer2_id, host_id);

    host.send_text(MessageType::clipboard, "from host");
    EXPECT_EQ(viewer.next_text(MessageType::clipboard), "from host");
    EXPECT_EQ(viewer2.next_text(MessageType::clipboard), "from host");
    viewer2.send_text(MessageType::clipboard, "from viewer");
    EXPECT_EQ(host.next_text(MessageType::clipboard), "from viewer");
    EXPECT_TRUE(viewer.quiet(MessageType::clipboard));
}

// An update sent on the host's cursor channel reaches each viewer-cursor channel byte for byte. It
// does not reach the viewers' main connections.
TEST(RoutingE2E, CursorUpdatesReachEveryViewerCursorChannel) {
    RunningRelay relay(loopback_relay_options());
    Peer host(relay, "host", host_id);
    Peer host_cursor(relay, "host-cursor", host_id);
    Peer viewer(relay, "viewer", viewer_id, host_id);
    Peer viewer_cursor(relay, "viewer-cursor", viewer_id, host_id);
    Peer viewer2(relay, "viewer", viewer2_id, host_id);
    Peer viewer2_cursor(relay, "viewer-cursor", viewer2_id, host_id);

    const protocol::Bytes update =
        protocol::encode_cursor_update(host_id, 7, 0, protocol::CursorState{true, 5, 6, 32, 32});
    host_cursor.send(MessageType::cursor_update, update);
    for (Peer* channel : {&viewer_cursor, &viewer2_cursor}) {
        std::optional<Frame> frame = channel->next(MessageType::cursor_update);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->payload, update);
    }
    EXPECT_TRUE(viewer.quiet(MessageType::cursor_update));
}

// A stream signal is a header of key=value lines, a blank line, then payload_bytes bytes of
// payload. The relay re-encodes every signal with the registered host and viewer, so the expected
// payloads are fresh encodings and not the sent text.
TEST(RoutingE2E, StreamSignalsCarryTheRelaysViewOfThePair) {
    RunningRelay relay(loopback_relay_options());
    Peer host(relay, "host", host_id);
    Peer viewer(relay, "viewer", viewer_id, host_id);

    // Second host= and viewer= lines would reach a reader that takes the last line of a key.
    viewer.send_text(MessageType::stream_signal,
                     "BMSG1\naction=offer\nhost=" + host_id + "\nviewer=" + viewer_id +
                         "\nsignal_id=s1\nhost=evil\nviewer=mallory\npayload_bytes=3\n\nsdp");
    std::optional<Frame> offer = host.next(MessageType::stream_signal);
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->payload, protocol::encode_stream_signal("offer", host_id, viewer_id, "s1",
                                                             protocol::as_bytes("sdp")));

    // The stray viewer= line naming viewer2 is ignored because the first line of the key wins, so
    // the answer still reaches viewer_id.
    host.send_text(MessageType::stream_signal,
                   "BMSG1\naction=answer\nhost=" + host_id + "\nviewer=" + viewer_id +
                       "\nsignal_id=s1\nviewer=" + viewer2_id + "\npayload_bytes=2\n\nok");
    std::optional<Frame> answer = viewer.next(MessageType::stream_signal);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->payload, protocol::encode_stream_signal("answer", host_id, viewer_id, "s1",
                                                              protocol::as_bytes("ok")));

    // Here viewer2 is the only viewer named, and it has no connection, so the sender gets an error
    // instead.
    host.send(MessageType::stream_signal,
              protocol::encode_stream_signal("candidate", host_id, viewer2_id, "s1",
                                             protocol::as_bytes("c")));
    EXPECT_EQ(host.next_error(), "stream_signal_viewer_offline");
    // A direct path that was never offered for this host connection is not switched to.
    viewer.send(MessageType::stream_signal,
                protocol::encode_stream_signal("webrtc-active", host_id, viewer_id, "s9", {}));
    EXPECT_TRUE(host.quiet(MessageType::stream_signal));
    EXPECT_TRUE(relay.log_contains("ignored direct-video transition host=" + host_id +
                                   " viewer=" + viewer_id + " action=webrtc-active"));
}

// The host declares agent-control version 1. Without a grant every action is refused. "restart"
// needs version 2, so it is refused as an upgrade. "uninstall" needs only 1 and is forwarded with
// the relay's session id and with the viewer's detail text dropped. The host's reply keeps its
// detail on the way back.
TEST(RoutingE2E, AgentControlNeedsAGrantAndAHostRecentEnough) {
    RunningRelay relay(loopback_relay_options());
    Peer host(relay, "host", host_id, "", {}, 1);
    Peer viewer(relay, "viewer", viewer_id, host_id);
    auto request = [&](const std::string& action, const std::string& detail) {
        viewer.send_text(
            MessageType::agent_control,
            protocol::encode_agent_control(action, host_id, viewer_id, "a1", "", detail));
    };

    request("lock", "");
    EXPECT_EQ(viewer.next_error(), "agent_control_not_authorized");
    const std::string session = grant_input(host, viewer, host_id, viewer_id);
    request("restart", "");
    EXPECT_EQ(viewer.next_error(), "agent_control_host_upgrade_required");

    request("uninstall", "viewer text");
    EXPECT_EQ(protocol::decode_agent_control(host.next_text(MessageType::agent_control)),
              (protocol::AgentControl{"uninstall", host_id, viewer_id, "a1", session, ""}));

    host.send_text(
        MessageType::agent_control,
        protocol::encode_agent_control("accepted", host_id, viewer_id, "a1", session, "bye"));
    EXPECT_EQ(protocol::decode_agent_control(viewer.next_text(MessageType::agent_control)),
              (protocol::AgentControl{"accepted", host_id, viewer_id, "a1", session, "bye"}));

    // A host reply naming a session other than the granted one is refused back to the host.
    host.send_text(
        MessageType::agent_control,
        protocol::encode_agent_control("failed", host_id, viewer_id, "a1", "bms-999", ""));
    EXPECT_EQ(host.next_error(), "agent_control_viewer_session_not_current");
}

// A file start with a fixed name and sizes; only the transfer id varies between calls.
protocol::Bytes start_of(const std::string& id) {
    return file_transfer::encode_file_start({id, "report.txt", 8, 4, 1, std::nullopt});
}

void ack(Peer& host, const FileStatus& status) {
    host.send(MessageType::file_ack, file_transfer::encode_file_status(status));
}

// On timeout a default FileStatus is returned, so the comparisons fail without touching an empty
// frame.
FileStatus next_ack(Peer& peer) {
    std::optional<Frame> frame = peer.next(MessageType::file_ack);
    return frame ? file_transfer::decode_file_status(frame->payload) : FileStatus{};
}

// Each viewer message must arrive at the host unchanged, and its payload is kept so its size can
// be summed. Chunk offsets are sequence times 4, giving 0 and 4. The host's acknowledgements
// travel back to the viewer.
TEST(RoutingE2E, FileTravelsInChunksWithAcknowledgementsBack) {
    RunningRelay relay(loopback_relay_options());
    Peer host(relay, "host", host_id);
    Peer viewer(relay, "viewer", viewer_id, host_id);

    std::vector<protocol::Bytes> sent;
    auto forward = [&](MessageType type, protocol::Bytes payload) {
        viewer.send(type, payload);
        std::optional<Frame> arrived = host.next(type);
        ASSERT_TRUE(arrived);
        EXPECT_EQ(arrived->payload, payload);
        sent.push_back(std::move(payload));
    };
    forward(MessageType::file_start, start_of("t1"));
    ack(host, {"t1", "file-start", "accepted", 0, 0, "report.txt", ""});
    EXPECT_EQ(next_ack(viewer).status, "accepted");
    for (std::uint32_t sequence = 0; sequence < 2; ++sequence) {
        forward(MessageType::file_chunk,
                file_transfer::encode_file_chunk(
                    {"t1", sequence, sequence * 4ULL, protocol::Bytes(4, 'x')}));
        ack(host, {"t1", "file-chunk", "progress", (sequence + 1) * 4ULL, sequence + 1, "", ""});
        EXPECT_EQ(next_ack(viewer).chunks_received, sequence + 1);
    }
    // After completion the route is gone: a cancel is refused with file_route_not_found, and a
    // repeated host acknowledgement is no longer forwarded.
    forward(MessageType::file_complete, file_transfer::encode_file_complete({"t1", 8, 2}));
    ack(host, {"t1", "file-complete", "completed", 8, 2, "report.txt", ""});
    EXPECT_EQ(next_ack(viewer).status, "completed");

    // The completed transfer's route is gone.
    viewer.send(MessageType::file_cancel, file_transfer::encode_file_cancel({"t1", ""}));
    EXPECT_EQ(viewer.next_error(), "file_route_not_found");
    ack(host, {"t1", "file-complete", "completed", 8, 2, "report.txt", ""});
    EXPECT_TRUE(viewer.quiet(MessageType::file_ack));

    // The four forwarded messages are the start, two chunks and the complete. The relayed byte
    // count must equal their payload sizes summed. The unregistered probe does not appear in the
    // device lists.
    std::uint64_t bytes = 0;
    for (const protocol::Bytes& payload : sent) bytes += payload.size();
    Peer probe(relay);
    probe.send_text(MessageType::status_request,
                    protocol::encode_status_request(default_relay_token));
    protocol::ServerStatus status =
        protocol::decode_status_response(probe.next_text(MessageType::status_response));
    EXPECT_EQ(status.relayed_file_messages, 4u);
    EXPECT_EQ(status.relayed_file_bytes, bytes);
    EXPECT_EQ(status.host_devices, std::vector<std::string>{host_id});
    EXPECT_EQ(status.viewer_devices, std::vector<std::string>{viewer_id});
}

// No start is acknowledged here, so all 32 transfers stay active. The 33rd start is answered to
// the viewer with a rejected file_ack and never reaches the host.
TEST(RoutingE2E, ViewerConnectionHoldsAtMostThirtyTwoTransfers) {
    RunningRelay relay(loopback_relay_options());
    Peer host(relay, "host", host_id);
    Peer viewer(relay, "viewer", viewer_id, host_id);
    for (int i = 0; i < 32; ++i) {
        viewer.send(MessageType::file_start, start_of("t" + std::to_string(i)));
        ASSERT_TRUE(host.next(MessageType::file_start)) << i;
    }
    viewer.send(MessageType::file_start, start_of("t32"));
    EXPECT_EQ(next_ack(viewer), (FileStatus{"t32", "file-start", "rejected", 0, 0, "report.txt",
                                            "too_many_active_transfers"}));
    EXPECT_TRUE(host.quiet(MessageType::file_start));
}

// The limit is one transfer per viewer, and an unused route is pruned after 50 ms.
TEST(RoutingE2E, IdleRouteIsPrunedAfterItsTimeout) {
    ServerOptions options = loopback_relay_options();
    options.max_active_file_transfers_per_viewer = 1;
    options.file_transfer_route_idle_timeout_ms = 50;
    RunningRelay relay(std::move(options));
    Peer host(relay, "host", host_id);
    Peer viewer(relay, "viewer", viewer_id, host_id);
    viewer.send(MessageType::file_start, start_of("first"));
    ASSERT_TRUE(host.next(MessageType::file_start));

    // Refused starts leave the open route idle; once it is pruned the next start passes.
    int attempt = 0;
    // Each attempt uses a new id. A refusal comes back as a file_ack within 300 ms. No ack within
    // that time means the start went through, and the loop stops with attempt naming the start
    // that passed.
    bool passed = eventually([&] {
        viewer.send(MessageType::file_start, start_of("next" + std::to_string(++attempt)));
        if (std::optional<Frame> refused = viewer.next(MessageType::file_ack, 300)) {
            EXPECT_EQ(file_transfer::decode_file_status(refused->payload).reason,
                      "too_many_active_transfers");
            return false;
        }
        return true;
    });
    ASSERT_TRUE(passed);
    std::optional<Frame> started = host.next(MessageType::file_start);
    ASSERT_TRUE(started);
    EXPECT_EQ(file_transfer::decode_file_start(started->payload).id,
              "next" + std::to_string(attempt));
    // The pruned first route no longer exists, so its chunk is refused.
    viewer.send(MessageType::file_chunk,
                file_transfer::encode_file_chunk({"first", 0, 0, protocol::Bytes(4, 'x')}));
    EXPECT_EQ(viewer.next_error(), "file_route_not_found");
}

// Each ask opens a new connection and returns the payload text of the first frame, so an error
// frame yields its reason. A signed request is answered once and refused when replayed, as are a
// wrong or empty token. The token-only form is answered each time.
TEST(RoutingE2E, StatusRequestsAreAnsweredOncePerProof) {
    RunningRelay relay(loopback_relay_options());
    // The answer's text, or the reason of the error frame that refused the request.
    auto ask = [&](const std::string& request) {
        Peer probe(relay);
        probe.send_text(MessageType::status_request, request);
        std::optional<Frame> answer = probe.next_any();
        return answer ? std::string(protocol::as_text(answer->payload)) : "<none>";
    };
    const std::string signed_request = protocol::encode_status_request(default_relay_token);
    const std::string answer = ask(signed_request);
    protocol::ServerStatus status = protocol::decode_status_response(answer);
    EXPECT_EQ(status.status, "ok");
    EXPECT_EQ(status.hosts, 0u);
    EXPECT_EQ(ask(signed_request), "auth_failed");
    EXPECT_EQ(ask(protocol::encode_status_request("not-the-token")), "auth_failed");
    EXPECT_EQ(ask("token="), "auth_failed");
    const std::string legacy = "token=" + std::string(default_relay_token);
    EXPECT_EQ(ask(legacy).rfind("status=ok\n", 0), 0u);
    EXPECT_EQ(ask(legacy).rfind("status=ok\n", 0), 0u);
}

}  // namespace
}  // namespace brenmarlow::server
