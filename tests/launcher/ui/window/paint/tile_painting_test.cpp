/*
 * Checks how a screen wall tile is drawn. The TileBlit tests put a decoded frame into the box
 * fitted inside a tile, and put the host cursor on top. The TilePainting tests paint whole tiles
 * of a control-flavor window for borders, state badges, empty slots, selection and very small
 * pictures. Pictures are solid buffers in picture_color, so whether a picture was drawn is checked
 * by exact pixel matches. Borders are measured as the run of one colour down from the cell's top
 * edge, and badges as ink on one row near the picture's top. Each paint summarizes the tile from
 * the window's current state first, so each case sees the state set just before it.
 */
#include "launcher/ui/window/paint/tile_painting.h"

#include <gtest/gtest.h>

#include "launcher/ui/paint_rules.h"
#include "launcher/ui/tile_geometry.h"
#include "launcher/ui/window/paint/tile_blit.h"
#include "tests/launcher/ui/window/paint/paint_test_support.h"
#include "tests/support/qt_environment.h"

namespace brenmarlow::launcher::testing {
namespace {

// Registers the Qt environment for the whole test binary at static initialization, before any test
// runs; the pointer is kept only so the call is made.
[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::QtEnvironment);

// Every test picture is filled with this colour, so its pixels can be matched with tolerance 0.
constexpr RgbColor picture_color{30, 200, 90};

client::PixelBuffer solid_pixels(std::uint32_t width, std::uint32_t height, RgbColor color) {
    // Four bytes per pixel, in blue, green, red, alpha order; a 2 x 1 picture gives 8 bytes.
    client::PixelBuffer pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = color.blue;
        pixels[i + 1] = color.green;
        pixels[i + 2] = color.red;
        pixels[i + 3] = 255;
    }
    return pixels;
}

// frame_width and frame_height give the host screen size, which sets the fitted box. display_width
// and display_height give the decoded buffer's size, and the buffer is filled at that size.
ScreenWallTileView picture_view(std::uint32_t width, std::uint32_t height,
                                std::uint32_t display_width, std::uint32_t display_height) {
    ScreenWallTileView view;
    view.connected = true;
    view.has_frame = true;
    view.frame_width = width;
    view.frame_height = height;
    view.display_width = display_width;
    view.display_height = display_height;
    view.frame_pixels = std::make_shared<const client::PixelBuffer>(
        solid_pixels(display_width, display_height, picture_color));
    return view;
}

TEST(TileBlit, PictureLandsInTheFittedBoxWithoutACopy) {
    const ScreenWallTileView view = picture_view(1920, 1080, 400, 225);
    // The image wraps the shared buffer: its first byte is the buffer's own data, not a copy.
    const auto image = tile_frame_image(view);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->constBits(), view.frame_pixels->data());

    // The exact-size 400 x 225 buffer and a smaller 200 x 113 one must land in the same
    // destination, so the smaller one is scaled up. The tile's inner 400 x 300 takes 1920:1080 at
    // width 400, which is 225 high, with 37 rows above it.
    for (const auto& shown : {view, picture_view(1920, 1080, 200, 113)}) {
        QImage target = blank_image(500, 400);
        QPainter painter(&target);
        ASSERT_TRUE(blit_tile_frame(painter, {10, 20, 402, 302}, shown));
        painter.end();
        // Destination (x + 1, y + 38, 400 x 225).
        EXPECT_EQ(pixel(target, 11, 58), picture_color);
        EXPECT_EQ(pixel(target, 410, 282), picture_color);
        EXPECT_EQ(pixel(target, 210, 170), picture_color);
        EXPECT_EQ(pixel(target, 11, 57), (RgbColor{255, 0, 255}));
        EXPECT_EQ(pixel(target, 11, 283), (RgbColor{255, 0, 255}));
    }
}

TEST(TileBlit, PictureDecodedOneRowShortIsDrawnUnscaled) {
    // 1920 x 1080 fitted into 71 pixels is 71 x 40 here; the decoder rounds down to 71 x 39.
    ScreenWallTileView view = picture_view(1920, 1080, 71, 39);
    client::PixelBuffer rows = solid_pixels(71, 39, picture_color);
    // Every odd row is recoloured pure blue, so any resampling would mix the two colours into rows
    // matching neither.
    for (std::size_t row = 1; row < 39; row += 2) {
        for (std::size_t i = row * 71 * 4; i < (row + 1) * 71 * 4; i += 4) {
            rows[i] = 255;  // blue rows between the green ones
            rows[i + 1] = 0;
            rows[i + 2] = 0;
        }
    }
    view.frame_pixels = std::make_shared<const client::PixelBuffer>(std::move(rows));
    QImage target = blank_image(73, 60);
    QPainter painter(&target);
    const LayoutRect tile{0, 0, 73, 60};
    const auto destination = tile_frame_destination(tile, 1920, 1080);
    ASSERT_TRUE(destination);
    // The box is 40 rows high but the buffer holds 39, so the blit must draw the 39 rows one to
    // one from the box's top.
    ASSERT_EQ(destination->height, 40);
    ASSERT_TRUE(blit_tile_frame(painter, tile, view));
    painter.end();
    // Rows alternate exactly as decoded: a rescale to 40 rows would blend neighbours.
    for (int row = 0; row < 39; ++row) {
        EXPECT_EQ(pixel(target, destination->x + 30, destination->y + row),
                  row % 2 == 0 ? picture_color : (RgbColor{0, 0, 255}))
            << row;
    }
}

TEST(TileBlit, NothingDrawnForMissingOrShortPictures) {
    QImage target = blank_image(100, 100);
    QPainter painter(&target);
    // A tile 2 pixels wide leaves no room for a picture inside it.
    EXPECT_FALSE(blit_tile_frame(painter, {0, 0, 2, 90}, picture_view(64, 48, 64, 48)));
    // A default view has no frame to draw.
    EXPECT_FALSE(blit_tile_frame(painter, {0, 0, 90, 90}, ScreenWallTileView{}));
    ScreenWallTileView short_buffer = picture_view(64, 48, 64, 48);
    short_buffer.display_height = 49;  // one row more than the buffer holds
    // A display size larger than the buffer makes the blit return false.
    EXPECT_FALSE(blit_tile_frame(painter, {0, 0, 90, 90}, short_buffer));
    painter.end();
    // Every one of the 10,000 pixels keeps the magenta fill, so none of the three failed calls
    // drew anything.
    EXPECT_EQ(count_near(target, {0, 0, 100, 100}, {255, 0, 255}, 0), 100 * 100);
}

TEST(TileBlit, HostCursorIsDrawnInItsScaledBox) {
    ScreenWallTileView view = picture_view(800, 600, 400, 300);
    view.cursor_shown = true;
    // 800 x 600 fits the 400 x 300 inner box at half scale, so the cursor at (400, 300) maps to
    // (200, 150) and its 32 x 32 size to 16 x 16.
    view.cursor = {true, 400, 300, 32, 32};  // centre of the host screen; 16 x 16 when shown
    QImage target = blank_image(402, 302);
    QPainter painter(&target);
    ASSERT_TRUE(blit_tile_frame(painter, {0, 0, 402, 302}, view));
    painter.end();
    // The box starts at (1 + 200, 1 + 150); the arrow's tip and left edge lie in it.
    const LayoutRect box{201, 151, 16, 16};
    EXPECT_GT(count_near(target, {box.x, box.y, 4, 12}, picture_color, 0), 0);  // right of the edge
    // At least 20 of the box's 256 pixels are covered by the cursor.
    EXPECT_LT(count_near(target, box, picture_color, 0), 16 * 16 - 20);
    // A 5 x 30 strip just left of the box and a 20 x 6 strip just below it stay pure picture, so
    // the cursor does not spill out of its box.
    EXPECT_EQ(count_near(target, {box.x - 6, box.y - 6, 5, 30}, picture_color, 0), 5 * 30);
    EXPECT_EQ(count_near(target, {box.x, box.bottom() + 1, 20, 6}, picture_color, 0), 20 * 6);
}

class TilePainting : public ::testing::Test {
  protected:
    // Every tile here belongs to a control-flavor window with the default 1280 x 800 client area.
    TilePainting() : painted(BuildFlavor::control) {}

    // A live tile: connected with a 160 x 100 picture.
    void make_live(std::int32_t slot, const std::string& id) {
        window().wall.slot_records[static_cast<std::size_t>(slot)].device_id = id;
        auto session = std::make_unique<ScreenWallSession>();
        // Publishes one 160 x 100 frame filled with picture_color, so the tile counts as connected
        // with a picture.
        session->publish_frame(160, 100, 1, 0, {}, 0, solid_pixels(160, 100, picture_color), 160,
                               100);
        window().wall.slot_records[static_cast<std::size_t>(slot)].session = std::move(session);
    }

    QImage paint(std::int32_t slot) {
        // The image is 10 pixels larger than the cell to the right and below, so the whole cell
        // fits.
        QImage image = blank_image(cell.right() + 10, cell.bottom() + 10);
        QPainter painter(&image);
        paint_screen_wall_tile(painter, window(), cell, slot,
                               summarize_screen_wall_tile(window(), slot), paint_fonts());
        return image;
    }

    // Thickness of the run of `color` down from the cell's top edge at its horizontal middle.
    int top_band(const QImage& image, RgbColor color) const {
        int y = cell.y;
        // Walks down the cell's middle column while pixels exactly equal `color`. A 3-pixel border
        // gives 3, and a top pixel of another colour gives 0.
        while (y < cell.bottom() && pixel(image, cell.x + cell.width / 2, y) == color) {
            ++y;
        }
        return y - cell.y;
    }

    LauncherWindow& window() { return painted.window; }
    PaintedWindow painted;
    const LayoutRect cell{5, 5, 300, 200};
};

// Focus alone gives a 2-pixel blue border. Group control gives a red border, 3 pixels thick, or 4
// on the focused tile. View only goes back to blue on focus and to a 1-pixel border colour
// otherwise.
TEST_F(TilePainting, EmphasisBorders) {
    make_live(0, "dev-0");
    const struct {
        bool group, view_only, focused;
        RgbColor color;
        int thickness;
    } cases[] = {
        {false, false, true, palette::accent_blue, 2}, {true, false, false, palette::danger_red, 3},
        {true, false, true, palette::danger_red, 4},   {true, true, true, palette::accent_blue, 2},
        {true, true, false, palette::border, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.thickness) + (c.view_only ? " view only" : ""));
        window().wall.group_control = c.group;
        window().wall.view_only = c.view_only;
        window().wall.focused_slot = c.focused ? 0 : -1;
        const QImage image = paint(0);
        EXPECT_EQ(top_band(image, c.color), c.thickness);
        // Red appears in the top six rows exactly in the cases whose expected border is red.
        EXPECT_EQ(count_near(image, {cell.x, cell.y, cell.width, 6}, palette::danger_red, 0) > 0,
                  c.color == palette::danger_red);
    }
}

TEST_F(TilePainting, LiveTileShowsItsPictureAndAGreenBadge) {
    make_live(0, "dev-0");
    const QImage image = paint(0);
    // Sample points come from layout_screen_wall_tile with the same window, cell and slot the
    // painter used.
    const auto g = layout_screen_wall_tile(window(), cell, 0);
    EXPECT_EQ(pixel(image, g.picture.x + g.picture.width / 2, g.picture.y + g.picture.height / 2),
              picture_color);
    // The badge's outline runs along its top edge, in the accent of the OK state.
    const LayoutRect badge_row{g.picture.right() - 150, g.picture.y + 6, 144, 1};
    EXPECT_GT(count_near(image, badge_row, palette::success_green, 0), 20);
    // Painting tells the session the box its pictures are fitted into: the picture area less 2
    // pixels in each direction.
    EXPECT_EQ(
        window().wall.slot_records[0].session->picture_box(),
        std::make_pair(std::uint32_t(g.picture.width - 2), std::uint32_t(g.picture.height - 2)));
}

TEST_F(TilePainting, StateBadgesTakeTheirAccent) {
    window().wall.slot_records[1].device_id = "dev-1";  // no session: CONNECT, amber
    window().wall.slot_records[2].device_id = "dev-2";
    // With online state complete, dev-2 is absent from the online ids and so is known offline,
    // while dev-1 is online but has no session.
    window().devices.online_state_complete = true;  // known offline: OFFLINE, red
    window().devices.online_device_ids = {"dev-1"};
    const auto badge_row = [this](std::int32_t slot) {
        const auto g = layout_screen_wall_tile(window(), cell, slot);
        return LayoutRect{g.picture.right() - 150, g.picture.y + 6, 144, 1};
    };
    const QImage connecting = paint(1);
    EXPECT_GT(count_near(connecting, badge_row(1), palette::warning_amber, 0), 20);
    const QImage offline = paint(2);
    EXPECT_GT(count_near(offline, badge_row(2), palette::danger_red, 0), 20);
    // The dark field of an occupied tile without a picture, lightened by 10.
    const auto g = layout_screen_wall_tile(window(), cell, 2);
    EXPECT_EQ(pixel(offline, g.picture.x + 2, g.picture.y + 2), (RgbColor{26, 30, 38}));
}

TEST_F(TilePainting, EmptySlotIsAGreyFieldWithoutBadgeOrHitBoxes) {
    const QImage image = paint(7);
    const auto g = layout_screen_wall_tile(window(), cell, 7);
    EXPECT_EQ(pixel(image, g.picture.x + 2, g.picture.y + 2), palette::surface);
    // The badge area, 144 x 19, is pure surface, so no badge is drawn on an empty slot.
    EXPECT_EQ(
        count_near(image, {g.picture.right() - 150, g.picture.y + 6, 144, 19}, palette::surface, 0),
        144 * 19);
    // The muted detail text is in the middle of the field.
    EXPECT_GT(count_near(image, g.picture, palette::text_muted, 30), 0);
    // An empty slot records its cell as its rect but gets no checkbox or menu hit boxes.
    EXPECT_TRUE(window().wall.slot_records[7].checkbox_rect.empty());
    EXPECT_TRUE(window().wall.slot_records[7].menu_rect.empty());
    EXPECT_EQ(window().wall.slot_records[7].rect, cell);
}

TEST_F(TilePainting, CheckedTileShowsItsBoxAndBorder) {
    make_live(0, "dev-0");
    window().devices.checked_devices = {"dev-0"};
    const QImage image = paint(0);
    const auto g = layout_screen_wall_tile(window(), cell, 0);
    // Checked: a blue box with a white mark, and a 2-pixel blue border.
    EXPECT_EQ(pixel(image, g.selection_box.x + 7, g.selection_box.y + 1), palette::accent_blue);
    EXPECT_GT(count_near(image, g.selection_box, palette::white, 40), 0);
    EXPECT_EQ(top_band(image, palette::accent_blue), 2);
}

TEST_F(TilePainting, TinyPictureKeepsOnlyTheFrameOfTheTile) {
    make_live(0, "dev-0");
    window().wall.focused_slot = 0;
    const LayoutRect small_cell{5, 5, 200, 32};  // compact: picture 10 pixels high
    QImage image = blank_image(220, 60);
    {
        QPainter painter(&image);
        paint_screen_wall_tile(painter, window(), small_cell, 0,
                               summarize_screen_wall_tile(window(), 0), paint_fonts());
    }
    const auto g = layout_screen_wall_tile(window(), small_cell, 0);
    // Guards the case: the layout must have shrunk the picture to 12 rows or fewer.
    ASSERT_LE(g.picture.height, 12);
    // Neither the frame nor the field colour is drawn into so small a picture.
    EXPECT_EQ(count_near(image, g.picture, picture_color, 0), 0);
    EXPECT_EQ(count_near(image, g.picture, palette::picture_field, 0), 0);
    // The selection box, the badge outline and the focus border are still drawn.
    EXPECT_EQ(pixel(image, g.selection_box.x + 7, g.selection_box.y), palette::text_muted);
    EXPECT_GT(count_near(image, {g.picture.right() - 150, g.picture.y + 6, 144, 1},
                         palette::success_green, 0),
              20);
    EXPECT_EQ(pixel(image, small_cell.x + 100, small_cell.y), palette::accent_blue);
}

}  // namespace
}  // namespace brenmarlow::launcher::testing
