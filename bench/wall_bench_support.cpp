/*
 * Runs scripted screen-wall hosts inside a benchmark child process and reads this process's CPU,
 * memory and thread figures from /proc. serve_wall_hosts_child encodes one clip up front. Its
 * start callback then connects and registers every host before starting two threads: a sender that
 * paces frames and cursor updates for each host, and a reader that polls every host socket for
 * stream-control messages. Both threads share the host list and the stopping flag, and they talk
 * through each host's atomic fps and keyframe_due. The /proc helpers turn per-task stat lines into
 * CPU seconds keyed by thread name, and print_thread_cpu takes the difference between two such
 * readings.
 */
#include "bench/wall_bench_support.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/relay_harness.h"
#include "protocol/control.h"
#include "protocol/media.h"
#include "protocol/registration.h"
#include "tests/support/host_like_stream.h"
#include "tests/support/video_test_stream.h"

namespace brenmarlow::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// This also sets the key-frame spacing of the libx264 clip: i % (clip_fps * 2) == 0 forces key
// frames at units 0 and 20 of the 40.
constexpr int clip_fps = 10;
constexpr int clip_frames = 40;  // 4 s: two heavy groups, four host-like ones

// Wall-clock milliseconds for frame and cursor timestamps; pacing uses the steady clock instead,
// so clock adjustments do not disturb the schedule.
std::uint64_t unix_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Retries a refused connection until the deadline: the relay may still be starting.
net::TcpSocket connect_when_up(std::uint16_t port, std::int64_t within_ms) {
    // The deadline is checked only after a failed attempt, and each attempt has its own timeout,
    // so the last failure can come after the deadline; that failure is rethrown as it is.
    const auto deadline = Clock::now() + std::chrono::milliseconds(within_ms);
    for (;;) {
        try {
            return net::TcpSocket::connect("127.0.0.1", port, 5000);
        } catch (const std::exception&) {
            if (Clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(100ms);
    }
}

// One clip is encoded once and read by every host; its width and height are stamped on every frame
// sent.
struct Clip {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<test_support::EncodedAccessUnit> units;
};

Clip encode_clip(const WallHostsOptions& options) {
    Clip clip{options.width, options.height, {}};
    // The frame number drives the picture, so consecutive units differ.
    const auto picture = [&](int i) {
        const auto frame = static_cast<std::uint32_t>(i);
        return options.desktop
                   ? test_support::make_desktop_bgra(options.width, options.height, frame)
                   : test_support::make_moving_square_bgra(options.width, options.height, frame, 4);
    };
    // The host-like encoder picks its own key frames, since no flag is passed. Every other case
    // uses libx264, which reaches 6000 only for heavy desktop and 600 for the moving square.
    if (options.desktop && !options.heavy) {
        test_support::HostLikeEncoder encoder(options.width, options.height, clip_fps);
        for (int i = 0; i < clip_frames; ++i) clip.units.push_back(encoder.encode(picture(i)));
        return clip;
    }
    test_support::TestVideoEncoder encoder("libx264", options.width, options.height, clip_fps,
                                           options.desktop ? 6000 : 600);
    for (int i = 0; i < clip_frames; ++i) {
        clip.units.push_back(encoder.encode(picture(i), i % (clip_fps * 2) == 0));
    }
    return clip;
}

// The clip position a key-frame request restarts from: the last key frame at or before `at`.
std::size_t keyframe_at_or_before(const Clip& clip, std::size_t at) {
    // Counts down from `at` to 0 inclusive; the `i-- > 0` form avoids unsigned wraparound. With
    // key frames at 0 and 20, at = 25 gives 20 and at = 19 gives 0.
    for (std::size_t i = at + 1; i-- > 0;) {
        if (clip.units[i].keyframe) return i;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Hosts

struct BenchHost {
    std::string device;
    net::TcpSocket socket;
    // fps and keyframe_due are written by the reader thread and consumed by the sender, hence
    // atomic. The other fields are touched only by start and then by the sender.
    std::atomic<int> fps{10};
    std::atomic<bool> keyframe_due{false};
    std::uint64_t sequence = 0;
    std::size_t clip_index = 0;
    // Absolute steady-clock deadlines for this host's next frame and next cursor update.
    Clock::time_point next_frame;
    Clock::time_point next_cursor;
    std::uint64_t cursor_sequence = 0;
};

}  // namespace

std::string wall_host_id(unsigned index) { return "bench-host-" + std::to_string(index); }

std::string wall_viewer_id(unsigned slot) {
    char text[32];
    // slot + 1 is zero-padded to three digits, so slot 0 gives "viewer-wall-001". The buffer holds
    // any unsigned value.
    std::snprintf(text, sizeof text, "viewer-wall-%03u", slot + 1);
    return text;
}

int serve_wall_hosts_child(const WallHostsOptions& options) {
    const unsigned count = options.count;
    // Encoded before any host connects, so encoding time never delays pacing.
    const Clip clip = encode_clip(options);
    // Separate directions: `send` secures host-to-relay frames and `receive` opens relay-to-host
    // frames.
    const net::TransportSecurity send(net::TransportEncryptionMode::required,
                                      options.transport_secret,
                                      std::string(net::client_to_server_context));
    const net::TransportSecurity receive(net::TransportEncryptionMode::required,
                                         options.transport_secret,
                                         std::string(net::server_to_client_context));
    // Hosts are held by pointer because the atomics make BenchHost unmovable; the threads index
    // this vector, which is complete before they start.
    std::vector<std::unique_ptr<BenchHost>> hosts;
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> frames_sent{0};
    std::thread sender;
    std::thread reader;
    ChildService service;
    service.start = [&]() -> std::uint16_t {
        const auto start = Clock::now();
        for (unsigned i = 0; i < count; ++i) {
            auto host = std::make_unique<BenchHost>();
            host->device = wall_host_id(i);
            host->socket = connect_when_up(options.relay_port, options.connect_within_ms);
            const std::vector<std::string> allowed =
                options.allowed_viewers.empty() ? std::vector<std::string>{wall_viewer_id(i)}
                                                : options.allowed_viewers;
            const std::vector<protocol::VideoCodec> codecs{protocol::VideoCodec::h264};
            protocol::RegistrationInputs inputs;
            inputs.role = "host";
            inputs.device = host->device;
            inputs.token = options.token;
            inputs.allow_viewers = allowed;
            inputs.video_codecs = codecs;
            net::send_secured_frame(host->socket, protocol::MessageType::registration,
                                    protocol::as_bytes(protocol::encode_registration(inputs)), 5000,
                                    send);
            // Hosts start their clips at different points, as real agents would.
            host->clip_index = (i * 7) % clip.units.size();
            // Staggering example: host 3 starts at clip unit 21 % 40 = 21 and sends its first
            // frame 111 % 100 = 11 ms after start.
            host->next_frame = start + std::chrono::milliseconds((i * 37) % 100);
            // At 10 fps the cursor update lands half a frame after each frame.
            host->next_cursor = host->next_frame + 50ms;
            hosts.push_back(std::move(host));
        }
        // One cursor for frames and the cursor channel, as a host reports it: it creeps right a
        // pixel every 100 ms, so the channel's update half-way between two frames is where it
        // has got to since the last frame, never a place the frames contradict.
        const auto cursor_at = [start](Clock::time_point now) {
            const auto ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
            // The moving coordinate grows by one every 100 ms and wraps to 0 after 30 s; at 12 345
            // ms it is 123.
            return protocol::CursorState{true, static_cast<std::int32_t>(ms / 100 % 300), 40, 16,
                                         16};
        };
        // One thread serves every host. It sleeps until the earliest deadline but never more than
        // 20 ms, so `stopping` is seen within about 20 ms.
        sender = std::thread([&, cursor_at] {
            while (!stopping.load()) {
                const auto now = Clock::now();
                auto wake = now + 20ms;
                for (auto& host : hosts) {
                    if (now >= host->next_frame) {
                        // exchange clears the request as it reads it, so several requests before
                        // one frame cause a single rewind, and a request arriving during a send
                        // waits for the next frame.
                        if (host->keyframe_due.exchange(false)) {
                            // The rewind makes this frame a key frame; playback continues from
                            // there.
                            host->clip_index = keyframe_at_or_before(clip, host->clip_index);
                        }
                        const auto& unit = clip.units[host->clip_index];
                        protocol::VideoFrame frame;
                        frame.has_metadata = true;
                        frame.sequence = ++host->sequence;
                        // Stamped at send time, not at encode time.
                        frame.capture_timestamp_ms = unix_ms();
                        frame.width = clip.width;
                        frame.height = clip.height;
                        frame.codec = protocol::VideoCodec::h264;
                        frame.keyframe = unit.keyframe;
                        frame.cursor = cursor_at(now);
                        frame.picture.assign(unit.bytes.begin(), unit.bytes.end());
                        // A failed send is swallowed: the clip and the schedule still advance, and
                        // frames_sent counts only successful sends.
                        try {
                            net::send_secured_frame(
                                host->socket, protocol::MessageType::video_frame,
                                protocol::encode_video_frame(frame), 5000, send);
                            frames_sent.fetch_add(1);
                        } catch (const std::exception&) {
                        }
                        host->clip_index = (host->clip_index + 1) % clip.units.size();
                        // The interval follows the viewer's policy: 10 fps gives 100 ms and 3 fps
                        // gives 1000 / 3 = 333 ms.
                        host->next_frame +=
                            std::chrono::milliseconds(1000 / std::max(1, host->fps.load()));
                        // A host that fell behind restarts its schedule from now instead of
                        // sending a burst of catch-up frames.
                        if (host->next_frame < now) host->next_frame = now;
                    }
                    if (now >= host->next_cursor) {
                        const auto bytes = protocol::encode_cursor_update(
                            host->device, ++host->cursor_sequence, unix_ms(), cursor_at(now));
                        try {
                            net::send_secured_frame(host->socket,
                                                    protocol::MessageType::cursor_update, bytes,
                                                    5000, send);
                        } catch (const std::exception&) {
                        }
                        host->next_cursor += 100ms;
                        if (host->next_cursor < now) host->next_cursor = now;
                    }
                    // Folds every host's deadlines into a single wake-up time.
                    wake = std::min({wake, host->next_frame, host->next_cursor});
                }
                std::this_thread::sleep_until(wake);
            }
        });
        reader = std::thread([&] {
            std::vector<pollfd> entries;
            // Built once in host order, so entries[i] always refers to hosts[i].
            for (auto& host : hosts) entries.push_back({host->socket.native_handle(), POLLIN, 0});
            while (!stopping.load()) {
                // A timeout or a poll error just loops; the 100 ms timeout bounds how long
                // `stopping` goes unseen.
                if (::poll(entries.data(), entries.size(), 100) <= 0) continue;
                for (std::size_t i = 0; i < entries.size(); ++i) {
                    if ((entries[i].revents & POLLIN) == 0) continue;
                    try {
                        const protocol::Frame frame = net::receive_secured_frame_within(
                            hosts[i]->socket, 2000, 1 << 20, receive);
                        // Other relay messages are read and ignored.
                        if (frame.message_type() != protocol::MessageType::stream_control) continue;
                        const auto control = protocol::decode_stream_control(frame.payload);
                        // A zero or negative capture_fps leaves the current rate unchanged.
                        if (control.action == "video_policy" && control.capture_fps > 0) {
                            hosts[i]->fps.store(control.capture_fps);
                        } else if (control.action == "video_keyframe_request") {
                            hosts[i]->keyframe_due.store(true);
                        }
                    } catch (const std::exception&) {
                        entries[i].fd = -1;  // a closed connection is left alone
                    }
                }
            }
        });
        // The configured relay port is reported; the hosts open no listening port of their own.
        return options.relay_port;
    };
    // Threads are joined before the sockets close, so no thread touches a closed socket.
    service.stop = [&] {
        stopping.store(true);
        if (sender.joinable()) sender.join();
        if (reader.joinable()) reader.join();
        for (auto& host : hosts) host->socket.close();
    };
    service.report = [&] { return "frames_sent=" + std::to_string(frames_sent.load()); };
    return serve_child(service);
}

std::uint16_t port_of(const std::string& line) {
    // Only a line starting with "port " is accepted; "port 38580" gives 38580, and a non-numeric
    // rest makes stoul throw.
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("Unexpected child line: " + line);
    return static_cast<std::uint16_t>(std::stoul(line.substr(5)));
}

std::uint64_t peak_rss_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // A line like "VmHWM:   123456 kB": stoull skips the spaces and stops at " kB". Returns 0
        // if no such line is found.
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

namespace {

// The name and the user plus system CPU seconds of one /proc stat line.
std::pair<std::string, double> parse_task_stat(const std::string& text) {
    // The thread name may contain spaces or parentheses, so it is bounded by the first '(' and the
    // last ')'. An empty or unreadable text yields an empty name.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return {};
    // close + 2 skips ") ", so the stream starts at stat field 3; fields 14 and 15 are user and
    // system time in clock ticks.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stod(field);
        if (i == 15) stime = std::stod(field);
    }
    return {text.substr(open + 1, close - open - 1),
            (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK))};
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

std::map<std::string, double> cpu_by_thread_name() {
    std::map<std::string, double> seconds;
    // A task that exits between listing and reading yields an empty name and is skipped. Threads
    // that share a name are summed.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto [name, used] = parse_task_stat(read_text(entry.path() / "stat"));
        if (!name.empty()) seconds[name] += used;
    }
    return seconds;
}

double thread_cpu_seconds(pid_t thread_id) {
    // The main thread's task id is the process id, which is how callers read the UI thread.
    return parse_task_stat(read_text("/proc/self/task/" + std::to_string(thread_id) + "/stat"))
        .second;
}

SampledProcess sample_process_for(double seconds) {
    SampledProcess result;
    std::uint64_t rss_sum_kb = 0;
    std::uint64_t samples = 0;
    const auto started = Clock::now();
    // Each sample follows a one-second sleep, so 20 s gives about 20 samples. The last sleep can
    // overrun the window by up to a second, and seconds <= 0 takes no samples.
    while (Clock::now() - started < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(1s);
        const ProcessFigures figures = process_figures(::getpid());
        rss_sum_kb += figures.rss_kb;
        ++samples;
        result.max_threads = std::max<std::uint64_t>(result.max_threads, figures.threads);
    }
    // The measured span is reported, not the requested one, so rates divide by the real time.
    result.elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
    // With no samples the mean is 0 rather than a division by zero.
    result.mean_rss_kb = rss_sum_kb / std::max<std::uint64_t>(samples, 1);
    return result;
}

void print_thread_cpu(const std::map<std::string, double>& before,
                      const std::map<std::string, double>& after, double elapsed_s) {
    for (const auto& [name, seconds] : after) {
        const auto earlier = before.find(name);
        // A name absent from `before` counts all its CPU time. Names present only in `before` are
        // not printed.
        const double used = seconds - (earlier != before.end() ? earlier->second : 0);
        // At least 0.005 cores is required: 0.4 s used over 20 s prints " <name> 0.02".
        if (used / elapsed_s >= 0.005) std::printf(" %s %.2f", name.c_str(), used / elapsed_s);
    }
}

}  // namespace brenmarlow::bench
