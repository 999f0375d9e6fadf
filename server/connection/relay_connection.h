#pragma once
// One accepted relay connection, whatever it registers as: its socket and transport keys, the
// send gate its writers share, the outbound queue and writer thread, and the relay fences.
//
// Threading: a RelayConnection is shared by std::shared_ptr among the relay's tables and
// threads and never copied. Only the connection's own threads write its socket: its writer
// (every frame but video, from `outbound`) and, for a viewer, its video writer on the relay's
// writer pool; both hold `send_gate` for each frame (the video writer from its first byte to
// its last, across pool runs) and the writer goes first. The relay fences (`active_relays`,
// `closing`) are guarded by `activity_mutex`. The socket's descriptor is released only when
// the last owner lets go; other threads end the connection with shutdown (TcpSocket::close),
// never by closing the descriptor.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "protocol/net/send_gate.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "server/connection/outbound_queue.h"
#include "server/connection/payload_recycler.h"
#include "server/connection/ranked_mutex.h"

namespace brenmarlow::server {

// Bounds of one connection's outbound queue (video has its own, see the video sender).
inline constexpr std::size_t max_outbound_tasks = 1024;
inline constexpr std::uint64_t max_outbound_bytes = 16 * 1024 * 1024;

struct RelayConnection {
    explicit RelayConnection(net::TcpSocket accepted) : socket(std::move(accepted)) {}
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    net::TcpSocket socket;

    net::TransportEncryptionMode transport_mode = net::TransportEncryptionMode::disabled;
    // Both directions' keys, derived once when the first frame fixes transport_mode and wiped
    // with the session; set by its worker before any other thread sends to it.
    net::KeyedTransportSecurity send_security;
    net::KeyedTransportSecurity receive_security;
    protocol::RelaySendGate send_gate;
    // Payload buffers of frames this connection received, back from their last holder.
    std::shared_ptr<PayloadRecycler> payload_recycler = std::make_shared<PayloadRecycler>();

    // Every frame but video waits here for the connection's writer thread ("relay-writer"),
    // started at the first frame and joined by the connection's clean-up (or the relay's end).
    OutboundQueue outbound{max_outbound_tasks, max_outbound_bytes};
    std::thread writer_thread;

    // Relay fences.
    RankedMutex activity_mutex{LockRank::activity};
    std::condition_variable_any activity_idle;
    std::uint64_t active_relays = 0;
    std::uint64_t closing = 0;
};

// Shuts down one or both directions of a connection while it is open.
void shutdown_session_send(RelayConnection& connection) noexcept;
void shutdown_session_both(RelayConnection& connection) noexcept;

// Relay fences: a relay through a blocked connection is refused; publication and removal
// block the connections they change and wait for the relays in flight to drain.
enum class RelayFenceResult : int { admitted = 0, source_blocked = 1, destination_blocked = 2 };
RelayFenceResult begin_session_relay(RelayConnection& source, RelayConnection& destination);
void end_session_relay(RelayConnection& connection);
void wait_session_relays_idle(RelayConnection& connection);
void block_session_relays(RelayConnection& connection);
void unblock_session_relays(RelayConnection& connection);

}  // namespace brenmarlow::server
