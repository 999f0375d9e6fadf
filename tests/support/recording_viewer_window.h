/*
 * Stands in for the viewer window so tests can read back, in order, every frame, status, remote
 * cursor, stats snapshot and loop stop the viewer core hands it. Every entry point takes the one
 * mutex_, so calls from several threads are serialised, and the getters return copies taken under
 * it. Frame submissions go through record, which runs the optional hook and then stores the frame;
 * their return value is whatever set_answer last chose.
 */
#pragma once
// A viewer window that records what the viewer core gives it. Safe from any thread. An optional
// hook runs inside every submission (while the caller's locks are held), so tests can check what
// must hold at that moment.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/viewer/viewer_window_interface.h"

namespace brenmarlow::test_support {

class RecordingViewerWindow final : public client::ViewerWindowInterface {
  public:
    // One frame as it was handed over; the bytes are copied, so the record stays valid after the
    // caller's buffer is gone.
    struct Submission {
        bool jpeg = false;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
        std::uint32_t stride = 0;
        std::vector<std::uint8_t> bytes;
        std::optional<protocol::CursorState> cursor;
    };

    // A JPEG carries its own size, so width, height and stride stay 0 in its record.
    bool submit_jpeg_frame(std::span<const std::uint8_t> jpeg,
                           const std::optional<protocol::CursorState>& cursor) override {
        return record(Submission{true, 0, 0, 0, {jpeg.begin(), jpeg.end()}, cursor});
    }
    bool submit_bgra_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                           std::span<const std::uint8_t> pixels,
                           const std::optional<protocol::CursorState>& cursor) override {
        return record(
            Submission{false, width, height, stride, {pixels.begin(), pixels.end()}, cursor});
    }
    void set_status(std::string text) override {
        std::lock_guard lock(mutex_);
        statuses_.push_back(std::move(text));
    }
    void stop_message_loop() override {
        std::lock_guard lock(mutex_);
        ++loop_stops_;
    }
    void set_remote_cursor(const client::RemoteCursorState& cursor) override {
        std::lock_guard lock(mutex_);
        cursors_.push_back(cursor);
    }
    void update_stats(const client::ViewerStatsSnapshot& snapshot) override {
        std::lock_guard lock(mutex_);
        stats_.push_back(snapshot);
    }
    void set_input_handler(client::ViewerInputHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        // Counted per call, so a test can see how many times the core installed or replaced its
        // handler.
        ++handler_changes_;
    }

    // Sets what later submit calls return (true until changed), so a test can make the window
    // refuse frames.
    void set_answer(bool answer) {
        std::lock_guard lock(mutex_);
        answer_ = answer;
    }
    void set_on_submit(std::function<void(const Submission&)> hook) {
        std::lock_guard lock(mutex_);
        on_submit_ = std::move(hook);
    }
    std::vector<Submission> submissions() const {
        std::lock_guard lock(mutex_);
        return submissions_;
    }
    std::vector<std::string> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    int loop_stops() const {
        std::lock_guard lock(mutex_);
        return loop_stops_;
    }
    std::vector<client::RemoteCursorState> cursors() const {
        std::lock_guard lock(mutex_);
        return cursors_;
    }
    std::vector<client::ViewerStatsSnapshot> stats() const {
        std::lock_guard lock(mutex_);
        return stats_;
    }
    // Returns a copy, so a test can invoke the handler after the lock is released.
    client::ViewerInputHandler input_handler() const {
        std::lock_guard lock(mutex_);
        return handler_;
    }
    int handler_changes() const {
        std::lock_guard lock(mutex_);
        return handler_changes_;
    }

  private:
    // The hook runs with mutex_ held and before the frame is stored, so it sees the submission
    // while the submitting thread is still inside its call; it must not call this window's own
    // getters or setters, because std::mutex is not recursive.
    bool record(Submission submission) {
        std::lock_guard lock(mutex_);
        if (on_submit_) {
            on_submit_(submission);
        }
        submissions_.push_back(std::move(submission));
        return answer_;
    }

    mutable std::mutex mutex_;
    bool answer_ = true;
    std::function<void(const Submission&)> on_submit_;
    std::vector<Submission> submissions_;
    std::vector<std::string> statuses_;
    int loop_stops_ = 0;
    std::vector<client::RemoteCursorState> cursors_;
    std::vector<client::ViewerStatsSnapshot> stats_;
    client::ViewerInputHandler handler_;
    int handler_changes_ = 0;
};

}  // namespace brenmarlow::test_support
