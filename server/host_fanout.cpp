/*
 * Sends one host frame to every viewer or cursor recipient of the host's device whose lease allows
 * the frame's capability. It counts deliveries and clipboard traffic as it goes. A failed send
 * closes only that recipient. If the host's own route is reported replaced, the loop stops and the
 * result is marked not current.
 */
#include <mutex>
#include <vector>

#include "server/device_routes.h"
#include "server/frame_routing.h"

namespace brenmarlow::server {
namespace {

constexpr std::uint64_t stream_capability = 1;
constexpr std::uint64_t clipboard_capability = 8;

}  // namespace

HostFanOutResult fan_out_host_frame(RelayServer::Impl& relay, const SessionPtr& host,
                                    const protocol::Frame& frame, HostFanOutTarget target) {
    ClientSession& h = *host;
    std::vector<SessionPtr> recipients = target == HostFanOutTarget::cursor_recipients
                                             ? relay.cursor_recipients_of_host(h.device_id)
                                             : relay.viewer_sessions_of_host(h.device_id);
    // With no recipients, the host's fan-out mutex and then the relay's sessions mutex are taken,
    // in that order, to check whether the host session is still current.
    if (recipients.empty()) {
        std::lock_guard fanout(h.route_state->fanout_mutex);
        std::lock_guard sessions(relay.sessions_mutex);
        return {relay.is_host_side_session_current(h), 0};
    }
    const bool clipboard = frame.message_type() == protocol::MessageType::clipboard;
    // Clipboard frames need the clipboard capability; every other message type is checked against
    // the stream capability.
    const std::uint64_t capability = clipboard ? clipboard_capability : stream_capability;
    HostFanOutResult result{true, 0};
    for (const SessionPtr& recipient : recipients) {
        if (!relay.lease_allows_capability(recipient, capability)) {
            continue;
        }
        switch (
            relay.send_non_video_on_route(host, recipient, frame, is_host_route(h, *recipient))) {
            case RouteSendResult::sent:
                if (clipboard) {
                    relay.relayed_clipboards.fetch_add(1);
                    relay.relayed_clipboard_bytes.fetch_add(frame.payload.size());
                }
                ++result.delivered;
                break;
            // The host was replaced mid fan-out, so the remaining recipients are skipped and
            // delivered keeps the count reached so far.
            case RouteSendResult::source_replaced:
                result.current = false;
                return result;
            case RouteSendResult::send_failed:
                // One viewer that cannot keep up must not hold the others back.
                relay.close_session(recipient);
                break;
            // Only this recipient was replaced; it is neither counted nor closed.
            case RouteSendResult::destination_replaced:
                break;
        }
    }
    return result;
}

}  // namespace brenmarlow::server
