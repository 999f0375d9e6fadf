/*
 * Checks that the sink built by make_dispatcher_input_sink turns a position in the captured
 * picture into a desktop position by adding the monitor's origin. Events outside the picture,
 * events with no captured bounds and events with fields that cannot be parsed throw
 * invalid_argument, and nothing reaches the backend. The recording backend keeps every cursor move
 * under a mutex so the final list can be compared.
 */
#include "client/host/host_input_adapters.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "client/input/injection/remote_input_dispatcher.h"
#include "protocol/crypto/crypto.h"

namespace brenmarlow::client {
namespace {

struct Moves {
    std::mutex mutex;
    std::vector<std::pair<std::int32_t, std::int32_t>> positions;
};

// Only cursor moves are recorded; keyboard and mouse injections report success and are dropped.
class MoveRecordingBackend final : public InputInjectionBackend {
  public:
    explicit MoveRecordingBackend(Moves& moves) : moves_(moves) {}
    bool move_cursor(std::int32_t x, std::int32_t y, std::uint32_t&) override {
        std::lock_guard lock(moves_.mutex);
        moves_.positions.emplace_back(x, y);
        return true;
    }
    bool inject_keyboard(const KeyboardInjection&, std::uint32_t&) override { return true; }
    bool inject_mouse(const MouseInjection&, std::uint32_t&) override { return true; }

  private:
    Moves& moves_;
};

std::string move_text(std::int32_t x, std::int32_t y) {
    ViewerInputEvent event;
    event.x = x;
    event.y = y;
    return format_viewer_input_event(event);
}

TEST(DispatcherInputSink, FramePositionsBecomeDesktopPositionsAndBadEventsInjectNothing) {
    Moves moves;
    auto sink = make_dispatcher_input_sink(
        RemoteInputDispatcher::start(std::make_unique<MoveRecordingBackend>(moves)));
    // The second of two side-by-side monitors, a little lower than the first.
    const CaptureBounds right_monitor{1600, 10, 1600, 1080, false};

    // (1599, 1079) is the last pixel of the 1600 by 1080 picture. With the monitor's origin at
    // (1600, 10), it lands at (3199, 1089) on the desktop.
    const auto result =
        sink->inject("8:viewer-1s1", protocol::as_bytes(move_text(1599, 1079)), right_monitor);
    EXPECT_TRUE(result.applied);
    EXPECT_EQ(result.operation, "cursor");

    const struct {
        std::string text;
        CaptureBounds bounds;
    } refused[] = {
        {move_text(1600, 0), right_monitor},  // past the right edge of the picture
        {move_text(-1, 5), right_monitor},
        {move_text(0, 0), CaptureBounds{}},  // nothing captured yet
        {"type=move\nx=oops\n", right_monitor},
    };
    // Each row must throw before any move is made; the row's text is printed if it does not.
    for (const auto& row : refused) {
        EXPECT_THROW(sink->inject("8:viewer-1s1", protocol::as_bytes(row.text), row.bounds),
                     std::invalid_argument)
            << row.text;
    }
    std::lock_guard lock(moves.mutex);
    // Only the one accepted move reached the backend, so no refused row injected anything.
    EXPECT_EQ(moves.positions, (std::vector<std::pair<std::int32_t, std::int32_t>>{{3199, 1089}}));
}

}  // namespace
}  // namespace brenmarlow::client
