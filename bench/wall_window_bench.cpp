// Screen-wall figures with the real launcher window: the control console's window runs in this
// process on an Xvfb of its own at 1920x1080, sized to the screen, LAN-only with a fresh data
// folder, so it starts its own LAN relay child; 100 scripted hosts (a child process) register
// there with the folder's token and transport secret. The profile picks the 20x5 layout, so all
// 100 tiles are on screen. The CPU and memory measured are the whole process's: tiles, decoders,
// the UI thread and its painting.
//
// Runs (each in a fresh process, so peak memory is its own): 100 tiles of 320x180 moving
// content, then 100 tiles of a 1920x1080 still desktop in which one window-sized region changes
// every frame, first encoded as a host with default settings encodes it, then near-lossless
// ("heavy"); 10 fps.
//
// Options: --seconds S (measured, default 20), --warmup S (after every tile is live, default 5),
// --run moving|desktop|heavy (one run only), --programs DIR (where BrenmarlowServer is; default
// ../programs beside this program). Run it in a network namespace of its own (the LAN relay
// listens on every interface) that has a LAN IPv4 address for the window to choose; `make
// bench-wall-window` puts one on a veth pair inside the namespace.

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/relay_harness.h"
#include "bench/wall_bench_support.h"
#include "launcher/build_flavor.h"
#include "launcher/lan_connection_settings.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_profile.h"
#include "launcher/ui/window/launcher_qt_window.h"
#include "launcher/ui/window/wall_paint_stats.h"
#include "platform/qt/qt_application_scope.h"
#include "tests/support/xvfb_display.h"

extern char** environ;

namespace brenmarlow::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::LauncherSession;
using launcher::WallPaintStats;
using Clock = std::chrono::steady_clock;

constexpr unsigned tile_count = 100;
constexpr std::uint16_t lan_relay_port = 38580;

struct Options {
    double seconds = 20;
    double warmup_s = 5;
    std::string only;  // "", "moving", "desktop" (host-like encode) or "heavy" (near-lossless)
    fs::path programs;
};

std::string read_trimmed(const fs::path& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    if (text.empty()) throw std::runtime_error("Empty secret file " + path.string());
    return text;
}

double cpu_seconds_self() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Seconds the main thread (the UI thread) has spent runnable but waiting for a CPU.
double ui_thread_run_queue_seconds() {
    std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/schedstat");
    std::uint64_t on_cpu_ns = 0;
    std::uint64_t waiting_ns = 0;
    in >> on_cpu_ns >> waiting_ns;
    return static_cast<double>(waiting_ns) / 1e9;
}

// Runs `work` on the UI thread and waits for it.
template <typename Work>
void on_ui_thread(QObject& context, Work&& work) {
    QMetaObject::invokeMethod(&context, std::forward<Work>(work), Qt::BlockingQueuedConnection);
}

// Errors go to standard error instead of a modal box nobody would close.
struct PrintingDialogs final : launcher::LauncherDialogs {
    void message_box(std::u16string_view caption, std::u16string_view text,
                     launcher::MessageIcon) override {
        std::fprintf(stderr, "wall_window_bench: box %s: %s\n",
                     QString::fromStdU16String(std::u16string(caption)).toStdString().c_str(),
                     QString::fromStdU16String(std::u16string(text)).toStdString().c_str());
    }
    bool ask_yes_no(std::u16string_view, std::u16string_view) override { return false; }
    fs::path choose_file() override { return {}; }
    std::vector<fs::path> choose_files() override { return {}; }
    int account_window(account::AccountSession&) override { return 0; }
};

struct TileCensus {
    unsigned laid_out = 0;  // tiles with a rectangle on screen
    unsigned live = 0;      // tiles showing a picture
    launcher::LayoutRect first;
};

TileCensus census(LauncherSession& session) {
    TileCensus result;
    for (std::size_t slot = 0; slot < launcher::screen_wall_slot_count; ++slot) {
        const launcher::LayoutRect& rect = session.window.wall.slot_records[slot].rect;
        if (!rect.empty()) {
            if (result.laid_out == 0) result.first = rect;
            ++result.laid_out;
        }
        if (session.window.wall.slot_records[slot].session &&
            session.window.wall.slot_records[slot].session->view().has_frame) {
            ++result.live;
        }
    }
    return result;
}

// The measuring side, on its own thread while the window's loop runs.
void measure(LauncherSession& session, WallPaintStats& stats, ChildProcess& hosts,
             const Options& options, bool& succeeded) {
    QObject& ui = session.canvas;
    port_of(hosts.read_line(240000));  // every host registered
    TileCensus tiles;
    const auto live_deadline = Clock::now() + 120s;
    for (;;) {
        on_ui_thread(ui, [&] { tiles = census(session); });
        if (tiles.live == tile_count || Clock::now() > live_deadline) break;
        std::this_thread::sleep_for(500ms);
    }
    std::printf("tiles             %u laid out (first %dx%d at %d,%d), %u live\n", tiles.laid_out,
                tiles.first.width, tiles.first.height, tiles.first.x, tiles.first.y, tiles.live);
    std::fflush(stdout);
    if (tiles.live != tile_count || tiles.laid_out != tile_count) {
        std::fprintf(stderr, "wall_window_bench: not every tile is on screen and live\n");
        on_ui_thread(ui, [&] { session.top.close(); });
        return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(options.warmup_s));

    stats.restart();
    const auto threads_before = cpu_by_thread_name();
    const double cpu_before = cpu_seconds_self();
    // The main thread is the window's UI thread.
    const double ui_cpu_before = thread_cpu_seconds(::getpid());
    const double ui_queued_before = ui_thread_run_queue_seconds();
    const SampledProcess sampled = sample_process_for(options.seconds);
    const WallPaintStats::Figures paint = stats.figures();
    const double elapsed = sampled.elapsed_s;
    const double cpu = cpu_seconds_self() - cpu_before;
    const double ui_cpu = thread_cpu_seconds(::getpid()) - ui_cpu_before;
    const double ui_queued = ui_thread_run_queue_seconds() - ui_queued_before;
    const auto threads_after = cpu_by_thread_name();
    on_ui_thread(ui, [&] { tiles = census(session); });
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);

    const double paint_s = static_cast<double>(paint.elapsed_ns) / 1e9;
    std::printf("process CPU       %.2f cores\n", cpu / elapsed);
    std::printf("process RSS       steady %.0f MB, peak %.0f MB; %llu threads\n",
                static_cast<double>(sampled.mean_rss_kb) / 1024.0,
                static_cast<double>(peak_rss_kb()) / 1024.0,
                static_cast<unsigned long long>(sampled.max_threads));
    std::printf(
        "UI thread         busy %.1f %% (outside event waits), CPU %.1f %% of a core, runnable "
        "but waiting for a CPU %.1f %%\n",
        paint.busy_share() * 100.0, ui_cpu / elapsed * 100.0, ui_queued / elapsed * 100.0);
    std::printf("paints            %.1f /s, %.2f ms each on average (%.1f %% of the UI thread)\n",
                static_cast<double>(paint.paints) / paint_s,
                paint.paints == 0
                    ? 0.0
                    : static_cast<double>(paint.paint_ns) / 1e6 / static_cast<double>(paint.paints),
                static_cast<double>(paint.paint_ns) / 1e9 / paint_s * 100.0);
    std::printf("pictures          %.1f published /s, %.1f painted /s, %llu replaced unpainted\n",
                static_cast<double>(paint.frames_published) / paint_s,
                static_cast<double>(paint.publish_to_paint_ns.size()) / paint_s,
                static_cast<unsigned long long>(paint.frames_superseded));
    std::printf("publish->paint    median %.1f ms, p99 %.1f ms, max %.1f ms (%zu samples)\n",
                percentile_ms(paint.publish_to_paint_ns, 0.5),
                percentile_ms(paint.publish_to_paint_ns, 0.99),
                percentile_ms(paint.publish_to_paint_ns, 1.0), paint.publish_to_paint_ns.size());
    std::printf("tiles live        %u of %u at the end\n", tiles.live, tile_count);
    std::printf("load average      %.2f %.2f %.2f\n", load[0], load[1], load[2]);
    std::printf("CPU by thread:");
    print_thread_cpu(threads_before, threads_after, elapsed);
    std::printf(" (cores)\n");
    std::fflush(stdout);
    succeeded = true;
    on_ui_thread(ui, [&] { session.top.close(); });
}

int run_window(const Options& options, const std::string& kind) {
    const bool desktop = kind != "moving";
    const std::uint32_t width = desktop ? 1920 : 320;
    const std::uint32_t height = desktop ? 1080 : 180;
    std::printf("\n== window, %u tiles in 20x5, %ux%u %s, 10 fps ==\n", tile_count, width, height,
                kind == "moving"    ? "moving"
                : kind == "desktop" ? "desktop-like, host-like encode (1500 kbps, key frame 1 s)"
                                    : "desktop-like, heavy near-lossless encode");
    std::fflush(stdout);

    test_support::XvfbDisplay display("1920x1080x24");
    ::setenv("DISPLAY", display.name().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);

    std::string pattern = (fs::temp_directory_path() / "brenmarlow-wall-window-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const fs::path folder = pattern;
    struct RemoveFolder {
        fs::path path;
        ~RemoveFolder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } remove_folder{folder};

    launcher::LauncherContext context =
        launcher::make_launcher_context(launcher::BuildFlavor::control);
    context.data_directory = folder / "data";
    context.executable_path = options.programs / "BrenmarlowControl";
    fs::create_directories(context.data_directory);
    // A LAN-only profile (no relay, no token file) on the 20x5 layout at 10 fps.
    launcher::LauncherProfile profile = launcher::default_launcher_profile(context);
    profile.screen_wall_layout = "20x5";
    profile.capture_fps = 10;
    launcher::write_launcher_profile(context, profile);
    // Made now, as the window would make them, so the hosts can register with them.
    launcher::ensure_lan_server_token(context);
    launcher::ensure_lan_transport_secret(context);

    ChildProcess hosts({"--serve-hosts", std::to_string(width), std::to_string(height), kind,
                        launcher::lan_server_token_path(context).string(),
                        launcher::lan_transport_secret_path(context).string()});

    WallPaintStats stats;
    PrintingDialogs dialogs;
    std::thread measurer;
    bool succeeded = false;
    launcher::LauncherWindowSetup setup;
    setup.dialogs = &dialogs;
    setup.adjust_context = [&context](launcher::LauncherContext& adjusted) {
        adjusted.data_directory = context.data_directory;
        adjusted.executable_path = context.executable_path;
    };
    setup.started = [&](LauncherSession& session) {
        // No window manager maximises the window: it takes the screen itself.
        session.top.setGeometry(0, 0, 1920, 1080);
        session.top.show();
        session.canvas.set_paint_stats(&stats);
        stats.watch(*QAbstractEventDispatcher::instance());
        session.window.wall.publish_observer = &stats;
        measurer = std::thread([&, running = &session] {
            try {
                measure(*running, stats, hosts, options, succeeded);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "wall_window_bench: %s\n", error.what());
                on_ui_thread(running->canvas, [running] { running->top.close(); });
            }
        });
    };
    launcher::LauncherWindowArguments arguments;
    const std::u16string class_name = launcher::launcher_window_class_name(
        launcher::product_name(launcher::BuildFlavor::control));
    arguments.window_class_name = std::string(class_name.begin(), class_name.end());
    bool logged_out = false;
    // The window makes its application inside this scope, as the console's main holds one.
    const platform::QtApplicationScope qt("wall_window_bench");
    launcher::run_launcher_window_with(arguments, logged_out, std::move(setup));
    if (measurer.joinable()) measurer.join();
    hosts.send_line("stop");
    hosts.finish(20000);
    return succeeded ? 0 : 1;
}

// One run per process, so each peak resident set is that run's own.
int run_in_child(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    static const std::string self = fs::read_symlink("/proc/self/exe").string();
    argv.push_back(const_cast<char*>(self.c_str()));
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("Could not start a run");
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace
}  // namespace brenmarlow::bench

int main(int argc, char** argv) {
    using namespace brenmarlow::bench;
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 6 && args[0] == "--serve-hosts") {
            close_inherited_descriptors();
            WallHostsOptions options;
            options.relay_port = lan_relay_port;
            options.count = tile_count;
            options.width = static_cast<std::uint32_t>(std::stoul(args[1]));
            options.height = static_cast<std::uint32_t>(std::stoul(args[2]));
            options.desktop = args[3] != "moving";
            options.heavy = args[3] == "heavy";
            options.token = read_trimmed(args[4]);
            options.transport_secret = read_trimmed(args[5]);
            // Which slot shows which host is the window's choice: every host admits every tile.
            for (unsigned slot = 0; slot < tile_count; ++slot) {
                options.allowed_viewers.push_back(wall_viewer_id(slot));
            }
            options.connect_within_ms = 120000;  // the window starts the relay
            return serve_wall_hosts_child(options);
        }
        Options options;
        options.programs =
            fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "programs";
        for (std::size_t i = 0; i < args.size(); ++i) {
            const bool has_value = i + 1 < args.size();
            if (args[i] == "--seconds" && has_value) {
                options.seconds = std::stod(args[++i]);
            } else if (args[i] == "--warmup" && has_value) {
                options.warmup_s = std::stod(args[++i]);
            } else if (args[i] == "--run" && has_value &&
                       (args[i + 1] == "moving" || args[i + 1] == "desktop" ||
                        args[i + 1] == "heavy")) {
                options.only = args[++i];
            } else if (args[i] == "--programs" && has_value) {
                options.programs = fs::absolute(args[++i]);
            } else {
                std::fprintf(stderr,
                             "usage: wall_window_bench [--seconds S] [--warmup S] "
                             "[--run moving|desktop|heavy] [--programs DIR]\n");
                return 2;
            }
        }
        if (!fs::exists(options.programs / "BrenmarlowServer")) {
            std::fprintf(stderr, "wall_window_bench: no BrenmarlowServer in %s\n",
                         options.programs.c_str());
            return 2;
        }
        if (!options.only.empty()) return run_window(options, options.only);
        int failures = 0;
        for (const char* kind : {"moving", "desktop", "heavy"}) {
            failures += run_in_child({"--run", kind, "--seconds", std::to_string(options.seconds),
                                      "--warmup", std::to_string(options.warmup_s), "--programs",
                                      options.programs.string()}) != 0;
        }
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wall_window_bench: %s\n", error.what());
        return 1;
    }
}
