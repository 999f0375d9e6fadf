#pragma once
// The viewer's window: the newest frame letterboxed with the host's cursor, a status text or a
// statistics card over it, and the local mouse, keyboard, dropped and pasted files turned into
// input events and file requests.
//
// Threading: create, the loop members, pump_messages_for and every Qt event run on the thread
// that called create (the GUI thread). Submissions, status, statistics, cursor, set_input_handler,
// stop_message_loop and close may run on any thread: they store under their own mutex and post
// one coalesced custom event per kind. The state mutex guards the widget pointer and `closing`;
// no two of the window's mutexes are held at once.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "file_transfer/file_transfer_send_queue.h"
#include "client/viewer/viewer_paint_diagnostics.h"
#include "client/viewer/viewer_session.h"

class QApplication;
class QWidget;

namespace brenmarlow::client {

struct ViewerWindowOptions {
    std::string title;  // empty: "Brenmarlow控制端 / Brenmarlow Viewer"
    std::int32_t client_width = 1280;
    std::int32_t client_height = 720;
    bool fullscreen = false;
    ViewerInputHandler input_handler;
    // Empty: the window accepts no files.
    std::function<ViewerFileTransferRequestResult(const ViewerFileTransferRequest&)>
        file_transfer_handler;
    // Told after every paint that showed a frame: its duration and the frame's submission number
    // (1 for the first submission). Diagnostics and benchmarks only.
    std::function<void(std::int64_t paint_us, std::uint64_t frame_number)> paint_observer;
    // Told once per frame, at the end of its first paint: the time from the start of its
    // submission (copy, hand-over to the GUI thread, paint). Diagnostics only.
    std::function<void(std::int64_t submitted_to_painted_us)> present_observer;
    // BRENMARLOW_DIAGNOSTIC_TIMING: told of every paint and every painted picture. Empty: off.
    std::shared_ptr<ViewerPaintDiagnostics> paint_diagnostics;
};

class ViewerWidget;

class ViewerWindow final : public ViewerSessionWindow {
  public:
    // Makes the QApplication when none exists. Null when the display cannot be opened (checked
    // before Qt could abort the process).
    static std::shared_ptr<ViewerWindow> create(ViewerWindowOptions options);
    ~ViewerWindow() override;

    bool submit_jpeg_frame(std::span<const std::uint8_t> jpeg,
                           const std::optional<protocol::CursorState>& cursor) override;
    bool submit_bgra_frame(std::uint32_t width, std::uint32_t height, std::uint32_t stride,
                           std::span<const std::uint8_t> pixels,
                           const std::optional<protocol::CursorState>& cursor) override;
    bool submit_bgra_buffer(std::uint32_t width, std::uint32_t height, PixelBuffer&& pixels,
                            PictureOrigin&& origin,
                            const std::optional<protocol::CursorState>& cursor) override;
    void set_status(std::string text) override;
    void stop_message_loop() override;
    void set_remote_cursor(const RemoteCursorState& cursor) override;
    void update_stats(const ViewerStatsSnapshot& snapshot) override;
    void set_input_handler(ViewerInputHandler handler) override;
    bool is_open() const override;
    bool input_released() const override;
    void begin_message_loop() override;
    int run_message_loop() override;
    void end_message_loop() override;
    void close() override;

    // Keeps events flowing for `duration_ms` in slices of at most 50 ms; the quit code when the
    // window was closed meanwhile.
    std::optional<int> pump_messages_for(std::int64_t duration_ms);

    // The local clipboard text as the GUI thread last saw it, and a write posted to it.
    std::optional<std::string> clipboard_text() const;
    void post_clipboard_text(const std::string& text);

    QWidget* widget_for_tests() const;
    std::string status_text() const;

    struct Private;

  private:
    ViewerWindow() = default;
    std::unique_ptr<QApplication> application_;  // made here when none existed; goes last
    std::shared_ptr<Private> private_;
    ViewerWidget* widget_ = nullptr;
};

// The clipboard of a viewer session: the window's cached text, writes posted to the GUI thread.
std::shared_ptr<ClipboardSink> make_viewer_clipboard(const std::shared_ptr<ViewerWindow>& window,
                                                     const std::string& device_id);

}  // namespace brenmarlow::client
