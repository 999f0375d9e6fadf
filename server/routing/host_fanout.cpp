/*
 * Relays one host frame to the host's viewer-side sessions, or to its cursor recipients when the
 * target asks for those. The recipient list is gathered first, and then the host session is
 * confirmed current under its fan-out mutex and the sessions mutex. One shared copy of the frame
 * is posted to each recipient's writer whose lease allows the frame's capability. Completion
 * callbacks count relayed clipboard frames and bytes and close any recipient whose write failed.
 * `delivered` counts posts, not finished writes.
 */
#include <mutex>
#include <vector>

#include "server/core/relay_counters.h"
#include "server/frame_routing.h"
#include "server/sessions/device_routes.h"
#include "server/sessions/publication.h"
#include "server/sessions/session_tables.h"

namespace brenmarlow::server {
namespace {

// Capability bits checked against each recipient's lease: clipboard frames need the clipboard bit,
// every other frame the stream bit.
constexpr std::uint64_t stream_capability = 1;
constexpr std::uint64_t clipboard_capability = 8;

}  // namespace

HostFanOutResult FrameRouter::fan_out_host_frame(const SessionPtr& host,
                                                 const protocol::Frame& frame,
                                                 HostFanOutTarget target) {
    ClientSession& h = *host;
    // Gathered before any lock is taken. A recipient that goes stale afterwards is caught later by
    // the route checks on its own writer.
    std::vector<SessionPtr> recipients =
        target == HostFanOutTarget::cursor_recipients
            ? cursor_recipients_of_host(session_tables_, options_, h.device_id)
            : viewer_sessions_of_host(session_tables_, options_, h.device_id);
    HostFanOutResult result{false, 0};
    {
        // Fan-out mutex first, then the sessions mutex. Grants and revokes take the same fan-out
        // mutex, so the currency check cannot interleave with them.
        std::lock_guard fanout(h.route_state->fanout_mutex);
        std::lock_guard sessions(session_tables_.sessions_mutex);
        result.current = is_host_side_session_current(session_tables_, h);
    }
    // A stale host or an empty list returns before any frame is copied. `delivered` stays 0, and
    // `current` tells the two cases apart.
    if (!result.current || recipients.empty()) {
        return result;
    }
    const bool clipboard = frame.message_type() == protocol::MessageType::clipboard;
    const std::uint64_t capability = clipboard ? clipboard_capability : stream_capability;
    // One copy of the frame for every recipient. Each recipient's writer runs the send
    // boundary for it, so one viewer that cannot keep up never holds the host or the others.
    auto shared = std::make_shared<const protocol::Frame>(frame);
    for (const SessionPtr& recipient : recipients) {
        if (!lease_allows_capability(options_, recipient, capability)) {
            continue;
        }
        // Weak, so a queued callback does not keep the session alive. If the session is already
        // gone when a failure is reported, there is nothing to close.
        std::weak_ptr<ClientSession> weak_recipient = recipient;
        boundary_.post_non_video_on_route(
            host, recipient, shared, is_host_route(h, *recipient), {},
            [this, clipboard, bytes = frame.payload.size(), weak_recipient](RouteSendResult sent) {
                if (sent == RouteSendResult::sent && clipboard) {
                    counters_.relayed_clipboards.fetch_add(1);
                    counters_.relayed_clipboard_bytes.fetch_add(bytes);
                } else if (sent == RouteSendResult::send_failed) {
                    if (SessionPtr failed = weak_recipient.lock()) boundary_.close_session(failed);
                }
            });
        // Counted at posting time. A post that later ends as destination_replaced is still
        // included.
        ++result.delivered;
    }
    return result;
}

}  // namespace brenmarlow::server
