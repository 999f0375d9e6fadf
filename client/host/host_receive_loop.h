#pragma once
// The host's relay reader: one thread receives every frame on the host connection and acts on
// it (input, clipboard, relay errors, files, input control, stream control, signals, Agent
// requests, the leased host's authorization requests). It answers through the connection's
// send gate like every other sender. Also the host's clipboard thread and the input-control
// sender the viewer shares.
//
// Threading: host_receive_loop is the connection's only reader ("host-receive"); it owns no
// state and works on the references in HostReceiveContext. HostInputGrantTable is guarded by
// its own mutex. HostInputCounters are written by the receive thread only.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "client/host/host_session_hooks.h"
#include "client/host/host_session_state.h"
#include "client/host/host_video_pipeline.h"
#include "stream/client_options.h"
#include "stream/relay_registration.h"
#include "stream/session_control.h"
#include "stream/session_messages.h"

namespace brenmarlow::client {

// Decimal length of the viewer id, ":", the viewer id, then the viewer session id.
std::string make_viewer_identity(std::string_view viewer, std::string_view viewer_session_id);

class HostInputGrantTable {
  public:
    void grant(const std::string& viewer, const std::string& viewer_session_id);
    bool is_granted(const std::string& viewer, const std::string& viewer_session_id) const;
    // Removes every entry of the viewer (of that session only when it is not empty); returns
    // the removed (identity, session id) pairs.
    std::vector<std::pair<std::string, std::string>> revoke(const std::string& viewer,
                                                            const std::string& viewer_session_id);
    bool empty() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<std::string, std::string>> entries_;
};

struct HostInputCounters {
    std::uint64_t applied = 0;
    std::uint64_t rejected = 0;
    std::uint64_t unauthorized = 0;
    std::uint64_t invalid = 0;
};

// "file-start", "file-chunk", "file-complete", "file-cancel" or "unknown-file-message".
std::string file_message_kind_name(std::uint16_t type);
// The refusal of a file frame, filled with what the frame carries when it decodes.
file_transfer::FileStatus make_rejected_file_status(const protocol::Frame& frame,
                                                    const std::string& reason);

// Sends a file status (type 15) under the blocking gate; a failure stops the session with
// "file ack send failed: " and gives false.
bool send_file_status(HostConnection& connection, SessionStopState& stop, StreamLog& log,
                      const file_transfer::FileStatus& status);

struct HostReceiveContext {
    SessionStopState& stop;
    StreamLog& log;
    HostConnection& connection;
    HostLeaseAuthorizer* authorizer;  // null: a legacy session without the agent pipe
    const ClientOptions& options;
    SharedCaptureBounds& capture_bounds;
    HostInputGrantTable& grants;
    HostInputCounters& counters;
    RemoteInputSink* input;  // null: events are counted as rejected
    ClipboardSink* clipboard;
    std::mutex& clipboard_mutex;
    InputConsentSink* consent;  // null: prompt requests are discarded
    std::uint64_t session_generation;
    HostStreamState& stream;
    H264KeyframeRequestLatch& latch;
    FileReceiverSink* files;  // null with a receive_dir: file frames are refused
    AgentActionRunner* agent;
    const RelayErrorTexts& errors;
    // Set to "host registration rejected: " + explanation when the relay refused the host with
    // a terminal reason; guarded by stop.mutex.
    std::string& terminal_refusal;
};

// One frame; an exception means the loop must end.
void dispatch_host_frame(HostReceiveContext& context, const protocol::Frame& frame);
// Receives and dispatches until the session stops; a failure stops it with "receive stopped: ".
void host_receive_loop(HostReceiveContext& context);

// Polls the local clipboard every 500 ms and sends changes (type 4).
void run_host_clipboard_loop(SessionStopState& stop, StreamLog& log, std::mutex& clipboard_mutex,
                             ClipboardSink& clipboard, HostConnection& connection);

}  // namespace brenmarlow::client
