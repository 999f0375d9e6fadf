// Input control, host fan-out and pending lease authorizations on a relay object whose sessions
// are wired by hand: each session talks through one end of a socket pair and the test reads
// what the relay wrote at the other end.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/control.h"
#include "protocol/net/tcp_socket.h"
#include "server/core/relay_counters.h"
#include "server/core/relay_impl.h"
#include "server/frame_routing.h"
#include "server/leases/lease_tables.h"
#include "server/relay_registration.h"
#include "server/routing/routing_tables.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "tests/server/relay_impl_test_support.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::server {
namespace {

using protocol::Frame;
using protocol::InputControl;
using protocol::MessageType;
using testing::eventually;
using testing::SharedLogBuffer;

// The token every registration in this fixture presents; default_options gives the relay the same
// token, so register_session is accepted.
const std::string relay_token = "wired-token";

// The type becomes its numeric value and the payload is the raw bytes of the text, so
// "action=request" gives a 14-byte payload.
Frame text_frame(MessageType type, std::string_view text) {
    return Frame{static_cast<std::uint16_t>(type), protocol::Bytes(text.begin(), text.end())};
}

// Wall-clock seconds since the Unix epoch, the unit give_lease writes to lease_expires_at.
std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// One relay session and the far end of its connection.
struct Wired {
    // Relay-side session, whose socket is fds[0] of the pair.
    SessionPtr session;
    // Test-side end (fds[1]); shared so a test can close and reset it, after which the relay's
    // writes to this session fail.
    std::shared_ptr<net::TcpSocket> far;

    // Reads one frame the relay wrote, waiting up to timeout_ms with a 64 MiB frame limit. Any
    // exception from the read, including a timeout or a closed peer, becomes nullopt, so callers
    // check for absence instead of catching.
    std::optional<Frame> next(std::int64_t timeout_ms = 2000) {
        try {
            return net::receive_frame_until(*far, timeout_ms, 64 * 1024 * 1024);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // Waits only 100 ms so negative checks stay fast; a frame that arrives later than that is not
    // seen.
    bool quiet() { return !next(100).has_value(); }
    std::string next_error() {
        std::optional<Frame> frame = next();
        if (!frame || frame->message_type() != MessageType::error) return "<none>";
        return std::string(protocol::as_text(frame->payload));
    }
    // Throws rather than returning a placeholder, since no InputControl can stand for a missing
    // frame.
    InputControl next_input_control() {
        std::optional<Frame> frame = next();
        if (!frame || frame->message_type() != MessageType::input_control) {
            throw std::runtime_error("no input control arrived");
        }
        return protocol::decode_input_control(frame->payload);
    }
};

// Owns one relay built from default_options; make_relay can replace it, and sessions created
// afterwards are registered with the new relay.
class WiredRouting : public ::testing::Test {
  protected:
    // The buffers and streams are declared before relay_, so they are built before make_relay uses
    // them and destroyed after the relay.
    WiredRouting() : out_stream_(&out_), err_stream_(&err_) { make_relay(default_options()); }

    // Loopback options with the fixture token and a relay send timeout of 1000 ms instead of the
    // 5000 ms default.
    static ServerOptions default_options() {
        ServerOptions options = testing::loopback_relay_options();
        options.token = relay_token;
        options.relay_send_timeout_ms = 1000;
        return options;
    }
    // Reassigning relay_ destroys any previous relay.
    void make_relay(ServerOptions options) {
        relay_ = std::make_unique<RelayServer::Impl>(std::move(options), out_stream_, err_stream_);
    }
    RelayServer::Impl& relay() { return *relay_; }
    // Checks both streams because a line may be written to either.
    bool logged(const std::string& text) const {
        // Work queued for connection writers (notices, their log lines) is done first.
        testing::drain_connection_writers(*relay_);
        relay_->log.flush();
        return out_.contains(text) || err_.contains(text);
    }

    // Builds a session by hand instead of through the relay's accept path: a UNIX-domain stream
    // pair stands in for the network connection, and role, device, target, a fresh session id and
    // the device's route state are set directly. The session is neither registered nor published;
    // add_host and add_viewer do that, so connect alone yields a session the relay does not list,
    // like the stray viewer and the console.
    Wired connect(ConnectionRole role, const std::string& device, const std::string& target) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            throw std::runtime_error("socketpair failed");
        }
        Wired wired{std::make_shared<ClientSession>(net::TcpSocket(fds[0])),
                    std::make_shared<net::TcpSocket>(fds[1])};
        ClientSession& s = *wired.session;
        s.role = role;
        s.device_id = device;
        s.target_device_id = target;
        // Ids run bms-1, bms-2, … within one fixture, so "bms-0" in the tests never names a live
        // session.
        s.session_id = "bms-" + std::to_string(++session_number_);
        s.route_state = relay_->session_tables->device_route_states->acquire(device);
        return wired;
    }
    // Registers as a handshake would; any role other than host is registered as "viewer". A
    // refused registration throws with the registry's reason.
    void register_session(const ClientSession& s) {
        RelayRegistration r;
        r.role = s.role == ConnectionRole::host ? "host" : "viewer";
        r.device = s.device_id;
        r.target = s.target_device_id;
        r.token = relay_token;
        r.session_id = s.session_id;
        RegistryResult result = relay_->session_tables->registry.register_session(
            r, std::chrono::steady_clock::now(), false, false);
        if (!result.ok) throw std::runtime_error("registration refused: " + result.reason);
    }
    // Publishing under the device id replaces any earlier host for that device, which is how the
    // tests make an older host session stale. The table is written under sessions_mutex.
    Wired add_host(const std::string& device) {
        Wired wired = connect(ConnectionRole::host, device, "");
        register_session(*wired.session);
        std::lock_guard lock(relay_->session_tables->sessions_mutex);
        relay_->session_tables->published_hosts[device] = wired.session;
        return wired;
    }
    // Same as add_host but for the viewer table; a later viewer with the same device id replaces
    // the earlier one.
    Wired add_viewer(const std::string& device, const std::string& target) {
        Wired wired = connect(ConnectionRole::viewer, device, target);
        register_session(*wired.session);
        std::lock_guard lock(relay_->session_tables->sessions_mutex);
        relay_->session_tables->published_viewers[device] = wired.session;
        return wired;
    }
    // ASSERT_TRUE in a void helper returns only from the helper; the calling test continues after
    // a refused grant.
    void grant(const Wired& host, const Wired& viewer) {
        RegistryResult result = relay_->session_tables->registry.grant_viewer_input(
            host.session->device_id, host.session->session_id, viewer.session->device_id,
            viewer.session->session_id);
        ASSERT_TRUE(result.ok) << result.reason;
    }
    // Marks an accepted lease valid for 600 s from now with mask as its capability bits, written
    // without taking any lock.
    void give_lease(const Wired& wired, std::uint64_t mask) {
        wired.session->lease_accepted = true;
        wired.session->lease_expires_at = unix_seconds() + 600;
        wired.session->lease_capability_mask = mask;
    }

    SharedLogBuffer out_;
    SharedLogBuffer err_;
    std::ostream out_stream_;
    std::ostream err_stream_;
    std::unique_ptr<RelayServer::Impl> relay_;
    // Counter behind the bms-N session ids.
    int session_number_ = 0;
};

// Each case sends one malformed or misdirected input control and expects exactly one error frame
// naming the reason. Afterwards neither host nor viewer may have another frame pending and no
// runtime grant may have been stored.
TEST_F(WiredRouting, InputControlRefusalsNameTheirReason) {
    Wired host = add_host("host-a");
    Wired viewer = add_viewer("viewer-a", "host-a");
    // Never registered or published, and no host-z exists, so its request fails with
    // host_not_connected.
    Wired stray = connect(ConnectionRole::viewer, "viewer-z", "host-z");
    struct Case {
        Wired* from;
        std::string text;
        std::string reason;
    };
    // The viewer's real id, used where a case must get past the session check to reach the
    // request_id check.
    const std::string session = viewer.session->session_id;
    const Case cases[] = {
        {&viewer, "action=grant\nrequest_id=1", "input_control_action_invalid"},
        {&viewer, "action=request", "input_control_request_id_required"},
        {&viewer, "action=request\nrequest_id=1\nhost=host-b", "input_control_host_mismatch"},
        {&viewer, "action=request\nrequest_id=1\nviewer=viewer-b", "input_control_viewer_mismatch"},
        {&stray, "action=request\nrequest_id=1", "host_not_connected"},
        {&host, "action=grant\nhost=host-b\nviewer=viewer-a", "input_control_host_mismatch"},
        {&host, "action=grant\nviewer=viewer-a", "input_control_host_mismatch"},
        {&host, "action=grant\nhost=host-a", "input_control_viewer_required"},
        {&host, "action=take\nhost=host-a\nviewer=viewer-a", "input_control_action_invalid"},
        {&host, "action=deny\nhost=host-a\nviewer=viewer-a\nviewer_session_id=" + session,
         "input_control_request_id_required"},
        {&host, "action=deny\nhost=host-a\nviewer=viewer-a\nrequest_id=1\nviewer_session_id=bms-0",
         "viewer_session_not_current"},
        {&host, "action=revoke\nhost=host-a\nviewer=viewer-a\nviewer_session_id=bms-0",
         "viewer_session_not_current"},
        {&host, "action=grant\nhost=host-a\nviewer=viewer-a\nviewer_session_id=bms-0",
         "viewer_session_not_current"},
    };
    for (const Case& c : cases) {
        Frame frame = text_frame(MessageType::input_control, c.text);
        // Host-role sessions go to the host handler, others to the viewer-request handler; both
        // are expected to return true even when they refuse, the refusal travelling as an error
        // frame.
        const bool from_host = c.from->session->role == ConnectionRole::host;
        EXPECT_TRUE(from_host
                        ? relay().router->handle_host_input_control(c.from->session, frame)
                        : relay().router->handle_input_control_request(c.from->session, frame));
        EXPECT_EQ(c.from->next_error(), c.reason) << c.text;
    }
    EXPECT_TRUE(host.quiet());
    EXPECT_TRUE(viewer.quiet());
    EXPECT_TRUE(relay().routing_tables->runtime_input_grants.empty());
}

// A valid deny is echoed to the host and forwarded to the viewer with the payload unchanged,
// trailing newline included, and a log line names host, viewer and request id.
TEST_F(WiredRouting, DenyReachesTheViewerAndEchoesToTheHost) {
    Wired host = add_host("host-a");
    Wired viewer = add_viewer("viewer-a", "host-a");
    const std::string text =
        "action=deny\nhost=host-a\nviewer=viewer-a\nrequest_id=r7\n"
        "viewer_session_id=" +
        viewer.session->session_id + "\n";
    EXPECT_TRUE(relay().router->handle_host_input_control(
        host.session, text_frame(MessageType::input_control, text)));
    EXPECT_EQ(protocol::as_text(host.next()->payload), text);
    EXPECT_EQ(protocol::as_text(viewer.next()->payload), text);
    EXPECT_TRUE(logged("input control denied host=host-a viewer=viewer-a request_id=r7"));
}

// With no viewer connected the grant is still echoed, with an empty viewer session id, and nothing
// enters runtime_input_grants; the registry keeps the grant, so the viewer's later connection has
// it once it registers.
TEST_F(WiredRouting, GrantForAnAbsentViewerStaysPendingAtTheRegistry) {
    Wired host = add_host("host-a");
    EXPECT_TRUE(relay().router->handle_host_input_control(
        host.session, text_frame(MessageType::input_control,
                                 "action=grant\nhost=host-a\nviewer=viewer-a\nrequest_id=r1")));
    EXPECT_EQ(host.next_input_control(), (InputControl{"grant", "host-a", "viewer-a", "r1", ""}));
    EXPECT_TRUE(logged("input control granted host=host-a viewer=viewer-a"));
    EXPECT_TRUE(relay().routing_tables->runtime_input_grants.empty());

    // The viewer's next connection is granted when it attaches.
    Wired viewer = add_viewer("viewer-a", "host-a");
    EXPECT_TRUE(relay().session_tables->registry.has_input_grant("host-a", "viewer-a",
                                                                 viewer.session->session_id));
}

TEST_F(WiredRouting, RevokeWithoutSessionReachesOnlyTheHostAndLeavesItsGrantList) {
    Wired host = add_host("host-a");
    Wired viewer = add_viewer("viewer-a", "host-a");
    // The duplicate entries check that revoke removes every "viewer-a" entry and keeps the others
    // in order.
    host.session->input_grant_viewer_ids = {"viewer-a", "viewer-b", "viewer-a"};
    grant(host, viewer);
    // Stored directly so that revoke has a runtime grant to remove.
    store_runtime_input_grant(*relay().routing_tables, {"host-a", host.session->session_id,
                                                        "viewer-a", viewer.session->session_id});

    EXPECT_TRUE(relay().router->handle_host_input_control(
        host.session, text_frame(MessageType::input_control,
                                 "action=revoke\nhost=host-a\nviewer=viewer-a\nrequest_id=r2")));
    // The echo names the viewer's connection the relay found.
    EXPECT_EQ(host.next_input_control(),
              (InputControl{"revoke", "host-a", "viewer-a", "r2", viewer.session->session_id}));
    // A revoke without viewer_session_id reaches only the host, yet it still clears the registry
    // grant and the runtime grant.
    EXPECT_TRUE(viewer.quiet());
    EXPECT_EQ(host.session->input_grant_viewer_ids, std::vector<std::string>{"viewer-b"});
    EXPECT_FALSE(relay().session_tables->registry.has_input_grant("host-a", "viewer-a",
                                                                  viewer.session->session_id));
    EXPECT_TRUE(relay().routing_tables->runtime_input_grants.empty());
}

// Once the viewer's relays are blocked, publishing fails; the host receives the grant and then a
// revoke for the same viewer session with an empty request id, nothing reaches the viewer, and the
// log gives grant_delivery_stale as the reason.
TEST_F(WiredRouting, GrantThatCannotReachTheViewerIsTakenBack) {
    Wired host = add_host("host-a");
    Wired viewer = add_viewer("viewer-a", "host-a");
    grant(host, viewer);
    block_session_relays(*viewer.session);  // the viewer is being replaced

    EXPECT_FALSE(relay().router->publish_runtime_input_grant(host.session, viewer.session, "r1"));
    const std::string session = viewer.session->session_id;
    EXPECT_EQ(host.next_input_control(),
              (InputControl{"grant", "host-a", "viewer-a", "r1", session}));
    EXPECT_EQ(host.next_input_control(),
              (InputControl{"revoke", "host-a", "viewer-a", "", session}));
    EXPECT_TRUE(viewer.quiet());
    EXPECT_TRUE(relay().routing_tables->runtime_input_grants.empty());
    EXPECT_TRUE(logged(
        "input control revoked by relay host=host-a viewer=viewer-a viewer_session=" + session +
        " reason=grant_delivery_stale"));
}

// The notice names the old host's session id while host-a is now published as the newer session,
// so the test expects it to be sent to neither.
TEST_F(WiredRouting, ReplacedHostGetsNoRevocationNotice) {
    Wired old_host = add_host("host-a");
    Wired host = add_host("host-a");
    relay().router->notify_host_runtime_input_revoked(
        {"host-a", old_host.session->session_id, "viewer-a", "bms-77"}, "viewer_disconnected");
    EXPECT_TRUE(old_host.quiet());
    EXPECT_TRUE(host.quiet());
}

// Host mask 31 has bits 1, 2, 4, 8 and 16; viewers a, c and d hold 1|8, viewer-b only 1, and the
// test expects the clipboard only where bit 8 is present. delivered counts frames handed to
// writers (a, c, d), while the counters count 2 successful sends of 6 bytes each, 12 bytes in all.
// The failed write drops viewer-c from published_viewers and logs it, which may happen after
// fan_out returns, hence eventually.
TEST_F(WiredRouting, ClipboardSkipsViewersWithoutTheCapabilityAndOutlivesAFailedViewer) {
    ServerOptions options = testing::with_leases_required(default_options());
    make_relay(options);
    Wired host = add_host("host-a");
    Wired allowed = add_viewer("viewer-a", "host-a");
    Wired stream_only = add_viewer("viewer-b", "host-a");
    Wired broken = add_viewer("viewer-c", "host-a");
    Wired late = add_viewer("viewer-d", "host-a");
    give_lease(host, 31);
    give_lease(allowed, 1 | 8);
    give_lease(stream_only, 1);
    give_lease(broken, 1 | 8);
    give_lease(late, 1 | 8);
    // Closing and releasing the far end leaves the relay's fds[0] without a peer.
    broken.far->close();
    broken.far.reset();  // writes to viewer-c now fail

    Frame clipboard = text_frame(MessageType::clipboard, "copied");
    HostFanOutResult result =
        relay().router->fan_out_host_frame(host.session, clipboard, HostFanOutTarget::viewers);
    EXPECT_TRUE(result.current);
    EXPECT_EQ(result.delivered, 3u);  // handed to the writers of a, c and d
    EXPECT_EQ(protocol::as_text(allowed.next()->payload), "copied");
    EXPECT_EQ(protocol::as_text(late.next()->payload), "copied");
    EXPECT_TRUE(stream_only.quiet());
    EXPECT_TRUE(eventually(
        [&] { return logged("relay destination dropped role=viewer device=viewer-c"); }));
    EXPECT_EQ(relay().counters->relayed_clipboards.load(), 2u);
    EXPECT_EQ(relay().counters->relayed_clipboard_bytes.load(), 12u);
    std::lock_guard lock(relay().session_tables->sessions_mutex);
    EXPECT_FALSE(relay().session_tables->published_viewers.contains("viewer-c"));
}

// With no viewers the fan-out delivers nothing but still reports the sender as current; once a
// second host-a is published, the first session is no longer current.
TEST_F(WiredRouting, FanOutWithoutRecipientsStillReportsWhetherTheHostIsCurrent) {
    Wired old_host = add_host("host-a");
    Frame clipboard = text_frame(MessageType::clipboard, "x");
    HostFanOutResult result =
        relay().router->fan_out_host_frame(old_host.session, clipboard, HostFanOutTarget::viewers);
    EXPECT_TRUE(result.current);
    EXPECT_EQ(result.delivered, 0u);
    Wired host = add_host("host-a");
    EXPECT_FALSE(
        relay()
            .router->fan_out_host_frame(old_host.session, clipboard, HostFanOutTarget::viewers)
            .current);
}

TEST_F(WiredRouting, PendingLeaseTimesOutOrIsAbortedWhenItsHostLeaves) {
    ServerOptions options = testing::with_leases_required(default_options());
    make_relay(options);
    Wired host = add_host("host-a");
    // Role none with empty device and target, and never registered.
    Wired console = connect(ConnectionRole::none, "", "");
    auto waiting = std::make_shared<PendingLeaseAuthorization>();
    waiting->agent_session = host.session;
    waiting->control_session = console.session;
    insert_pending_lease_authorization(*relay().lease_tables, "conn-1", waiting);

    {
        std::unique_lock lock(waiting->mutex);
        // A 30 ms wait on an authorization nobody touches returns false and leaves aborted unset.
        EXPECT_FALSE(wait_pending_lease_authorization(waiting->changed, lock, 30, *waiting));
        EXPECT_FALSE(waiting->aborted);
    }
    bool settled = false;
    // settled is written by this thread and read only after join, so no other synchronisation is
    // needed.
    std::thread handshake([&] {
        std::unique_lock lock(waiting->mutex);
        settled = wait_pending_lease_authorization(waiting->changed, lock, 60000, *waiting);
    });
    // Removing the host that the authorization is waiting on must wake the 60 s waiter with
    // aborted set and agent_accepted still false.
    relay().publication->remove_session(host.session);
    handshake.join();
    EXPECT_TRUE(settled);
    EXPECT_TRUE(waiting->aborted);
    EXPECT_FALSE(waiting->agent_accepted);
}

}  // namespace
}  // namespace brenmarlow::server
