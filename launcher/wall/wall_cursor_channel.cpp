/*
 * Keeps a second relay connection on its own thread for cursor updates only. The CursorChannel
 * constructor copies the config and hands the thread pointers to its own running flag and wake,
 * and to the caller's session and security settings. Each attempt connects, forwards cursor
 * updates to the session and sleeps on the socket or the wake until the next two-second heartbeat.
 * Any failure pauses two seconds in slices, then reconnects. stop clears the flag, signals the
 * wake and joins.
 */
#include "launcher/wall/wall_cursor_channel.h"

#include <pthread.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "launcher/wall/wall_tile_connection.h"
#include "launcher/wall/wall_tile_decode.h"
#include "protocol/wait_time.h"
#include "stream/relay_connect.h"

namespace brenmarlow::launcher {

namespace {

constexpr auto heartbeat_interval = std::chrono::seconds(2);
constexpr std::int64_t retry_pause_ms = 2000;

bool keeps_going(const CursorChannelArgs& args) {
    // The channel runs only while both its own flag is set and the session has not been stopped.
    return args.running->load(std::memory_order_acquire) && !stop_requested(*args.session);
}

void run_attempt(const CursorChannelArgs& args) {
    const ScreenWallViewerConfig& config = args.config;
    ScreenWallSession& session = *args.session;
    net::TcpSocket socket;
    // Declared after the socket, the attachment is destroyed first, so the session detaches the
    // socket before it closes on every way out of the attempt.
    SessionSocketAttachment attachment(session);
    // Registers with role "viewer-cursor", capability mask 1 and no video codecs.
    open_wall_connection(socket, attachment, config, "viewer-cursor", 1, {}, *args.send_security);
    auto heartbeat_due = std::chrono::steady_clock::now() + heartbeat_interval;
    while (args.running->load(std::memory_order_acquire)) {
        if (stop_requested(session)) {
            break;
        }
        std::optional<protocol::Frame> frame =
            net::poll_secured_frame(socket, *args.receive_security);
        if (frame) {
            // Only cursor updates and errors are acted on; every other type is dropped. An error
            // throws into the retry pause.
            if (frame->message_type() == protocol::MessageType::cursor_update) {
                handle_wall_cursor_update(session, *frame);
            } else if (frame->message_type() == protocol::MessageType::error) {
                throw std::runtime_error("cursor channel error: " +
                                         std::string(protocol::as_text(frame->payload)));
            }
        } else {
            // The channel sends nothing but heartbeats: it sleeps until the next one unless the
            // relay sends, the channel is stopped (its wake) or the session stops (which shuts
            // the socket down).
            wait_socket_or_wake(
                socket.native_handle(), *args.wake,
                protocol::wait_ms_until(heartbeat_due, std::chrono::steady_clock::now()));
        }
        // The heartbeat is checked after both branches, so a steady stream of cursor updates
        // cannot hold it back.
        const auto now = std::chrono::steady_clock::now();
        if (now >= heartbeat_due) {
            net::send_secured_frame_untimed(socket, protocol::MessageType::heartbeat, {},
                                               *args.send_security);
            // The next heartbeat is timed from now, so a late one does not trigger a burst of
            // catch-up heartbeats.
            heartbeat_due = now + heartbeat_interval;
        }
    }
}

}  // namespace

void run_cursor_channel(CursorChannelArgs args) {
    pthread_setname_np(pthread_self(), "wall-cursor");
    while (keeps_going(args)) {
        try {
            // Any failure unwinds the attempt, which closes its socket, before the pause. The
            // pause ends early once the running flag clears.
            run_attempt(args);
        } catch (const std::exception&) {
            // Never shown: the tile keeps the cursor its video frames carry.
            pause_in_slices(*args.session, retry_pause_ms,
                            [&] { return args.running->load(std::memory_order_acquire); });
        }
    }
}

CursorChannel::CursorChannel(ScreenWallSession& session, const ScreenWallViewerConfig& config,
                             const net::TransportSecurity& send_security,
                             const net::TransportSecurity& receive_security) {
    // The pointers refer to this object's members and to the caller's session and security
    // objects. These must outlive the thread, which stop, also called by the destructor, joins.
    CursorChannelArgs args{copy_construct_viewer_config(config),
                           &running_,
                           &wake_,
                           &session,
                           &send_security,
                           &receive_security};
    thread_ =
        std::thread([moved = std::move(args)]() mutable { run_cursor_channel(std::move(moved)); });
}

void CursorChannel::stop() {
    // The release store pairs with the acquire loads in the thread. The signal cuts short an idle
    // wait, so the join does not wait out the heartbeat time-out.
    running_.store(false, std::memory_order_release);
    wake_.signal();
    // The joinable check makes later calls to stop do nothing.
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace brenmarlow::launcher
