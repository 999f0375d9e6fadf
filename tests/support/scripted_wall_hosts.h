#pragma once
// Scripted H.264 hosts for a screen wall, and the LAN relay credentials they need.
//
// Each host registers with a relay as host "<prefix>NN" (NN = 01, 02, ...) under the relay's token,
// with transport encryption required under its secret, allows every wall viewer id
// ("viewer-wall-001" to "viewer-wall-100", which also covers the console's per-window ids), and
// streams a solid picture in its own colour (`wall_host_colour`) with its number in block digits
// in the top-left quarter, so a picture's centre is plain colour. A key frame goes out every
// second frame and at once on a key frame request; a video policy's frame rate is followed.
// A host whose connection fails or is refused connects and registers again, so the hosts may be
// started before the relay listens.
//
// Usage:
//   const auto credentials = read_lan_relay_credentials(data_directory);  // nullopt: not yet
//   ScriptedWallHosts hosts({.port = 38580, .token = credentials->token,
//                            .transport_secret = credentials->transport_secret});
//   ... hosts.registered_count(), hosts.frames_sent() ...
//
// Threading: one thread per host owns its connection; the counters may be read from any thread.
// The destructor stops and joins them. The threads inherit the network namespace of the thread
// that constructs the object.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenmarlow::test_support {

struct LanRelayCredentials {
    std::string token;
    std::string transport_secret;
};

// <data>/lan-wall/server.token and transport.secret beside it, trimmed; nullopt until both hold
// a value (the launcher writes them when it first prepares its LAN relay).
std::optional<LanRelayCredentials> read_lan_relay_credentials(
    const std::filesystem::path& data_directory);

inline constexpr unsigned scripted_wall_host_colours = 16;
// RGB of host `index` (0-based; taken modulo 16): 16 colours far apart from each other and from
// the wall's own greys and dark picture field.
std::array<std::uint8_t, 3> wall_host_colour(unsigned index);
// The picture host `index` streams: BGRA, alpha 255, its colour with the number index + 1 drawn
// in black or white blocks at the top left.
std::vector<std::uint8_t> wall_host_picture_bgra(unsigned index, std::uint32_t width,
                                                 std::uint32_t height);

struct ScriptedWallHostsOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;
    std::string token;
    std::string transport_secret;
    unsigned count = 16;
    std::string device_prefix = "wall-host-";
    std::uint32_t width = 320;
    std::uint32_t height = 180;
    int fps = 5;
};

class ScriptedWallHosts {
  public:
    explicit ScriptedWallHosts(ScriptedWallHostsOptions options);
    ~ScriptedWallHosts();
    ScriptedWallHosts(const ScriptedWallHosts&) = delete;
    ScriptedWallHosts& operator=(const ScriptedWallHosts&) = delete;

    // "<prefix>01" for index 0.
    std::string device_id(unsigned index) const;
    unsigned count() const { return options_.count; }
    // Hosts whose current connection has sent its registration.
    unsigned registered_count() const { return registered_.load(); }
    std::uint64_t frames_sent() const { return frames_sent_.load(); }
    std::uint64_t keyframe_requests() const { return keyframe_requests_.load(); }
    // Registrations sent, over all hosts (more than count() after reconnects).
    std::uint64_t registrations() const { return registrations_.load(); }
    // Hosts that could not make their stream (no libx264) and never connected.
    unsigned encoder_failures() const { return encoder_failures_.load(); }

  private:
    void run_host(unsigned index);

    const ScriptedWallHostsOptions options_;
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> registered_{0};
    std::atomic<unsigned> encoder_failures_{0};
    std::atomic<std::uint64_t> frames_sent_{0};
    std::atomic<std::uint64_t> keyframe_requests_{0};
    std::atomic<std::uint64_t> registrations_{0};
    std::vector<std::thread> threads_;
};

}  // namespace brenmarlow::test_support
