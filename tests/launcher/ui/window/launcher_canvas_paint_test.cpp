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

// Changes that cover little of their bounding box (two tiles far apart on the wall) reach the
// painters one rectangle at a time, so nothing between them is repainted; changes that fill most
// of it are painted in one go. Either way the paint stats count one paint event.
TEST(LauncherCanvasPaint, SparseRegionsArePaintedRectangleByRectangle) {
    struct Case {
        std::vector<QRect> changes;
        std::vector<std::vector<QRect>> given;  // the rectangles of each painter call
    };
    const std::vector<Case> cases{
        {{QRect(10, 10, 20, 20), QRect(600, 400, 30, 20)},
         {{QRect(10, 10, 20, 20)}, {QRect(600, 400, 30, 20)}}},
        {{QRect(10, 10, 200, 100), QRect(10, 120, 210, 100)},
         {{QRect(10, 10, 200, 100), QRect(10, 120, 210, 100)}}},
    };
    for (const Case& c : cases) {
        WindowRun run(BuildFlavor::control);
        std::vector<std::vector<QRect>> given;
        WallPaintStats::Figures figures;
        run.run([&](LauncherSession& session) {
            QCoreApplication::processEvents();
            WallPaintStats stats;
            session.canvas.set_paint_stats(&stats);
            set_launcher_canvas_painter([&given](QPainter&, LauncherWindow&, const QRegion& clip) {
                given.emplace_back(clip.begin(), clip.end());
            });
            for (const QRect& change : c.changes) {
                session.canvas.update(change);
            }
            QCoreApplication::processEvents();
            session.canvas.set_paint_stats(nullptr);
            figures = stats.figures();
        });
        EXPECT_EQ(given, c.given);
        EXPECT_EQ(figures.paints, 1u);
    }
}

}  // namespace
}  // namespace brenmarlow::launcher
