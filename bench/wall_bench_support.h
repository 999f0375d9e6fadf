#pragma once
// What the wall benchmarks share: scripted screen-wall hosts served from a child process, and
// this process's figures. Each host
// registers with the relay and streams a pre-encoded H.264 clip at the frame rate its viewers ask
// for, honours key-frame requests and sends a cursor update every 100 ms, half-way between two
// frames, of the same slowly moving cursor its frames carry. Clips, 10 fps: a 320x180
// moving square (600 kbps, a key frame every 2 s), or a still desktop in which one window-sized
// region changes every frame, encoded as a host with default settings encodes it (its encoder,
// 1500 kbps, a key frame every second) or, "heavy", near-lossless (6000 kbps, a key frame every
// 2 s), the encode that leaves the decoder the most work.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace brenmarlow::bench {

struct WallHostsOptions {
    std::uint16_t relay_port = 0;
    unsigned count = 0;
    std::uint32_t width = 320;
    std::uint32_t height = 180;
    bool desktop = false;
    bool heavy = false;  // desktop only
    std::string token;
    std::string transport_secret;  // transport encryption is required
    // Viewers every host admits; empty: host i admits wall_viewer_id(i) alone.
    std::vector<std::string> allowed_viewers;
    // How long a refused connection is retried, for a relay that is still starting.
    std::int64_t connect_within_ms = 5000;
};

// "bench-host-<index>".
std::string wall_host_id(unsigned index);
// The wall tile's viewer id for a slot: "viewer-wall-" and slot + 1 in three digits.
std::string wall_viewer_id(unsigned slot);

// The child's side of bench::ChildService: prints "port <relay port>" once every host has
// registered, then serves until "stop".
int serve_wall_hosts_child(const WallHostsOptions& options);

// The port of a child's "port <n>" line; throws on any other line.
std::uint16_t port_of(const std::string& line);
// This process's peak resident set (VmHWM), in kB.
std::uint64_t peak_rss_kb();
// CPU seconds of this process's threads, summed by thread name.
std::map<std::string, double> cpu_by_thread_name();
// CPU seconds of one thread of this process.
double thread_cpu_seconds(pid_t thread_id);

// This process's resident set and thread count, sampled once a second.
struct SampledProcess {
    double elapsed_s = 0;
    std::uint64_t mean_rss_kb = 0;
    std::uint64_t max_threads = 0;
};
// Samples for `seconds` on the calling thread.
SampledProcess sample_process_for(double seconds);
// " <name> <cores>" for each thread name that used at least half a percent of a core between the
// two readings.
void print_thread_cpu(const std::map<std::string, double>& before,
                      const std::map<std::string, double>& after, double elapsed_s);

}  // namespace brenmarlow::bench
