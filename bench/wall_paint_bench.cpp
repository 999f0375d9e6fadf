// Wall painting figures: the control console's canvas at 1920x1080 with the 20x5 layout showing
// 100 live tiles of a 1920x1080 desktop, painted into an image as the backing store would be
// (offscreen Qt unless QT_QPA_PLATFORM says otherwise). Reports the whole-canvas paint and the
// repaint of one tile (what a frame message costs), p50 and p99, once with pictures decoded at
// the tile's size (drawn pixel for pixel) and once at another size (scaled while drawn), and the
// UI thread's share that 100 tiles at 10 fps would take, and a paint of ten tiles scattered over
// the wall (frame messages that arrive together).
//
// Options: --rounds N (default 200).

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "launcher/ui/fake_window_port.h"
#include "launcher/ui/launcher_window.h"
#include "launcher/ui/settings_values.h"
#include "launcher/ui/window/paint/launcher_painting.h"
#include "launcher/wall/wall_tile_session.h"

namespace {

using namespace brenmarlow;
using namespace brenmarlow::launcher;
using Clock = std::chrono::steady_clock;

constexpr int tile_count = 100;

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
    return values[index];
}

template <typename Paint>
std::vector<double> time_paints(int rounds, Paint&& paint) {
    std::vector<double> ms;
    ms.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        paint();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

void publish(ScreenWallSession& session, std::uint32_t width, std::uint32_t height,
             std::uint64_t sequence) {
    client::PixelBuffer pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<std::uint8_t>((i / 4 + sequence * 37) & 0xff);
    }
    session.publish_frame(1920, 1080, sequence, 0, {true, 960, 540, 32, 32}, 0, std::move(pixels),
                          width, height);
}

void report(const char* name, const std::vector<double>& full, const std::vector<double>& tile) {
    const double tile_p50 = percentile(tile, 0.5);
    std::printf(
        "%-22s full canvas p50 %.2f ms p99 %.2f ms | one tile p50 %.3f ms p99 %.3f ms | "
        "100 tiles at 10 fps: %.1f %% of the UI thread\n",
        name, percentile(full, 0.5), percentile(full, 0.99), tile_p50, percentile(tile, 0.99),
        tile_p50 * tile_count * 10 / 1000.0 * 100.0);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 200;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(10, std::atoi(argv[i + 1]));
        }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);

    FakeWindowPort port;
    port.client = LayoutRect{0, 0, 1920, 1080};
    port.add_control(ControlId::layout_combo, true);
    fill_layout_combo(port, ControlId::layout_combo);
    select_layout_option(port, ControlId::layout_combo, "20x5");
    LauncherWindow window;
    window.port = &port;
    window.context.flavor = BuildFlavor::control;
    for (int i = 0; i < tile_count; ++i) {
        const std::string id = "host-" + std::to_string(i + 1);
        const auto slot = static_cast<std::size_t>(i);
        window.devices.device_ids.push_back(id);
        window.devices.online_device_ids.push_back(id);
        window.devices.screen_titles.emplace_back();
        window.wall.slot_records[slot].device_id = id;
        window.wall.slot_records[slot].device_index = slot;
        window.wall.visible_slot_order[slot] = i;
        window.wall.slot_records[slot].session = std::make_unique<ScreenWallSession>();
    }
    window.devices.visible_tile_count = tile_count;
    window.devices.online_state_complete = true;

    QImage canvas(1920, 1080, QImage::Format_RGB32);
    const auto paint = [&](const QRegion& clip) {
        QPainter painter(&canvas);
        paint_launcher_canvas(painter, window, clip);
    };
    const QRegion everything(0, 0, 1920, 1080);
    paint(everything);  // lays the tiles out, so each learns its picture box
    const auto [box_width, box_height] = window.wall.slot_records[0].session->picture_box();
    std::printf("tile %dx%d, picture box %ux%u, %d rounds\n",
                window.wall.slot_records[0].rect.width, window.wall.slot_records[0].rect.height,
                box_width, box_height, rounds);

    const struct {
        const char* name;
        std::uint32_t width, height;
    } variants[] = {{"decoded at box size", box_width, box_width * 1080 / 1920},
                    {"decoded at 320x180", 320, 180}};
    for (const auto& variant : variants) {
        for (int i = 0; i < tile_count; ++i) {
            publish(*window.wall.slot_records[static_cast<std::size_t>(i)].session, variant.width,
                    variant.height, 1);
        }
        const auto full = time_paints(rounds, [&] { paint(everything); });
        const QRegion one_tile(
            window.wall.slot_records[42].rect.x, window.wall.slot_records[42].rect.y,
            window.wall.slot_records[42].rect.width, window.wall.slot_records[42].rect.height);
        const auto tile = time_paints(rounds * 5, [&] { paint(one_tile); });
        report(variant.name, full, tile);
        // Frame messages that arrive together make one paint of several tiles: every eleventh
        // tile here, spread over the whole wall.
        QRegion scattered;
        for (std::size_t slot = 0; slot < tile_count; slot += 11) {
            const LayoutRect& r = window.wall.slot_records[slot].rect;
            scattered += QRect(r.x, r.y, r.width, r.height);
        }
        const auto spread = time_paints(rounds, [&] { paint(scattered); });
        std::printf("%-22s 10 scattered tiles p50 %.2f ms p99 %.2f ms\n", variant.name,
                    percentile(spread, 0.5), percentile(spread, 0.99));
    }
    return 0;
}
