// Load run of the relay over loopback, bounded in time and connections. One host streams
// H.264-like video at 30 fps to many viewers, each with its cursor channel, while a host cursor
// channel sends cursor updates; next to them a viewer stops reading, viewers come and vanish at
// random, and peers send malformed frames, oversize headers, partial frames or nothing at all.
// The relay runs in a child process; afterwards every peer leaves and the relay's descriptors,
// threads and memory are compared with their values before the load.
//
//   relay_load_test                 short run (the ctest version)
//   relay_load_test --long          100 viewers for 60 s
//   relay_load_test [--seconds S] [--viewers N] [--steady-only] [--relay-log FILE]
//                                   (--steady-only: without churn and malformed peers)
//
// Exit status 0 when the relay stayed up and its descriptors and threads came back to their
// start values; the other targets are reported.

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_harness.h"
#include "protocol/frame.h"
#include "protocol/media.h"
#include "protocol/support.h"

namespace brenmarlow::bench {
namespace {

using namespace std::chrono_literals;
using protocol::MessageType;

constexpr unsigned first_frame_timeout_ms = 1000;
constexpr auto heartbeat_interval = 2s;
constexpr auto slow_viewer_lifetime = 10s;
constexpr unsigned churn_ids = 16;

const std::vector<std::string> counted_phrases{
    "relay discarded",  // whole groups dropped from a viewer's queue
    "dropped off-policy",
    "dropped malformed video",
    "dropped oversized video",
    "requested fresh keyframe",
    "stream control selected Host codec",
    "relay destination dropped",
    "relay rejected",
    "registration rejected",
    "connection rejected",
    "connection error",
    "background thread failure",
    "registered role=viewer-cursor",
};

// The count of a phrase in a relay child's "counts" line.
std::uint64_t count_in(const std::string& report, std::string phrase) {
    std::replace(phrase.begin(), phrase.end(), ' ', '_');
    const std::size_t at = report.find(phrase + "=");
    return at == std::string::npos ? 0 : std::stoull(report.substr(at + phrase.size() + 1));
}

struct Config {
    double seconds = 5;
    unsigned viewers = 20;
    bool churn = true;  // viewers that come and go, and malformed peers
    std::string relay_log;
};

struct Tally {
    std::atomic<std::uint64_t> churn_sessions{0};
    std::atomic<std::uint64_t> churn_frames{0};
    std::atomic<std::uint64_t> bad_peers{0};
    std::atomic<std::uint64_t> bad_closed_by_relay{0};
    std::atomic<std::uint64_t> slow_viewers{0};
    std::atomic<std::uint64_t> cursor_updates_sent{0};
    std::atomic<std::uint64_t> connect_failures{0};
};

void reset_connection(net::TcpSocket& socket) {
    linger abort_on_close{1, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                 sizeof abort_on_close);
}

// Reads and discards until the relay ends the connection or the limit passes; true when the
// relay ended it.
bool relay_closes(net::TcpSocket& socket, std::chrono::milliseconds limit) {
    FrameReader reader;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    try {
        while (std::chrono::steady_clock::now() < deadline) reader.next(socket, 20);
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

// A channel that only reads (a viewer's cursor channel), counting the frames of one type.
//
// Threading: the constructor starts the reader thread; the destructor shuts the connection
// down and joins it; the count is atomic.
class CountingChannel {
  public:
    CountingChannel(net::TcpSocket socket, MessageType counted)
        : socket_(std::move(socket)), counted_(static_cast<std::uint16_t>(counted)) {
        thread_ = std::thread([this] {
            FrameReader reader;
            try {
                while (!stopping_.load()) {
                    auto frame = reader.next(socket_, 50);
                    if (frame && frame->type == counted_) count_.fetch_add(1);
                }
            } catch (const std::exception&) {
            }
        });
    }
    ~CountingChannel() {
        stopping_.store(true);
        thread_.join();
    }
    net::TcpSocket& socket() { return socket_; }
    std::uint64_t count() const { return count_.load(); }

  private:
    net::TcpSocket socket_;
    std::uint16_t counted_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> count_{0};
    std::thread thread_;
};

// Everything the run starts, and the threads that drive it until `stop` is set.
class LoadRun {
  public:
    LoadRun(const Config& config, std::uint16_t port, double seconds)
        : config_(config), port_(port), seconds_(seconds) {}

    void start_steady_peers(ChildProcess& child) {
        host_ = std::make_unique<StreamingHost>(port_, host_id_);
        host_->honour_keyframe_requests(true);
        if (!wait_for_host()) throw std::runtime_error("The host was not registered.");
        host_cursor_ = connect_and_register(port_, "host-cursor", host_id_, "", false);
        std::vector<std::string> ids;
        const auto frames = static_cast<std::size_t>(seconds_ * 30) + 64;
        for (unsigned i = 0; i < config_.viewers; ++i) {
            viewers_.push_back(
                std::make_unique<VideoViewer>(port_, peer_device_id(2, i), host_id_));
            viewers_.back()->start(frames);
            ids.push_back(viewers_.back()->device());
        }
        if (!host_->wait_for_viewers(ids, 30s)) {
            throw std::runtime_error("Not every viewer was registered.");
        }
        // A cursor channel is accepted only once its viewer is published.
        for (const std::string& id : ids) {
            cursors_.push_back(std::make_unique<CountingChannel>(
                connect_and_register(port_, "viewer-cursor", id, host_id_, false),
                MessageType::cursor_update));
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            child.send_line("counts");
            if (count_in(child.read_line(5000), "registered role=viewer-cursor") >= ids.size()) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                throw std::runtime_error("Not every viewer cursor channel was registered.");
            }
            std::this_thread::sleep_for(10ms);
        }
        // Codec notices commit just after they are sent; the first key frame must come after.
        std::this_thread::sleep_for(300ms);
    }

    void start_traffic() {
        threads_.emplace_back([this] {
            sent_frames_ =
                host_->stream(StreamShape{}, static_cast<std::uint64_t>(seconds_ * 30), &stop_);
            stop_.store(true);
        });
        threads_.emplace_back([this] { send_cursor_updates(); });
        threads_.emplace_back([this] { send_heartbeats(); });
        threads_.emplace_back([this] { keep_a_slow_viewer(); });
        for (unsigned i = 0; config_.churn && i < 3; ++i) {
            threads_.emplace_back([this, i] { churn(i); });
            threads_.emplace_back([this, i] { misbehave(i); });
        }
    }

    void wait_for_traffic(ChildProcess& child) {
        const auto started = std::chrono::steady_clock::now();
        auto next_report = started + 10s;
        while (!stop_.load()) {
            std::this_thread::sleep_for(50ms);
            if (std::chrono::steady_clock::now() >= next_report) {
                next_report += 10s;
                ProcessFigures figures = process_figures(child.pid());
                std::printf(
                    "  %3.0f s: host sent %llu MB, relay rss %llu kB, fds %llu, threads %llu\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                        .count(),
                    static_cast<unsigned long long>(host_->sent_bytes() / 1000000),
                    static_cast<unsigned long long>(figures.rss_kb),
                    static_cast<unsigned long long>(figures.descriptors),
                    static_cast<unsigned long long>(figures.threads));
                std::fflush(stdout);
            }
        }
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    // Gives the last frames time to arrive, then stops the viewers.
    void finish_viewers() {
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        std::uint64_t previous = ~0ULL;
        auto quiet_since = std::chrono::steady_clock::now();
        for (;;) {
            std::uint64_t total = 0;
            bool complete = true;
            for (const auto& viewer : viewers_) {
                total += viewer->frames();
                complete =
                    complete && (viewer->frames() >= sent_frames_ || viewer->connection_ended());
            }
            const auto now = std::chrono::steady_clock::now();
            if (total != previous) {
                previous = total;
                quiet_since = now;
            }
            // Frames a viewer lost never come: a quiet spell ends the wait as well.
            if (complete || now - quiet_since >= 300ms || now >= deadline) break;
            std::this_thread::sleep_for(5ms);
        }
        for (auto& viewer : viewers_) viewer->stop();
    }

    // The next round registers the same host id. Until the relay has dropped this round's host,
    // its status still lists it, so the next round could take the old session for its own and
    // its viewers' notices would go to a connection that is closing.
    void leave() {
        viewers_.clear();
        cursors_.clear();
        host_cursor_.reset();
        host_.reset();
        if (!wait_for_host_state(false, 30s)) {
            throw std::runtime_error("The relay kept the host that left.");
        }
    }

    std::uint64_t sent_frames() const { return sent_frames_; }
    const Tally& tally() const { return tally_; }
    const std::vector<std::unique_ptr<VideoViewer>>& viewers() const { return viewers_; }
    std::uint64_t cursor_updates_received() const {
        std::uint64_t total = 0;
        for (const auto& channel : cursors_) total += channel->count();
        return total;
    }
    std::uint64_t keyframe_requests() const { return host_ ? host_->keyframe_requests() : 0; }

  private:
    bool wait_for_host() { return wait_for_host_state(true, 5s); }

    bool wait_for_host_state(bool listed, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto status = request_status(port_)) {
                const auto& hosts = status->host_devices;
                if ((std::find(hosts.begin(), hosts.end(), host_id_) != hosts.end()) == listed) {
                    return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    void send_cursor_updates() {
        std::uint64_t sequence = 0;
        while (!stop_.load()) {
            ++sequence;
            protocol::CursorState cursor{true, static_cast<std::int32_t>(sequence % 1920),
                                         static_cast<std::int32_t>(sequence % 1080), 32, 32};
            try {
                net::send_frame(*host_cursor_, MessageType::cursor_update,
                                protocol::encode_cursor_update(
                                    host_id_, sequence,
                                    static_cast<std::uint64_t>(protocol::unix_time_ms()), cursor),
                                1000);
                tally_.cursor_updates_sent.fetch_add(1);
            } catch (const std::exception&) {
                return;
            }
            std::this_thread::sleep_for(16ms);
        }
    }

    // Keeps the long-lived viewers and channels inside the relay's idle time-out.
    void send_heartbeats() {
        auto next = std::chrono::steady_clock::now();
        while (!stop_.load()) {
            if (std::chrono::steady_clock::now() >= next) {
                next += heartbeat_interval;
                const auto now = static_cast<std::uint64_t>(protocol::unix_time_ms());
                for (std::size_t i = 0; i < viewers_.size(); ++i) {
                    const std::string beat = protocol::encode_heartbeat(viewers_[i]->device(), now);
                    for (net::TcpSocket* socket :
                         {&viewers_[i]->socket(), &cursors_[i]->socket()}) {
                        try {
                            net::send_frame(*socket, MessageType::heartbeat,
                                            protocol::as_bytes(beat), 1000);
                        } catch (const std::exception&) {
                        }
                    }
                }
            }
            std::this_thread::sleep_for(20ms);
        }
    }

    // A viewer that never reads; replaced now and then, as a stalled client that reconnects.
    void keep_a_slow_viewer() {
        unsigned generation = 0;
        while (!stop_.load()) {
            std::optional<net::TcpSocket> slow;
            try {
                slow = connect_and_register(port_, "viewer", peer_device_id(3, generation++),
                                            host_id_);
                tally_.slow_viewers.fetch_add(1);
            } catch (const std::exception&) {
                tally_.connect_failures.fetch_add(1);
            }
            const auto until = std::chrono::steady_clock::now() + slow_viewer_lifetime;
            while (!stop_.load() && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(20ms);
            }
        }
    }

    // Viewers that attach, watch for a while and vanish, orderly or not.
    void churn(unsigned worker) {
        std::mt19937 random(1000 + worker);
        FrameReader reader;
        while (!stop_.load()) {
            const std::string id = peer_device_id(4, random() % churn_ids);
            try {
                net::TcpSocket viewer = connect_and_register(port_, "viewer", id, host_id_);
                tally_.churn_sessions.fetch_add(1);
                // Its cursor channel follows once the viewer has had time to be published.
                std::optional<net::TcpSocket> cursor;
                const bool with_cursor = random() % 2 == 0;
                const auto cursor_at = std::chrono::steady_clock::now() + 100ms;
                const auto until =
                    std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 1500);
                while (!stop_.load() && std::chrono::steady_clock::now() < until) {
                    if (with_cursor && !cursor && std::chrono::steady_clock::now() >= cursor_at) {
                        cursor = connect_and_register(port_, "viewer-cursor", id, host_id_, false);
                    }
                    auto frame = reader.next(viewer, 20);
                    if (frame &&
                        frame->type == static_cast<std::uint16_t>(MessageType::video_frame)) {
                        tally_.churn_frames.fetch_add(1);
                    }
                }
                switch (random() % 3) {
                    case 0:
                        reset_connection(viewer);  // the process died
                        break;
                    case 1: {
                        // Dies part-way through a frame of its own.
                        protocol::Bytes wire = protocol::encode_frame(
                            MessageType::heartbeat, protocol::as_bytes("device=" + id + "\n"));
                        net::send_all(viewer, wire.data(), wire.size() / 2,
                                      net::deadline_after_ms(1000));
                        break;
                    }
                    default:
                        viewer.close();
                        break;
                }
            } catch (const std::exception&) {
                // A peer that vanishes may meet its own end first; that is part of the churn.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
        }
    }

    // Connections that break the protocol; each ends when the relay closes it or after its
    // own time-out.
    void misbehave(unsigned worker) {
        std::mt19937 random(2000 + worker);
        while (!stop_.load()) {
            try {
                net::TcpSocket socket = net::TcpSocket::connect("127.0.0.1", port_, 2000);
                tally_.bad_peers.fetch_add(1);
                auto send_raw = [&](const protocol::Bytes& bytes) {
                    net::send_all(socket, bytes.data(), bytes.size(), net::deadline_after_ms(1000));
                };
                switch (random() % 6) {
                    case 0: {  // not a frame at all
                        protocol::Bytes garbage(64);
                        for (auto& byte : garbage) byte = static_cast<std::uint8_t>(random());
                        send_raw(garbage);
                        break;
                    }
                    case 1: {  // a header announcing a payload far beyond every limit
                        protocol::Bytes header =
                            protocol::encode_frame(MessageType::registration, {});
                        header.resize(8);
                        protocol::append_u32_le(header, 0xfffffff0u);
                        send_raw(header);
                        break;
                    }
                    case 2: {  // part of a registration, then silence
                        protocol::Bytes wire = protocol::encode_frame(MessageType::registration,
                                                                      protocol::Bytes(900, 'r'));
                        wire.resize(protocol::frame_header_bytes + 10);
                        send_raw(wire);
                        break;
                    }
                    case 3:  // nothing at all
                        break;
                    case 4: {  // a registration that does not parse
                        send_raw(
                            protocol::encode_frame(MessageType::registration,
                                                   protocol::as_bytes("role=viewer\n\x01\x02")));
                        break;
                    }
                    default: {  // a registered viewer sending garbage inside valid frames
                        socket.close();
                        socket = connect_and_register(port_, "viewer", peer_device_id(5, worker),
                                                      host_id_);
                        for (MessageType type :
                             {MessageType::stream_control, MessageType::file_chunk,
                              MessageType::input_control}) {
                            net::send_frame(socket, type, protocol::as_bytes("\x7f garbage"), 1000);
                        }
                        send_raw(protocol::Bytes(12, 0xee));
                        break;
                    }
                }
                if (relay_closes(socket,
                                 std::chrono::milliseconds(first_frame_timeout_ms + 1500))) {
                    tally_.bad_closed_by_relay.fetch_add(1);
                }
            } catch (const std::exception&) {
                tally_.connect_failures.fetch_add(1);
            }
        }
    }

    const Config& config_;
    std::uint16_t port_;
    double seconds_;
    const std::string host_id_ = peer_device_id(1, 1);
    std::unique_ptr<StreamingHost> host_;
    std::optional<net::TcpSocket> host_cursor_;
    std::vector<std::unique_ptr<VideoViewer>> viewers_;
    std::vector<std::unique_ptr<CountingChannel>> cursors_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::uint64_t sent_frames_ = 0;
    Tally tally_;
};

std::uint16_t port_of(const std::string& line) {
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("Unexpected child line: " + line);
    return static_cast<std::uint16_t>(std::stoul(line.substr(5)));
}

// Waits until the relay's descriptors and threads are back at the given figures, or have not
// changed for two seconds.
ProcessFigures settle(pid_t pid, const ProcessFigures& reference, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessFigures now = process_figures(pid);
    auto stable_since = std::chrono::steady_clock::now();
    for (;;) {
        if (now.descriptors == reference.descriptors && now.threads == reference.threads) break;
        const auto at = std::chrono::steady_clock::now();
        if (at - stable_since >= 2s || at >= deadline) break;
        std::this_thread::sleep_for(50ms);
        ProcessFigures next = process_figures(pid);
        if (next.descriptors != now.descriptors || next.threads != now.threads) {
            stable_since = std::chrono::steady_clock::now();
        }
        now = next;
    }
    return now;
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

int run_load(const Config& config) {
    net::ensure_winsock_started();
    std::vector<std::string> arguments{"--serve"};
    if (!config.relay_log.empty()) arguments.push_back(config.relay_log);
    ChildProcess child(arguments);
    const std::uint16_t port = port_of(child.read_line(10000));
    const ProcessFigures cold = process_figures(child.pid());
    std::printf(
        "relay load: %u viewers with cursor channels, a host cursor channel and a stalled "
        "viewer%s, %.0f s\n",
        config.viewers, config.churn ? ", churn and malformed peers" : "", config.seconds);

    // A short first round brings in the code pages and allocator arenas that any load needs, so
    // that the memory comparison shows what the load leaves behind, not what it first touched.
    {
        LoadRun warm_up(config, port, 1);
        warm_up.start_steady_peers(child);
        warm_up.start_traffic();
        warm_up.wait_for_traffic(child);
        warm_up.finish_viewers();
        warm_up.leave();
    }
    const ProcessFigures warm = settle(child.pid(), cold, 15s);
    child.send_line("trim");
    child.read_line(5000);
    const ProcessFigures start = process_figures(child.pid());

    LoadRun run(config, port, config.seconds);
    run.start_steady_peers(child);
    run.start_traffic();
    run.wait_for_traffic(child);
    run.finish_viewers();

    std::optional<protocol::ServerStatus> status = request_status(port);
    child.send_line("counts");
    const std::string counts = child.read_line(5000);

    std::uint64_t lost = 0, gaps = 0, ended = 0;
    std::vector<std::int64_t> latencies;
    for (const auto& viewer : run.viewers()) {
        lost += run.sent_frames() - std::min(run.sent_frames(), viewer->frames());
        gaps += viewer->gaps();
        ended += viewer->connection_ended() ? 1 : 0;
        latencies.insert(latencies.end(), viewer->latencies_ns().begin(),
                         viewer->latencies_ns().end());
    }
    const std::uint64_t cursor_received = run.cursor_updates_received();
    const std::uint64_t keyframe_requests = run.keyframe_requests();
    run.leave();

    const ProcessFigures settled = settle(child.pid(), warm, 15s);
    child.send_line("trim");
    child.read_line(5000);
    const ProcessFigures trimmed = process_figures(child.pid());
    child.send_line("stop");
    const std::string stopped = child.read_line(15000);
    const int exit_status = child.finish(10000);

    const Tally& tally = run.tally();
    std::printf(
        "host frames sent %llu; relayed frames %llu (%llu bytes); fast viewers: lost %llu, "
        "gaps %llu, connections ended %llu\n",
        static_cast<unsigned long long>(run.sent_frames()),
        static_cast<unsigned long long>(status ? status->relayed_frames : 0),
        static_cast<unsigned long long>(status ? status->relayed_frame_bytes : 0),
        static_cast<unsigned long long>(lost), static_cast<unsigned long long>(gaps),
        static_cast<unsigned long long>(ended));
    std::printf("fast viewers' latency: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                percentile_ms(latencies, 0.5), percentile_ms(latencies, 0.99),
                percentile_ms(latencies, 1.0));
    std::printf("cursor updates sent %llu, received over all viewer cursor channels %llu\n",
                static_cast<unsigned long long>(tally.cursor_updates_sent.load()),
                static_cast<unsigned long long>(cursor_received));
    std::printf(
        "churn sessions %llu (frames %llu); stalled viewers %llu; malformed peers %llu, "
        "ended by the relay %llu; connect failures %llu; key-frame requests %llu\n",
        static_cast<unsigned long long>(tally.churn_sessions.load()),
        static_cast<unsigned long long>(tally.churn_frames.load()),
        static_cast<unsigned long long>(tally.slow_viewers.load()),
        static_cast<unsigned long long>(tally.bad_peers.load()),
        static_cast<unsigned long long>(tally.bad_closed_by_relay.load()),
        static_cast<unsigned long long>(tally.connect_failures.load()),
        static_cast<unsigned long long>(keyframe_requests));
    std::printf("relay log lines by kind since it started (drops by policy first): %s\n",
                counts.c_str());
    std::printf(
        "relay rss %llu kB cold, %llu kB after a first short round, %llu kB after the "
        "load (%llu kB before returning freed heap)\n",
        static_cast<unsigned long long>(cold.rss_kb), static_cast<unsigned long long>(start.rss_kb),
        static_cast<unsigned long long>(trimmed.rss_kb),
        static_cast<unsigned long long>(settled.rss_kb));
    std::printf(
        "relay descriptors %llu at start, %llu after the first round, %llu at the end; "
        "threads %llu, %llu, %llu\n",
        static_cast<unsigned long long>(cold.descriptors),
        static_cast<unsigned long long>(warm.descriptors),
        static_cast<unsigned long long>(settled.descriptors),
        static_cast<unsigned long long>(cold.threads),
        static_cast<unsigned long long>(warm.threads),
        static_cast<unsigned long long>(settled.threads));

    const bool alive =
        counts.find("run_ended=0") != std::string::npos && stopped == "stopped" && exit_status == 0;
    // The reference is taken after the first round: a sanitizer may add a thread of its own
    // for the rest of the process.
    const bool no_leak = settled.descriptors == warm.descriptors && settled.threads == warm.threads;
    const bool memory_back =
        static_cast<double>(trimmed.rss_kb) <= 1.10 * static_cast<double>(start.rss_kb);
    std::printf(
        "targets: relay stayed up %s; descriptors and threads back %s; memory within 10 %% "
        "%s; fast viewers without lost frames %s\n",
        verdict(alive), verdict(no_leak), verdict(memory_back),
        verdict(lost == 0 && gaps == 0 && ended == 0));
    return alive && no_leak ? 0 : 1;
}

}  // namespace
}  // namespace brenmarlow::bench

int main(int argc, char** argv) {
    using namespace brenmarlow::bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "--serve") {
            close_inherited_descriptors();
            brenmarlow::server::ServerOptions options = loopback_options();
            options.first_frame_timeout_ms = first_frame_timeout_ms;
            return serve_relay_child(std::move(options), counted_phrases,
                                     args.size() >= 2 ? args[1] : std::string());
        }
        Config config;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const bool has_value = i + 1 < args.size();
            if (args[i] == "--long") {
                config.seconds = 60;
                config.viewers = 100;
            } else if (args[i] == "--seconds" && has_value) {
                config.seconds = std::stod(args[++i]);
                if (!(config.seconds >= 1 && config.seconds <= 3600)) {
                    throw std::invalid_argument("--seconds must be 1 to 3600.");
                }
            } else if (args[i] == "--viewers" && has_value) {
                config.viewers = static_cast<unsigned>(std::stoul(args[++i]));
                if (config.viewers == 0 || config.viewers > 100) {
                    throw std::invalid_argument("--viewers must be 1 to 100.");
                }
            } else if (args[i] == "--steady-only") {
                config.churn = false;
            } else if (args[i] == "--relay-log" && has_value) {
                config.relay_log = args[++i];
            } else {
                std::fprintf(stderr,
                             "Usage: relay_load_test [--long] [--seconds S] [--viewers N] "
                             "[--steady-only] [--relay-log FILE]\n");
                return 2;
            }
        }
        return run_load(config);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "relay_load_test: %s\n", error.what());
        return 1;
    }
}
