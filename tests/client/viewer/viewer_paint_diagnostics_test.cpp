/*
 * Tests the viewer's paint diagnostics by passing it a sink that collects lines and a clock the
 * test moves by hand. Paint step timings add up over a window and come out as one line of paint
 * rate and per-step averages. A paint 999 ms into the window stays silent, one 1500 ms in reports,
 * and the next window starts at that report with zeroed sums. Painted frames are sampled into a
 * line with the frame size, the target size and the centre pixel, and a sample is written only
 * when the centre colour has changed.
 */
#include "client/viewer/viewer_paint_diagnostics.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace brenmarlow::client {
namespace {

using Clock = ViewerPaintDiagnostics::Clock;

TEST(ViewerPaintDiagnostics, ReportsThePaintRateAndAverageStepsOnceASecond) {
    std::vector<std::string> lines;
    // The first paint and the window both start at 7 s.
    Clock::time_point now{std::chrono::seconds(7)};
    ViewerPaintDiagnostics diagnostics([&lines](const std::string& line) { lines.push_back(line); },
                                       [&now] { return now; });
    diagnostics.note_paint({1000, 100, 700, 200});
    now += std::chrono::milliseconds(999);
    // At 999 ms into the window there is no report yet.
    diagnostics.note_paint({2000, 0, 1500, 500});
    EXPECT_TRUE(lines.empty());
    now += std::chrono::milliseconds(501);
    // At 1500 ms, three paints give 3 / 1.5 s = 2 fps, and each average is a sum over three: paint
    // (1000 + 2000 + 3000) / 3 = 2000 and blit (200 + 500 + 500) / 3 = 400.
    diagnostics.note_paint({3000, 200, 2300, 500});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "diagnostic_viewer_paint paint_fps=2 average_paint_us=2000 "
              "average_backbuffer_create_us=100 average_content_us=1500 average_blit_us=400");
    // The next window starts at that report with zeroed sums.
    now += std::chrono::seconds(4);
    // One paint 4 s after the report gives 1 / 4 = 0.25 fps, with averages equal to its own steps.
    diagnostics.note_paint({10, 1, 5, 4});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "diagnostic_viewer_paint paint_fps=0.25 average_paint_us=10 "
              "average_backbuffer_create_us=1 average_content_us=5 average_blit_us=4");
}

// Painted frames numbered from 0: the first is written, then each 120th whose centre pixel's
// colour differs from the last one written (the alpha byte does not count).
TEST(ViewerPaintDiagnostics, SamplesTheFirstAndEvery120thChangedPicture) {
    std::vector<std::string> lines;
    ViewerPaintDiagnostics diagnostics([&lines](const std::string& line) { lines.push_back(line); },
                                       [] { return Clock::time_point{}; });
    DecodedFrame frame;
    frame.width = 5;
    frame.height = 3;
    // Four bytes per pixel, all zero to begin with.
    frame.pixels.assign(5 * 3 * 4, 0);
    // The centre is row 1, column 2.
    auto set_center = [&frame](std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a) {
        // The offset is (row * width + column) * 4 = (1 * 5 + 2) * 4 = 28 bytes.
        std::uint8_t* center = frame.pixels.data() + (1 * 5 + 2) * 4;
        center[0] = b;
        center[1] = g;
        center[2] = r;
        center[3] = a;
    };
    struct Step {
        std::uint64_t number;
        std::array<std::uint8_t, 4> center;
        const char* line;  // null: nothing written
    };
    const Step steps[] = {
        {0, {1, 2, 3, 4}, "viewer_painted_frame width=5 height=3 target=10x6 center_bgra=1,2,3,4"},
        {119, {9, 9, 9, 255}, nullptr},  // changed, but not a 120th
        {120, {1, 2, 3, 200}, nullptr},  // a 120th, same colour as the last written
        {240,
         {1, 2, 4, 255},
         "viewer_painted_frame width=5 height=3 target=10x6 center_bgra=1,2,4,255"},
        {241, {0, 0, 0, 0}, nullptr},
        {360, {1, 2, 4, 0}, nullptr},
        {480,
         {0, 0, 0, 0},
         "viewer_painted_frame width=5 height=3 target=10x6 center_bgra=0,0,0,0"},
    };
    std::uint64_t painted = 0;
    for (const Step& step : steps) {
        // Filler frames have a zero centre, and none of them falls on a multiple of 120, so they
        // write nothing.
        set_center(0, 0, 0, 0);
        for (; painted < step.number; ++painted)
            diagnostics.note_painted_frame(frame, {0, 0, 10, 6});
        // Lines from the filler frames are cleared, so only the step's own frame is checked.
        lines.clear();
        set_center(step.center[0], step.center[1], step.center[2], step.center[3]);
        diagnostics.note_painted_frame(frame, {0, 0, 10, 6});
        ++painted;
        if (step.line == nullptr) {
            // The streamed message is evaluated only when the expectation fails, that is when
            // lines is not empty, so front() has a line to read.
            EXPECT_TRUE(lines.empty()) << step.number << ": " << lines.front();
        } else {
            ASSERT_EQ(lines.size(), 1u) << step.number;
            EXPECT_EQ(lines[0], step.line) << step.number;
        }
    }
}

}  // namespace
}  // namespace brenmarlow::client
