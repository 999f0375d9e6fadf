#include "client/viewer/window/viewer_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QBackingStore>
#include <QDragEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QUrl>
#include <QWidget>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "input/qt_keys/viewer_key_map.h"
#include "client/viewer/window/viewer_overlay.h"

namespace brenmarlow::client {
namespace {

std::vector<std::uint8_t> two_halves(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
            const bool left = x < width / 2;
            p[0] = left ? 0 : 255;  // blue
            p[1] = 0;
            p[2] = left ? 255 : 0;  // red
            p[3] = 255;
        }
    }
    return pixels;
}

class ViewerWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); }

    void make_window(bool with_files = true) {
        ViewerWindowOptions options;
        options.client_width = 400;
        options.client_height = 300;
        if (with_files) {
            options.file_transfer_handler = [this](const ViewerFileTransferRequest& request) {
                requests.push_back(request);
                return ViewerFileTransferRequestResult{request.paths.size(), 0, 0};
            };
        }
        options.paint_diagnostics = paint_diagnostics;
        window = ViewerWindow::create(std::move(options));
        ASSERT_TRUE(window);
        window->set_input_handler([this](const ViewerInputEvent& event) {
            events.push_back(event);
            return true;
        });
        QApplication::processEvents();
    }
    void show_frame() {
        const auto pixels = two_halves(200, 100);
        ASSERT_TRUE(window->submit_bgra_frame(200, 100, 800, pixels, std::nullopt));
        QApplication::processEvents();
    }
    QWidget& widget() { return *window->widget_for_tests(); }

    std::shared_ptr<ViewerPaintDiagnostics> paint_diagnostics;
    // Declared first: the window releases held input through the handler when it goes.
    std::vector<ViewerInputEvent> events;
    std::vector<ViewerFileTransferRequest> requests;
    std::shared_ptr<ViewerWindow> window;
};

TEST_F(ViewerWindowTest, GrabShowsLetterboxedFrameAndStatus) {
    make_window();
    show_frame();
    window->set_status("状态 / Status");
    QApplication::processEvents();
    const QImage image = widget().grab().toImage();
    ASSERT_EQ(image.width(), 400);
    // 200x100 in 400x300: drawn at y 50..250; black above and below.
    EXPECT_EQ(QColor(image.pixel(200, 20)), QColor(Qt::black));
    EXPECT_EQ(QColor(image.pixel(100, 200)).red(), 255);
    EXPECT_EQ(QColor(image.pixel(300, 200)).blue(), 255);
    // The status box sits 12 px from the top-left corner over the frame.
    EXPECT_EQ(QColor(image.pixel(14, 14)), QColor(24, 24, 24));

    ViewerStatsSnapshot stats;
    stats.has_frames = true;
    stats.frames = 5;
    window->update_stats(stats);
    QApplication::processEvents();
    const QImage with_card = widget().grab().toImage();
    EXPECT_EQ(QColor(with_card.pixel(20, 30)), QColor(12, 17, 23));  // collapsed card
}

// A paint of a few small rectangles draws the statistics card only where one of them meets it,
// and there in full colour: the window clips to the rectangles, as a partial repaint does.
TEST_F(ViewerWindowTest, TheCardIsDrawnWhereTheRepaintMeetsIt) {
    make_window();  // the application the painter's fonts need
    ViewerStatsSnapshot stats;
    stats.has_frames = true;
    const ViewerRect client{0, 0, 400, 300};
    const QColor card(12, 17, 23);
    struct Case {
        const char* name;
        QRegion dirty;
        bool card_at_20_30;
    };
    const Case cases[] = {{"away from the card", QRegion(200, 150, 48, 16), false},
                          {"over part of the card", QRegion(16, 16, 48, 16), true},
                          {"two rectangles, one on the card",
                           QRegion(300, 200, 16, 16) + QRegion(0, 24, 32, 16), true}};
    for (const Case& test : cases) {
        QImage image(400, 300, QImage::Format_RGB32);
        image.fill(Qt::white);
        {
            QPainter painter(&image);
            painter.setClipRegion(test.dirty);
            draw_status_overlay(painter, test.dirty, client, "x", stats, true, false);
        }
        EXPECT_EQ(QColor(image.pixel(20, 30)) == card, test.card_at_20_30) << test.name;
        int outside = 0;
        for (int y = 0; y < 300; ++y) {
            for (int x = 0; x < 400; ++x) {
                outside += !test.dirty.contains(QPoint(x, y)) && image.pixel(x, y) != 0xFFFFFFFFU;
            }
        }
        EXPECT_EQ(outside, 0) << test.name;
    }
}

// A picture shown 1:1 repaints only its changed parts: what the window holds afterwards is the
// new picture everywhere (nothing stale where the change was, nothing lost around it).
TEST_F(ViewerWindowTest, OnlyChangedPartsAreRepaintedAndTheWindowShowsTheNewPicture) {
    make_window();
    auto pixels = two_halves(400, 300);
    ASSERT_TRUE(window->submit_bgra_frame(400, 300, 1600, pixels, std::nullopt));
    QApplication::processEvents();
    for (const auto& [left, top] : {std::pair{193, 137}, std::pair{380, 290}, std::pair{0, 0}}) {
        for (int y = top; y < top + 10; ++y) {
            for (int x = left; x < left + 20; ++x) {
                std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * 400 + x) * 4];
                p[0] = 0;
                p[1] = 200;
                p[2] = 0;
            }
        }
        if (left == 0) {
            // A decoder's own buffer is kept, not copied.
            ASSERT_TRUE(window->submit_bgra_buffer(400, 300,
                                                   PixelBuffer(pixels.begin(), pixels.end()),
                                                   PictureOrigin{}, std::nullopt));
        } else {
            ASSERT_TRUE(window->submit_bgra_frame(400, 300, 1600, pixels, std::nullopt));
        }
        QApplication::processEvents();
        QApplication::processEvents();
        // What the window holds between paints: the raster backing store's image.
        QPaintDevice* device = widget().backingStore()->paintDevice();
        ASSERT_EQ(device->devType(), QInternal::Image);
        const QImage shown = static_cast<QImage*>(device)->copy();
        ASSERT_GE(shown.width(), 400);
        // A full paint of the same state, status box included, is the reference (taken after the
        // copy: the grab paints through the backing store).
        const QImage expected = widget().grab().toImage().convertToFormat(shown.format());
        int wrong = 0;
        for (int y = 0; y < 300; ++y) {
            for (int x = 0; x < 400; ++x) wrong += shown.pixel(x, y) != expected.pixel(x, y);
        }
        const std::uint8_t* changed = &pixels[(static_cast<std::size_t>(top) * 400 + left) * 4];
        EXPECT_EQ(QColor(shown.pixel(left + 19, top + 9)),
                  QColor(changed[2], changed[1], changed[0]));
        EXPECT_EQ(wrong, 0) << left << "," << top;
    }
}

TEST_F(ViewerWindowTest, KeysMapToWireCodes) {
    struct Case {
        int qt_key;
        Qt::KeyboardModifiers modifiers;
        std::uint32_t native;
        std::uint32_t vk, scan;
        bool extended;
    };
    const Case cases[] = {
        {Qt::Key_A, Qt::NoModifier, 38, 0x41, 0x1E, false},
        {Qt::Key_Control, Qt::ControlModifier, 105, 0x11, 0x1D, true},  // right Ctrl
        {Qt::Key_Up, Qt::NoModifier, 111, 0x26, 0x48, true},
        {Qt::Key_Enter, Qt::KeypadModifier, 104, 0x0D, 0x1C, true},
        {Qt::Key_Enter, Qt::KeypadModifier, 0, 0x0D, 0x1C, true},  // no native code: fallback
    };
    make_window();
    for (const Case& c : cases) {
        events.clear();
        QKeyEvent press(QEvent::KeyPress, c.qt_key, c.modifiers, c.native, 0, 0);
        QApplication::sendEvent(&widget(), &press);
        ASSERT_EQ(events.size(), 1U) << c.qt_key;
        EXPECT_EQ(events[0].type, ViewerInputEventType::key_down);
        EXPECT_EQ(events[0].vk, c.vk) << c.qt_key;
        EXPECT_EQ(events[0].scan, c.scan) << c.qt_key;
        EXPECT_EQ(events[0].extended, c.extended) << c.qt_key;
        QKeyEvent release(QEvent::KeyRelease, c.qt_key, c.modifiers, c.native, 0, 0);
        QApplication::sendEvent(&widget(), &release);
    }
    // Tab reaches the host instead of moving the focus.
    events.clear();
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier, 23, 0, 0);
    QApplication::sendEvent(&widget(), &tab);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].vk, 0x09U);
}

TEST_F(ViewerWindowTest, PointerNeedsAPictureAndMapsIntoIt) {
    make_window();
    QMouseEvent early(QEvent::MouseButtonPress, QPointF(200, 150), QPointF(200, 150),
                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&widget(), &early);
    EXPECT_TRUE(events.empty());
    show_frame();
    QMouseEvent x1(QEvent::MouseButtonPress, QPointF(200, 150), QPointF(200, 150), Qt::BackButton,
                   Qt::BackButton, Qt::NoModifier);
    QApplication::sendEvent(&widget(), &x1);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].type, ViewerInputEventType::button_down);
    EXPECT_EQ(events[0].button, RemoteMouseButton::x1);
    EXPECT_EQ(events[0].x, 100);
    EXPECT_EQ(events[0].y, 50);
    // Focus loss releases the held button at the last position.
    QFocusEvent out(QEvent::FocusOut);
    QApplication::sendEvent(&widget(), &out);
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[1].type, ViewerInputEventType::button_up);
    EXPECT_EQ(events[1].button, RemoteMouseButton::x1);
}

TEST_F(ViewerWindowTest, DroppedLocalFilesGoToTheHandler) {
    make_window();
    show_frame();
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile("/tmp/a b.txt"), QUrl("https://example.invalid/x")});
    QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &data, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &data, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&widget(), &drop);
    ASSERT_EQ(requests.size(), 1U);
    ASSERT_EQ(requests[0].paths.size(), 1U);
    EXPECT_EQ(requests[0].paths[0].string(), "/tmp/a b.txt");
    ASSERT_TRUE(requests[0].drop_point);
    EXPECT_EQ(requests[0].drop_point->drop_x, 50);
    EXPECT_EQ(requests[0].drop_point->drop_y, 25);
    EXPECT_EQ(window->status_text(), "已加入 1 个文件 / Queued 1 file(s)");
}

TEST_F(ViewerWindowTest, LoopStopsByGenerationAndCloseEndsIt) {
    make_window();
    // A stop posted while no loop runs must not end a later loop.
    window->stop_message_loop();
    window->begin_message_loop();
    window->end_message_loop();
    window->begin_message_loop();
    window->stop_message_loop();
    EXPECT_EQ(window->run_message_loop(), 0);
    EXPECT_TRUE(window->is_open());
    EXPECT_EQ(window->pump_messages_for(20), std::nullopt);
    window->close();
    EXPECT_EQ(window->pump_messages_for(500), 0);
    EXPECT_FALSE(window->is_open());
}

// With timing diagnostics on, the window writes its first painted picture at once and its paint
// figures once its clock says a second has passed.
TEST_F(ViewerWindowTest, TimingDiagnosticsTellThePaintedPictureAndThePaintFigures) {
    std::vector<std::string> lines;
    std::chrono::steady_clock::time_point now{std::chrono::seconds(10)};
    paint_diagnostics = std::make_shared<ViewerPaintDiagnostics>(
        [&lines](const std::string& line) { lines.push_back(line); }, [&now] { return now; });
    make_window();
    show_frame();
    widget().repaint();
    // 200 x 100 fitted into 400 x 300; the centre lies in the blue right half.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "viewer_painted_frame width=200 height=100 target=400x200 center_bgra=255,0,0,255");
    now += std::chrono::seconds(1);
    widget().repaint();
    ASSERT_EQ(lines.size(), 2u);
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(
        lines[1], figures,
        std::regex("diagnostic_viewer_paint paint_fps=([0-9.]+) average_paint_us=[0-9.e+]+ "
                   "average_backbuffer_create_us=[0-9.e+]+ average_content_us=[0-9.e+]+ "
                   "average_blit_us=[0-9.e+]+")))
        << lines[1];
    EXPECT_GE(std::stod(figures[1].str()), 2.0);  // at least the two paints above in that second
}

TEST(ViewerWindowCreate, UnreachableDisplayGivesNoWindowInsteadOfAnAbort) {
    ASSERT_EQ(QApplication::instance(), nullptr);
    const std::string saved_display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("DISPLAY", ":65000", 1);  // no server there
    EXPECT_EQ(ViewerWindow::create(ViewerWindowOptions{}), nullptr);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (saved_display.empty()) {
        ::unsetenv("DISPLAY");
    } else {
        ::setenv("DISPLAY", saved_display.c_str(), 1);
    }
}

}  // namespace
}  // namespace brenmarlow::client
