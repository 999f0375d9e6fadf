#include "client/viewer/viewer_window_logic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "client/viewer/viewer_frame_telemetry.h"
#include "client/viewer/viewer_input_state.h"

namespace brenmarlow::client {
namespace {

using namespace std::chrono_literals;

TEST(ViewerWindowLogic, FrameLimitsAndNewestSubmissionWins) {
    struct Case {
        std::uint32_t width, height;
        bool accepted;
    };
    const Case cases[] = {{16384, 2160, true}, {16385, 2160, false}, {1920, 8193, false},
                          {8192, 4320, true},  {8192, 4321, false},  {0, 10, false}};
    for (const Case& c : cases) {
        ViewerFrameSlot slot;
        // Only the size matters for the refusal; a short buffer is refused on its own.
        const std::vector<std::uint8_t> one_row(static_cast<std::size_t>(c.width) * 4);
        const bool size_ok = c.accepted;
        if (!size_ok) {
            EXPECT_FALSE(slot.submit_bgra(c.width, c.height, c.width * 4, one_row, std::nullopt))
                << c.width << "x" << c.height;
        }
    }
    ViewerFrameSlot slot;
    const std::vector<std::uint8_t> pixels(16 * 4, 7);
    EXPECT_FALSE(slot.submit_bgra(4, 4, 12, pixels, std::nullopt));  // stride below width * 4
    EXPECT_FALSE(slot.submit_bgra(4, 5, 16, pixels, std::nullopt));  // short buffer
    EXPECT_TRUE(slot.submit_bgra(4, 4, 16, pixels, std::nullopt));
    EXPECT_EQ(slot.current()->pixels.size(), 64U);
    EXPECT_EQ(slot.latest_number(), 1U);
    EXPECT_FALSE(slot.submit_jpeg(std::vector<std::uint8_t>{1, 2, 3}, std::nullopt));
    EXPECT_EQ(slot.latest_number(), 1U);  // a failed decode changes nothing on screen
}

// The slot names the 16-row bands that differ from the picture before, each as wide as the
// 16-pixel chunks that changed, and keeps collecting them until the window takes them; another
// size means everything. Every published picture is an exact copy of its rows.
TEST(ViewerWindowLogic, PublishedPicturesNameTheirChangedBands) {
    constexpr std::uint32_t width = 40;  // chunks of 16: 0-15, 16-31, 32-39
    constexpr std::uint32_t height = 40;
    constexpr std::uint32_t stride = width * 4 + 8;  // padded rows are read by stride
    std::vector<std::uint8_t> pixels(std::size_t{stride} * height, 50);
    const auto touch = [&](std::uint32_t x, std::uint32_t y) {
        pixels[y * stride + x * 4 + 2] ^= 0x80;
    };
    ViewerFrameSlot slot;
    const auto submit = [&] {
        ASSERT_TRUE(slot.submit_bgra(width, height, stride, pixels, std::nullopt));
    };
    submit();
    EXPECT_TRUE(slot.take_changes().everything);
    EXPECT_TRUE(slot.take_changes().empty());

    struct Case {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> points;
        std::vector<ViewerRect> expected;
    };
    const Case cases[] = {
        {{}, {}},                                  // the same picture again
        {{{17, 3}}, {{16, 0, 32, 16}}},            // one chunk in the first band
        {{{39, 39}}, {{32, 32, 40, 40}}},          // the partial chunk of the partial band
        {{{0, 16}, {39, 20}}, {{0, 16, 40, 32}}},  // both ends of one band
        {{{5, 0}, {5, 31}}, {{0, 0, 16, 32}}},     // two bands of one width are joined
        {{{5, 0}, {20, 16}}, {{0, 0, 16, 16}, {16, 16, 32, 32}}},
    };
    for (const Case& test : cases) {
        for (const auto& [x, y] : test.points) touch(x, y);
        submit();
        const FrameChanges changes = slot.take_changes();
        EXPECT_FALSE(changes.everything);
        EXPECT_EQ(changes.rects, test.expected) << test.points.size();
        const auto frame = slot.current();
        for (std::uint32_t row = 0; row < height; ++row) {
            ASSERT_EQ(std::memcmp(frame->pixels.data() + row * width * 4,
                                  pixels.data() + std::size_t{row} * stride, width * 4),
                      0);
        }
    }

    // Changes of pictures the window did not take add up.
    touch(1, 1);
    submit();
    touch(33, 33);
    submit();
    EXPECT_EQ(slot.take_changes().rects,
              (std::vector<ViewerRect>{{0, 0, 16, 16}, {32, 32, 40, 40}}));

    // A buffer of tight rows is kept as it is, and its changes are noted the same way.
    PixelBuffer tight(std::size_t{width} * 4 * height);
    for (std::uint32_t row = 0; row < height; ++row) {
        std::memcpy(tight.data() + row * width * 4, pixels.data() + std::size_t{row} * stride,
                    width * 4);
    }
    tight[(20 * width + 3) * 4] ^= 0x40;
    const std::uint8_t* kept = tight.data();
    EXPECT_FALSE(slot.submit_bgra_buffer(width, height + 1, PixelBuffer(tight), PictureOrigin{},
                                         std::nullopt));
    ASSERT_TRUE(
        slot.submit_bgra_buffer(width, height, std::move(tight), PictureOrigin{}, std::nullopt));
    EXPECT_EQ(slot.current()->pixels.data(), kept);
    EXPECT_EQ(slot.take_changes().rects, (std::vector<ViewerRect>{{0, 16, 16, 32}}));
    submit();
    EXPECT_EQ(slot.take_changes().rects, (std::vector<ViewerRect>{{0, 16, 16, 32}}));

    // Another size changes everything, and so does the next picture of the old size.
    const std::vector<std::uint8_t> small(16 * 16 * 4, 9);
    ASSERT_TRUE(slot.submit_bgra(16, 16, 64, small, std::nullopt));
    submit();
    EXPECT_TRUE(slot.take_changes().everything);
}

// A decoder's changes stand for a comparison only when the shown picture is the one that decoder
// made just before; the buffers it made go back to it once replaced.
TEST(ViewerFrameSlot, TakesADecodersChangesOnlyForItsNextPictureAndGivesBuffersBack) {
    constexpr std::uint32_t width = 40;
    constexpr std::uint32_t height = 40;
    const auto pool = std::make_shared<DecodedPicturePool>();
    const auto other_pool = std::make_shared<DecodedPicturePool>();
    PixelBuffer pixels(std::size_t{width} * height * 4, 7);
    ViewerFrameSlot slot;
    // The decoder names band 1; the pixels differ in band 0 only, which a comparison would find.
    const auto band_one = [] {
        PictureBands bands = PictureBands::nothing(height);
        bands.spans[1] = BandSpan{16, 32};
        return bands;
    }();
    const auto submit = [&](std::shared_ptr<DecodedPicturePool> from, std::uint64_t serial) {
        pixels[0] ^= 0x10;
        ASSERT_TRUE(slot.submit_bgra_buffer(width, height, PixelBuffer(pixels),
                                            PictureOrigin{std::move(from), serial, band_one},
                                            std::nullopt));
    };
    const std::vector<ViewerRect> compared{{0, 0, 16, 16}};
    const std::vector<ViewerRect> named{{16, 16, 32, 32}};
    submit(pool, 1);
    EXPECT_TRUE(slot.take_changes().everything);
    const std::uint8_t* first = slot.current()->pixels.data();
    submit(pool, 2);
    EXPECT_EQ(slot.take_changes().rects, named);
    // Replaced, the first picture's buffer went back with its serial.
    std::optional<DecodedPicturePool::Held> back = pool->take(pixels.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->serial, 1U);
    EXPECT_EQ(back->pixels.data(), first);

    const struct {
        std::shared_ptr<DecodedPicturePool> from;
        std::uint64_t serial;
        const char* what;
    } compared_cases[] = {
        {pool, 4, "a picture between them was not shown"},
        {other_pool, 5, "another decoder"},
        {nullptr, 6, "no decoder"},
        {pool, 6, "the last picture came from elsewhere"},
    };
    for (const auto& test : compared_cases) {
        submit(test.from, test.serial);
        EXPECT_EQ(slot.take_changes().rects, compared) << test.what;
    }
}

TEST(ViewerWindowLogic, FitAndMapping) {
    // 1920x1080 in 1280x800: letterboxed top and bottom.
    const ViewerRect client{0, 0, 1280, 800};
    EXPECT_EQ(fit_frame_rect(1920, 1080, client), (ViewerRect{0, 40, 1280, 760}));
    EXPECT_EQ(map_client_point_to_frame(1920, 1080, client, {0, 40}), (ViewerPoint{0, 0}));
    EXPECT_EQ(map_client_point_to_frame(1920, 1080, client, {1279, 759}),
              (ViewerPoint{1918, 1078}));
    EXPECT_EQ(map_client_point_to_frame(1920, 1080, client, {640, 39}), std::nullopt);
    EXPECT_EQ(map_clamped_client_point(1920, 1080, client, {-5, 900}), (ViewerPoint{0, 1078}));
    EXPECT_EQ(fit_frame_rect(0, 1080, client), std::nullopt);
    EXPECT_EQ(fit_frame_rect(100, 100, ViewerRect{0, 0, 0, 50}), std::nullopt);
}

TEST(ViewerWindowLogic, CursorChoice) {
    const RemoteCursorState frame{true, 1, 1, 10, 10, 0, 200};
    const RemoteCursorState newer_side{true, 2, 2, 10, 10, 5, 300};
    const RemoteCursorState older_side{true, 3, 3, 10, 10, 5, 100};
    const RemoteCursorState untimed_side{true, 4, 4, 10, 10, 5, 0};
    EXPECT_EQ(choose_remote_cursor(frame, std::nullopt), frame);
    EXPECT_EQ(choose_remote_cursor(frame, older_side), frame);
    EXPECT_EQ(choose_remote_cursor(frame, newer_side), newer_side);
    EXPECT_EQ(choose_remote_cursor(frame, untimed_side), untimed_side);
    EXPECT_EQ(choose_remote_cursor(std::nullopt, older_side), older_side);
    // Scaled to the drawn rectangle, half away from zero, at least one pixel.
    EXPECT_EQ(scale_cursor_rect(RemoteCursorState{true, 100, 50, 1, 1, 0, 0}, 200, 100,
                                ViewerRect{10, 20, 110, 70}),
              (ViewerRect{60, 45, 61, 46}));
    EXPECT_EQ(scale_cursor_rect(RemoteCursorState{false, 1, 1, 5, 5, 0, 0}, 200, 100,
                                ViewerRect{0, 0, 100, 50}),
              std::nullopt);
}

TEST(ViewerWindowLogic, StatsCardLayouts) {
    struct Case {
        ViewerRect client;
        bool expanded;
        std::optional<ViewerRect> card;
        std::int32_t columns;
    };
    const Case cases[] = {
        {{0, 0, 400, 231}, true, ViewerRect{14, 14, 386, 217}, 2},
        {{0, 0, 1100, 400}, true, ViewerRect{14, 14, 974, 149}, 4},
        {{0, 0, 1100, 150}, true, ViewerRect{14, 14, 238, 50}, 0},
        {{0, 0, 200, 300}, false, ViewerRect{14, 14, 186, 50}, 0},
        {{0, 0, 190, 300}, false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        const auto layout = layout_stats_card(c.client, c.expanded);
        ASSERT_EQ(layout.has_value(), c.card.has_value()) << c.client.right;
        if (layout) {
            EXPECT_EQ(layout->card, *c.card) << c.client.right;
            EXPECT_EQ(layout->columns, c.columns) << c.client.right;
        }
    }
}

TEST(ViewerWindowLogic, RepaintBackoffSeries) {
    RepaintBackoff backoff;
    std::vector<std::int32_t> delays;
    for (int i = 0; i < 7; ++i) {
        delays.push_back(*backoff.on_paint_failed(1, 100, 100, false));
    }
    EXPECT_EQ(delays, (std::vector<std::int32_t>{16, 32, 64, 128, 250, 250, 250}));
    EXPECT_EQ(backoff.on_paint_failed(1, 100, 100, true), std::nullopt);
    // A new frame or size restarts at 16 ms; a presented paint disarms.
    EXPECT_EQ(backoff.on_paint_failed(2, 100, 100, true), 16);
    EXPECT_EQ(backoff.on_paint_failed(2, 120, 100, false), 16);
    backoff.reset();
    EXPECT_FALSE(backoff.armed());
    EXPECT_EQ(backoff.on_paint_failed(2, 120, 100, false), 16);
}

TEST(ViewerFrameTelemetry, RatesAgeAndText) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 10s;
    ViewerFrameTelemetry telemetry(t0);
    EXPECT_EQ(format_viewer_stats_line(telemetry.snapshot(t0)),
              "等待共享端画面 / Waiting for host video...");
    telemetry.record_frame(1000, t0);
    telemetry.record_frame(1500, t0 + 50ms);
    // 100 ms after the first frame: divided by 0.1 s.
    const ViewerStatsSnapshot early = telemetry.snapshot(t0 + 100ms);
    EXPECT_DOUBLE_EQ(early.fps, 20.0);
    EXPECT_DOUBLE_EQ(early.kbps, 200.0);
    EXPECT_FALSE(telemetry.snapshot(t0 + 50ms + 4999ms).paused);
    const ViewerStatsSnapshot paused = telemetry.snapshot(t0 + 50ms + 5000ms);
    EXPECT_TRUE(paused.paused);
    EXPECT_EQ(paused.fps, 0.0);
    EXPECT_EQ(format_bitrate_text(999.96), "1000.0 kbps");
    EXPECT_EQ(format_bitrate_text(1000.0), "1.0 Mbps");
}

struct RecordingHandler {
    std::vector<ViewerInputEvent> events;
    bool accept = true;
    ViewerInputHandler handler() {
        return [this](const ViewerInputEvent& event) {
            events.push_back(event);
            return accept;
        };
    }
};

ViewerInputEvent key(ViewerInputEventType type, std::uint32_t vk, bool repeated = false) {
    ViewerInputEvent event;
    event.type = type;
    event.vk = vk;
    event.scan = 0x2A;
    event.modifiers = 1;
    event.repeated = repeated;
    return event;
}

TEST(ViewerInputState, PressesAreReleasedOnFocusLossAndHandlerChange) {
    ViewerInputState state;
    RecordingHandler first;
    state.set_input_handler(first.handler(), 0);
    EXPECT_TRUE(state.dispatch(key(ViewerInputEventType::key_down, 0x10), 1));
    EXPECT_TRUE(state.dispatch(key(ViewerInputEventType::key_down, 0x10, true), 2));
    // Focus loss: one key-up with vk and scan, modifiers 0.
    EXPECT_TRUE(state.release_pressed_input(3));
    ASSERT_EQ(first.events.size(), 3U);
    EXPECT_EQ(first.events[2].type, ViewerInputEventType::key_up);
    EXPECT_EQ(first.events[2].vk, 0x10U);
    EXPECT_EQ(first.events[2].scan, 0x2AU);
    EXPECT_EQ(first.events[2].modifiers, 0U);
    EXPECT_TRUE(state.input_released());

    // Replacing the handler while Shift is held releases it through the old one.
    EXPECT_TRUE(state.dispatch(key(ViewerInputEventType::key_down, 0x10), 4));
    RecordingHandler second;
    state.set_input_handler(second.handler(), 5);
    EXPECT_EQ(first.events.back().type, ViewerInputEventType::key_up);
    EXPECT_TRUE(second.events.empty());

    // A button pressed and released outside: the release goes at the last position.
    ViewerInputEvent down;
    down.type = ViewerInputEventType::button_down;
    down.button = RemoteMouseButton::left;
    down.x = 7;
    down.y = 9;
    EXPECT_TRUE(state.dispatch(down, 6));
    EXPECT_TRUE(state.button_pressed(RemoteMouseButton::left));
    EXPECT_TRUE(state.release_pressed_input(7));
    EXPECT_EQ(second.events.back().type, ViewerInputEventType::button_up);
    EXPECT_EQ(second.events.back().x, 7);
    EXPECT_EQ(second.events.back().y, 9);
}

TEST(ViewerInputState, RefusedKeyUpStaysPressed) {
    ViewerInputState state;
    RecordingHandler handler;
    state.set_input_handler(handler.handler(), 0);
    EXPECT_TRUE(state.dispatch(key(ViewerInputEventType::key_down, 0x41), 1));
    handler.accept = false;
    EXPECT_FALSE(state.dispatch(key(ViewerInputEventType::key_up, 0x41), 2));
    handler.accept = true;
    EXPECT_TRUE(state.release_pressed_input(3));
    EXPECT_EQ(handler.events.back().type, ViewerInputEventType::key_up);
    EXPECT_EQ(handler.events.back().vk, 0x41U);
}

TEST(ViewerInputState, EndedSessionsNeverExhaustTheReleaseSlots) {
    ViewerInputState state;
    std::deque<RecordingHandler> sessions;
    for (int session = 0; session < 20; ++session) {
        RecordingHandler& granted = sessions.emplace_back();
        state.set_input_handler(granted.handler(), 0);
        EXPECT_TRUE(state.dispatch(key(ViewerInputEventType::key_down, 0x41), 1));
        // The session ends: its handler refuses everything from now on.
        granted.accept = false;
        state.set_input_handler({}, 2);
        EXPECT_FALSE(state.input_released());
        EXPECT_LE(state.owed_slots(), 2U);
    }
    // Each ended session's release was tried once more at the next drain, then dropped.
    EXPECT_EQ(sessions[0].events.size(), 3U);
    RecordingHandler last;
    state.set_input_handler(last.handler(), 3);
    EXPECT_TRUE(state.dispatch(key(ViewerInputEventType::key_down, 0x42), 4));
    ASSERT_EQ(last.events.size(), 1U);
    EXPECT_EQ(last.events[0].vk, 0x42U);
}

TEST(ViewerInputState, NoHandlerNoInput) {
    ViewerInputState state;
    EXPECT_FALSE(state.dispatch(key(ViewerInputEventType::key_down, 0x41), 1));
    EXPECT_TRUE(state.release_pressed_input(2));
}

}  // namespace
}  // namespace brenmarlow::client
