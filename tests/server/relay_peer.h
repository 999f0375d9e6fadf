#pragma once
// A scripted relay peer for tests: connects over loopback, registers with the shared token and
// exchanges frames with deadlines.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/registration.h"
#include "protocol/video_codec.h"
#include "protocol/wait_time.h"

namespace brenmarlow::server::testing {

struct PeerRegistration {
    std::string role = "host";
    std::string device;
    std::string target;
    std::string token = "qx-pebble";
    std::vector<std::string> allow_viewers;
    std::vector<std::string> grant_input;
    std::vector<protocol::VideoCodec> video_codecs;
};

class RelayPeer {
  public:
    explicit RelayPeer(std::uint16_t port, const std::string& host = "127.0.0.1")
        : socket_(net::TcpSocket::connect(host, port, 2000)) {}

    void send(protocol::MessageType type, protocol::ByteView payload) {
        net::send_frame(socket_, type, payload, 2000);
    }
    void send_text(protocol::MessageType type, std::string_view text) {
        send(type, protocol::as_bytes(text));
    }
    void register_as(const PeerRegistration& r) {
        protocol::RegistrationInputs inputs;
        inputs.role = r.role;
        inputs.device = r.device;
        inputs.target = r.target;
        inputs.token = r.token;
        inputs.allow_viewers = r.allow_viewers;
        inputs.grant_input = r.grant_input;
        inputs.video_codecs = r.video_codecs;
        send_text(protocol::MessageType::registration, protocol::encode_registration(inputs));
    }
    // The next frame, or nothing when none arrives in time or the relay closed the connection.
    std::optional<protocol::Frame> receive(std::int64_t timeout_ms = 2000) {
        try {
            return net::receive_frame_until(socket_, timeout_ms, 64 * 1024 * 1024);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // The next frame of the given type, skipping others.
    std::optional<protocol::Frame> receive_type(protocol::MessageType type,
                                                std::int64_t timeout_ms = 2000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = receive(
                std::max(protocol::wait_ms_until(deadline, std::chrono::steady_clock::now()), 1));
            if (!frame) return std::nullopt;
            if (frame->message_type() == type) return frame;
        }
        return std::nullopt;
    }
    // The text of the next error frame, or empty.
    std::string receive_error(std::int64_t timeout_ms = 2000) {
        auto frame = receive_type(protocol::MessageType::error, timeout_ms);
        return frame ? std::string(protocol::as_text(frame->payload)) : std::string();
    }
    // True once the relay has closed the connection (end of stream within the limit). What
    // is still buffered is read and dropped as bytes: a frame read that timed out part-way
    // would lose the framing of the rest.
    bool closed_by_relay(std::int64_t timeout_ms = 3000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::vector<std::uint8_t> sink(64 * 1024);
        if (socket_.native_handle() < 0) return true;
        for (;;) {
            const int left = protocol::wait_ms_until(deadline, std::chrono::steady_clock::now());
            if (left == 0) return false;
            pollfd readable{socket_.native_handle(), POLLIN, 0};
            if (::poll(&readable, 1, left) <= 0) continue;
            ssize_t count = ::recv(socket_.native_handle(), sink.data(), sink.size(), 0);
            if (count == 0) return true;
            if (count < 0 && errno != EINTR && errno != EAGAIN) return true;  // reset
        }
    }
    net::TcpSocket& socket() { return socket_; }
    void close() { socket_.close(); }

  private:
    net::TcpSocket socket_;
};

}  // namespace brenmarlow::server::testing
