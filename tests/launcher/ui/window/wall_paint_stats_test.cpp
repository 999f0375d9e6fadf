#include "launcher/ui/window/wall_paint_stats.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenmarlow::launcher {
namespace {

struct ManualClock {
    std::int64_t now_ns = 1000;
    WallPaintStats::Clock function() {
        return [this] { return now_ns; };
    }
};

void place_two_tiles(PerSlot<Slot>& slot_records) {
    slot_records[0].rect = {0, 0, 100, 100};
    slot_records[1].rect = {200, 0, 100, 100};
}

QRegion over(const LayoutRect& rect) { return QRegion(rect.x, rect.y, rect.width, rect.height); }

TEST(WallPaintStatsTest, PairsEachShownPictureWithThePaintThatShowedIt) {
    ManualClock clock;
    WallPaintStats stats(clock.function());
    PerSlot<Slot> slot_records;
    place_two_tiles(slot_records);

    stats.frame_published(0, 1);  // at 1000
    clock.now_ns = 1500;
    stats.frame_published(0, 2);  // replaces the first before any paint
    clock.now_ns = 2000;
    stats.frame_published(1, 1);  // tile 1 lies outside the coming paint
    clock.now_ns = 3000;
    const std::int64_t begun = stats.paint_begun();
    clock.now_ns = 3200;
    stats.frame_published(0, 3);  // during the paint: the painter may have missed it
    clock.now_ns = 4000;
    stats.paint_ended(begun, over(slot_records[0].rect), slot_records);

    WallPaintStats::Figures figures = stats.figures();
    EXPECT_EQ(figures.paints, 1u);
    EXPECT_EQ(figures.paint_ns, 1000);
    EXPECT_EQ(figures.frames_published, 4u);
    EXPECT_EQ(figures.frames_superseded, 1u);
    // The picture published before the paint began is the one shown; the newer one waits.
    EXPECT_EQ(figures.publish_to_paint_ns, (std::vector<std::int64_t>{4000 - 1500}));

    clock.now_ns = 5000;
    const std::int64_t next = stats.paint_begun();
    clock.now_ns = 5500;
    QRegion both = over(slot_records[0].rect) + over(slot_records[1].rect);
    stats.paint_ended(next, both, slot_records);
    figures = stats.figures();
    EXPECT_EQ(figures.publish_to_paint_ns,
              (std::vector<std::int64_t>{2500, 5500 - 3200, 5500 - 2000}));

    // A shown picture is not counted again by a later paint, nor is a slot without a rectangle.
    stats.frame_published(5, 1);
    clock.now_ns = 6000;
    stats.paint_ended(stats.paint_begun(), QRegion(0, 0, 1920, 1080), slot_records);
    EXPECT_EQ(stats.figures().publish_to_paint_ns.size(), 3u);

    // Replaced during a paint that missed the tile: never shown.
    stats.frame_published(1, 2);
    const std::int64_t third = stats.paint_begun();
    stats.frame_published(1, 3);
    stats.paint_ended(third, over(slot_records[0].rect), slot_records);
    figures = stats.figures();
    EXPECT_EQ(figures.frames_superseded, 2u);
    EXPECT_EQ(figures.publish_to_paint_ns.size(), 3u);

    stats.frame_published(-1, 1);
    stats.frame_published(screen_wall_slot_count, 1);
    EXPECT_EQ(stats.figures().frames_published, 7u);
}

TEST(WallPaintStatsTest, BusyShareCountsTimeOutsideEventWaitsSinceRestart) {
    ManualClock clock;
    WallPaintStats stats(clock.function());
    clock.now_ns = 2000;
    stats.about_to_block();  // a wait that spans the restart counts only from it
    clock.now_ns = 3000;
    stats.restart();
    clock.now_ns = 3600;
    stats.awake();
    clock.now_ns = 3800;
    stats.about_to_block();
    stats.about_to_block();  // a repeated signal does not restart the wait
    clock.now_ns = 3900;
    stats.awake();
    stats.awake();
    clock.now_ns = 4000;
    stats.about_to_block();
    clock.now_ns = 4100;  // still waiting when read

    const WallPaintStats::Figures figures = stats.figures();
    EXPECT_EQ(figures.elapsed_ns, 1100);
    EXPECT_EQ(figures.waiting_ns, 600 + 100 + 100);
    EXPECT_DOUBLE_EQ(figures.busy_share(), 300.0 / 1100.0);
    EXPECT_EQ(WallPaintStats::Figures{}.busy_share(), 0.0);
}

}  // namespace
}  // namespace brenmarlow::launcher
