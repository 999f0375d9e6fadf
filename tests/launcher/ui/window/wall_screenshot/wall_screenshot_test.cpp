// The console and the sharing build as programs on an X server of their own (Xvfb, no window
// manager), each in a network namespace of its own:
// - the control console starts LAN-only on a fresh data folder, starts its own LAN relay, and 16
//   scripted H.264 hosts register through that relay with the token and secret it wrote; the
//   screenshot must show each host's colour at the centre of the picture where the wall's own
//   geometry puts that host's tile, the same in two grabs in a row;
// - the sharing build's home page is painted in its palette.
// Each run's screenshot is kept (in $BRENMARLOW_SCREENSHOT_DIR, else <build>/artifacts) and its
// path printed, also when the check fails.

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "launcher/launcher_records.h"
#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/paint_rules.h"
#include "launcher/ui/tile_geometry.h"
#include "tests/client/capture/xvfb_display.h"
#include "tests/support/network_namespace.h"
#include "tests/support/program_process.h"
#include "tests/support/scripted_wall_hosts.h"
#include "tests/support/temporary_directory.h"
#include "tests/support/x_root_screenshot.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::ProgramProcess;

constexpr int wall_screen_width = 1920;
constexpr int wall_screen_height = 1080;
// The control window's status line sits below the canvas.
constexpr int status_line_height_px = 24;
constexpr unsigned wall_hosts = 16;
constexpr std::uint32_t host_picture_width = 320;
constexpr std::uint32_t host_picture_height = 180;
// Largest per-channel difference allowed between a host's colour and the painted tile centre:
// the YUV 4:2:0 round trip and the smooth scaling move a flat field by a few steps only.
constexpr int colour_tolerance = 24;
constexpr auto tiles_deadline = 60s;

// ---------------------------------------------------------------------------------------------
// Isolation

// The console advertises its LAN relay on a LAN address, which loopback is not: each run's
// network namespace gets a veth pair whose one end holds a documentation-range address.
const test_support::VethPair lan_pair{"wallshot0", "wallshot1",
                                      std::string(test_support::kForeignAddress) + "/24"};

// A home, data, configuration and runtime folder of the run's own, and the display.
std::vector<std::string> program_environment(const fs::path& root, const std::string& display) {
    for (const char* folder : {"home", "data", "config", "share", "cache", "run"}) {
        fs::create_directories(root / folder);
    }
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    return {"HOME=" + (root / "home").string(),
            "BRENMARLOW_DATA_DIR=" + (root / "data").string(),
            "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_DATA_HOME=" + (root / "share").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "DISPLAY=" + display,
            "QT_QPA_PLATFORM=xcb"};
}

// $BRENMARLOW_SCREENSHOT_DIR/<name>.png, else <build>/artifacts/<name>.png; prints the path.
std::string keep_screenshot(const QImage& image, const std::string& name) {
    const char* asked = std::getenv("BRENMARLOW_SCREENSHOT_DIR");
    const fs::path folder =
        asked != nullptr && *asked != 0 ? fs::path(asked) : fs::path(SCREENSHOT_ARTIFACT_DIR);
    fs::create_directories(folder);
    const fs::path path = folder / (name + ".png");
    const bool saved = image.save(QString::fromStdString(path.string()), "PNG");
    std::printf("screenshot %s: %s\n", saved ? "saved" : "NOT saved", path.c_str());
    std::fflush(stdout);
    return saved ? path.string() : std::string();
}

long long elapsed_ms(Clock::time_point since) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// ---------------------------------------------------------------------------------------------
// The wall's pictures

struct TileProbe {
    std::int32_t position = 0;
    LayoutRect picture;  // where the host's picture is drawn, in screen pixels
};

// Where the wall puts the pictures of the first `count` devices of its list: the window fills the
// screen at 0,0, so client pixels are screen pixels.
std::vector<TileProbe> wall_picture_rects(unsigned count) {
    LauncherWindow window;
    window.context.flavor = BuildFlavor::control;
    FakeWindowPort port;
    port.client = LayoutRect{0, 0, wall_screen_width, wall_screen_height - status_line_height_px};
    window.port = &port;
    window.devices.visible_tile_count = static_cast<std::int32_t>(count);
    for (unsigned slot = 0; slot < count; ++slot) {
        window.wall.visible_slot_order[slot] = static_cast<std::int32_t>(slot);
        window.wall.slot_records[slot].device_id = "device";
    }
    std::vector<TileProbe> probes;
    for (const ScreenWallPageCell& cell : screen_wall_page_cells(window)) {
        const ScreenWallTileGeometry g = layout_screen_wall_tile(window, cell.cell, cell.slot);
        const std::optional<LayoutRect> drawn =
            tile_frame_destination(g.picture, static_cast<std::int32_t>(host_picture_width),
                                   static_cast<std::int32_t>(host_picture_height));
        if (drawn) probes.push_back({cell.slot, *drawn});
    }
    window.port = nullptr;
    return probes;
}

using Rgb = test_support::MeanColour;

// The mean colour of the 5 x 5 pixels around the picture's centre.
Rgb centre_colour(const QImage& image, const LayoutRect& picture) {
    return test_support::mean_colour_around(image, picture.x + picture.width / 2,
                                            picture.y + picture.height / 2);
}

int colour_distance(const Rgb& colour, unsigned host) {
    const auto [r, g, b] = test_support::wall_host_colour(host);
    return std::max({std::abs(colour.r - r), std::abs(colour.g - g), std::abs(colour.b - b)});
}

// What is wrong with the shot: one line per tile whose centre is not its host's colour; empty when
// every tile is right. The list is sorted by name, so position p shows host p.
std::string wrong_tiles(const QImage& shot, const std::vector<TileProbe>& probes) {
    std::ostringstream wrong;
    // The canvas ends just above the status line; below and right of the tiles it is page.
    const QPoint corner(wall_screen_width - 4, wall_screen_height - status_line_height_px - 4);
    if (!shot.valid(corner) || (shot.pixel(corner) & 0xFFFFFFU) != 0xF5F7FAU) {
        wrong << "the window does not fill the screen (no page colour at " << corner.x() << ","
              << corner.y() << ")\n";
    }
    if (probes.size() != wall_hosts) {
        wrong << "the wall geometry gave " << probes.size() << " tiles\n";
    }
    for (const TileProbe& probe : probes) {
        const auto host = static_cast<unsigned>(probe.position);
        const Rgb seen = centre_colour(shot, probe.picture);
        if (colour_distance(seen, host) <= colour_tolerance) continue;
        const auto [r, g, b] = test_support::wall_host_colour(host);
        wrong << "tile " << probe.position + 1 << " at " << probe.picture.x << ","
              << probe.picture.y << " " << probe.picture.width << "x" << probe.picture.height
              << ": centre (" << seen.r << "," << seen.g << "," << seen.b << "), host " << host + 1
              << " is (" << int(r) << "," << int(g) << "," << int(b) << ")\n";
    }
    return wrong.str();
}

TEST(WallScreenshot, SixteenScriptedHostsShowTheirColoursOnTheConsoleWall) {
    RUN_IN_NETWORK_NAMESPACE_WITH_VETH(lan_pair, [] {
        client::testing::XvfbDisplay display(wall_screen_width, wall_screen_height);
        test_support::TemporaryDirectory folder;
        const fs::path root(folder.path());
        ProgramProcess console(LAN_CONSOLE_BINARY, {}, program_environment(root, display.name()));

        // The console writes the LAN relay's token and secret when it prepares its relay.
        const auto started = Clock::now();
        std::optional<test_support::LanRelayCredentials> credentials;
        while (!(credentials = test_support::read_lan_relay_credentials(root / "data")) &&
               Clock::now() - started < tiles_deadline) {
            std::this_thread::sleep_for(100ms);
            console.read_available();
        }
        ASSERT_TRUE(credentials.has_value())
            << "no LAN relay token and secret in the data folder; console stderr:\n"
            << console.err();

        std::printf("LAN relay credentials after %lld ms\n", elapsed_ms(started));
        av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics say nothing here
        test_support::ScriptedWallHostsOptions options;
        options.port = lan_relay_port;
        options.token = credentials->token;
        options.transport_secret = credentials->transport_secret;
        options.count = wall_hosts;
        options.width = host_picture_width;
        options.height = host_picture_height;
        options.fps = 5;
        test_support::ScriptedWallHosts hosts(options);

        // All tiles are right when two grabs in a row show every host's colour in its place.
        const std::vector<TileProbe> probes = wall_picture_rects(wall_hosts);
        QImage shot;
        std::string wrong = "no screenshot taken";
        int right_in_a_row = 0;
        long long registered_ms = -1;
        long long first_right_ms = -1;
        while (right_in_a_row < 2 && Clock::now() - started < tiles_deadline) {
            std::this_thread::sleep_for(250ms);
            if (registered_ms < 0 && hosts.registered_count() == wall_hosts) {
                registered_ms = elapsed_ms(started);
            }
            console.read_available();
            shot = test_support::grab_x_root_window(display.name());
            wrong = wrong_tiles(shot, probes);
            right_in_a_row = wrong.empty() ? right_in_a_row + 1 : 0;
            if (right_in_a_row == 1 && first_right_ms < 0) first_right_ms = elapsed_ms(started);
        }
        if (wrong.empty() && right_in_a_row < 2) {
            wrong = "every tile was right in one grab only, not in the next\n";
        }
        std::printf("hosts registered after %lld ms, all tiles right after %lld ms\n",
                    registered_ms, first_right_ms);
        std::printf("tiles checked after %lld ms\n", elapsed_ms(started));
        const std::string kept = keep_screenshot(shot, "wall-16-tiles");
        EXPECT_FALSE(kept.empty());
        EXPECT_EQ(hosts.encoder_failures(), 0U) << "hosts without an H.264 stream";
        EXPECT_EQ(wrong, "") << "hosts registered " << hosts.registered_count() << "/" << wall_hosts
                             << ", frames sent " << hosts.frames_sent() << "; screenshot " << kept
                             << "; console stderr:\n"
                             << console.err();
        EXPECT_GT(shot.width(), 0);
    });
}

// How many pixels of the shot have exactly this colour.
std::int64_t pixels_of(const QImage& shot, QRgb colour) {
    std::int64_t count = 0;
    for (int y = 0; y < shot.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shot.constScanLine(y));
        for (int x = 0; x < shot.width(); ++x) {
            if ((row[x] & 0xFFFFFFU) == (colour & 0xFFFFFFU)) ++count;
        }
    }
    return count;
}

TEST(WallScreenshot, SharingBuildPaintsItsHomePage) {
    RUN_IN_NETWORK_NAMESPACE_WITH_VETH(lan_pair, [] {
        // The sharing window is 960 x 640 and fixed; the screen leaves room for nothing else.
        client::testing::XvfbDisplay display(960, 640);
        test_support::TemporaryDirectory folder;
        ProgramProcess share(SHARE_BINARY, {},
                             program_environment(fs::path(folder.path()), display.name()));
        // Painted once the white cards, the page between them and the sharing accent (the
        // start button, the host-mode mark) are on the screen.
        const QRgb card = qRgb(255, 255, 255);
        const QRgb page = qRgb(245, 247, 250);
        const QRgb accent = qRgb(18, 165, 116);
        const auto started = Clock::now();
        QImage shot;
        bool painted = false;
        while (!painted && Clock::now() - started < tiles_deadline) {
            std::this_thread::sleep_for(200ms);
            share.read_available();
            shot = test_support::grab_x_root_window(display.name());
            painted = pixels_of(shot, card) > 960 * 640 / 4 && pixels_of(shot, page) > 10000 &&
                      pixels_of(shot, accent) > 2000;
        }
        const std::string kept = keep_screenshot(shot, "share-home");
        EXPECT_FALSE(kept.empty());
        EXPECT_TRUE(painted) << "no home page in the sharing build's window; screenshot " << kept
                             << "; stderr:\n"
                             << share.err();
    });
}

}  // namespace
}  // namespace brenmarlow::launcher
