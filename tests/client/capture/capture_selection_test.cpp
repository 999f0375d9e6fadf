/*
 * Checks the capture helpers that need no display. They parse the backend and monitor option
 * texts, pick a capture rectangle from a monitor list, place the cursor image relative to that
 * rectangle, and check the GDI size limits before any connection. Each test walks a table of
 * inputs, comparing values or exact error texts.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/capture/capture_types.h"
#include "client/capture/screen_capture.h"

namespace brenmarlow::client {
namespace {

// Matching is exact and case-sensitive. An empty text means automatic, and dxgi is another word
// for desktop-duplication.
TEST(CaptureOptionTexts, BackendAcceptsExactlyItsWords) {
    const std::vector<std::pair<std::string, std::optional<CaptureBackend>>> cases = {
        {"", CaptureBackend::automatic},
        {"auto", CaptureBackend::automatic},
        {"gdi", CaptureBackend::gdi},
        {"desktop-duplication", CaptureBackend::desktop_duplication},
        {"dxgi", CaptureBackend::desktop_duplication},
        {"GDI", std::nullopt},
        {"Auto", std::nullopt},
        {"shm", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        if (expected) {
            EXPECT_EQ(parse_capture_backend(text), *expected) << text;
        } else {
            // Every rejected word gives the same message, which lists the accepted words.
            try {
                parse_capture_backend(text);
                ADD_FAILURE() << text;
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(),
                             "--capture-backend must be auto, gdi, desktop-duplication, or dxgi.");
            }
        }
    }
}

// "-0" reads as index 0 while "-1" is refused. 2147483647 is the largest index accepted and one
// more is refused. Leading spaces, a plus sign, trailing letters and a capital letter are all
// refused.
TEST(CaptureOptionTexts, MonitorIsPrimaryAllOrANonNegativeIndex) {
    using Mode = CaptureMonitorMode;
    const std::vector<std::pair<std::string, std::optional<CaptureMonitorSelection>>> cases = {
        {"", CaptureMonitorSelection{Mode::primary, 0}},
        {"primary", CaptureMonitorSelection{Mode::primary, 0}},
        {"all", CaptureMonitorSelection{Mode::all, 0}},
        {"0", CaptureMonitorSelection{Mode::index, 0}},
        {"-0", CaptureMonitorSelection{Mode::index, 0}},
        {"2147483647", CaptureMonitorSelection{Mode::index, 2147483647}},
        {"-1", std::nullopt},
        {"1x", std::nullopt},
        {" 1", std::nullopt},
        {"+1", std::nullopt},
        {"2147483648", std::nullopt},
        {"Primary", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        if (expected) {
            EXPECT_EQ(parse_capture_monitor(text), *expected) << text;
        } else {
            EXPECT_THROW(parse_capture_monitor(text), std::invalid_argument) << text;
        }
    }
}

// Returns an empty string when the selection succeeds, so comparing it with a message fails
// visibly instead of throwing.
std::string selection_error(const std::vector<CaptureBounds>& monitors,
                            CaptureMonitorSelection selection) {
    try {
        select_capture_bounds(monitors, selection);
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return {};
}

TEST(MonitorSelection, PicksTheRectangleTheSelectionNames) {
    const CaptureBounds left{-1920, 0, 1920, 1080, false};
    const CaptureBounds right{0, 0, 2560, 1440, true};
    const std::vector<CaptureBounds> monitors{left, right};
    // All gives the union: x from -1920 to 2560 is width 4480, and height is the larger 1440. The
    // union is never primary, even when it is one primary monitor alone.
    EXPECT_EQ(select_capture_bounds(monitors, {CaptureMonitorMode::primary, 0}), right);
    EXPECT_EQ(select_capture_bounds(monitors, {CaptureMonitorMode::all, 0}),
              (CaptureBounds{-1920, 0, 4480, 1440, false}));
    EXPECT_EQ(select_capture_bounds(monitors, {CaptureMonitorMode::index, 0}), left);
    EXPECT_EQ(select_capture_bounds(monitors, {CaptureMonitorMode::index, 1}), right);
    EXPECT_EQ(select_capture_bounds({right}, {CaptureMonitorMode::all, 0}),
              (CaptureBounds{0, 0, 2560, 1440, false}));
}

TEST(MonitorSelection, RefusesWhatCannotBeCaptured) {
    const CaptureBounds a{0, 0, 100, 100, true};
    const CaptureBounds b{100, 0, 100, 100, false};
    const CaptureBounds c{200, 0, 100, 100, false};
    const CaptureBounds empty{300, 0, 0, 100, false};
    const CaptureBounds far{2147483000, 0, 1000, 10, false};
    // An empty list is refused before the default selection is looked at.
    EXPECT_EQ(selection_error({}, {}), "monitor selection requires at least one monitor");
    EXPECT_EQ(selection_error({a, b, c}, {CaptureMonitorMode::index, 3}),
              "monitor index is out of range");
    for (const auto mode :
         {CaptureMonitorMode::primary, CaptureMonitorMode::all, CaptureMonitorMode::index}) {
        // A monitor with zero width anywhere in the list fails every mode, even when the one
        // selected is a.
        EXPECT_EQ(selection_error({a, empty}, {mode, 0}), "monitor bounds must contain pixels");
    }
    EXPECT_EQ(selection_error({b, c}, {CaptureMonitorMode::primary, 0}),
              "monitor selection could not find a primary monitor");
    // Only the union is range-checked here: its right edge 2147483000 + 1000 passes 2147483647.
    // Picking far alone by index succeeds below even though its own edge lies just as far out.
    EXPECT_EQ(selection_error({a, far}, {CaptureMonitorMode::all, 0}),
              "monitor bounds exceed supported coordinate range");
    EXPECT_EQ(select_capture_bounds({a, far}, {CaptureMonitorMode::primary, 0}), a);
    EXPECT_EQ(select_capture_bounds({a, far}, {CaptureMonitorMode::index, 1}), far);
}

TEST(CursorPlacement, VisibleOnlyWhileTheImageOverlapsTheRectangle) {
    // The rectangle starts at x 1600. The image's top-left is the screen point minus the hot spot,
    // given relative to the rectangle's origin.
    const CaptureBounds bounds{1600, 0, 1600, 1080, true};
    struct Case {
        std::int32_t screen_x;
        std::int32_t screen_y;
        CursorPlacement expected;
    };
    // A 32 x 32 image with its hot spot at (2, 3).
    const std::vector<Case> cases = {
        {1600 - 31 + 2, 100 + 3, {true, -31, 100, 32, 32}},
        {1600 - 32 + 2, 100 + 3, {}},
        {1600 + 10 + 2, -31 + 3, {true, 10, -31, 32, 32}},
        {1600 + 1599 + 2, 3, {true, 1599, 0, 32, 32}},
        {1600 + 1600 + 2, 3, {}},
    };
    for (const auto& c : cases) {
        const CursorState cursor{true, c.screen_x, c.screen_y, 2, 3, 32, 32};
        EXPECT_EQ(place_cursor(cursor, bounds), c.expected) << c.screen_x << "," << c.screen_y;
    }
    // A hidden cursor gives an empty placement wherever it is.
    EXPECT_EQ(place_cursor(CursorState{false, 1700, 10, 0, 0, 32, 32}, bounds), CursorPlacement{});
}

TEST(GdiCapture, SizeLimitsAreCheckedBeforeAnyRequest) {
    // A 16384 x 16384 rectangle is the size shown to pass.
    EXPECT_NO_THROW(check_gdi_capture_size({0, 0, 16384, 16384, true}));
    const std::vector<std::pair<CaptureBounds, std::string>> refused = {
        {{0, 0, 32768, 32768, true}, "screen bitmap is too large to encode"},
        {{0, 0, 0x40000000, 1, true}, "screen bitmap is too large to encode"},
        {{0, 0, 0, 10, true}, "screen capture is unavailable: selected monitor has no pixels"},
        {{0, 0, 10, -1, true}, "screen capture is unavailable: selected monitor has no pixels"},
    };
    for (const auto& [bounds, text] : refused) {
        try {
            capture_gdi_bgra(bounds);  // refused before any connection is made
            ADD_FAILURE() << text;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), text);
        }
    }
}

}  // namespace
}  // namespace brenmarlow::client
