#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPainter>
#include <vector>

#include "launcher/ui/window/launcher_control_factory.h"
#include "launcher/ui/window/wall_paint_stats.h"
#include "tests/launcher/ui/window/window_test_support.h"

namespace brenmarlow::launcher {
namespace {

using test::WindowRun;

// Two small changes far apart come as one paint event; the painters get each rectangle on its
// own, so nothing between them (on the wall: every tile in their bounding box) is repainted.
TEST(LauncherCanvasPaint, EachRectangleOfTheRegionIsPaintedOnItsOwn) {
    WindowRun run(BuildFlavor::control);
    std::vector<QRect> given;
    WallPaintStats::Figures figures;
    run.run([&](LauncherSession& session) {
        QCoreApplication::processEvents();
        WallPaintStats stats;
        session.canvas.set_paint_stats(&stats);
        session.canvas.context().painter = [&given](QPainter&, LauncherWindow&,
                                                    const QRegion& clip) {
            EXPECT_EQ(clip.rectCount(), 1);
            given.push_back(clip.boundingRect());
        };
        session.canvas.update(10, 10, 20, 20);
        session.canvas.update(600, 400, 30, 20);
        QCoreApplication::processEvents();
        session.canvas.set_paint_stats(nullptr);
        figures = stats.figures();
    });
    EXPECT_EQ(given, (std::vector<QRect>{QRect(10, 10, 20, 20), QRect(600, 400, 30, 20)}));
    EXPECT_EQ(figures.paints, 1u);
}

}  // namespace
}  // namespace brenmarlow::launcher
