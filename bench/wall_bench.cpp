// Screen-wall figures: N tiles of this process watch N scripted hosts through the project's relay
// with encryption required, as on a LAN relay. The relay and the hosts run in child processes, so
// the CPU, memory and threads measured here are the wall's own. A stand-in window acknowledges
// the tiles' notifications and reads one view's pixels per notification.
//
// Runs: 16 and 100 tiles of 320x180 moving content, then 100 tiles of a 1920x1080 still desktop
// in which one window-sized region changes every frame, encoded as a host with default settings
// encodes it; 10 fps.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_harness.h"
#include "bench/wall_bench_support.h"
#include "launcher/wall/wall_tile_session.h"

namespace brenmarlow::bench {
namespace {

using namespace std::chrono_literals;
using launcher::ScreenWallSession;
using Clock = std::chrono::steady_clock;

// The relay child, the hosts child and every tile's route secrets all use this value, and required
// transport encryption only connects when they agree.
constexpr std::string_view bench_secret = "wall-bench-lan-secret";

// ---------------------------------------------------------------------------------------------
// Wall

// The window stand-in: takes the tiles' notices, reads the tile's view and its pixels,
// acknowledges, and keeps the figures.
class StandInWindow final : public launcher::TileNoticeSink {
  public:
    // last_sequence lets each frame of a tile be counted once, however many notices reach it.
    // oversized counts frames whose display size exceeds the picture box.
    struct TileFigures {
        std::uint64_t last_sequence = 0;
        std::uint64_t oversized = 0;
    };

    // Keeps references to main's session and gate vectors, which must outlive this object. thread_
    // is declared last and so starts only after every other member is initialized.
    StandInWindow(std::vector<std::unique_ptr<ScreenWallSession>>& sessions,
                  std::vector<std::shared_ptr<launcher::ScreenWallNotificationGate>>& gates,
                  std::uint32_t box_width, std::uint32_t box_height)
        : sessions_(sessions),
          gates_(gates),
          box_width_(box_width),
          box_height_(box_height),
          figures_(sessions.size()),
          thread_([this] { run(); }) {}
    // Setting closed_ wakes the worker, which returns at once. Notices still queued are dropped
    // unacknowledged.
    ~StandInWindow() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }

    // Returns false once closed, so a tile can tell its notice was not taken. One worker consumes
    // the queue, so notify_one suffices.
    bool post_tile_notice(const launcher::TileNotice& notice) override {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(notice);
        ready_.notify_one();
        return true;
    }

    // Drops warm-up latencies. Per-tile oversized counts are not reset, so they also cover the
    // warm-up.
    void start_measuring() {
        std::lock_guard lock(mutex_);
        latencies_.clear();
        measuring_ = true;
    }
    std::vector<std::int64_t> latencies_ns() {
        std::lock_guard lock(mutex_);
        return latencies_;
    }
    // Totals the oversized count over all tiles.
    std::uint64_t oversized() {
        std::lock_guard lock(mutex_);
        std::uint64_t total = 0;
        for (const auto& f : figures_) total += f.oversized;
        return total;
    }
    // Relaxed ordering is enough because the value is only ever summed.
    std::uint64_t checksum() const { return checksum_.load(); }

  private:
    // Single consumer: pops one notice under the lock, then does the slow view reading and pixel
    // reading outside it so tiles can keep posting.
    void run() {
        pthread_setname_np(pthread_self(), "wall-window");
        for (;;) {
            launcher::TileNotice notice;
            {
                std::unique_lock lock(mutex_);
                // closed_ is tested before the queue, so shutdown wins even with notices pending.
                ready_.wait(lock, [this] { return closed_ || !queue_.empty(); });
                if (closed_) return;
                notice = queue_.front();
                queue_.pop_front();
            }
            // Notices for slots outside the session list are dropped without acknowledgement.
            if (notice.slot < 0 || static_cast<std::size_t>(notice.slot) >= sessions_.size())
                continue;
            const auto slot = static_cast<std::size_t>(notice.slot);
            const launcher::ScreenWallTileView view = sessions_[slot]->view();
            std::uint64_t sum = 0;
            if (view.frame_pixels) {
                // "Paint": read every 64th byte of the picture.
                for (std::size_t i = 0; i < view.frame_pixels->size(); i += 64)
                    sum += (*view.frame_pixels)[i];
            }
            checksum_.fetch_add(sum, std::memory_order_relaxed);
            {
                std::lock_guard lock(mutex_);
                TileFigures& figures = figures_[slot];
                // Only a sequence not seen before counts. A latency of 0 is treated as no
                // measurement, and milliseconds become nanoseconds for percentile_ms: 37 ms is
                // stored as 37,000,000.
                if (view.has_frame && view.frame_sequence != figures.last_sequence) {
                    figures.last_sequence = view.frame_sequence;
                    if (measuring_ && view.latency_ms != 0)
                        latencies_.push_back(static_cast<std::int64_t>(view.latency_ms) * 1000000);
                    if (view.display_width > box_width_ || view.display_height > box_height_)
                        ++figures.oversized;
                }
            }
            // Only frame notices are acknowledged. If the gate hands back a further token, it is
            // queued as a new notice; mutex_ is not held here, so posting cannot deadlock.
            if (notice.kind == launcher::TileNoticeKind::frame) {
                if (auto next = gates_[slot]->acknowledge(notice.token)) {
                    post_tile_notice({notice.kind, notice.slot, *next});
                }
            }
        }
    }

    std::vector<std::unique_ptr<ScreenWallSession>>& sessions_;
    std::vector<std::shared_ptr<launcher::ScreenWallNotificationGate>>& gates_;
    const std::uint32_t box_width_;
    const std::uint32_t box_height_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<launcher::TileNotice> queue_;
    bool closed_ = false;
    bool measuring_ = false;
    std::vector<TileFigures> figures_;
    std::vector<std::int64_t> latencies_;
    std::atomic<std::uint64_t> checksum_{0};
    std::thread thread_;
};

// Defaults are the first standard run: 16 tiles of 320x180 moving content, 10 s warm-up, 60 s
// measured.
struct RunConfig {
    unsigned tiles = 16;
    std::uint32_t width = 320;
    std::uint32_t height = 180;
    bool desktop = false;
    double warmup_s = 10;
    double seconds = 60;
};

void run_wall(const RunConfig& run) {
    std::printf("\n== %u tiles, %ux%u %s, 10 fps ==\n", run.tiles, run.width, run.height,
                run.desktop ? "desktop-like" : "moving");
    std::fflush(stdout);
    // Each child prints a line carrying a port. The relay's port goes to the hosts child and to
    // every tile; the hosts' line only shows they are ready.
    ChildProcess relay({"--serve-relay", std::to_string(run.tiles)});
    const std::uint16_t port = port_of(relay.read_line(10000));
    ChildProcess hosts({"--serve-hosts", std::to_string(port), std::to_string(run.tiles),
                        std::to_string(run.width), std::to_string(run.height),
                        run.desktop ? "desktop" : "moving"});
    port_of(hosts.read_line(120000));

    // Near-square grid: 16 tiles give 4x4 with boxes 1920/4-8=472 by 1080/4-30=240; 100 tiles give
    // 10x10 with 184 by 78. With 20 tiles it is 5 columns by 4 rows.
    const unsigned columns = static_cast<unsigned>(std::ceil(std::sqrt(run.tiles)));
    const unsigned rows = (run.tiles + columns - 1) / columns;
    const std::uint32_t box_width = 1920 / columns - 8;
    const std::uint32_t box_height = 1080 / rows - 30;  // title line under each picture

    // Sessions and gates are filled before the window is built, because its per-tile figures are
    // sized from sessions.size().
    std::vector<std::unique_ptr<ScreenWallSession>> sessions;
    std::vector<std::shared_ptr<launcher::ScreenWallNotificationGate>> gates;
    for (unsigned i = 0; i < run.tiles; ++i) {
        sessions.push_back(std::make_unique<ScreenWallSession>());
        gates.push_back(std::make_shared<launcher::ScreenWallNotificationGate>());
    }
    auto window = std::make_unique<StandInWindow>(sessions, gates, box_width, box_height);
    // One holder of the route's secrets for every tile.
    const auto secrets = std::make_shared<const launcher::RouteSecrets>(
        std::string(server::default_relay_token), std::string(bench_secret));
    for (unsigned i = 0; i < run.tiles; ++i) {
        launcher::ScreenWallViewerConfig config;
        config.notices = window.get();
        config.port = port;
        config.secrets = secrets;
        config.transport_encryption = net::TransportEncryptionMode::required;
        config.viewer_id = wall_viewer_id(i);
        config.target_id = wall_host_id(i);
        config.video_codec = "h264";
        config.capture_fps = 10;
        config.slot = static_cast<std::int32_t>(i);
        config.frame_gate = gates[i];
        // The box is set before the session starts, so frames are sized for it from the first one.
        sessions[i]->set_picture_box(box_width, box_height);
        launcher::start_screen_wall_session(*sessions[i], std::move(config));
    }

    // After the warm-up, latency collection restarts and the shown and skipped counters are
    // snapshotted, so the printed figures cover only the measured span.
    std::this_thread::sleep_for(std::chrono::duration<double>(run.warmup_s));
    window->start_measuring();
    std::vector<std::uint64_t> shown_before;
    std::uint64_t skipped_before = 0;
    for (auto& session : sessions) {
        const auto view = session->view();
        shown_before.push_back(view.frames_shown);
        skipped_before += view.frames_skipped;
    }
    const auto cpu_threads_before = cpu_by_thread_name();
    const double wall_cpu_before = process_cpu_seconds(::getpid());
    const double relay_cpu_before = process_cpu_seconds(relay.pid());
    // Blocks for run.seconds while sampling this process. Its elapsed time is the denominator of
    // every rate below.
    const SampledProcess sampled = sample_process_for(run.seconds);
    const double elapsed = sampled.elapsed_s;
    // CPU seconds over elapsed seconds give cores: 12 s of CPU over 60 s is 0.20 cores.
    const double wall_cpu = process_cpu_seconds(::getpid()) - wall_cpu_before;
    const double relay_cpu = process_cpu_seconds(relay.pid()) - relay_cpu_before;
    const auto cpu_threads_after = cpu_by_thread_name();
    // Starts high so the first tile sets the minimum. Per-tile fps is frames shown in the span
    // over elapsed: 590 over 60 s is 9.83.
    double min_fps = 1e9;
    std::uint64_t skipped = 0;
    unsigned not_live = 0;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const auto view = sessions[i]->view();
        min_fps =
            std::min(min_fps, static_cast<double>(view.frames_shown - shown_before[i]) / elapsed);
        skipped += view.frames_skipped;
        // A tile with no frame at the end counts as not live.
        if (!view.has_frame) ++not_live;
    }
    skipped -= skipped_before;
    const auto latencies = window->latencies_ns();

    std::printf("wall CPU          %.2f cores\n", wall_cpu / elapsed);
    std::printf("wall RSS          steady %.0f MB, peak %.0f MB\n",
                static_cast<double>(sampled.mean_rss_kb) / 1024.0,
                static_cast<double>(peak_rss_kb()) / 1024.0);
    std::printf("wall threads      %llu\n", static_cast<unsigned long long>(sampled.max_threads));
    std::printf("capture->publish  median %.1f ms, p99 %.1f ms, max %.1f ms (%zu samples)\n",
                percentile_ms(latencies, 0.5), percentile_ms(latencies, 0.99),
                percentile_ms(latencies, 1.0), latencies.size());
    std::printf("published fps     min over tiles %.2f; skipped frames %llu; tiles not live %u\n",
                min_fps, static_cast<unsigned long long>(skipped), not_live);
    std::printf("box %ux%u         pictures larger than their box: %llu\n", box_width, box_height,
                static_cast<unsigned long long>(window->oversized()));
    std::printf("relay CPU         %.2f cores\n", relay_cpu / elapsed);
    std::printf("wall CPU by thread:");
    print_thread_cpu(cpu_threads_before, cpu_threads_after, elapsed);
    std::printf(" (cores; decode and scaling run on h264-decoder)\n");
    std::fflush(stdout);

    // Every session is told to stop before any is waited on, so their shutdowns overlap instead of
    // running one after another.
    for (auto& session : sessions) session->request_stop();
    for (auto& session : sessions) session->stop();
    // The window goes only after the sessions stop, since sessions post notices to it and it reads
    // their views.
    window.reset();
    // Each child is sent "stop", its reply line is read, and then it is awaited; hosts go before
    // the relay they are connected to.
    hosts.send_line("stop");
    hosts.read_line(20000);
    hosts.finish(20000);
    relay.send_line("stop");
    relay.read_line(20000);
    relay.finish(20000);
}

}  // namespace
}  // namespace brenmarlow::bench

int main(int argc, char** argv) {
    using namespace brenmarlow::bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 2 && args[0] == "--serve-relay") {
            // Child mode: the same binary re-run with a serve option.
            close_inherited_descriptors();
            brenmarlow::server::ServerOptions options = loopback_options();
            const auto tiles = std::stoull(args[1]);
            options.transport_encryption = brenmarlow::net::TransportEncryptionMode::required;
            options.transport_secret = std::string(bench_secret);
            // A host, a tile and a cursor channel per tile, with room to reconnect.
            options.max_sessions = std::max<std::uint64_t>(128, 4 * tiles);
            options.max_connection_workers = std::max<std::uint64_t>(256, 5 * tiles);
            options.max_pending_first_frames = std::max<std::uint64_t>(64, 4 * tiles);
            return serve_relay_child(std::move(options), {"relay discarded"}, {});
        }
        if (args.size() >= 6 && args[0] == "--serve-hosts") {
            close_inherited_descriptors();
            WallHostsOptions options;
            options.relay_port = static_cast<std::uint16_t>(std::stoul(args[1]));
            options.count = static_cast<unsigned>(std::stoul(args[2]));
            options.width = static_cast<std::uint32_t>(std::stoul(args[3]));
            options.height = static_cast<std::uint32_t>(std::stoul(args[4]));
            // "heavy" also sets desktop; run_wall itself passes only "desktop" or "moving".
            options.desktop = args[5] == "desktop" || args[5] == "heavy";
            options.heavy = args[5] == "heavy";
            options.token = std::string(brenmarlow::server::default_relay_token);
            options.transport_secret = std::string(bench_secret);
            return serve_wall_hosts_child(options);
        }
        RunConfig base;
        std::vector<RunConfig> runs;
        bool only_one = false;
        RunConfig one;
        // An unknown option, or an option missing its value, prints usage and exits with 2.
        // --tiles keeps 320x180 moving content unless --desktop is also given, which switches to
        // 1920x1080.
        for (std::size_t i = 0; i < args.size(); ++i) {
            const bool has_value = i + 1 < args.size();
            if (args[i] == "--seconds" && has_value) {
                base.seconds = std::stod(args[++i]);
            } else if (args[i] == "--warmup" && has_value) {
                base.warmup_s = std::stod(args[++i]);
            } else if (args[i] == "--tiles" && has_value) {
                only_one = true;
                one.tiles = static_cast<unsigned>(std::stoul(args[++i]));
            } else if (args[i] == "--desktop") {
                only_one = true;
                one.desktop = true;
                one.width = 1920;
                one.height = 1080;
            } else {
                std::fprintf(
                    stderr,
                    "usage: wall_bench [--seconds S] [--warmup S] [--tiles N] [--desktop]\n");
                return 2;
            }
        }
        // Any of --tiles or --desktop selects a single run; otherwise the three standard runs are
        // made. Either way, the --seconds and --warmup values are carried over.
        if (only_one) {
            one.seconds = base.seconds;
            one.warmup_s = base.warmup_s;
            runs.push_back(one);
        } else {
            for (RunConfig run : {RunConfig{16, 320, 180, false}, RunConfig{100, 320, 180, false},
                                  RunConfig{100, 1920, 1080, true}}) {
                run.seconds = base.seconds;
                run.warmup_s = base.warmup_s;
                runs.push_back(run);
            }
        }
        for (const RunConfig& run : runs) run_wall(run);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wall_bench: %s\n", error.what());
        return 1;
    }
}
