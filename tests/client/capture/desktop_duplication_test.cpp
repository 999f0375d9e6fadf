/*
 * Exercises the pure parts of duplication capture. It composes several monitors' BGRA frames into
 * one, finds the parts of a rectangle no monitor covers, and checks the shared pixel buffer's
 * copy-on-write. It also checks the recovery rules that choose between retrying, rebuilding,
 * falling back to the plain capture and failing. ScriptedBackend drives capture_bgra_with_recovery
 * by replaying a queue of frames and failures and counting reinitialise, release and plain
 * captures. Each case can then check both the frame returned and which hooks ran.
 */
#include "client/capture/desktop_duplication.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>
#include <variant>

namespace brenmarlow::client {
namespace {

// Every byte gets value, padding and alpha included. The stride is width * 4 + padding; for width
// 1920 and padding 8 that is 7688.
BgraFrame solid(const CaptureBounds& bounds, std::uint8_t value, std::uint32_t padding = 0) {
    BgraFrame frame;
    frame.bounds = bounds;
    frame.stride = static_cast<std::uint32_t>(bounds.width) * 4 + padding;
    frame.pixels.assign(
        static_cast<std::size_t>(frame.stride) * static_cast<std::size_t>(bounds.height), value);
    return frame;
}

// Reads the first byte of the pixel at (x, y), stepping rows by the frame's own stride so padded
// frames read right.
std::uint8_t byte_at(const BgraFrame& frame, int x, int y) {
    return frame
        .pixels[static_cast<std::size_t>(y) * frame.stride + static_cast<std::size_t>(x) * 4];
}

// The union is 3200 x 1080, and the composed stride of 12800 has no padding. The right monitor is
// 1024 tall, so rows 1024 to 1079 of columns 1920 to 3199 stay zero.
TEST(ComposeBgraFrames, TwoMonitorsOfDifferentHeightLeaveTheUncoveredCornerZero) {
    const auto left = solid({0, 0, 1920, 1080, true}, 0x11, 8);  // row padding is not copied
    const auto right = solid({1920, 0, 1280, 1024, false}, 0x22);
    const auto composed = compose_bgra_frames({left, right});
    EXPECT_EQ(composed.bounds, (CaptureBounds{0, 0, 3200, 1080, false}));
    EXPECT_EQ(composed.stride, 3200U * 4);
    EXPECT_EQ(byte_at(composed, 1919, 1079), 0x11);
    EXPECT_EQ(byte_at(composed, 1920, 1023), 0x22);
    EXPECT_EQ(byte_at(composed, 3199, 0), 0x22);
    for (int y = 1024; y < 1080; ++y) {
        const auto* row = composed.pixels.data() + static_cast<std::size_t>(y) * composed.stride;
        ASSERT_TRUE(std::all_of(row + 1920 * 4, row + 3200 * 4,
                                [](std::uint8_t byte) { return byte == 0; }))
            << "row " << y;
    }
    // Later frames in the list are drawn over earlier ones.
    const auto over = compose_bgra_frames({left, solid({100, 100, 10, 10, false}, 0x33)});
    // Inside the 10 x 10 frame at (100, 100) the later value wins, and just left of it the left
    // monitor shows.
    EXPECT_EQ(byte_at(over, 105, 105), 0x33);
    EXPECT_EQ(byte_at(over, 99, 105), 0x11);
}

TEST(ComposeBgraFrames, RefusesAnEmptyListAndInvalidFrames) {
    EXPECT_THROW(
        {
            try {
                compose_bgra_frames({});
            } catch (const std::invalid_argument& error) {
                EXPECT_STREQ(error.what(), "BGRA composition requires at least one frame");
                throw;
            }
        },
        std::invalid_argument);
    auto short_frame = solid({0, 0, 4, 4, false}, 1);
    // One byte short of stride * height is enough to refuse the frame.
    short_frame.pixels.pop_back();
    EXPECT_THROW(compose_bgra_frames({short_frame}), std::invalid_argument);
}

TEST(UncoveredAreas, AreTheDisjointPartsNoMonitorTouches) {
    const CaptureBounds area{0, 0, 3200, 1080, false};
    // 1080 - 1024 leaves a strip 56 rows tall under the shorter monitor, from x 1920 to 3200.
    EXPECT_EQ(uncovered_areas(area, {{0, 0, 1920, 1080, true}, {1920, 0, 1280, 1024, false}}),
              (std::vector<CaptureBounds>{{1920, 1024, 1280, 56, false}}));
    EXPECT_TRUE(uncovered_areas(area, {area}).empty());
    // Overlapping monitors and a hole in the middle of three.
    EXPECT_EQ(
        uncovered_areas({0, 0, 30, 10, false},
                        {{0, 0, 12, 10, false}, {10, 0, 5, 10, false}, {20, 0, 10, 10, false}}),
        (std::vector<CaptureBounds>{{15, 0, 5, 10, false}}));
}

// A recovery run whose capture hook replays a script: each step is a frame value or a failure.
struct ScriptedBackend {
    using Step = std::variant<std::uint8_t, DesktopDuplicationFailure, const char*>;
    // Steps are taken front first. Running out throws logic_error, which the case loop does not
    // catch, so one capture too many ends the test with that error.
    std::deque<Step> captures;
    bool reinitialise_fails = false;
    int reinitialised = 0;
    int released = 0;
    int gdi_frames = 0;

    DuplicationRecoveryHooks hooks() {
        DuplicationRecoveryHooks result;
        // A number gives a 2 x 2 frame of that byte. A failure kind throws DesktopDuplicationError
        // of that kind, and a text throws a runtime_error that carries no kind.
        result.capture = [this]() -> BgraFrame {
            if (captures.empty()) throw std::logic_error("capture called once too often");
            const Step step = captures.front();
            captures.pop_front();
            if (const auto* value = std::get_if<std::uint8_t>(&step)) {
                return solid({0, 0, 2, 2, true}, *value);
            }
            if (const auto* kind = std::get_if<DesktopDuplicationFailure>(&step)) {
                throw DesktopDuplicationError("scripted", *kind);
            }
            throw std::runtime_error(std::get<const char*>(step));
        };
        // Counts every attempt, failing ones too, before it throws.
        result.reinitialise = [this] {
            ++reinitialised;
            if (reinitialise_fails) {
                throw std::runtime_error(
                    "screen capture is unavailable: Desktop Duplication output not found for "
                    "selected monitor");
            }
        };
        // The plain capture's 0xDD lets each case tell its frame from the scripted values.
        result.gdi_capture = [this] {
            ++gdi_frames;
            return solid({0, 0, 2, 2, true}, 0xDD);
        };
        result.release = [this] { ++released; };
        return result;
    }
};

TEST(CaptureBgraWithRecovery, FollowsTheFailureRules) {
    using F = DesktopDuplicationFailure;
    constexpr auto automatic = CaptureBackend::automatic;
    constexpr auto explicit_dd = CaptureBackend::desktop_duplication;
    constexpr auto gdi = CaptureBackend::gdi;
    struct Case {
        const char* name;
        CaptureBackend requested;
        bool first_frame;
        std::vector<ScriptedBackend::Step> captures;
        bool reinitialise_fails;
        std::optional<std::uint8_t> frame;  // 0xDD is the plain capture's
        bool throws;
        CaptureBackend active_after;
        int reinitialised;
        int released;
    };
    // Rules the table fixes: a timeout gives no frame, except the first frame in automatic, which
    // takes the plain capture. A lost access is rebuilt once and retried. A failed rebuild or
    // another error throws when duplication was asked for explicitly. In automatic it releases,
    // switches to gdi and returns the plain frame.
    const std::vector<Case> cases = {
        {"a frame", explicit_dd, true, {std::uint8_t{1}}, false, 1, false, explicit_dd, 0, 0},
        {"first time-out of auto",
         automatic,
         true,
         {F::wait_timeout},
         false,
         0xDD,
         false,
         explicit_dd,
         0,
         0},
        {"later time-out of auto",
         automatic,
         false,
         {F::wait_timeout},
         false,
         std::nullopt,
         false,
         explicit_dd,
         0,
         0},
        {"first time-out of explicit",
         explicit_dd,
         true,
         {F::wait_timeout},
         false,
         std::nullopt,
         false,
         explicit_dd,
         0,
         0},
        {"lost, rebuilt",
         explicit_dd,
         false,
         {F::access_lost, std::uint8_t{2}},
         false,
         2,
         false,
         explicit_dd,
         1,
         0},
        {"lost, rebuilt, still",
         automatic,
         false,
         {F::access_lost, F::wait_timeout},
         false,
         std::nullopt,
         false,
         explicit_dd,
         1,
         0},
        {"lost, rebuild fails, explicit",
         explicit_dd,
         false,
         {F::access_lost},
         true,
         std::nullopt,
         true,
         explicit_dd,
         1,
         0},
        {"lost, rebuild fails, auto",
         automatic,
         false,
         {F::access_lost},
         true,
         0xDD,
         false,
         gdi,
         1,
         1},
        {"lost twice, explicit",
         explicit_dd,
         false,
         {F::access_lost, F::access_lost},
         false,
         std::nullopt,
         true,
         explicit_dd,
         1,
         0},
        {"other, auto",
         automatic,
         false,
         {"frame size does not match"},
         false,
         0xDD,
         false,
         gdi,
         0,
         1},
        {"other kind, explicit",
         explicit_dd,
         false,
         {F::other},
         false,
         std::nullopt,
         true,
         explicit_dd,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBackend backend;
        backend.captures.assign(c.captures.begin(), c.captures.end());
        backend.reinitialise_fails = c.reinitialise_fails;
        // Every case starts on duplication; the call updates active through the reference, so
        // active_after shows any switch.
        CaptureBackend active = CaptureBackend::desktop_duplication;
        std::optional<BgraFrame> frame;
        bool threw = false;
        try {
            frame = capture_bgra_with_recovery(c.requested, active, c.first_frame, backend.hooks());
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(frame.has_value(), c.frame.has_value());
        if (frame && c.frame) {
            // std::as_const reads the first byte through a read-only access, so the check asks for
            // no writable bytes.
            EXPECT_EQ(std::as_const(*frame).pixels[0], *c.frame);
        }
        EXPECT_EQ(active, c.active_after);
        EXPECT_EQ(backend.reinitialised, c.reinitialised);
        EXPECT_EQ(backend.released, c.released);
        // Every scripted step must have been used; one left over means a retry the rules demand
        // did not happen.
        EXPECT_TRUE(backend.captures.empty()) << "a scripted capture was not used";
    }
}

TEST(CaptureBgraWithRecovery, UsesThePlainCaptureOnGdiAndNeedsEveryHook) {
    ScriptedBackend backend;
    CaptureBackend active = CaptureBackend::gdi;
    // With gdi already active, the plain capture runs directly even though automatic was
    // requested.
    auto frame =
        capture_bgra_with_recovery(CaptureBackend::automatic, active, false, backend.hooks());
    ASSERT_TRUE(frame);
    EXPECT_EQ(backend.gdi_frames, 1);
    auto hooks = backend.hooks();
    // A hook set with release missing is refused as invalid_argument.
    hooks.release = nullptr;
    EXPECT_THROW(capture_bgra_with_recovery(CaptureBackend::automatic, active, false, hooks),
                 std::invalid_argument);
}

TEST(BgraPixels, SharedBytesAreReadInPlaceAndCopiedOnlyToChange) {
    auto block = std::make_shared<std::vector<std::uint8_t>>(16, 0x5A);
    const std::uint8_t* address = block->data();
    // The aliasing pointer shares block's ownership, so the count goes from 1 to 2 and data() is
    // the block's own address.
    BgraPixels shared = BgraPixels::shared(
        std::shared_ptr<const std::uint8_t>(block, block->data()), block->size());
    EXPECT_TRUE(shared.is_shared());
    EXPECT_EQ(shared.data(), address);
    EXPECT_EQ(block.use_count(), 2);
    {
        BgraPixels copy = shared;  // shares, does not copy
        EXPECT_EQ(copy.data(), address);
        EXPECT_EQ(block.use_count(), 3);
        // Asking for writable bytes copies them into the frame's own storage. The copy then drops
        // its share (count back to 2), and the block keeps 0x5A.
        copy.mutable_bytes()[0] = 1;  // the block itself stays untouched
        EXPECT_NE(copy.data(), address);
        EXPECT_EQ((*block)[0], 0x5A);
        EXPECT_EQ(block.use_count(), 2);
        EXPECT_FALSE(copy == shared);
    }
    // A shared buffer has no owned bytes to hand over; releasing returns empty and drops the last
    // extra share, leaving count 1.
    EXPECT_TRUE(shared.release_owned().empty());
    EXPECT_EQ(block.use_count(), 1);
    BgraPixels owned(std::vector<std::uint8_t>(8, 3));
    // An owned buffer hands over all 8 bytes and is left empty.
    EXPECT_EQ(owned.release_owned().size(), 8U);
    EXPECT_TRUE(owned.empty());
}

}  // namespace
}  // namespace brenmarlow::client
