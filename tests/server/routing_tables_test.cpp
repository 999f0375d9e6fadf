// The relay's routing tables without sockets: file-transfer routes and their phases, runtime
// input grants, and the two-phase switch of a viewer's direct video path.

#include "server/routing/routing_tables.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "protocol/file_transfer.h"
#include "server/core/relay_impl.h"
#include "server/frame_routing.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/session_tables.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::server {
namespace {

using file_transfer::FileStatus;
using protocol::MessageType;

// Tests drive the relay's routing through a RelayServer::Impl that is built with small limits and
// writes its logs to in-memory streams, so no socket traffic happens. Sessions are plain
// ClientSession objects with unconnected sockets and hand-set ids. Fixture helpers encode
// file-transfer frames for a transfer id, and read or alter the route table under its mutex, using
// the key of the host device and transfer id joined by a newline. File tests call
// relay_file_message or resolve_file_ack_route and then inspect the table, while the grant and
// direct-video tests call the table and session functions directly; ms turns milliseconds into the
// nanosecond clock values passed to pruning.
constexpr std::int64_t ms = 1000000;  // nanoseconds

// Each test gets a fresh relay plus a host session "host-a"/"bms-1" and a viewer session
// "viewer-a"/"bms-2" aimed at that host, so route tokens start again at 1 in every test.
class RoutingTables : public ::testing::Test {
  protected:
    // The tests depend on both numbers: the per-viewer limit of 2 is what the third start in the
    // limit test runs into, and the 1000 ms idle timeout sets the prune boundary at base + 1000
    // ms.
    static ServerOptions small_limits() {
        ServerOptions options = testing::loopback_relay_options();
        options.max_active_file_transfers_per_viewer = 2;
        options.file_transfer_route_idle_timeout_ms = 1000;
        return options;
    }

    // A host leaves target empty; route_state is taken from the relay's device route states for
    // the device id, which is why this helper can only run once relay has been constructed.
    SessionPtr session(ConnectionRole role, std::string device, std::string session_id,
                       std::string target = "") {
        auto s = std::make_shared<ClientSession>(net::TcpSocket());
        s->role = role;
        s->device_id = std::move(device);
        s->session_id = std::move(session_id);
        s->target_device_id = std::move(target);
        s->route_state = relay.session_tables->device_route_states->acquire(s->device_id);
        return s;
    }

    // The name "notes.txt" set here is what a duplicate-start refusal echoes back in its reply.
    protocol::Frame start(const std::string& id) {
        file_transfer::FileStart start{id, "notes.txt", 10, 4, 1, std::nullopt};
        return {static_cast<std::uint16_t>(MessageType::file_start),
                file_transfer::encode_file_start(start)};
    }
    // The chunk carries four payload bytes; the refusal test trims the last encoded byte so that
    // decoding fails.
    protocol::Frame chunk(const std::string& id) {
        file_transfer::FileChunk chunk{id, 0, 0, protocol::Bytes{1, 2, 3, 4}};
        return {static_cast<std::uint16_t>(MessageType::file_chunk),
                file_transfer::encode_file_chunk(chunk)};
    }
    // Sends the completion for the transfer, which moves an open route into phase 1.
    protocol::Frame complete(const std::string& id) {
        return {static_cast<std::uint16_t>(MessageType::file_complete),
                file_transfer::encode_file_complete({id, 10, 3})};
    }
    // Sends a cancel with reason "user", which moves an open route into phase 2.
    protocol::Frame cancel(const std::string& id) {
        return {static_cast<std::uint16_t>(MessageType::file_cancel),
                file_transfer::encode_file_cancel({id, "user"})};
    }

    // Looks the route up under file_routes_mutex and returns nullopt when it is missing, so a test
    // can assert removal with EXPECT_FALSE(route(...)).
    std::optional<FileRoute> route(const std::string& host_device, const std::string& id) {
        std::lock_guard lock(relay.routing_tables->file_routes_mutex);
        auto at = relay.routing_tables->file_transfer_routes.find(join_lines(host_device, id));
        if (at == relay.routing_tables->file_transfer_routes.end()) return std::nullopt;
        return at->second;
    }
    // The route must already exist, since the result of find is dereferenced without a check;
    // tests use this to place activity at a known clock value.
    void set_last_activity(const std::string& host_device, const std::string& id,
                           std::int64_t at_ns) {
        std::lock_guard lock(relay.routing_tables->file_routes_mutex);
        relay.routing_tables->file_transfer_routes.find(join_lines(host_device, id))
            ->second.last_activity = at_ns;
    }
    // Records the session as the published viewer for its device, which is what acknowledgement
    // resolution compares a route's viewer against.
    void publish_viewer(const SessionPtr& published) {
        std::lock_guard lock(relay.session_tables->sessions_mutex);
        relay.session_tables->published_viewers[published->device_id] = published;
    }

    // Members are initialised in declaration order, so the streams exist before relay writes into
    // them; err is read after a flush in the refusal test.
    std::ostringstream out, err;
    RelayServer::Impl relay{small_limits(), out, err};
    // These must follow relay because session() reads relay.session_tables.
    SessionPtr host = session(ConnectionRole::host, "host-a", "bms-1");
    SessionPtr viewer = session(ConnectionRole::viewer, "viewer-a", "bms-2", "host-a");
};

// The first start creates the route with token 1 under the key "host-a\nt1"; a second start with
// the same id on the same host connection is refused.
TEST_F(RoutingTables, FileStartCreatesRouteAndRefusesDuplicateOnSameHostConnection) {
    FileRouteDecision first = relay.router->relay_file_message(viewer, host, start("t1"));
    ASSERT_TRUE(first.forward);
    ASSERT_TRUE(first.created && first.route);
    EXPECT_EQ(first.route->key, "host-a\nt1");
    EXPECT_EQ(first.route->route_token, 1u);

    FileRouteDecision again = relay.router->relay_file_message(viewer, host, start("t1"));
    EXPECT_FALSE(again.forward);
    // An empty reason marks a refusal that is answered with a reply to the viewer rather than
    // reported as a skipped route.
    EXPECT_TRUE(again.reason.empty());
    EXPECT_EQ(again.reply, (FileStatus{"t1", "file-start", "rejected", 0, 0, "notes.txt",
                                       "duplicate_transfer_id"}));
    // The refusal leaves the existing route as it was, still holding token 1.
    EXPECT_EQ(route("host-a", "t1")->route_token, 1u);

    // A reconnected host (new session id) gets a fresh route under the same key.
    SessionPtr host_again = session(ConnectionRole::host, "host-a", "bms-9");
    // The same key on host session "bms-9" replaces the route: it takes the next token, 2, and the
    // new host session id.
    FileRouteDecision fresh = relay.router->relay_file_message(viewer, host_again, start("t1"));
    ASSERT_TRUE(fresh.forward);
    EXPECT_EQ(fresh.route->route_token, 2u);
    EXPECT_EQ(route("host-a", "t1")->host_session_id, "bms-9");
}

// The limit is per viewer connection: old_viewer's route on "bms-0" is not counted, while t1 on
// host-a and t2 on host-b bring "bms-2" to the limit of 2, so t3 is refused.
TEST_F(RoutingTables, ViewerConnectionLimitCountsAllHostsButNotOlderConnections) {
    SessionPtr other_host = session(ConnectionRole::host, "host-b", "bms-3");
    SessionPtr old_viewer = session(ConnectionRole::viewer, "viewer-a", "bms-0", "host-a");
    ASSERT_TRUE(relay.router->relay_file_message(old_viewer, host, start("old")).forward);
    ASSERT_TRUE(relay.router->relay_file_message(viewer, host, start("t1")).forward);
    ASSERT_TRUE(relay.router->relay_file_message(viewer, other_host, start("t2")).forward);

    FileRouteDecision refused = relay.router->relay_file_message(viewer, host, start("t3"));
    EXPECT_FALSE(refused.forward);
    EXPECT_EQ(refused.reply.reason, "too_many_active_transfers");
    // Nothing is left behind by a refused start.
    EXPECT_FALSE(route("host-a", "t3"));
}

// Phase 0 is open, a completion moves to phase 1 and a cancel to phase 2; once a route leaves
// phase 0, chunks and cancels are refused.
TEST_F(RoutingTables, PhasesRefuseOutOfOrderMessagesAndRollBack) {
    ASSERT_TRUE(relay.router->relay_file_message(viewer, host, start("t1")).forward);
    FileRouteDecision chunked = relay.router->relay_file_message(viewer, host, chunk("t1"));
    ASSERT_TRUE(chunked.forward);
    // A chunk on an open route is forwarded without creating a route or changing its phase.
    EXPECT_FALSE(chunked.created || chunked.transition);

    FileRouteDecision completing = relay.router->relay_file_message(viewer, host, complete("t1"));
    ASSERT_TRUE(completing.transition);
    EXPECT_EQ(completing.transition->phase, 1u);
    EXPECT_EQ(relay.router->relay_file_message(viewer, host, chunk("t1")).reason,
              "file_route_phase_invalid");
    EXPECT_EQ(relay.router->relay_file_message(viewer, host, cancel("t1")).reason,
              "file_route_phase_invalid");

    // A transition that never reached the host leaves the route open again.
    { FileRouteRollback rollback(*relay.router, &completing); }
    EXPECT_EQ(route("host-a", "t1")->phase, 0u);
    // Because of the rollback, the cancel that was refused in phase 1 is now accepted and moves
    // the route to phase 2.
    FileRouteDecision cancelling = relay.router->relay_file_message(viewer, host, cancel("t1"));
    EXPECT_EQ(cancelling.transition->phase, 2u);
    FileRouteRollback sent(*relay.router, &cancelling);
    // After disarm the destructor keeps the transition, as it would once the message has reached
    // the host.
    sent.disarm();
}

// Each refusal carries a reason naming either the decoded message or the route lookup, and is
// written to the error log.
TEST_F(RoutingTables, RefusalsNameTheMessageAndTheRoute) {
    // stranger targets the same host but has not started t1, so t1 is not found for it: routes
    // belong to the viewer connection that created them.
    SessionPtr stranger = session(ConnectionRole::viewer, "viewer-b", "bms-5", "host-a");
    ASSERT_TRUE(relay.router->relay_file_message(viewer, host, start("t1")).forward);
    struct Case {
        SessionPtr from;
        protocol::Frame frame;
        std::string reason;
    };
    protocol::Frame broken = chunk("t1");
    // Dropping one byte leaves a file_chunk frame that no longer decodes.
    broken.payload.resize(broken.payload.size() - 1);
    const Case cases[] = {
        {viewer, chunk("t9"), "file_route_not_found"},
        {stranger, chunk("t1"), "file_route_not_found"},
        {viewer, broken, "file_chunk_invalid"},
        {viewer,
         {static_cast<std::uint16_t>(MessageType::file_start), {'x'}},
         "file_start_invalid"},
        {viewer,
         {static_cast<std::uint16_t>(MessageType::clipboard), {'x'}},
         "file_message_invalid"},
    };
    // The refusal reason is printed with any failing expectation so the failing case can be
    // identified.
    for (const Case& c : cases) {
        FileRouteDecision decision = relay.router->relay_file_message(c.from, host, c.frame);
        EXPECT_FALSE(decision.forward) << c.reason;
        EXPECT_EQ(decision.reason, c.reason);
    }
    // Log output is buffered, so it is flushed before err is searched.
    relay.log.flush();
    EXPECT_NE(err.str().find("relay skipped file-ack route viewer=viewer-a host=host-a "
                             "reason=file_chunk_invalid: "),
              std::string::npos);

    // With the token counter set to 0, a new start is refused as exhausted instead of being given
    // token 0.
    relay.routing_tables->next_file_route_token = 0;
    EXPECT_EQ(relay.router->relay_file_message(viewer, host, start("t2")).reason,
              "file_route_token_exhausted");
}

// Rolling back a created route removes it only while it is still in phase 0.
TEST_F(RoutingTables, CreatedRouteRollsBackOnlyWhileStillOpen) {
    FileRouteDecision created = relay.router->relay_file_message(viewer, host, start("t1"));
    ASSERT_TRUE(relay.router->relay_file_message(viewer, host, complete("t1")).forward);
    // t1 is already in phase 1 because of the completion, so this rollback keeps it.
    rollback_created_file_route(*relay.routing_tables, *created.created);
    EXPECT_TRUE(route("host-a", "t1"));
    FileRouteDecision second = relay.router->relay_file_message(viewer, host, start("t2"));
    { FileRouteRollback rollback(*relay.router, &second); }
    EXPECT_FALSE(route("host-a", "t2"));
}

// A ticket is a snapshot of a route; it is acquired only while its token, sessions and phase still
// match the live route, and each acquisition counts one pending send.
TEST_F(RoutingTables, TicketsMatchTokenSessionsAndPhase) {
    FileRouteDecision created = relay.router->relay_file_message(viewer, host, start("t1"));
    FileRouteSnapshot ticket = *created.route;
    ASSERT_TRUE(acquire_file_route_ticket(*relay.routing_tables, ticket));
    EXPECT_EQ(route("host-a", "t1")->pending_sends, 1u);
    release_file_route_ticket(*relay.routing_tables, ticket);
    // A second release on zero pending sends leaves the count at 0.
    release_file_route_ticket(*relay.routing_tables, ticket);  // never below zero
    EXPECT_EQ(route("host-a", "t1")->pending_sends, 0u);

    FileRouteSnapshot other_phase = ticket;
    other_phase.phase = 1;
    FileRouteSnapshot other_token = ticket;
    other_token.route_token = 7;
    EXPECT_FALSE(acquire_file_route_ticket(*relay.routing_tables, other_phase));
    EXPECT_FALSE(acquire_file_route_ticket(*relay.routing_tables, other_token));
}

// With the 1000 ms timeout, a route stays at exactly base + 1000 ms and is pruned one nanosecond
// later unless it has a send in flight.
TEST_F(RoutingTables, IdleRoutesArePrunedStrictlyAfterTheTimeoutWithoutSendsInFlight) {
    FileRouteDecision busy = relay.router->relay_file_message(viewer, host, start("busy"));
    ASSERT_TRUE(relay.router->relay_file_message(viewer, host, start("idle")).forward);
    const std::int64_t base = 5000 * ms;
    set_last_activity("host-a", "busy", base);
    set_last_activity("host-a", "idle", base);
    // The ticket gives "busy" one pending send, which protects it from pruning.
    ASSERT_TRUE(acquire_file_route_ticket(*relay.routing_tables, *busy.route));

    // prune_idle_file_routes is called with this mutex held, and the rest of the test reads the
    // table directly under the same lock.
    std::lock_guard lock(relay.routing_tables->file_routes_mutex);
    prune_idle_file_routes(*relay.routing_tables, relay.options, base + 1000 * ms);
    // At an idle time of exactly 1000 ms both routes remain, since the idle time must exceed the
    // timeout.
    EXPECT_EQ(relay.routing_tables->file_transfer_routes.size(), 2u);
    prune_idle_file_routes(*relay.routing_tables, relay.options, base + 1000 * ms + 1);
    ASSERT_EQ(relay.routing_tables->file_transfer_routes.size(), 1u);
    EXPECT_EQ(relay.routing_tables->file_transfer_routes.begin()->first, "host-a\nbusy");
    // A clock that reads earlier than the route's activity never prunes it.
    prune_idle_file_routes(*relay.routing_tables, relay.options, base - 5000 * ms);
    EXPECT_EQ(relay.routing_tables->file_transfer_routes.size(), 1u);
}

// Whether an acknowledgement fits a route's phase depends on its message kind and status, while
// whether it counts as a rejection depends only on the acknowledgement itself.
TEST(RoutingFileAckRules, AcknowledgementsFitTheirPhase) {
    struct Case {
        std::uint32_t phase;
        std::string message;
        std::string status;
        bool matches;
        bool rejection;
    };
    // Phase 0 takes start and chunk acknowledgements, phase 1 completions and phase 2 cancels;
    // phase 7 still matches a file-cancel, and only failing statuses on file-start or file-chunk
    // count as rejections.
    const Case cases[] = {
        {0, "file-start", "accepted", true, false},
        {0, "file-chunk", "progress", true, false},
        {0, "file-start", "rejected", true, true},
        {0, "file-chunk", "failed", true, true},
        {0, "file-chunk", "ignored", true, true},
        {0, "file-complete", "completed", false, false},
        {0, "file-start", "progress", false, false},
        {1, "file-complete", "completed", true, false},
        {1, "file-complete", "failed", true, false},
        {1, "file-chunk", "progress", false, false},
        {2, "file-cancel", "cancelled", true, false},
        {2, "file-cancel", "ignored", true, false},
        {2, "file-complete", "completed", false, false},
        {7, "file-cancel", "rejected", true, false},
    };
    // On failure the phase and strings are printed, so the failing row can be identified.
    for (const Case& c : cases) {
        FileStatus status{"t", c.message, c.status, 0, 0, "", ""};
        EXPECT_EQ(file_ack_matches_phase(c.phase, status), c.matches)
            << c.phase << " " << c.message << " " << c.status;
        EXPECT_EQ(is_file_ack_rejection(status), c.rejection) << c.message << " " << c.status;
    }
}

// A terminal acknowledgement closes the route and takes a pending send, until
// finish_file_ack_route either reopens the route or removes it.
TEST_F(RoutingTables, TerminalAcknowledgementClosesTheRouteUntilItIsFinished) {
    // Resolution finds the viewer through the published viewers, so this one has to be published
    // first.
    publish_viewer(viewer);
    ASSERT_TRUE(relay.router->relay_file_message(viewer, host, start("t1")).forward);
    ASSERT_TRUE(relay.router->relay_file_message(viewer, host, complete("t1")).forward);

    FileStatus progress{"t1", "file-chunk", "progress", 4, 1, "", ""};
    // In phase 1 a chunk-progress acknowledgement fits no route.
    EXPECT_FALSE(relay.router->resolve_file_ack_route(host, progress));

    FileStatus completed{"t1", "file-complete", "completed", 10, 3, "", ""};
    std::optional<FileAckRoute> resolved = relay.router->resolve_file_ack_route(host, completed);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->viewer, viewer);
    EXPECT_TRUE(resolved->terminal);
    EXPECT_TRUE(route("host-a", "t1")->closing);
    // Resolving a terminal acknowledgement takes a pending send in the same step as it marks the
    // route as closing.
    EXPECT_EQ(route("host-a", "t1")->pending_sends, 1u);
    // While closing, the viewer's messages and further acknowledgements find no route.
    EXPECT_EQ(relay.router->relay_file_message(viewer, host, cancel("t1")).reason,
              "file_route_not_found");
    // A second resolution of the same completion is refused while the route is closing.
    EXPECT_FALSE(relay.router->resolve_file_ack_route(host, completed));

    // Not delivered: the route stays, open for another acknowledgement.
    finish_file_ack_route(*relay.routing_tables, resolved->route, false, true);
    EXPECT_FALSE(route("host-a", "t1")->closing);
    EXPECT_EQ(route("host-a", "t1")->pending_sends, 0u);
    // Delivered: the route is gone.
    resolved = relay.router->resolve_file_ack_route(host, completed);
    ASSERT_TRUE(resolved);
    // With these flags the delivered terminal acknowledgement removes the route.
    finish_file_ack_route(*relay.routing_tables, resolved->route, true, false);
    EXPECT_FALSE(route("host-a", "t1"));
}

// Routes remember the viewer's session id, so an acknowledgement is not delivered to another
// connection of the same viewer device.
TEST_F(RoutingTables, AcknowledgementForAReconnectedViewerRemovesTheRoute) {
    ASSERT_TRUE(relay.router->relay_file_message(viewer, host, start("t1")).forward);
    // The published viewer is now session "bms-7", not the "bms-2" that created t1.
    publish_viewer(session(ConnectionRole::viewer, "viewer-a", "bms-7", "host-a"));
    FileStatus accepted{"t1", "file-start", "accepted", 0, 0, "notes.txt", ""};
    EXPECT_FALSE(relay.router->resolve_file_ack_route(host, accepted));
    // Besides being refused, a route whose viewer has reconnected is removed.
    EXPECT_FALSE(route("host-a", "t1"));

    // Nor is an acknowledgement from another connection of the host delivered.
    publish_viewer(viewer);
    ASSERT_TRUE(relay.router->relay_file_message(viewer, host, start("t2")).forward);
    SessionPtr other_host = session(ConnectionRole::host, "host-a", "bms-8");
    // The acknowledgement comes from host session "bms-8", which does not own t2.
    EXPECT_FALSE(relay.router->resolve_file_ack_route(
        other_host, {"t2", "file-start", "accepted", 0, 0, "", ""}));
    // Unlike a reconnected viewer, an acknowledgement from another host connection leaves the
    // route in place.
    EXPECT_TRUE(route("host-a", "t2"));
}

// Removing a session removes every route it is part of, as viewer or as host, on any host device.
TEST_F(RoutingTables, LeavingSessionsTakeTheirRoutesAlong) {
    SessionPtr other_viewer = session(ConnectionRole::viewer, "viewer-b", "bms-4", "host-a");
    SessionPtr other_host = session(ConnectionRole::host, "host-b", "bms-3");
    SessionPtr prefix_host = session(ConnectionRole::host, "host", "bms-1");
    ASSERT_TRUE(relay.router->relay_file_message(viewer, host, start("t1")).forward);
    ASSERT_TRUE(relay.router->relay_file_message(other_viewer, host, start("t2")).forward);
    ASSERT_TRUE(relay.router->relay_file_message(viewer, other_host, start("t3")).forward);

    // "host" shares session id "bms-1" with host and is a prefix of "host-a", yet it matches no
    // route, so device and session must both match.
    remove_session_file_routes(*relay.routing_tables,
                               *prefix_host);  // same session id, other device
    EXPECT_EQ(relay.routing_tables->file_transfer_routes.size(), 3u);
    // The viewer's routes go on both host-a and host-b, while other_viewer's t2 stays.
    remove_session_file_routes(*relay.routing_tables, *viewer);
    EXPECT_FALSE(route("host-a", "t1"));
    EXPECT_FALSE(route("host-b", "t3"));
    EXPECT_TRUE(route("host-a", "t2"));
    remove_session_file_routes(*relay.routing_tables, *host);
    EXPECT_TRUE(relay.routing_tables->file_transfer_routes.empty());
}

// Grants hold host device, host session, viewer device and viewer session, and the table is keyed
// by viewer session id, as the contains("bms-5") check at the end shows.
TEST_F(RoutingTables, RuntimeGrantTable) {
    SessionPtr other_viewer = session(ConnectionRole::viewer, "viewer-b", "bms-4", "host-a");
    store_runtime_input_grant(*relay.routing_tables, {"host-a", "bms-1", "viewer-a", "bms-2"});
    store_runtime_input_grant(*relay.routing_tables, {"host-a", "bms-1", "viewer-b", "bms-4"});
    EXPECT_TRUE(has_runtime_input_grant(*relay.routing_tables, *host, *viewer));
    // Every field must match: a viewer session granted by another host connection does not.
    SessionPtr host_again = session(ConnectionRole::host, "host-a", "bms-9");
    EXPECT_FALSE(has_runtime_input_grant(*relay.routing_tables, *host_again, *viewer));

    // Erasing needs the host session as well as the viewer session; "bms-9" did not make the
    // grant, so nothing is removed.
    erase_runtime_input_grant(*relay.routing_tables, "bms-9",
                              "bms-2");  // another host session's: kept
    EXPECT_TRUE(has_runtime_input_grant(*relay.routing_tables, *host, *viewer));
    // Erasing by host session and viewer device removes only viewer-a's grant, and viewer-b's
    // stays.
    erase_runtime_input_grants_of_pair(*relay.routing_tables, "bms-1", "viewer-a");
    EXPECT_FALSE(has_runtime_input_grant(*relay.routing_tables, *host, *viewer));
    EXPECT_TRUE(has_runtime_input_grant(*relay.routing_tables, *host, *other_viewer));

    // An empty viewer session id finds no grant.
    EXPECT_FALSE(revoke_viewer_input_grant(*relay.routing_tables, ""));
    std::optional<RuntimeInputGrant> taken =
        revoke_viewer_input_grant(*relay.routing_tables, "bms-4");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->viewer_device_id, "viewer-b");
    EXPECT_FALSE(revoke_viewer_input_grant(*relay.routing_tables, "bms-4"));

    store_runtime_input_grant(*relay.routing_tables, {"host-a", "bms-1", "viewer-a", "bms-2"});
    store_runtime_input_grant(*relay.routing_tables, {"host-c", "bms-6", "viewer-c", "bms-5"});
    // Withdrawing by host session "bms-1" removes every grant of that session and keeps the grant
    // of "bms-6".
    withdraw_host_input_grants(*relay.routing_tables, "bms-1");
    EXPECT_EQ(relay.routing_tables->runtime_input_grants.size(), 1u);
    EXPECT_TRUE(relay.routing_tables->runtime_input_grants.contains("bms-5"));
}

// Direct-video tests start with the viewer taking video from host session "bms-1", with 100 queued
// bytes and no keyframe wait, so a real switch shows up as a reset queue.
class RoutingDirectVideo : public RoutingTables {
  protected:
    void SetUp() override {
        viewer->video_source_session_id = "bms-1";
        viewer->video_queue_bytes = 100;
        viewer->video_waiting_for_keyframe = false;
    }
    // Records an offer of a direct path from host session "bms-1" with the given signal id.
    void offer(const std::string& signal_id) {
        viewer->direct_video_offer_session_id = "bms-1";
        viewer->direct_video_offer_signal_id = signal_id;
    }
    // Marks a direct path from host session "bms-1" as already active with this signal id.
    void activate(const std::string& signal_id) {
        viewer->direct_video_session_id = "bms-1";
        viewer->direct_video_signal_id = signal_id;
    }
    // Begins and commits; returns whether a switch happened and whether it was accepted.
    std::pair<bool, bool> transition(DirectVideoTransition kind, const std::string& signal_id) {
        // A switch id of 0 means no switch was started and only accepted is meaningful, so commit
        // is skipped.
        DirectVideoSwitch started = begin_direct_video_transition(*viewer, *host, kind, signal_id);
        if (started.switch_id == 0) return {false, started.accepted};
        // A started switch stays pending between begin and commit.
        EXPECT_TRUE(viewer->video_transition_pending);
        return {true,
                commit_direct_video_transition(*viewer, *host, kind, signal_id, started.switch_id)};
    }
};

// Activation needs an offer from the host's session with the same signal id, and video sourced
// from that session.
TEST_F(RoutingDirectVideo, ActivationNeedsTheOfferOfThisHostSession) {
    // Without an offer, activation is refused and does not switch.
    EXPECT_EQ(transition(DirectVideoTransition::active, "s1"), std::make_pair(false, false));
    offer("s1");
    // The offer is for "s1", so signal "s2" does not match it.
    EXPECT_EQ(transition(DirectVideoTransition::active, "s2"), std::make_pair(false, false));
    viewer->video_source_session_id = "bms-0";
    // With the video source on "bms-0", the offer from "bms-1" does not apply.
    EXPECT_EQ(transition(DirectVideoTransition::active, "s1"), std::make_pair(false, false));
    viewer->video_source_session_id = "bms-1";

    const std::uint64_t generation = viewer->video_queue_generation;
    // The switch records the direct path, clears pending, bumps the queue generation from g to g +
    // 1, empties the queue and waits for a keyframe.
    EXPECT_EQ(transition(DirectVideoTransition::active, "s1"), std::make_pair(true, true));
    EXPECT_EQ(viewer->direct_video_session_id, "bms-1");
    EXPECT_EQ(viewer->direct_video_signal_id, "s1");
    EXPECT_FALSE(viewer->video_transition_pending);
    EXPECT_EQ(viewer->video_queue_generation, generation + 1);
    EXPECT_EQ(viewer->video_queue_bytes, 0u);
    EXPECT_TRUE(viewer->video_waiting_for_keyframe);

    // Repeating the active path neither switches nor resets the queue.
    viewer->video_queue_bytes = 50;
    // Activating the path that is already active is accepted without a switch, so the 50 queued
    // bytes stay.
    EXPECT_EQ(transition(DirectVideoTransition::active, "s1"), std::make_pair(false, true));
    EXPECT_EQ(viewer->video_queue_bytes, 50u);
}

// Negotiating and fallback only start a switch when a direct path is active; otherwise they are
// accepted and nothing changes.
TEST_F(RoutingDirectVideo, NegotiatingAndFallbackSwitchOnlyAwayFromAnActivePath) {
    offer("s1");
    EXPECT_EQ(transition(DirectVideoTransition::negotiating, "s1"), std::make_pair(false, true));
    EXPECT_EQ(transition(DirectVideoTransition::fallback, "s1"), std::make_pair(false, true));
    // Neither call switched, so the 100 queued bytes set in SetUp are untouched.
    EXPECT_EQ(viewer->video_queue_bytes, 100u);

    activate("s1");
    // From an active path, negotiating drops the active session but keeps the pending offer.
    EXPECT_EQ(transition(DirectVideoTransition::negotiating, "s1"), std::make_pair(true, true));
    EXPECT_TRUE(viewer->direct_video_session_id.empty());
    EXPECT_EQ(viewer->direct_video_offer_signal_id, "s1");  // negotiation goes on

    activate("s1");
    // From an active path, fallback drops both the active path and the offer.
    EXPECT_EQ(transition(DirectVideoTransition::fallback, "s1"), std::make_pair(true, true));
    EXPECT_TRUE(viewer->direct_video_session_id.empty());
    EXPECT_TRUE(viewer->direct_video_offer_session_id.empty());

    // A fallback is accepted even for another host session's video, without a switch.
    viewer->video_source_session_id = "bms-0";
    // Even when the video source is another host session, a fallback is accepted, but it does not
    // switch.
    EXPECT_EQ(transition(DirectVideoTransition::fallback, "s1"), std::make_pair(false, true));
}

// A switch is tied to the publication id it began under, and a change of that id before commit
// makes the commit fail and leaves no direct path.
TEST_F(RoutingDirectVideo, OvertakenSwitchDoesNotCommit) {
    offer("s1");
    DirectVideoSwitch started =
        begin_direct_video_transition(*viewer, *host, DirectVideoTransition::active, "s1");
    ASSERT_NE(started.switch_id, 0u);
    viewer->publication_id += 1;  // a publication took over meanwhile
    EXPECT_FALSE(commit_direct_video_transition(*viewer, *host, DirectVideoTransition::active, "s1",
                                                started.switch_id));
    EXPECT_TRUE(viewer->direct_video_session_id.empty());

    // With publication_id at its maximum the next switch id comes out as 1, never the 0 that means
    // no switch.
    viewer->publication_id = std::numeric_limits<std::uint64_t>::max();
    started = begin_direct_video_transition(*viewer, *host, DirectVideoTransition::active, "s1");
    EXPECT_EQ(started.switch_id, 1u);  // 0 is skipped
}

// Only these exact lowercase strings map to transitions; any other text, including a differently
// cased one, gives no transition.
TEST(RoutingDirectVideoKinds, OnlyTheThreeTransitionsAreTransitions) {
    EXPECT_EQ(direct_video_transition_of("webrtc-active"), DirectVideoTransition::active);
    EXPECT_EQ(direct_video_transition_of("webrtc-negotiating"), DirectVideoTransition::negotiating);
    EXPECT_EQ(direct_video_transition_of("webrtc-fallback"), DirectVideoTransition::fallback);
    EXPECT_FALSE(direct_video_transition_of("offer"));
    EXPECT_FALSE(direct_video_transition_of("webrtc-Active"));
}

}  // namespace
}  // namespace brenmarlow::server
