// Status request reading, proofs and answer text; video frame statistics; and the waits of the
// control-lease handshakes on their pending records.

#include <gtest/gtest.h>

#include <cctype>
#include <limits>
#include <sstream>
#include <thread>

#include "protocol/crypto/crypto.h"
#include "protocol/status.h"
#include "protocol/support.h"
#include "server/core/relay_counters.h"
#include "server/core/relay_impl.h"
#include "server/frame_routing.h"
#include "server/leases/lease_tables.h"
#include "server/routing/routing_tables.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::server {
namespace {

// Only the first line of each key counts: the token stays "abc" and the timestamp stays 42. A key
// with an empty value still sets its presence flag, and an empty timestamp reads as 0.
TEST(RoutingStatusRequest, FirstLineOfEachKeyAndPresenceFlags) {
    StatusRequest request = parse_status_request(
        "token=abc\nauth_nonce=\ntoken=second\nauth_timestamp_ms=42\nauth_timestamp_ms=7");
    EXPECT_EQ(request.token, "abc");
    EXPECT_TRUE(request.has_auth_nonce);
    EXPECT_TRUE(request.auth_nonce.empty());
    EXPECT_FALSE(request.has_token_proof);
    EXPECT_TRUE(request.has_auth_timestamp_ms);
    EXPECT_EQ(request.auth_timestamp_ms, 42u);

    StatusRequest empty_time = parse_status_request("auth_timestamp_ms=");
    EXPECT_TRUE(empty_time.has_auth_timestamp_ms);
    EXPECT_EQ(empty_time.auth_timestamp_ms, 0u);

    // The inner catch checks the message naming the field, then rethrows so EXPECT_THROW still
    // sees the exception.
    EXPECT_THROW(
        {
            try {
                parse_status_request("auth_timestamp_ms=12x");
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "Invalid status field: auth_timestamp_ms");
                throw;
            }
        },
        std::invalid_argument);
}

// The proof holds only for the token it was made with; an empty token fails. The comparison is
// exact, so an upper-cased copy fails. A zero timestamp fails, and so does a proof one character
// short.
TEST(RoutingStatusRequest, ProofMustBeTheLowerCaseHmacOfThisToken) {
    const std::string text = protocol::encode_status_request("secret", "n0nce", 1700000000000);
    StatusRequest request = parse_status_request(text);
    EXPECT_TRUE(verify_status_token_proof(request, "secret"));
    EXPECT_FALSE(verify_status_token_proof(request, "other"));
    EXPECT_FALSE(verify_status_token_proof(request, ""));

    StatusRequest upper = request;
    for (char& c : upper.token_proof) c = static_cast<char>(std::toupper(c));
    ASSERT_NE(upper.token_proof, request.token_proof);
    EXPECT_FALSE(verify_status_token_proof(upper, "secret"));

    StatusRequest no_time = request;
    no_time.auth_timestamp_ms = 0;
    EXPECT_FALSE(verify_status_token_proof(no_time, "secret"));
    StatusRequest short_proof = request;
    short_proof.token_proof.pop_back();
    EXPECT_FALSE(verify_status_token_proof(short_proof, "secret"));
}

// Each field becomes one key=value line in a fixed order, followed by one host_device line per
// host and one viewer_device line per viewer. The largest 64-bit value shows the full range
// survives the round trip through decode.
TEST(RoutingStatusAnswer, LinesInFixedOrderReadBackByTheClient) {
    protocol::ServerStatus status;
    status.status = "ok";
    status.uptime_ms = 1;
    status.hosts = 2;
    status.viewers = 3;
    status.active_connections = 4;
    status.relayed_frames = 5;
    status.relayed_inputs = 6;
    status.relayed_clipboards = 7;
    status.relayed_file_messages = 8;
    status.relayed_frame_bytes = 9;
    status.relayed_input_bytes = 10;
    status.relayed_clipboard_bytes = 11;
    status.relayed_file_bytes = 12;
    status.rejected_registrations = 13;
    status.latest_frame_width = 14;
    status.latest_frame_height = 15;
    status.latest_frame_latency_ms = 16;
    status.dropped_frames = 17;
    status.reconnected_sessions = 18446744073709551615ULL;
    status.host_devices = {"h1", "h2"};
    status.viewer_devices = {"v1"};
    const std::string text = build_status_response(status);
    EXPECT_EQ(text,
              "status=ok\nuptime_ms=1\nhosts=2\nviewers=3\nactive_connections=4\n"
              "relayed_frames=5\nrelayed_inputs=6\nrelayed_clipboards=7\n"
              "relayed_file_messages=8\nrelayed_frame_bytes=9\nrelayed_input_bytes=10\n"
              "relayed_clipboard_bytes=11\nrelayed_file_bytes=12\nrejected_registrations=13\n"
              "latest_frame_width=14\nlatest_frame_height=15\nlatest_frame_latency_ms=16\n"
              "dropped_frames=17\nreconnected_sessions=18446744073709551615\n"
              "host_device=h1\nhost_device=h2\nviewer_device=v1\n");
    EXPECT_EQ(protocol::decode_status_response(text), status);
}

// The fixture builds RelayServer::Impl directly without running it, so tests reach its tables in
// place. out and err are declared before relay, so they exist before relay takes them. Sessions
// from host() hold an unconnected socket and are published nowhere.
class RoutingRelayState : public ::testing::Test {
  protected:
    SessionPtr host(const std::string& device, const std::string& session_id) {
        auto s = std::make_shared<ClientSession>(net::TcpSocket());
        s->role = ConnectionRole::host;
        s->device_id = device;
        s->session_id = session_id;
        return s;
    }
    protocol::VideoFrameView frame(std::uint64_t sequence, std::uint64_t capture_ms = 0) {
        protocol::VideoFrameView view;
        view.has_metadata = true;
        view.sequence = sequence;
        view.capture_timestamp_ms = capture_ms;
        view.width = 1920;
        view.height = 1080;
        return view;
    }

    std::ostringstream out, err;
    RelayServer::Impl relay{testing::loopback_relay_options(), out, err};
};

// With no sessions, active_connections reports the pending-first-frame count of 2. Device lines
// appear only when devices exist.
TEST_F(RoutingRelayState, EmptyRelaySnapshotHasNoDeviceLines) {
    relay.counters->relayed_inputs.fetch_add(3);
    relay.counters->pending_first_frames.fetch_add(2);
    protocol::ServerStatus status = relay.router->collect_status_snapshot();
    EXPECT_EQ(status.status, "ok");
    EXPECT_EQ(status.hosts, 0u);
    EXPECT_EQ(status.viewers, 0u);
    EXPECT_EQ(status.active_connections, 2u);
    EXPECT_EQ(status.relayed_inputs, 3u);
    const std::string text = build_status_response(status);
    EXPECT_EQ(text.find("host_device="), std::string::npos);
    EXPECT_EQ(text.find("viewer_device="), std::string::npos);
}

// Sequences 1, 2, 5 skip 3 and 4, so 2 frames count as dropped. A new connection for host-a
// starting again at 1, and host-b's first frame at 9, add nothing: gaps are only counted within
// one host connection.
TEST_F(RoutingRelayState, GapsInHostSequencesCountAsDroppedFramesPerHostConnection) {
    SessionPtr first = host("host-a", "bms-1");
    for (std::uint64_t sequence : {1, 2, 5}) {
        record_video_frame_statistics(*relay.routing_tables, *relay.counters, *first,
                                      frame(sequence));
    }
    EXPECT_EQ(relay.counters->dropped_frames.load(), 2u);
    EXPECT_EQ(relay.counters->latest_frame_width.load(), 1920u);
    EXPECT_EQ(relay.counters->latest_frame_height.load(), 1080u);

    SessionPtr reconnected = host("host-a", "bms-2");
    record_video_frame_statistics(*relay.routing_tables, *relay.counters, *reconnected, frame(1));
    record_video_frame_statistics(*relay.routing_tables, *relay.counters, *reconnected, frame(2));
    SessionPtr other = host("host-b", "bms-3");
    record_video_frame_statistics(*relay.routing_tables, *relay.counters, *other, frame(9));
    EXPECT_EQ(relay.counters->dropped_frames.load(), 2u);

    // A frame without metadata leaves the recorded frame size unchanged.
    protocol::VideoFrameView jpeg;  // a bare JPEG carries no figures
    jpeg.width = 5;
    record_video_frame_statistics(*relay.routing_tables, *relay.counters, *first, jpeg);
    EXPECT_EQ(relay.counters->latest_frame_width.load(), 1920u);
}

TEST_F(RoutingRelayState, SequenceRecordsLeaveWithTheirHostButNotWithAReplacedOne) {
    // Mimics publication: it acquires the device's route state and puts the session in
    // published_hosts under the sessions mutex.
    auto published = [&](const std::string& device, const std::string& session_id) {
        SessionPtr s = host(device, session_id);
        s->route_state = relay.session_tables->device_route_states->acquire(device);
        std::lock_guard lock(relay.session_tables->sessions_mutex);
        relay.session_tables->published_hosts[device] = s;
        return s;
    };
    SessionPtr old_a = published("host-a", "bms-1");
    SessionPtr b = published("host-b", "bms-2");
    record_video_frame_statistics(*relay.routing_tables, *relay.counters, *old_a, frame(1));
    record_video_frame_statistics(*relay.routing_tables, *relay.counters, *b, frame(1));
    // host-a reconnects: the new connection's record must outlive the old connection's removal.
    SessionPtr new_a = published("host-a", "bms-3");
    record_video_frame_statistics(*relay.routing_tables, *relay.counters, *new_a, frame(1));
    // The record is kept by device. Removing the replaced connection must keep it, because host-a
    // is still published through new_a.
    relay.publication->remove_session(old_a);
    EXPECT_EQ(relay.routing_tables->last_frame_sequences.count("host-a"), 1u);

    relay.publication->remove_session(new_a);
    relay.publication->remove_session(b);
    EXPECT_TRUE(relay.routing_tables->last_frame_sequences.empty());
}

// Latency is the current time minus the capture time; the 60000 to 70000 ms window allows for the
// test's own run time. A capture time in the future gives 0 instead of wrapping around. A zero
// capture time leaves the last value in place.
TEST_F(RoutingRelayState, LatencyFromCaptureTimeAndZeroForFutureCaptures) {
    SessionPtr h = host("host-a", "bms-1");
    const auto now = static_cast<std::uint64_t>(protocol::unix_time_ms());
    record_video_frame_statistics(*relay.routing_tables, *relay.counters, *h,
                                  frame(1, now - 60000));
    EXPECT_GE(relay.counters->latest_frame_latency_ms.load(), 60000u);
    EXPECT_LT(relay.counters->latest_frame_latency_ms.load(), 70000u);
    record_video_frame_statistics(*relay.routing_tables, *relay.counters, *h,
                                  frame(2, now + 3600000));
    EXPECT_EQ(relay.counters->latest_frame_latency_ms.load(), 0u);
    relay.counters->latest_frame_latency_ms.store(77);
    record_video_frame_statistics(*relay.routing_tables, *relay.counters, *h,
                                  frame(3, 0));  // no capture time: unchanged
    EXPECT_EQ(relay.counters->latest_frame_latency_ms.load(), 77u);
}

class RoutingPendingLeases : public RoutingRelayState {
  protected:
    std::shared_ptr<PendingLeaseAuthorization> record(const SessionPtr& agent,
                                                      const SessionPtr& control) {
        auto r = std::make_shared<PendingLeaseAuthorization>();
        r->agent_session = agent;
        r->control_session = control;
        return r;
    }
};

// The caller holds the record's lock throughout. With nothing settled, a zero, negative or 20 ms
// wait returns false. A received challenge satisfies the challenge wait but not the authorization
// wait. Once the record is aborted, the authorization wait returns true even with the largest
// time-out.
TEST_F(RoutingPendingLeases, WaitsReturnTheStateAtTheDeadline) {
    auto r = record(nullptr, nullptr);
    std::unique_lock lock(r->mutex);
    EXPECT_FALSE(wait_pending_lease_authorization(r->changed, lock, 0, *r));
    EXPECT_FALSE(wait_pending_lease_authorization(r->changed, lock, -5, *r));
    EXPECT_FALSE(wait_pending_lease_authorization(r->changed, lock, 20, *r));
    r->challenge_received = true;
    EXPECT_TRUE(wait_pending_lease_challenge(r->changed, lock, 0, *r));
    EXPECT_FALSE(wait_pending_lease_authorization(r->changed, lock, 0, *r));
    r->aborted = true;
    // Already settled: no wait even with the longest time-out.
    EXPECT_TRUE(wait_pending_lease_authorization(r->changed, lock,
                                                 std::numeric_limits<std::int64_t>::max(), *r));
}

// A session that leaves aborts every record naming it as agent or as control, and no others. If
// the abort lands before the thread starts waiting, the wait returns at once because the record is
// already aborted. Either way join returns well before the 60 s time-out.
TEST_F(RoutingPendingLeases, LeavingSessionAbortsEveryRecordNamingItAndWakesTheWaiter) {
    SessionPtr agent = host("host-a", "bms-1");
    SessionPtr control = host("console", "bms-2");
    SessionPtr bystander = host("host-b", "bms-3");
    auto waiting = record(agent, control);
    auto by_control = record(bystander, control);
    auto unrelated = record(bystander, nullptr);
    insert_pending_lease_authorization(*relay.lease_tables, "c1", waiting);
    insert_pending_lease_authorization(*relay.lease_tables, "c2", by_control);
    insert_pending_lease_authorization(*relay.lease_tables, "c3", unrelated);

    bool settled = false;
    std::thread handshake([&] {
        std::unique_lock lock(waiting->mutex);
        settled = wait_pending_lease_authorization(waiting->changed, lock, 60000, *waiting);
    });
    abort_pending_lease_authorizations(*relay.lease_tables, *agent);
    handshake.join();
    EXPECT_TRUE(settled);
    EXPECT_TRUE(waiting->aborted);
    EXPECT_FALSE(by_control->aborted);

    abort_pending_lease_authorizations(*relay.lease_tables, *control);
    EXPECT_TRUE(by_control->aborted);
    EXPECT_FALSE(unrelated->aborted);
}

// The guard erases the table entry on destruction only when the shared flag says it was inserted
// and the entry is still its own record. The flag stays true into the third block, so that guard
// erases the newer record.
TEST_F(RoutingPendingLeases, CleanupErasesOnlyItsOwnInsertedRecord) {
    auto older = record(nullptr, nullptr);
    auto newer = record(nullptr, nullptr);
    bool inserted = false;
    {
        PendingLeaseAuthorizationCleanup cleanup(*relay.lease_tables, relay.failures, &inserted,
                                                 "c1", older);
        insert_pending_lease_authorization(*relay.lease_tables, "c1", older);
        // Not yet marked inserted: the guard leaves the table alone.
    }
    EXPECT_EQ(find_pending_lease_authorization(*relay.lease_tables, "c1"), older);
    {
        PendingLeaseAuthorizationCleanup cleanup(*relay.lease_tables, relay.failures, &inserted,
                                                 "c1", older);
        inserted = true;
        insert_pending_lease_authorization(*relay.lease_tables, "c1",
                                           newer);  // a newer handshake took over
    }
    EXPECT_EQ(find_pending_lease_authorization(*relay.lease_tables, "c1"), newer);
    {
        PendingLeaseAuthorizationCleanup cleanup(*relay.lease_tables, relay.failures, &inserted,
                                                 "c1", newer);
    }
    // An answer arriving after the clean-up finds nothing to act on.
    EXPECT_FALSE(find_pending_lease_authorization(*relay.lease_tables, "c1"));
}

// uninstall needs version 1 and the listed actions need 2. Replies such as "accepted" and any
// unknown name need 0, and names are matched case-sensitively, so "Lock" also needs 0.
TEST(RoutingAgentControlVersions, RequiredVersionPerAction) {
    EXPECT_EQ(required_agent_control_version("uninstall"), 1u);
    for (const char* action : {"show-desktop", "task-view", "task-manager", "open-settings", "lock",
                               "logoff", "restart", "shutdown"}) {
        EXPECT_EQ(required_agent_control_version(action), 2u) << action;
    }
    EXPECT_EQ(required_agent_control_version("accepted"), 0u);
    EXPECT_EQ(required_agent_control_version("Lock"), 0u);
}

}  // namespace
}  // namespace brenmarlow::server
