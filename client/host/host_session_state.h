#pragma once
// State that the threads of one host session share: the relay connection with its send gate,
// the capture rectangle, and the stream settings that viewers change by stream control.
//
// Threading: HostConnection::send_control takes the send gate with the blocking lock (video
// frames only try it); close() is safe from any thread. SharedCaptureBounds copies under its
// own mutex. HostStreamState: mutex guards the selected codec and the policy owner; the numbers
// and flags are atomics.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/capture/capture_types.h"
#include "protocol/frame.h"
#include "protocol/net/send_gate.h"
#include "protocol/net/tcp_socket.h"
#include "protocol/net/transport_security.h"
#include "protocol/video_codec.h"
#include "stream/session_messages.h"

namespace brenmarlow::client {

struct HostConnection {
    std::shared_ptr<net::TcpSocket> socket;
    net::TransportSecurityContext security;
    protocol::RelaySendGate gate;

    // One control frame under the blocking send gate; send errors throw.
    void send_control(protocol::MessageType type, protocol::ByteView payload);
    void close() noexcept {
        if (socket) socket->close();
    }
};

class SharedCaptureBounds {
  public:
    CaptureBounds get() const {
        std::lock_guard lock(mutex_);
        return bounds_;
    }
    void set(const CaptureBounds& bounds) {
        std::lock_guard lock(mutex_);
        bounds_ = bounds;
    }

  private:
    mutable std::mutex mutex_;
    CaptureBounds bounds_;
};

// The session's start values: below the range gives the fallback, above it the maximum.
std::int32_t normalize_capture_fps(std::int32_t fps);            // <1: 10, >60: 60
std::int32_t normalize_jpeg_quality(std::int32_t quality);       // <1: 88, >100: 100
std::int32_t normalize_bitrate_kbps(std::int32_t bitrate_kbps);  // <128: 5000, >50000: 50000

// "jpeg" gives JPEG; "hevc", "h265" and "h.265" give HEVC; any other text H.264.
protocol::VideoCodec codec_from_option_text(std::string_view text);

bool is_encoder_codec(protocol::VideoCodec codec);  // H.264 or HEVC

struct HostStreamState {
    std::mutex mutex;
    protocol::VideoCodec selected_codec = protocol::VideoCodec::jpeg;  // guarded by mutex
    bool policy_owner_set = false;                                     // guarded by mutex
    std::string policy_owner;                                          // guarded by mutex
    std::atomic<std::int32_t> capture_fps{10};
    std::atomic<std::int32_t> jpeg_quality{88};
    std::atomic<std::int32_t> bitrate_kbps{5000};
    std::atomic<bool> h264_fallback_reported{false};
    std::atomic<bool> hevc_fallback_reported{false};
    std::atomic<bool> h264_unavailable_reported{false};
    std::atomic<bool> hevc_unavailable_reported{false};

    protocol::VideoCodec selected() {
        std::lock_guard lock(mutex);
        return selected_codec;
    }
};

// Milliseconds since 1970 on the system clock.
std::int64_t unix_time_ms();

}  // namespace brenmarlow::client
