#pragma once
// A capture platform without a display: frames of a small solid picture whose value the test
// sets, a switch that makes capture fail, and a cursor whose height on the screen the test sets.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "client/host/capture_thread.h"

namespace brenmarlow::client::testing {

struct FakeScreen {
    std::atomic<int> value{1};
    std::atomic<bool> failing{false};
    std::atomic<int> opened{0};
    std::atomic<int> captures{0};
    std::atomic<int> cursor_y{2};
    CaptureBounds bounds{0, 0, 32, 24, true};
    // Reports changes as the duplication does: capture gives a frame only after one (or at the
    // start), and the change wait moves the test's wall clock on by what it would have slept.
    std::atomic<bool> reports_changes{false};
    std::atomic<bool> changed{true};
    std::atomic<std::int64_t> wall_ms{1'000'000};
    std::atomic<std::int64_t> longest_wait_ms{0};
};

class FakeCaptureSource : public CaptureSource {
  public:
    FakeCaptureSource(FakeScreen& screen, CaptureBackend requested)
        : screen_(screen), requested_(requested) {}
    std::optional<BgraFrame> capture(std::vector<std::uint8_t> storage) override {
        if (screen_.reports_changes.load() && !screen_.changed.exchange(false)) {
            ++screen_.captures;
            return std::nullopt;
        }
        return snapshot(std::move(storage));
    }
    bool wait_for_change(std::chrono::milliseconds limit) override {
        if (!screen_.reports_changes.load() || screen_.changed.load()) return true;
        screen_.wall_ms += limit.count();
        std::int64_t longest = screen_.longest_wait_ms.load();
        while (limit.count() > longest &&
               !screen_.longest_wait_ms.compare_exchange_weak(longest, limit.count())) {
        }
        return false;
    }
    BgraFrame snapshot(std::vector<std::uint8_t>) override {
        ++screen_.captures;
        if (screen_.failing.load()) throw std::runtime_error("the fake display is gone");
        BgraFrame frame;
        frame.bounds = screen_.bounds;
        frame.stride = static_cast<std::uint32_t>(screen_.bounds.width) * 4;
        frame.pixels.assign(frame.stride * static_cast<std::size_t>(screen_.bounds.height),
                            static_cast<std::uint8_t>(screen_.value.load()));
        return frame;
    }
    CaptureBounds bounds() const override { return screen_.bounds; }
    CaptureBackend requested_backend() const override { return requested_; }
    CaptureBackend active_backend() const override { return CaptureBackend::gdi; }
    void mark_frame_delivered() override {}

  private:
    FakeScreen& screen_;
    CaptureBackend requested_;
};

inline CapturePlatform fake_capture_platform(FakeScreen& screen) {
    CapturePlatform platform;
    platform.bind_input_desktop = [&screen](bool) {
        return screen.failing.load() ? InputDesktopBinding{InputDesktopStatus::failed, 1}
                                     : InputDesktopBinding{};
    };
    platform.open = [&screen](CaptureMonitorSelection, CaptureBackend backend) {
        ++screen.opened;
        return std::unique_ptr<CaptureSource>(std::make_unique<FakeCaptureSource>(screen, backend));
    };
    platform.locate_cursor = [&screen](const CaptureBounds&) {
        return CursorPlacement{true, 1, screen.cursor_y.load(), 16, 16};
    };
    return platform;
}

}  // namespace brenmarlow::client::testing
