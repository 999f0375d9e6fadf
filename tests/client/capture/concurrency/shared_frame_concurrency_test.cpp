// Frames that share shared-memory capture buffers, read and dropped on another thread while the
// capture thread keeps grabbing into the pool.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "client/capture/desktop_duplication.h"
#include "tests/client/capture/x_painter.h"
#include "tests/client/capture/xvfb_display.h"

namespace brenmarlow::client {
namespace {

// Folds the blue, green and red bytes of every pixel in order and skips alpha, so a change to any
// colour byte of a held frame is very likely to change the sum.
std::uint64_t checksum(const BgraFrame& frame) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
        sum = sum * 31 + frame.pixels[i] + (std::uint64_t{frame.pixels[i + 1]} << 8) +
              (std::uint64_t{frame.pixels[i + 2]} << 16);
    }
    return sum;
}

// Compares each pixel's three colour bytes with the first pixel's. One fill colours the whole 64 x
// 64 screen, so a grab that caught two fills is not uniform.
bool uniform(const BgraFrame& frame) {
    for (std::size_t i = 4; i < frame.pixels.size(); i += 4) {
        if (std::memcmp(&frame.pixels[i], &frame.pixels[0], 3) != 0) return false;
    }
    return true;
}

TEST(SharedFrames, StayUnchangedWhileAnotherThreadHoldsThem) {
    // A 64 x 64 virtual display. DISPLAY is set so the capture connects to it; the painter is
    // given the name directly.
    testing::XvfbDisplay display(64, 64);
    ::setenv("DISPLAY", display.name().c_str(), 1);
    const CaptureBounds area{0, 0, 64, 64, true};

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<BgraFrame> handed;
    bool done = false;
    std::atomic<int> grabbed{0};
    std::atomic<bool> capturing{true};
    std::string capture_failure;

    // Repaints the whole screen with a new colour each time (i * 0x030507) until capturing ends or
    // after 100000 fills, so the pool is grabbing into busy buffers.
    std::thread painter_thread([&] {
        testing::XPainter painter(display.name());
        for (std::uint32_t i = 0; capturing.load() && i < 100000; ++i) {
            painter.fill(0, 0, 64, 64, i * 0x030507);
        }
    });
    std::thread capture_thread([&] {
        try {
            // The output list has a single entry covering the whole area.
            DesktopDuplicationCapture capture(area, [&] {
                return std::vector<DuplicationOutput>{{area, 1}};
            });
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Stops after 100 frames, after 20 s, or once the consumer clears capturing.
            while (capturing.load() && grabbed.load() < 100 &&
                   std::chrono::steady_clock::now() < deadline) {
                try {
                    auto frame = capture.capture_bgra();
                    ++grabbed;
                    std::lock_guard lock(mutex);
                    handed.push_back(std::move(frame));
                    ready.notify_one();
                } catch (const DesktopDuplicationError& error) {
                    // A timeout only means no new frame yet and is retried. Any other failure
                    // leaves the loop and its text ends up in capture_failure.
                    if (error.kind() != DesktopDuplicationFailure::wait_timeout) throw;
                }
            }
        } catch (const std::exception& error) {
            capture_failure = error.what();
        }
        // Stops the painter, then sets done under the lock and wakes the consumer so its wait
        // cannot miss the end.
        capturing = false;
        std::lock_guard lock(mutex);
        done = true;
        ready.notify_one();
    });

    // The consumer keeps the last few frames, as an encoder keeps the frame it sent last, and
    // checks that none of them changes before it lets go.
    std::deque<std::pair<BgraFrame, std::uint64_t>> held;
    int checked = 0;
    for (;;) {
        std::unique_lock lock(mutex);
        ready.wait(lock, [&] { return done || !handed.empty(); });
        // Leaves only once every handed frame has been taken and capture has finished.
        if (handed.empty() && done) break;
        BgraFrame frame = std::move(handed.front());
        handed.pop_front();
        // The lock is dropped before checking the frame, so capture is not held up by the
        // consumer.
        lock.unlock();
        if (!uniform(frame)) {
            ADD_FAILURE() << "a grab mixed two fills";
            break;
        }
        const auto sum = checksum(frame);
        held.emplace_back(std::move(frame), sum);
        // A frame is checked again only after five newer ones have arrived. A pool buffer reused
        // while a frame still holds it would show as a changed sum.
        if (held.size() > 5) {
            if (checksum(held.front().first) != held.front().second) {
                ADD_FAILURE() << "a held frame changed";
                break;
            }
            held.pop_front();
            ++checked;
        }
    }
    // After an early break, this ends the capture loop; done is set under the lock.
    capturing = false;
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    capture_thread.join();
    painter_thread.join();
    EXPECT_EQ(capture_failure, "");
    // More than 50 checks means at least 56 frames went through the queue.
    EXPECT_GT(checked, 50);
}

}  // namespace
}  // namespace brenmarlow::client
