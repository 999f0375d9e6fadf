#pragma once
// Helpers for end-to-end host tests: a viewer scripted over the relay that collects decoded
// BMF1 JPEG frames, and the pattern check of a decoded picture. The host side is either
// run_host_session on a thread (HostSessionThread) or, once the program exists, a
// BrenmarlowClient process pointed at the same relay port and DISPLAY.

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/host/host_session.h"
#include "protocol/media.h"
#include "stream/relay_probe.h"
#include "tests/client/capture/xvfb_display.h"
#include "tests/server/relay_peer.h"
#include "tests/server/relay_test_support.h"

namespace brenmarlow::client::testing {

struct DecodedFrame {
    protocol::VideoFrame frame;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgrx;
};

inline std::optional<DecodedFrame> decode_video_payload(const protocol::Bytes& payload) {
    auto frame = protocol::decode_video_frame(payload);
    if (!frame || frame->codec != protocol::VideoCodec::jpeg) return std::nullopt;
    DecodedFrame decoded;
    tjhandle handle = tjInitDecompress();
    int subsampling = 0;
    int colorspace = 0;
    bool ok = tjDecompressHeader3(handle, frame->picture.data(), frame->picture.size(),
                                  &decoded.width, &decoded.height, &subsampling, &colorspace) == 0;
    if (ok) {
        decoded.bgrx.resize(static_cast<std::size_t>(decoded.width) *
                            static_cast<std::size_t>(decoded.height) * 4);
        ok =
            tjDecompress2(handle, frame->picture.data(), frame->picture.size(), decoded.bgrx.data(),
                          decoded.width, 0, decoded.height, TJPF_BGRX, 0) == 0;
    }
    tjDestroy(handle);
    if (!ok) return std::nullopt;
    decoded.frame = std::move(*frame);
    return decoded;
}

// Whether the centre of every pattern tile is within tolerance of its colour.
inline bool matches_pattern(const DecodedFrame& decoded, int salt, int tolerance = 16) {
    for (int ty = 0; ty * 64 + 32 < decoded.height; ++ty) {
        for (int tx = 0; tx * 64 + 32 < decoded.width; ++tx) {
            const int x = tx * 64 + 32;
            const int y = ty * 64 + 32;
            const std::uint32_t rgb = pattern_rgb(x, y, salt);
            const auto* pixel =
                &decoded
                     .bgrx[(static_cast<std::size_t>(y) * static_cast<std::size_t>(decoded.width) +
                            static_cast<std::size_t>(x)) *
                           4];
            const int channels[3] = {static_cast<int>(rgb & 0xFF),
                                     static_cast<int>((rgb >> 8) & 0xFF),
                                     static_cast<int>((rgb >> 16) & 0xFF)};
            for (int c = 0; c < 3; ++c) {
                if (std::abs(channels[c] - pixel[c]) > tolerance) return false;
            }
        }
    }
    return true;
}

// A viewer registered for one host, reading its video frames.
class ScriptedViewer {
  public:
    ScriptedViewer(std::uint16_t port, const std::string& host_device, const std::string& token)
        : peer_(port) {
        server::testing::PeerRegistration registration;
        registration.role = "viewer";
        registration.device = "viewer-e2e";
        registration.target = host_device;
        registration.token = token;
        registration.video_codecs = {protocol::VideoCodec::jpeg};
        peer_.register_as(registration);
    }

    // The next JPEG video frame, or none within the time.
    std::optional<DecodedFrame> next_frame(std::int64_t timeout_ms = 3000) {
        auto frame = peer_.receive_type(protocol::MessageType::video_frame, timeout_ms);
        if (!frame) return std::nullopt;
        return decode_video_payload(frame->payload);
    }

    // Frames until one satisfies the predicate, or none within the time.
    template <typename Predicate>
    std::optional<DecodedFrame> frame_where(Predicate predicate, std::int64_t timeout_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            auto frame = next_frame(500);
            if (frame && predicate(*frame)) return frame;
        }
        return std::nullopt;
    }

    server::testing::RelayPeer& peer() { return peer_; }

  private:
    server::testing::RelayPeer peer_;
};

// Whether the relay on loopback `port` lists `host_device` among its registered hosts, asked
// until `limit` runs out.
inline bool relay_lists_host(std::uint16_t port, const std::string& host_device,
                             const std::string& token,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::optional<protocol::ServerStatus> status =
            probe_verified_status({"127.0.0.1", port}, token, 2000);
        if (status &&
            std::ranges::find(status->host_devices, host_device) != status->host_devices.end()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A viewer of `host_device`, registered once the relay lists that host: the relay refuses a
// viewer of an absent host, and how soon that refusal arrives is up to the scheduler, so a
// viewer that merely heard nothing for a while may still be refused. Null when the host is not
// listed within `limit`.
inline std::unique_ptr<ScriptedViewer> attach_viewer(
    std::uint16_t port, const std::string& host_device, const std::string& token,
    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!relay_lists_host(port, host_device, token, limit)) {
        return nullptr;
    }
    return std::make_unique<ScriptedViewer>(port, host_device, token);
}

// run_host_session on a thread of its own; its result or error is kept for the test.
class HostSessionThread {
  public:
    // configure may add parts (clipboard, files) to the session's services before it starts.
    HostSessionThread(ClientOptions options, protocol::Endpoint endpoint,
                      const std::function<void(HostSessionServices&)>& configure)
        : HostSessionThread(std::move(options), std::move(endpoint), HostSessionServices{},
                            configure) {}
    HostSessionThread(ClientOptions options, protocol::Endpoint endpoint,
                      HostSessionServices services = {},
                      const std::function<void(HostSessionServices&)>& configure = {})
        : options_(std::move(options)),
          endpoint_(std::move(endpoint)),
          log_stream_out_(&out_),
          log_stream_err_(&err_),
          log_(log_stream_out_, log_stream_err_),
          services_(std::move(services)) {
        services_.log = &log_;
        services_.stopper = &stopper_;
        if (configure) configure(services_);
        thread_ = std::thread([this] {
            try {
                net::WinsockRuntime runtime;
                result_ =
                    run_host_session(options_, runtime, endpoint_, nullptr, nullptr, services_);
            } catch (const TerminalClientError& error) {
                terminal_code_ = error.exit_code();
                error_ = error.what();
            } catch (const std::exception& error) {
                error_ = error.what();
            }
            finished_.store(true);
        });
    }
    ~HostSessionThread() {
        stopper_.request("test ended");
        if (thread_.joinable()) thread_.join();
    }

    // The default only guards against a stop that hangs: a loaded machine takes far longer to
    // end a session than an idle one.
    bool wait_finished(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return server::testing::eventually([this] { return finished_.load(); }, limit);
    }
    void stop(const std::string& reason) { stopper_.request(reason); }
    const std::optional<ClientSessionResult>& result() const { return result_; }
    const std::string& error() const { return error_; }
    std::optional<std::int32_t> terminal_code() const { return terminal_code_; }
    std::string log_text() const { return out_.text() + err_.text(); }

  private:
    ClientOptions options_;
    protocol::Endpoint endpoint_;
    server::testing::SharedLogBuffer out_;
    server::testing::SharedLogBuffer err_;
    std::ostream log_stream_out_;
    std::ostream log_stream_err_;
    StreamLog log_;
    HostSessionStopper stopper_;
    HostSessionServices services_;
    std::optional<ClientSessionResult> result_;
    std::string error_;
    std::optional<std::int32_t> terminal_code_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace brenmarlow::client::testing
