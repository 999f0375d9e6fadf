/*
 * Reads and checks the first frame on a client connection. It does a timed receive, then decides
 * on transport encryption from the relay's option: it keeps a plaintext frame or opens an
 * encrypted envelope. serve_client holds a slot on the relay's pending first-frame counter while
 * that read runs, gives it back once the frame is accepted, and logs any failure as either a
 * disconnect or an error.
 */
#include <stdexcept>

#include "protocol/net/transport_security.h"
#include "server/relay_impl.h"
#include "server/relay_socket.h"

namespace brenmarlow::server {
namespace {

// Plaintext first frames with a payload above 65536 bytes are rejected below.
constexpr std::uint32_t first_frame_payload_limit = 65536;

// Gives the first-frame slot back exactly once, whichever way the service ends.
class FirstFrameSlot {
public:
    // Construction adds nothing to the counter; the object only owes the single decrement that
    // release or the destructor makes.
    explicit FirstFrameSlot(std::atomic<std::uint64_t>& pending) : pending_(pending) {}
    ~FirstFrameSlot() { release(); }
    FirstFrameSlot(const FirstFrameSlot&) = delete;
    FirstFrameSlot& operator=(const FirstFrameSlot&) = delete;
    void release() noexcept {
        if (held_) {
            held_ = false;
            pending_.fetch_sub(1);
        }
    }

private:
    std::atomic<std::uint64_t>& pending_;
    bool held_ = true;
};

}  // namespace

protocol::Frame check_first_frame_encryption(RelayServer::Impl& relay, ClientSession& session) {
    // A zero timeout is refused before any byte is read, whatever the encryption mode.
    if (relay.options.first_frame_timeout_ms == 0) {
        throw std::invalid_argument("Socket receive frame timeout must be positive.");
    }
    // The raw frame may carry the envelope's 44 bytes on top of the opened payload limit.
    protocol::Frame frame = net::receive_frame_until(
        session.socket, relay.options.first_frame_timeout_ms, first_frame_payload_limit + 44);
    using Mode = net::TransportEncryptionMode;
    // A plaintext frame passes in disabled or optional mode, and the session is then marked as
    // plaintext.
    if (frame.message_type() != protocol::MessageType::encrypted) {
        if (relay.options.transport_encryption == Mode::required) {
            throw std::runtime_error(
                "Brenmarlow transport encryption required but received plaintext frame.");
        }
        if (frame.payload.size() > first_frame_payload_limit) {
            throw std::runtime_error("Brenmarlow frame exceeds maximum payload size.");
        }
        session.transport_mode = Mode::disabled;
        return frame;
    }
    // An encrypted frame passes in optional or required mode and records required on the session
    // before the payload is opened with the client-to-server context.
    if (relay.options.transport_encryption == Mode::disabled) {
        throw std::runtime_error(
            "Brenmarlow transport encryption is disabled but received encrypted frame.");
    }
    session.transport_mode = Mode::required;
    return protocol::decrypt_frame(frame.payload, relay.options.transport_secret,
                                   net::client_to_server_context);
}

void RelayServer::Impl::serve_client(const SessionPtr& session) {
    FirstFrameSlot first_frame_slot(pending_first_frames);
    try {
        protocol::Frame first = check_first_frame_encryption(*this, *session);
        // The slot is released as soon as the frame is accepted; on a throw the destructor
        // releases it instead, so the counter drops by exactly one either way.
        first_frame_slot.release();
        (void)first;
    } catch (const std::exception& error) {
        std::string role(connection_role_name(session->role));
        std::string device = escape_log_text(session->device_id);
        // Expected disconnects are logged as info, anything else as an error with the escaped
        // message.
        if (is_expected_disconnect(error)) {
            log_info("connection disconnected role=" + role + " device=" + device);
        } else {
            log_error("connection error role=" + role + " device=" + device +
                      " error=" + escape_log_text(error.what()));
        }
    }
}

void RelayServer::Impl::remove_session(const SessionPtr& session) { (void)session; }

}  // namespace brenmarlow::server
