#pragma once
// What a hostile host sends and how its victims are measured: a still H.264 stream, a JPEG of a
// picture, an H.264 access unit that announces the largest picture the frame limits allow and
// then carries garbage, BMF1 payloads around them, and the resident memory of a process with a
// sampler that keeps its peak.
//
// Threading: PeakMemory samples on a thread of its own; everything else is plain functions.

#include <sys/types.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/media.h"
#include "tests/server/relay_peer.h"
#include "tests/support/video_test_stream.h"

namespace brenmarlow::test_support {

// A still picture as a key frame and a delta frame that refers to it.
struct StillStream {
    EncodedAccessUnit key;
    EncodedAccessUnit delta;
};

inline StillStream still_stream(const std::vector<std::uint8_t>& bgra, std::uint32_t width,
                                std::uint32_t height) {
    TestVideoEncoder encoder("libx264", width, height, 10, 400);
    StillStream stream;
    stream.key = encoder.encode(bgra, true);
    stream.delta = encoder.encode(bgra, false);
    return stream;
}

// BGRA, alpha 255, one colour.
inline std::vector<std::uint8_t> solid_bgra(std::uint32_t width, std::uint32_t height,
                                            std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t at = 0; at < pixels.size(); at += 4) {
        pixels[at] = b;
        pixels[at + 1] = g;
        pixels[at + 2] = r;
        pixels[at + 3] = 255;
    }
    return pixels;
}

inline std::vector<std::uint8_t> jpeg_of(const std::vector<std::uint8_t>& bgra, int width,
                                         int height) {
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int result = tjCompress2(handle, bgra.data(), width, width * 4, height, TJPF_BGRA, &jpeg,
                                   &size, TJSAMP_420, 90, 0);
    std::vector<std::uint8_t> bytes;
    if (result == 0) bytes.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(handle);
    if (bytes.empty()) throw std::runtime_error("JPEG compression failed");
    return bytes;
}

// The SPS and PPS of a real stream at the largest picture the frame limits allow (8192 x 4320),
// the start of its IDR slice, and then 16 KiB of garbage.
inline std::vector<std::uint8_t> largest_size_then_garbage() {
    TestVideoEncoder encoder("libx264", 8192, 4320, 10, 400);
    const EncodedAccessUnit key =
        encoder.encode(std::vector<std::uint8_t>(std::size_t{8192} * 4320 * 4, 0x80), true);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 8 < key.bytes.size(); ++i) {
        if (key.bytes[i] == 0 && key.bytes[i + 1] == 0 && key.bytes[i + 2] == 1 &&
            (key.bytes[i + 3] & 0x1F) == 5) {
            bytes.assign(key.bytes.begin(), key.bytes.begin() + static_cast<std::ptrdiff_t>(i + 8));
            break;
        }
    }
    if (bytes.empty()) throw std::runtime_error("no IDR slice in the large key frame");
    std::uint32_t state = 12345;
    for (int i = 0; i < 16384; ++i) {
        state = state * 1103515245 + 12345;
        bytes.push_back(static_cast<std::uint8_t>(state >> 16));
    }
    return bytes;
}

inline protocol::Bytes video_payload(protocol::VideoCodec codec, std::uint64_t sequence,
                                     bool keyframe, std::uint32_t width, std::uint32_t height,
                                     const std::vector<std::uint8_t>& picture) {
    protocol::VideoFrame frame;
    frame.has_metadata = true;
    frame.sequence = sequence;
    frame.capture_timestamp_ms = 1700000000000 + sequence;
    frame.width = width;
    frame.height = height;
    frame.codec = codec;
    frame.keyframe = keyframe;
    frame.picture.assign(picture.begin(), picture.end());
    return protocol::encode_video_frame(frame);
}

// A host registered with a relay (H.264 and JPEG, one viewer allowed) whose video frames the
// caller sends, numbered from 1 unless the caller numbers them.
struct VideoHostPeer {
    server::testing::RelayPeer peer;
    std::string device;
    std::uint32_t width;
    std::uint32_t height;
    std::uint64_t sequence = 0;
    std::chrono::steady_clock::time_point last_sent = std::chrono::steady_clock::now();

    VideoHostPeer(std::uint16_t port, const std::string& device_id, const std::string& viewer,
                  std::uint32_t width_value, std::uint32_t height_value)
        : peer(port), device(device_id), width(width_value), height(height_value) {
        server::testing::PeerRegistration registration;
        registration.device = device;
        registration.allow_viewers = {viewer};
        registration.video_codecs = {protocol::VideoCodec::h264, protocol::VideoCodec::jpeg};
        peer.register_as(registration);
    }
    void send(protocol::VideoCodec codec, bool keyframe, const std::vector<std::uint8_t>& picture) {
        send_sized(codec, keyframe, picture, width, height);
    }
    void send_sized(protocol::VideoCodec codec, bool keyframe,
                    const std::vector<std::uint8_t>& picture, std::uint32_t w, std::uint32_t h) {
        send_numbered(++sequence, codec, keyframe, picture, w, h);
    }
    void send_numbered(std::uint64_t number, protocol::VideoCodec codec, bool keyframe,
                       const std::vector<std::uint8_t>& picture, std::uint32_t w, std::uint32_t h) {
        peer.send(protocol::MessageType::video_frame,
                  video_payload(codec, number, keyframe, w, h, picture));
        last_sent = std::chrono::steady_clock::now();
    }
    // While a test waits on its viewers, the host says it is still there, as a real host does:
    // the relay closes a host connection that stays silent for its idle time-out.
    void keep_alive() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_sent < std::chrono::seconds(1)) return;
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        peer.send_text(
            protocol::MessageType::heartbeat,
            protocol::encode_heartbeat(
                device,
                static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count())));
        last_sent = now;
    }
    // Key, delta, key, ... as a sound host streams a still picture.
    void send_sound(const StillStream& stream) {
        const bool key = sequence % 2 == 0;
        send(protocol::VideoCodec::h264, key, key ? stream.key.bytes : stream.delta.bytes);
    }
};

// The hostile host's repertoire, each sent once by send_attack_step; the victims' checks go
// between the steps.
enum class AttackStep {
    truncated_jpeg,        // the first half of a JPEG
    corrupted_jpeg,        // a JPEG whose scan data has bytes flipped
    largest_then_garbage,  // an SPS of 8192 x 4320 and garbage, then three frames of garbage
    over_limits,           // sound key frames announced as 8194 x 4320 and 16386 x 2
    foreign_deltas,        // a key frame, then four deltas of another stream
    backwards,             // a key frame, then a delta numbered five before it
    key_flood,             // 300 key frames as fast as the connection takes them
};

struct HostileMaterial {
    StillStream sound;  // the host's own stream, width x height
    StillStream other;  // another stream of the same size
    std::vector<std::uint8_t> jpeg;
    std::vector<std::uint8_t> large = largest_size_then_garbage();

    HostileMaterial(std::uint32_t width, std::uint32_t height)
        : sound(still_stream(make_moving_square_bgra(width, height, 0), width, height)),
          other(still_stream(make_moving_square_bgra(width, height, 7), width, height)),
          jpeg(jpeg_of(make_bars_bgra(width, height), static_cast<int>(width),
                       static_cast<int>(height))) {}
};

inline void send_attack_step(VideoHostPeer& host, AttackStep step, const HostileMaterial& m) {
    using protocol::VideoCodec;
    switch (step) {
        case AttackStep::truncated_jpeg:
            host.send(
                VideoCodec::jpeg, false,
                std::vector<std::uint8_t>(m.jpeg.begin(), m.jpeg.begin() + m.jpeg.size() / 2));
            return;
        case AttackStep::corrupted_jpeg: {
            std::vector<std::uint8_t> corrupted = m.jpeg;
            for (std::size_t i = corrupted.size() / 3; i + 2 < corrupted.size(); i += 7) {
                corrupted[i] ^= 0x5A;
            }
            host.send(VideoCodec::jpeg, false, corrupted);
            return;
        }
        case AttackStep::largest_then_garbage:
            host.send_sized(VideoCodec::h264, true, m.large, 8192, 4320);
            for (int i = 0; i < 3; ++i) {
                host.send_sized(VideoCodec::h264, false,
                                std::vector<std::uint8_t>(m.large.rbegin(), m.large.rend()), 8192,
                                4320);
            }
            return;
        case AttackStep::over_limits:
            host.send_sized(VideoCodec::h264, true, m.sound.key.bytes, 8194, 4320);
            host.send_sized(VideoCodec::h264, true, m.sound.key.bytes, 16386, 2);
            return;
        case AttackStep::foreign_deltas:
            host.send(VideoCodec::h264, true, m.sound.key.bytes);
            for (int i = 0; i < 4; ++i) host.send(VideoCodec::h264, false, m.other.delta.bytes);
            return;
        case AttackStep::backwards:
            host.send(VideoCodec::h264, true, m.sound.key.bytes);
            host.send_numbered(host.sequence - 5, VideoCodec::h264, false, m.sound.delta.bytes,
                               host.width, host.height);
            return;
        case AttackStep::key_flood:
            for (int i = 0; i < 300; ++i) host.send(VideoCodec::h264, true, m.sound.key.bytes);
            return;
    }
}

// VmRSS of a process ("self" for this one) in bytes; 0 once it is gone.
inline std::uint64_t resident_bytes(const std::string& pid = "self") {
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

// What a victim's resident memory may grow by during the attack: one decoder at the largest
// allowed size holds a few pictures of 53 MiB each (YUV), and the sanitizers add their shadow;
// a picture buffer kept per flooded frame, or a full-size BGRA copy per tile, goes past it.
inline constexpr std::uint64_t hostile_memory_growth_bound = std::uint64_t{768} << 20;

// Prints the figures into the test's output and returns the growth.
inline std::uint64_t report_memory_growth(const char* who, std::uint64_t before,
                                          std::uint64_t peak) {
    const std::uint64_t growth = peak > before ? peak - before : 0;
    std::printf("%s resident memory: %llu MiB before the attack, peak %llu MiB (+%llu MiB)\n", who,
                static_cast<unsigned long long>(before >> 20),
                static_cast<unsigned long long>(peak >> 20),
                static_cast<unsigned long long>(growth >> 20));
    return growth;
}

// Samples a process's resident memory every 5 ms until stopped, keeping the highest value.
class PeakMemory {
  public:
    explicit PeakMemory(std::string pid = "self")
        : pid_(std::move(pid)), thread_([this] {
              while (!stopping_.load()) {
                  peak_.store(std::max(peak_.load(), resident_bytes(pid_)));
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    PeakMemory(const PeakMemory&) = delete;
    PeakMemory& operator=(const PeakMemory&) = delete;
    ~PeakMemory() { stop(); }
    std::uint64_t stop() {
        stopping_.store(true);
        if (thread_.joinable()) thread_.join();
        return std::max(peak_.load(), resident_bytes(pid_));
    }

  private:
    const std::string pid_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> peak_{0};
    std::thread thread_;
};

}  // namespace brenmarlow::test_support
