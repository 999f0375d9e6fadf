/*
 * Tests for the helpers that choose which captured frames to send. The helpers under test are
 * exact frame comparison, the hash fingerprint, the refresh timer of StaticFrameDetector and
 * decide_frame_to_send, which combines them. make_frame builds a uniform frame whose padding is
 * filled like its pixels, and set_pixel changes one byte of one pixel. With those, each test
 * isolates one rule: what equality looks at, which pixels the fingerprint samples, when a refresh
 * falls due and when the refresh source is called.
 */
#include "client/capture/frame_change.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace brenmarlow::client {
namespace {

// A stride of 0 means rows packed at width * 4 bytes. The buffer is stride * height bytes, all set
// to fill, padding included; for example 4x3 at stride 20 gives 60 bytes.
BgraFrame make_frame(std::int32_t width, std::int32_t height, std::uint8_t fill = 0x10,
                     std::uint32_t stride = 0) {
    BgraFrame frame;
    frame.bounds = {0, 0, width, height, true};
    frame.stride = stride != 0 ? stride : static_cast<std::uint32_t>(width) * 4;
    frame.pixels.assign(static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(height),
                        fill);
    return frame;
}

// Writes only the first byte of the pixel at y * stride + x * 4, which is enough to make that
// pixel differ.
void set_pixel(BgraFrame& frame, int x, int y, std::uint8_t value) {
    frame.pixels[static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(x) * 4] =
        value;
}

TEST(FrameEquality, ComparesPixelsButNotRowPadding) {
    auto a = make_frame(4, 3, 0x10, 20);
    auto b = make_frame(4, 3, 0x10, 16);
    EXPECT_TRUE(bgra_frames_equal(a, b));
    // With width 4 the pixels of a row end at byte 16, so bytes 16 to 19 of a 20-byte row lie
    // outside the picture.
    a.pixels[16] = 0x99;  // padding of row 0
    EXPECT_TRUE(bgra_frames_equal(a, b));
    // Pixel (3, 2) sits at 2 * 20 + 3 * 4 = 52, inside the picture, so this does break equality.
    set_pixel(a, 3, 2, 0x99);
    EXPECT_FALSE(bgra_frames_equal(a, b));
    auto moved = make_frame(4, 3);
    moved.bounds.x = 1;
    // The pixels are identical and only bounds.x differs, so the bounds take part in equality.
    EXPECT_FALSE(bgra_frames_equal(make_frame(4, 3), moved));
    auto short_pixels = make_frame(4, 3);
    short_pixels.pixels.pop_back();
    // The buffer is one byte short of stride * height, and the frame is unequal even to itself, so
    // a malformed frame never matches.
    EXPECT_FALSE(bgra_frames_equal(short_pixels, short_pixels));
}

// Frames of one capture a grab apart are compared only inside the later one's changes (the
// capture vouches for the rest); any other pair is compared whole.
TEST(FrameEquality, NextGrabsAreComparedInsideTheirChangesOnly) {
    auto before = make_frame(8, 8);
    before.capture = 3;
    before.grab = 4;
    auto after = before;
    after.grab = 5;
    // The test relies on (3, 3) lying inside this change rectangle and (7, 7) outside it.
    after.changes = {{2, 2, 2, 2}};
    set_pixel(after, 7, 7, 0x99);  // outside the changes: not looked at
    EXPECT_TRUE(bgra_frames_equal(after, before));
    // Equality holds in both argument orders, so either frame may be the later grab.
    EXPECT_TRUE(bgra_frames_equal(before, after));
    set_pixel(after, 3, 3, 0x99);
    EXPECT_FALSE(bgra_frames_equal(after, before));
    EXPECT_FALSE(bgra_frames_equal(before, after));
    // Restoring (3, 3) leaves (7, 7) as the only difference, so each case below fails only if the
    // whole frame is compared.
    set_pixel(after, 3, 3, 0x10);
    struct Case {
        const char* name;
        std::uint64_t capture, grab;
    };
    // Grab 6 is two grabs after 4, capture 4 is another capture, and 0/0 carries no grab, so none
    // of these pairs qualifies for the changes-only comparison.
    const Case whole[] = {{"two grabs apart", 3, 6}, {"another capture", 4, 5}, {"no grab", 0, 0}};
    for (const Case& test : whole) {
        auto other = after;
        other.capture = test.capture;
        other.grab = test.grab;
        EXPECT_FALSE(bgra_frames_equal(other, before)) << test.name;
    }
}

TEST(Fingerprint, SmallFramesAreHashedWholeLargeOnesOnTheSampleGrid) {
    const auto small = make_frame(100, 50);
    const auto print = fingerprint_bgra_frame(small);
    EXPECT_EQ(print.columns, 100);
    EXPECT_EQ(print.rows, 50);
    // 64-bit FNV-1a over the geometry and the samples, each widened to eight bytes.
    EXPECT_EQ(print.hash, 0xDA34C82600484265ULL);
    // Two corners and an inner pixel check that a small frame's hash covers every pixel.
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{99, 49}, std::pair{37, 11}}) {
        auto changed = small;
        set_pixel(changed, x, y, 0x77);
        EXPECT_NE(fingerprint_bgra_frame(changed).hash, print.hash) << x << "," << y;
    }

    const auto large = make_frame(1920, 1080);
    const auto large_print = fingerprint_bgra_frame(large);
    // A 1920x1080 frame is reduced to a 256x144 sample grid instead of its full size.
    EXPECT_EQ(large_print.columns, 256);
    EXPECT_EQ(large_print.rows, 144);
    EXPECT_EQ(large_print.hash, 0x991593B5471662C7ULL);
    // The first sample sits at row 3, column 3; pixel (0, 0) is covered by no sample, so only
    // the exact comparison tells that frame apart.
    auto sampled = large;
    set_pixel(sampled, 3, 3, 0x77);
    EXPECT_NE(fingerprint_bgra_frame(sampled).hash, large_print.hash);
    auto unsampled = large;
    set_pixel(unsampled, 0, 0, 0x77);
    // The whole fingerprint, hash and grid size, stays equal when the only change misses every
    // sample.
    EXPECT_EQ(fingerprint_bgra_frame(unsampled), large_print);
    EXPECT_FALSE(bgra_frames_equal(unsampled, large));
}

TEST(Fingerprint, RefusesInvalidFrames) {
    auto narrow = make_frame(4, 4);
    // 15 bytes cannot hold the 4 * 4 = 16 bytes of a row.
    narrow.stride = 15;
    EXPECT_THROW(fingerprint_bgra_frame(narrow), std::invalid_argument);
    auto empty = make_frame(4, 4);
    empty.bounds.height = 0;
    EXPECT_THROW(fingerprint_bgra_frame(empty), std::invalid_argument);
}

TEST(StaticFrameDetector, RefreshIsDueAtTheIntervalAndNotBefore) {
    // The interval of 2000 uses the same clock units as the times passed to classify and remember.
    StaticFrameDetector detector(2000);
    const auto frame = make_frame(8, 8);
    EXPECT_TRUE(detector.classify(frame, 10000).changed);  // nothing remembered
    detector.remember(frame, 10000);
    const auto early = detector.classify(frame, 11999);
    EXPECT_FALSE(early.send);
    // 10000 + 2000 = 12000, so the refresh is due exactly at the interval, while 11999 is one unit
    // early.
    const auto due = detector.classify(frame, 12000);
    EXPECT_TRUE(due.send);
    EXPECT_TRUE(due.refresh_due);
    EXPECT_FALSE(due.changed);
    EXPECT_FALSE(detector.classify(frame, 9000).send);  // the clock went back
    // A detector with a zero interval and nothing remembered reports no refresh due, even at time
    // 0.
    EXPECT_FALSE(StaticFrameDetector(0).classify(frame, 0).refresh_due);
}

TEST(DecideFrameToSend, Table) {
    const auto frame = make_frame(8, 8);
    auto other = make_frame(8, 8, 0x20);
    StaticFrameDetector detector(2000);
    detector.remember(frame, 10000);
    struct Case {
        const char* name;
        std::optional<BgraFrame> current;
        std::optional<BgraFrame> previous;
        std::uint64_t now;
        bool sent;
        bool static_refresh;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"first frame", frame, std::nullopt, 10500, true, false, false},
        {"changed frame", other, frame, 10500, true, false, true},
        {"unchanged before refresh", frame, frame, 11999, false, false, false},
        {"unchanged at refresh", frame, frame, 12000, true, true, false},
        {"no frame before refresh", std::nullopt, frame, 11999, false, false, false},
        {"no frame at refresh resends", std::nullopt, frame, 12000, true, true, false},
        {"nothing sent yet", std::nullopt, std::nullopt, 20000, false, false, false},
    };
    for (const auto& c : cases) {
        // The empty {} gives no refresh source, so these rows depend only on current, previous and
        // the clock.
        const auto decision = decide_frame_to_send(detector, c.current, c.previous, c.now, {});
        EXPECT_EQ(decision.frame.has_value(), c.sent) << c.name;
        EXPECT_EQ(decision.static_refresh, c.static_refresh) << c.name;
        EXPECT_EQ(decision.changed, c.changed) << c.name;
    }
    // A detector that remembers nothing treats even identical current and previous frames as
    // changed.
    StaticFrameDetector empty_detector(2000);
    const auto unremembered = decide_frame_to_send(empty_detector, frame, frame, 0, {});
    EXPECT_TRUE(unremembered.frame.has_value());
    EXPECT_TRUE(unremembered.changed);
}

TEST(DecideFrameToSend, RefreshSourceIsAskedOnlyWhenARefreshIsDue) {
    const auto frame = make_frame(8, 8);
    StaticFrameDetector detector(2000);
    detector.remember(frame, 10000);
    int asked = 0;
    // Counts calls, so the test can show the source is only asked when a refresh is due.
    auto fresh_changed = [&]() -> std::optional<BgraFrame> {
        ++asked;
        return make_frame(8, 8, 0x55);
    };
    EXPECT_FALSE(decide_frame_to_send(detector, std::nullopt, frame, 11999, fresh_changed).frame);
    EXPECT_EQ(asked, 0);
    // At 12000 the source is asked once, and its 0x55 frame differs from the remembered one, so
    // the decision is both changed and resampled.
    const auto decision = decide_frame_to_send(detector, std::nullopt, frame, 12000, fresh_changed);
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(decision.frame);
    EXPECT_TRUE(decision.changed);
    EXPECT_TRUE(decision.resampled);
    EXPECT_EQ(decision.frame->pixels[0], 0x55);
}

}  // namespace
}  // namespace brenmarlow::client
