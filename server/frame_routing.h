#pragma once
// Routing of everything but video between hosts, viewers and cursor channels: input control
// and runtime input grants, stream signals with the direct video switch, file-transfer routes,
// agent control, the host's clipboard and cursor fan-out and status requests. Their tables are
// the relay's RoutingTables (server/routing/routing_tables.h).
//
// Threading: every operation runs on the worker thread of the session whose frame it handles
// (or of the session being published or removed) and is safe to run on many workers at once.
// `input_grants_mutex`, `file_routes_mutex` and `frame_statistics_mutex` are each taken alone,
// only inside the operations that own their tables, and never while a frame is written or a
// line is logged. No operation here holds a relay lock while it sends; every send goes through
// the relay's send boundary (`RelaySendBoundary`, server/routing/send_boundary.h).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/control.h"
#include "protocol/file_transfer.h"
#include "protocol/frame.h"
#include "protocol/media.h"
#include "protocol/status.h"
#include "server/core/client_session.h"
#include "server/routing/routing_types.h"
#include "server/routing/send_boundary.h"
#include "server/server_options.h"

namespace brenmarlow::server {

class FrameRouter;
class LeaseGate;
class RelayFailures;
class RelayLog;
class VideoRelay;
struct RelayCounters;
struct RoutingTables;
struct SessionTables;

// True when a send from source to destination runs along a host's route to one of its viewers.
bool is_host_route(const ClientSession& source, const ClientSession& destination);

// ---- Dispatch ----

// ---- Input control and runtime input grants ----

// Grant table. Each takes input_grants_mutex for its whole duration and nothing else.
// Removes and returns the grant of a viewer session; an empty id gives nothing.
std::optional<RuntimeInputGrant> revoke_viewer_input_grant(RoutingTables& routing_tables,
                                                           const std::string& viewer_session_id);
// Removes every grant given by a host session.
void withdraw_host_input_grants(RoutingTables& routing_tables, const std::string& host_session_id);
void erase_runtime_input_grant(RoutingTables& routing_tables, const std::string& host_session_id,
                               const std::string& viewer_session_id);
void erase_runtime_input_grants_of_pair(RoutingTables& routing_tables,
                                        const std::string& host_session_id,
                                        const std::string& viewer_device_id);
void store_runtime_input_grant(RoutingTables& routing_tables, const RuntimeInputGrant& grant);
bool has_runtime_input_grant(RoutingTables& routing_tables, const ClientSession& host,
                             const ClientSession& viewer);

// ---- Stream signals ----

struct SignalViewer {
    SessionPtr viewer;          // empty when none qualifies
    bool host_current = false;  // the host is the published host of its device
};

// The published viewer of viewer_device_id that targets the host, found only while the host is
// the published host of its device.
SignalViewer find_signal_viewer(SessionTables& session_tables, const ClientSession& host,
                                const std::string& viewer_device_id);
// The published viewer of viewer_device_id that targets host_device_id and has exactly that
// session id; empty when any argument is empty.
SessionPtr find_published_viewer(SessionTables& session_tables, const std::string& host_device_id,
                                 const std::string& viewer_device_id,
                                 const std::string& viewer_session_id);

// Kinds of the direct video transitions.
enum class DirectVideoTransition : int { active = 0, negotiating = 1, fallback = 2 };
std::optional<DirectVideoTransition> direct_video_transition_of(std::string_view action);

struct DirectVideoSwitch {
    bool accepted = false;
    std::uint64_t switch_id = 0;  // 0 when no switch began
};
// Both run under the viewer's video_mutex, which they take themselves.
DirectVideoSwitch begin_direct_video_transition(ClientSession& viewer, const ClientSession& host,
                                                DirectVideoTransition kind,
                                                std::string_view signal_id);
bool commit_direct_video_transition(ClientSession& viewer, const ClientSession& host,
                                    DirectVideoTransition kind, std::string_view signal_id,
                                    std::uint64_t switch_id);

// ---- File-transfer routes ----

struct FileAckRoute {
    SessionPtr viewer;
    FileRouteSnapshot route;
    bool terminal = false;
};

// Undoes what a forwarded file message changed in the route table (a route it created, or the
// phase it moved to) unless disarmed after the frame was sent. A failure of the undo stops the
// relay under "file_ack_terminal_transition_rollback". Belongs to one thread.
class FileRouteRollback {
  public:
    // decision may be null (nothing to undo); it must outlive the guard.
    FileRouteRollback(FrameRouter& router, const FileRouteDecision* decision,
                      SessionPtr session = nullptr)
        : router_(router), decision_(decision), session_(std::move(session)) {}
    ~FileRouteRollback() { run(); }
    FileRouteRollback(const FileRouteRollback&) = delete;
    FileRouteRollback& operator=(const FileRouteRollback&) = delete;

    void disarm() noexcept { armed_ = false; }
    // Undoes now (once); later calls and the destructor do nothing.
    void run() noexcept;

  private:
    FrameRouter& router_;
    const FileRouteDecision* decision_;
    SessionPtr session_;
    bool armed_ = true;
};

// Erases every route of a session that is going away.
void remove_session_file_routes(RoutingTables& routing_tables, const ClientSession& session);

// Route table steps; each takes file_routes_mutex for its whole duration.
bool acquire_file_route_ticket(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot);
void release_file_route_ticket(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot);
void finish_file_ack_route(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot,
                           bool erase, bool clear_closing);
void erase_file_route(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot);
void rollback_created_file_route(RoutingTables& routing_tables, const FileRouteSnapshot& snapshot);
void rollback_file_route_transition(RoutingTables& routing_tables,
                                    const FileRouteSnapshot& snapshot);
// Erases routes idle for longer than file_transfer_route_idle_timeout_ms with no send in
// flight. now_ns is steady-clock nanoseconds; the caller holds file_routes_mutex.
void prune_idle_file_routes(RoutingTables& routing_tables, const ServerOptions& options,
                            std::int64_t now_ns);
// The steady clock in nanoseconds, the time base of the route table.
std::int64_t file_route_clock_ns();

bool is_file_ack_rejection(const file_transfer::FileStatus& status);
bool file_ack_matches_phase(std::uint32_t phase, const file_transfer::FileStatus& status);

// ---- Status requests ----

struct StatusRequest {
    std::string token;
    std::string auth_nonce;
    std::string token_proof;
    std::uint64_t auth_timestamp_ms = 0;
    bool has_auth_nonce = false;
    bool has_token_proof = false;
    bool has_auth_timestamp_ms = false;
};

// Throws std::invalid_argument "Invalid status field: auth_timestamp_ms" for a bad time.
StatusRequest parse_status_request(std::string_view text);
bool verify_status_token_proof(const StatusRequest& request, std::string_view token);
std::string build_status_response(const protocol::ServerStatus& status);
// Latest-frame figures and lost sequences of an accepted host video frame.
void record_video_frame_statistics(RoutingTables& routing_tables, RelayCounters& counters,
                                   const ClientSession& host,
                                   const protocol::VideoFrameView& frame_view);
// Drops the host device's sequence while it is still this host session's.
void forget_frame_sequence_of(RoutingTables& routing_tables, const ClientSession& host);

// ---- Agent control ----

// Least agent control version a host needs for a request action; 0 for an unknown action.
std::uint32_t required_agent_control_version(std::string_view action);

// ---- Host clipboard and cursor fan-out ----

enum class HostFanOutTarget { cursor_recipients, viewers };

struct HostFanOutResult {
    bool current = false;         // the sender was still current when the fan-out ended
    std::uint64_t delivered = 0;  // recipients whose writers were handed the frame
};

// The routing operations that send, close or read the relay's figures: built by the relay from
// the parts they use, its send boundary (sends, answers and closes), its failure reporting,
// its video operations and its lease gate, which answers a host's agent_challenge and
// lease_accepted in lease mode. Lives as long as the relay.
class FrameRouter {
  public:
    FrameRouter(SessionTables& session_tables, RoutingTables& routing_tables,
                RelayCounters& counters, VideoRelay& video, LeaseGate& leases,
                RelaySendBoundary& boundary, RelayFailures& failures, const ServerOptions& options,
                RelayLog& log)
        : session_tables_(session_tables),
          routing_tables_(routing_tables),
          counters_(counters),
          video_(video),
          leases_(leases),
          boundary_(boundary),
          failures_(failures),
          options_(options),
          log_(log) {}
    FrameRouter(const FrameRouter&) = delete;
    FrameRouter& operator=(const FrameRouter&) = delete;

    // Dispatch.
    // One received frame of a registered connection, by role and type. A video frame's payload may
    // move out of `frame`. False ends the connection.
    bool relay_frame(const SessionPtr& session, protocol::Frame& frame);
    // A viewer's input, clipboard or file message towards its host.
    bool relay_viewer_frame_to_host(const SessionPtr& viewer, const protocol::Frame& frame);

    // Input control and runtime input grants.
    // A viewer's input_control frame; only "request" is accepted. Always true.
    bool handle_input_control_request(const SessionPtr& viewer, const protocol::Frame& frame);
    // A host's input_control frame: grant, deny or revoke. Always true.
    bool handle_host_input_control(const SessionPtr& host, const protocol::Frame& frame);
    // Records the runtime grant and tells both ends; false when it could not reach both.
    bool publish_runtime_input_grant(const SessionPtr& host, const SessionPtr& viewer,
                                     std::string_view request_id);
    // The grants a newly published session starts with; false ends its connection.
    bool publish_initial_input_grants(const SessionPtr& session);
    // Tells the host that the relay withdrew a grant (no notice when the host moved on).
    void notify_host_runtime_input_revoked(const RuntimeInputGrant& grant, std::string_view reason);

    // Stream signals.
    // Both return false only when the sender turned out not current or the send reported
    // source_replaced.
    bool relay_stream_signal_to_host(const SessionPtr& viewer,
                                     const protocol::StreamSignal& signal);
    bool relay_stream_signal_to_viewer(const SessionPtr& host,
                                       const protocol::StreamSignal& signal);

    // File-transfer routes.
    // A viewer's file_start, file_chunk, file_complete or file_cancel towards its host. Never
    // throws for a bad payload: the decision carries the refusal.
    FileRouteDecision relay_file_message(const SessionPtr& viewer, const SessionPtr& host,
                                         const protocol::Frame& frame);
    // Answers a decision whose `forward` is false: the file_ack reply or the error frame, with its
    // log line.
    void act_on_refused_file_decision(const SessionPtr& viewer, const SessionPtr& host,
                                      const FileRouteDecision& decision);
    // A host's file_ack; false only when the send reported source_replaced.
    bool relay_file_ack(const SessionPtr& host, const protocol::Frame& frame);
    std::optional<FileAckRoute> resolve_file_ack_route(const SessionPtr& host,
                                                       const file_transfer::FileStatus& status);

    // Status requests.
    protocol::ServerStatus collect_status_snapshot();
    // Answers the first frame of a connection that asked for the relay's status.
    void handle_status_request(const SessionPtr& session, const protocol::Bytes& payload);

    // Agent control.
    // Both return false only when the send reported source_replaced.
    bool handle_viewer_agent_control(const SessionPtr& viewer, const protocol::Frame& frame);
    bool relay_agent_control_result(const SessionPtr& host, const protocol::Frame& frame);

    // Host clipboard and cursor fan-out.
    HostFanOutResult fan_out_host_frame(const SessionPtr& host, const protocol::Frame& frame,
                                        HostFanOutTarget target);

  private:
    friend class FileRouteRollback;

    SessionTables& session_tables_;
    RoutingTables& routing_tables_;
    RelayCounters& counters_;
    VideoRelay& video_;
    LeaseGate& leases_;
    RelaySendBoundary& boundary_;
    RelayFailures& failures_;
    const ServerOptions& options_;
    RelayLog& log_;
};

}  // namespace brenmarlow::server
