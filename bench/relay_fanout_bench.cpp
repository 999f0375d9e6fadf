// Fan-out benchmark of the relay over loopback: one host streams H.264-like video (a 600 KB key
// frame every second, 10-30 KB deltas, 30 fps) to N viewers and one viewer that stops reading.
// The relay runs in a child process so that its CPU time is its own; the peers run here. The
// same traffic then goes through a plain store-and-forward relay as the baseline. The control
// runs (without the stalled viewer, unless --no-control) show what the stalled viewer costs.
// Each run streams a warm-up first (2 s unless --warmup says otherwise) through the same
// connections: the figures count from the key frame after it. The first key frames through
// fresh connections take several times as long as later ones with either relay.
//
// Every configuration runs five times (--repeat), relay and baseline in turn; the verdicts take
// the medians.
//
//   relay_fanout_bench [--seconds S] [--warmup S] [--repeat K] [--viewers 1,10,100]
//                      [--no-control] [--relay-log DIR]

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_harness.h"
#include "protocol/control.h"
#include "protocol/frame.h"
#include "protocol/net/tcp_socket.h"

namespace brenmarlow::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t baseline_write_limit_ms = 200;

// ---------------------------------------------------------------------------------------------
// Baseline

// A plain store-and-forward relay: one thread per connection; the host's thread reads each frame
// once and writes it to every viewer's socket in turn. A viewer that cannot take a frame within
// 200 ms is disconnected, so a viewer that stops reading holds the others up only once.
//
// Threading: start() runs an accept thread that gives every connection a thread of its own;
// stop() shuts all sockets down and joins every thread. `mutex_` guards `host_`, `viewers_` and
// `threads_`; each connection's writes are serialised by its `write_mutex`.
class StoreAndForwardRelay {
  public:
    std::uint16_t start() {
        listener_ = net::TcpListener::listen({"127.0.0.1", 0});
        accept_thread_ = std::thread([this] { accept_loop(); });
        return listener_.port();
    }

    void stop() {
        stopping_.store(true);
        listener_.close();
        if (accept_thread_.joinable()) accept_thread_.join();
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            for (auto& connection : connections_) connection->socket.close();
            threads = std::move(threads_);
        }
        for (std::thread& thread : threads) thread.join();
    }

    std::string report() const {
        return "dropped_viewers=" + std::to_string(dropped_viewers_.load());
    }

  private:
    struct Connection {
        explicit Connection(net::TcpSocket accepted) : socket(std::move(accepted)) {}
        net::TcpSocket socket;
        std::mutex write_mutex;
        std::string device;
        std::atomic<bool> dropped{false};
    };
    using ConnectionPtr = std::shared_ptr<Connection>;

    void accept_loop() {
        while (!stopping_.load()) {
            std::optional<net::TcpSocket> accepted;
            try {
                accepted = listener_.accept(50);
            } catch (const std::exception&) {
                continue;
            }
            if (!accepted) continue;
            auto connection = std::make_shared<Connection>(std::move(*accepted));
            std::lock_guard lock(mutex_);
            connections_.push_back(connection);
            threads_.emplace_back([this, connection] { serve(connection); });
        }
    }

    void serve(const ConnectionPtr& connection) {
        try {
            protocol::Frame first = net::receive_frame_until(connection->socket, 5000, 65536);
            std::string_view text = protocol::as_text(first.payload);
            std::string_view role = protocol::find_field(text, "role=");
            connection->device = std::string(protocol::find_field(text, "device="));
            if (role == "host") {
                std::vector<ConnectionPtr> present;
                {
                    std::lock_guard lock(mutex_);
                    host_ = connection;
                    present = viewers_;
                }
                for (const ConnectionPtr& viewer : present) notify_host(viewer->device);
                forward_host_frames(*connection);
            } else {
                {
                    std::lock_guard lock(mutex_);
                    viewers_.push_back(connection);
                }
                notify_host(connection->device);
                // Viewers send nothing here; the read ends when the connection does.
                std::uint8_t byte = 0;
                net::recv_exact(connection->socket, &byte, 1);
            }
        } catch (const std::exception&) {
        }
        std::lock_guard lock(mutex_);
        viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), connection), viewers_.end());
    }

    // Tells the host that a viewer is attached, as the relay's codec notice does.
    void notify_host(const std::string& viewer) {
        ConnectionPtr host;
        {
            std::lock_guard lock(mutex_);
            host = host_;
        }
        if (!host) return;
        std::string notice = protocol::encode_stream_control(
            "video_codec_selected", host->device, viewer, protocol::VideoCodec::h264, 0, 0, 0, "");
        std::lock_guard lock(host->write_mutex);
        try {
            net::send_frame(host->socket, protocol::MessageType::stream_control,
                            protocol::as_bytes(notice), 2000);
        } catch (const std::exception&) {
        }
    }

    void forward_host_frames(Connection& host) {
        std::uint8_t header[protocol::frame_header_bytes];
        protocol::Bytes payload;
        std::vector<ConnectionPtr> viewers;
        for (;;) {
            net::recv_exact(host.socket, header, sizeof header);
            protocol::FrameHeader decoded = protocol::decode_frame_header({header, sizeof header});
            payload.resize(decoded.payload_length);
            net::recv_exact(host.socket, payload.data(), payload.size());
            {
                std::lock_guard lock(mutex_);
                viewers = viewers_;
            }
            for (const ConnectionPtr& viewer : viewers) {
                if (viewer->dropped.load()) continue;
                std::lock_guard lock(viewer->write_mutex);
                if (!write_frame(viewer->socket, header, payload)) {
                    viewer->dropped.store(true);
                    viewer->socket.close();
                    dropped_viewers_.fetch_add(1);
                }
            }
        }
    }

    // Header and payload in one gathered write, without copying the payload.
    static bool write_frame(net::TcpSocket& socket, const std::uint8_t* header,
                            const protocol::Bytes& payload) {
        const int descriptor = socket.native_handle();
        if (descriptor < 0) return false;
        const auto deadline = net::deadline_after_ms(baseline_write_limit_ms);
        iovec parts[2] = {{const_cast<std::uint8_t*>(header), protocol::frame_header_bytes},
                          {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
        std::size_t left = protocol::frame_header_bytes + payload.size();
        int first = 0;
        while (left > 0) {
            msghdr message{};
            message.msg_iov = parts + first;
            message.msg_iovlen = static_cast<std::size_t>(2 - first);
            ssize_t count = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (count < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) return false;
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                pollfd writable{descriptor, POLLOUT, 0};
                if (wait <= 0 || ::poll(&writable, 1, static_cast<int>(wait)) <= 0) return false;
                continue;
            }
            auto done = static_cast<std::size_t>(count);
            left -= done;
            while (done > 0) {
                std::size_t step = std::min(done, parts[first].iov_len);
                parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + step;
                parts[first].iov_len -= step;
                done -= step;
                if (parts[first].iov_len == 0 && first < 1) ++first;
            }
        }
        return true;
    }

    net::TcpListener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> dropped_viewers_{0};
    std::thread accept_thread_;
    std::mutex mutex_;
    ConnectionPtr host_;
    std::vector<ConnectionPtr> viewers_;
    std::vector<ConnectionPtr> connections_;
    std::vector<std::thread> threads_;
};

int serve_baseline_child() {
    StoreAndForwardRelay relay;
    ChildService service;
    service.start = [&] { return relay.start(); };
    service.stop = [&] { relay.stop(); };
    service.report = [&] { return relay.report(); };
    return serve_child(service);
}

// ---------------------------------------------------------------------------------------------
// Measurement

struct Config {
    // Long enough for the viewer that stops reading to fill the relay's socket buffer for it
    // (about 4 MB, some 3.5 s of this stream) and then lose whole groups.
    double seconds = 5;
    double warmup_seconds = 2;
    // Runs of each configuration; the verdicts take medians: at 10 viewers the CPU one run
    // costs varies threefold from run to run on one machine, for either relay.
    unsigned repeat = 5;
    std::vector<unsigned> viewer_counts{1, 10, 100};
    bool control = true;
    std::string relay_log_dir;
};

struct RunResult {
    std::string mode;
    unsigned viewers = 0;
    bool slow = false;
    bool ok = false;
    std::string failure;
    double window_s = 0;
    std::uint64_t frames_sent = 0;
    std::uint64_t fast_frames = 0;
    std::uint64_t fast_bytes = 0;
    std::uint64_t lost = 0;  // frames sent that some fast viewer did not get
    std::uint64_t gaps = 0;
    double cpu_s = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    double warmup_p99_ms = 0;
    GopCheck slow_check;
    std::uint64_t keyframe_requests = 0;
    std::string child_counts;

    double frames_per_s() const {
        return window_s > 0 ? static_cast<double>(fast_frames) / window_s : 0;
    }
    double mb_per_s() const {
        return window_s > 0 ? static_cast<double>(fast_bytes) / 1e6 / window_s : 0;
    }
    double cpu_ms_per_mb() const {
        return fast_bytes > 0 ? cpu_s * 1000 / (static_cast<double>(fast_bytes) / 1e6) : 0;
    }
};

std::uint16_t port_of(const std::string& line) {
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("Unexpected child line: " + line);
    return static_cast<std::uint16_t>(std::stoul(line.substr(5)));
}

// The relay registers a viewer only once its host is registered.
bool wait_for_host(std::uint16_t port, const std::string& host) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto status = request_status(port)) {
            const auto& hosts = status->host_devices;
            if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return true;
        }
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Waits up to 3 s until every viewer has what `arrived` asks for or has lost its connection.
template <typename Arrived>
void wait_for_viewers(const std::vector<std::unique_ptr<VideoViewer>>& viewers, Arrived arrived) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    auto done = [&] {
        return std::all_of(viewers.begin(), viewers.end(), [&](const auto& viewer) {
            return arrived(*viewer) || viewer->connection_ended();
        });
    };
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
}

RunResult run_once(const Config& config, const std::string& mode, unsigned viewer_count,
                   bool slow) {
    RunResult result;
    result.mode = mode;
    result.viewers = viewer_count;
    result.slow = slow;
    std::vector<std::string> arguments{"--serve", mode};
    if (!config.relay_log_dir.empty()) {
        arguments.push_back(config.relay_log_dir + "/" + mode + "-" + std::to_string(viewer_count) +
                            (slow ? "-slow" : "") + ".log");
    }
    ChildProcess child(arguments);
    try {
        const std::uint16_t port = port_of(child.read_line(10000));
        const StreamShape shape;
        const auto frames = static_cast<std::uint64_t>(config.seconds * shape.fps);
        const auto warmup_frames = static_cast<std::uint64_t>(config.warmup_seconds * shape.fps);
        const std::string host_id = peer_device_id(1, 1);
        StreamingHost host(port, host_id);
        if (mode == "relay" && !wait_for_host(port, host_id)) {
            throw std::runtime_error("The host was not registered.");
        }
        std::vector<std::unique_ptr<VideoViewer>> viewers;
        std::vector<std::string> ids;
        for (unsigned i = 0; i < viewer_count; ++i) {
            viewers.push_back(std::make_unique<VideoViewer>(port, peer_device_id(2, i), host_id));
            ids.push_back(viewers.back()->device());
            viewers.back()->start(frames + 16, host.next_sequence() + warmup_frames);
        }
        std::optional<net::TcpSocket> slow_viewer;
        if (slow) {
            ids.push_back(peer_device_id(3, 0));
            slow_viewer = connect_and_register(port, "viewer", ids.back(), host_id);
        }
        if (!host.wait_for_viewers(ids, 20s)) {
            throw std::runtime_error("Not every viewer was registered.");
        }
        // Codec notices commit just after they are sent; the first key frame must come after.
        std::this_thread::sleep_for(300ms);

        if (warmup_frames > 0) {
            if (host.stream(shape, warmup_frames) != warmup_frames) {
                throw std::runtime_error("The host's warm-up stream ended early.");
            }
            wait_for_viewers(viewers, [&](const VideoViewer& viewer) {
                return viewer.warmup_frames() >= warmup_frames;
            });
        }
        const double cpu_before = process_cpu_seconds(child.pid());
        const auto started = std::chrono::steady_clock::now();
        result.frames_sent = host.stream(shape, frames);
        wait_for_viewers(viewers, [&](const VideoViewer& viewer) {
            return viewer.frames() >= result.frames_sent;
        });
        result.cpu_s = process_cpu_seconds(child.pid()) - cpu_before;
        // Rates count from the first send to the last arrival, not to the end of the wait.
        std::int64_t last_arrival = 0;
        for (const auto& viewer : viewers) {
            last_arrival = std::max(last_arrival, viewer->last_arrival_ns());
        }
        const std::int64_t started_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch())
                .count();
        result.window_s =
            static_cast<double>(std::max<std::int64_t>(last_arrival - started_ns, 1)) / 1e9;

        std::vector<std::int64_t> latencies;
        std::vector<std::int64_t> warmup_latencies;
        // All at once: one by one, a hundred readers' last waits add up to seconds more for the
        // stalled viewer, enough for the relay's send time-out to drop it.
        for (auto& viewer : viewers) viewer->request_stop();
        for (auto& viewer : viewers) {
            viewer->stop();
            result.fast_frames += viewer->frames();
            result.fast_bytes += viewer->bytes();
            result.gaps += viewer->gaps();
            result.lost += result.frames_sent - std::min(result.frames_sent, viewer->frames());
            latencies.insert(latencies.end(), viewer->latencies_ns().begin(),
                             viewer->latencies_ns().end());
            warmup_latencies.insert(warmup_latencies.end(), viewer->warmup_latencies_ns().begin(),
                                    viewer->warmup_latencies_ns().end());
        }
        result.warmup_p99_ms = percentile_ms(warmup_latencies, 0.99);
        result.p50_ms = percentile_ms(latencies, 0.50);
        result.p99_ms = percentile_ms(latencies, 0.99);
        result.max_ms = percentile_ms(latencies, 1.0);
        if (slow_viewer) result.slow_check = drain_and_check_groups(*slow_viewer, 300);
        result.keyframe_requests = host.keyframe_requests();
        child.send_line("counts");
        result.child_counts = child.read_line(5000);
        result.ok = true;
    } catch (const std::exception& error) {
        result.failure = error.what();
    }
    try {
        child.send_line("stop");
        child.read_line(10000);
    } catch (const std::exception&) {
    }
    child.finish(10000);
    return result;
}

void print_result(const RunResult& r) {
    if (!r.ok) {
        std::printf("%-8s %4u %-4s  failed: %s\n", r.mode.c_str(), r.viewers, r.slow ? "yes" : "no",
                    r.failure.c_str());
        return;
    }
    std::printf("%-8s %4u %-4s %9.0f %8.1f %9.3f %7.2f %7.2f %7.2f %6llu %5llu", r.mode.c_str(),
                r.viewers, r.slow ? "yes" : "no", r.frames_per_s(), r.mb_per_s(), r.cpu_ms_per_mb(),
                r.p50_ms, r.p99_ms, r.max_ms, static_cast<unsigned long long>(r.lost),
                static_cast<unsigned long long>(r.gaps));
    if (r.slow) {
        std::printf("  slow: frames=%llu keyframes=%llu broken_groups=%llu%s kf_requests=%llu",
                    static_cast<unsigned long long>(r.slow_check.frames),
                    static_cast<unsigned long long>(r.slow_check.keyframes),
                    static_cast<unsigned long long>(r.slow_check.broken_groups),
                    r.slow_check.connection_ended ? " disconnected" : "",
                    static_cast<unsigned long long>(r.keyframe_requests));
    }
    std::printf("\n    child: %s\n", r.child_counts.c_str());
    std::fflush(stdout);
}

// The value of "<name>=" in a child's counts line, 0 when absent.
std::uint64_t count_in(const std::string& counts, const std::string& name) {
    const std::size_t at = counts.find(name + "=");
    return at == std::string::npos ? 0 : std::stoull(counts.substr(at + name.size() + 1));
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The repeated runs of one configuration: medians of the figures that vary from run to run on
// one machine, and the worst of what must hold in every run.
struct Summary {
    std::size_t runs = 0;
    double cpu_ms_per_mb = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double warmup_p99_ms = 0;
    double frames_per_s = 0;
    std::uint64_t lost = 0;
    std::uint64_t broken_groups = 0;
    std::uint64_t fewest_group_drops = 0;
};

std::optional<Summary> summarise(const std::vector<RunResult>& results, const std::string& mode,
                                 unsigned n, bool slow) {
    Summary summary;
    std::vector<double> cpu, p50, p99, warmup_p99, rate;
    for (const RunResult& r : results) {
        if (r.mode != mode || r.viewers != n || r.slow != slow || !r.ok) continue;
        const std::uint64_t group_drops = count_in(r.child_counts, "relay_discarded");
        summary.fewest_group_drops =
            summary.runs == 0 ? group_drops : std::min(summary.fewest_group_drops, group_drops);
        ++summary.runs;
        cpu.push_back(r.cpu_ms_per_mb());
        p50.push_back(r.p50_ms);
        p99.push_back(r.p99_ms);
        warmup_p99.push_back(r.warmup_p99_ms);
        rate.push_back(r.frames_per_s());
        summary.lost = std::max(summary.lost, r.lost);
        summary.broken_groups = std::max(summary.broken_groups, r.slow_check.broken_groups);
    }
    if (summary.runs == 0) return std::nullopt;
    summary.cpu_ms_per_mb = median(cpu);
    summary.p50_ms = median(p50);
    summary.p99_ms = median(p99);
    summary.warmup_p99_ms = median(warmup_p99);
    summary.frames_per_s = median(rate);
    return summary;
}

void print_verdicts(const Config& config, const std::vector<RunResult>& results) {
    std::printf("\ntargets (medians of %u runs each; lost and broken: the worst run):\n",
                config.repeat);
    for (unsigned n : config.viewer_counts) {
        const std::optional<Summary> relay = summarise(results, "relay", n, true);
        const std::optional<Summary> baseline = summarise(results, "baseline", n, true);
        if (relay && baseline && baseline->cpu_ms_per_mb > 0) {
            const double ratio = relay->cpu_ms_per_mb / baseline->cpu_ms_per_mb;
            std::printf("  N=%-3u relay CPU per MB = %.2f x baseline (target <= 1.5): %s\n", n,
                        ratio, ratio <= 1.5 ? "met" : "MISSED");
        }
        const std::optional<Summary> control = summarise(results, "relay", n, false);
        if (relay && control) {
            // Whole groups: the relay logged group drops for the stalled viewer in every run,
            // and what that viewer did get has no delta frame after a gap.
            const bool met = relay->lost == 0 && control->lost == 0 &&
                             relay->fewest_group_drops > 0 && relay->broken_groups == 0;
            std::printf(
                "  N=%-3u fast viewers with / without the stalled viewer: lost %llu / %llu, "
                "p99 %.2f / %.2f ms, %.0f / %.0f frames/s; stalled viewer: %llu groups "
                "dropped, %llu broken: %s\n",
                n, static_cast<unsigned long long>(relay->lost),
                static_cast<unsigned long long>(control->lost), relay->p99_ms, control->p99_ms,
                relay->frames_per_s, control->frames_per_s,
                static_cast<unsigned long long>(relay->fewest_group_drops),
                static_cast<unsigned long long>(relay->broken_groups), met ? "met" : "MISSED");
        }
    }
    if (const std::optional<Summary> relay = summarise(results, "relay", 100, true)) {
        std::printf("  N=100 fast viewers' p99 latency %.2f ms (target < 10 ms): %s\n",
                    relay->p99_ms, relay->p99_ms < 10.0 ? "met" : "MISSED");
        std::printf("  N=100 fast viewers' p50 latency %.2f ms (target <= 2 ms): %s\n",
                    relay->p50_ms, relay->p50_ms <= 2.0 ? "met" : "MISSED");
        if (config.warmup_seconds > 0) {
            std::printf("  N=100 fast viewers' p99 latency in the warm-up: %.2f ms\n",
                        relay->warmup_p99_ms);
        }
    }
    if (const std::optional<Summary> floor = summarise(results, "baseline", 100, false)) {
        std::printf("  N=100 baseline fast viewers' p99 with nobody stalled: %.2f ms\n",
                    floor->p99_ms);
    }
}

int run_benchmark(const Config& config) {
    net::ensure_winsock_started();
    std::printf(
        "relay fan-out over loopback: %.1f s per run after %.1f s of warm-up, 600 KB key frame "
        "per second, 10-30 KB deltas, 30 fps\n\n",
        config.seconds, config.warmup_seconds);
    std::printf("%-8s %4s %-4s %9s %8s %9s %7s %7s %7s %6s %5s\n", "mode", "N", "slow", "frames/s",
                "MB/s", "cpu ms/MB", "p50 ms", "p99 ms", "max ms", "lost", "gaps");
    std::vector<RunResult> results;
    for (unsigned n : config.viewer_counts) {
        // Relay and baseline take turns, so that a slower spell of the machine falls on both.
        for (unsigned round = 0; round < config.repeat; ++round) {
            results.push_back(run_once(config, "relay", n, true));
            print_result(results.back());
            if (config.control) {
                results.push_back(run_once(config, "relay", n, false));
                print_result(results.back());
            }
            results.push_back(run_once(config, "baseline", n, true));
            print_result(results.back());
            if (config.control) {
                // What a plain relay's fast viewers see with nobody stalled: the latency floor.
                results.push_back(run_once(config, "baseline", n, false));
                print_result(results.back());
            }
        }
    }
    print_verdicts(config, results);
    return std::all_of(results.begin(), results.end(), [](const RunResult& r) { return r.ok; }) ? 0
                                                                                                : 1;
}

std::vector<unsigned> parse_counts(const std::string& text) {
    std::vector<unsigned> counts;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        std::string item =
            text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const unsigned long value = std::stoul(item);
        if (value == 0 || value > 120)
            throw std::invalid_argument("Viewer counts must be 1 to 120.");
        counts.push_back(static_cast<unsigned>(value));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return counts;
}

}  // namespace
}  // namespace brenmarlow::bench

int main(int argc, char** argv) {
    using namespace brenmarlow::bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "--serve") {
            close_inherited_descriptors();
            if (args.size() >= 2 && args[1] == "baseline") return serve_baseline_child();
            return serve_relay_child(loopback_options(),
                                     {"relay discarded", "requested fresh keyframe",
                                      "relay send failed", "relay destination dropped"},
                                     args.size() >= 3 ? args[2] : std::string());
        }
        Config config;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const bool has_value = i + 1 < args.size();
            if (args[i] == "--seconds" && has_value) {
                config.seconds = std::stod(args[++i]);
                if (!(config.seconds > 0 && config.seconds <= 60)) {
                    throw std::invalid_argument("--seconds must be above 0 and at most 60.");
                }
            } else if (args[i] == "--warmup" && has_value) {
                config.warmup_seconds = std::stod(args[++i]);
                if (!(config.warmup_seconds >= 0 && config.warmup_seconds <= 60)) {
                    throw std::invalid_argument("--warmup must be 0 to 60.");
                }
            } else if (args[i] == "--repeat" && has_value) {
                const unsigned long value = std::stoul(args[++i]);
                if (value == 0 || value > 20) {
                    throw std::invalid_argument("--repeat must be 1 to 20.");
                }
                config.repeat = static_cast<unsigned>(value);
            } else if (args[i] == "--viewers" && has_value) {
                config.viewer_counts = parse_counts(args[++i]);
            } else if (args[i] == "--no-control") {
                config.control = false;
            } else if (args[i] == "--relay-log" && has_value) {
                config.relay_log_dir = args[++i];
            } else {
                std::fprintf(stderr,
                             "Usage: relay_fanout_bench [--seconds S] [--warmup S] [--repeat K] "
                             "[--viewers 1,10,100] [--no-control] [--relay-log DIR]\n");
                return 2;
            }
        }
        return run_benchmark(config);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "relay_fanout_bench: %s\n", error.what());
        return 1;
    }
}
