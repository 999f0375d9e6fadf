/*
 * Builds the viewer mode's production front and wires it into the mode's services.
 * create_viewer_front makes one shared file send queue, fills the window options from the
 * settings, adds timing observers when diagnostic timing is on, creates the Qt window and wraps
 * window and queue in a QtViewerFront. install_viewer_mode_services installs that factory and
 * wraps the existing LAN search so an explicit server can skip it. Its session runner gets the
 * window and queue back from the front by dynamic_cast and passes them to run_viewer_session.
 */
#include "client/viewer/window/viewer_mode_services.h"

#include <cstdio>
#include <stdexcept>

#include "file_transfer/unreadable_file.h"
#include "client/viewer/viewer_session.h"
#include "client/viewer/window/viewer_window.h"
#include "platform/x_display.h"
#include "stream/client_timing.h"
#include "stream/stage_timing.h"
#include "stream/stream_log.h"

namespace brenmarlow::client {

namespace {

// The window and the file queue of the mode; both outlive every session.
class QtViewerFront final : public ViewerFront {
  public:
    QtViewerFront(std::shared_ptr<ViewerWindow> window,
                  std::shared_ptr<FileTransferSendQueue> files)
        : window_(std::move(window)), files_(std::move(files)) {}

    void set_status(const std::string& text) override { window_->set_status(text); }
    std::optional<int> pump_messages_for(std::int64_t duration_ms) override {
        return window_->pump_messages_for(duration_ms);
    }

    // The ViewerFront interface exposes neither the window nor the queue, so the session runner
    // reads them through these accessors.
    const std::shared_ptr<ViewerWindow>& window() const { return window_; }
    const std::shared_ptr<FileTransferSendQueue>& files() const { return files_; }

  private:
    std::shared_ptr<ViewerWindow> window_;
    std::shared_ptr<FileTransferSendQueue> files_;
};

// The queue is made first so that the drop handler and the returned front share the same instance;
// a null window from ViewerWindow::create becomes a runtime_error carrying the display text.
std::unique_ptr<ViewerFront> create_viewer_front(const ViewerWindowSettings& settings) {
    auto files = std::make_shared<FileTransferSendQueue>();
    ViewerWindowOptions options;
    options.title = settings.title;
    options.client_width = settings.client_width;
    options.client_height = settings.client_height;
    // A show_command of 3 turns fullscreen on as well as the fullscreen flag.
    options.fullscreen = settings.fullscreen || settings.show_command == 3;
    options.file_transfer_handler = [files](const ViewerFileTransferRequest& request) {
        ViewerFileTransferRequest accepted = request;
        // A drop point with a negative coordinate is removed, so those files are queued without a
        // position instead of with a negative one.
        if (accepted.drop_point &&
            (accepted.drop_point->drop_x < 0 || accepted.drop_point->drop_y < 0)) {
            accepted.drop_point.reset();
        }
        return files->enqueue(accepted);
    };
    if (diagnostic_timing_enabled()) {
        // The StageTimingWindow is captured by value in a mutable lambda, so it keeps its running
        // state between presents; a line goes to stderr only when record returns one.
        options.present_observer =
            [window = StageTimingWindow("present")](std::int64_t submitted_to_painted_us) mutable {
                if (auto line =
                        window.record(submitted_to_painted_us, std::chrono::steady_clock::now())) {
                    std::fputs((*line + "\n").c_str(), stderr);
                }
            };
        options.paint_diagnostics = std::make_shared<ViewerPaintDiagnostics>(
            [log = std::make_shared<StreamLog>()](const std::string& line) { log->error(line); });
    }
    std::shared_ptr<ViewerWindow> window = ViewerWindow::create(std::move(options));
    if (!window) {
        throw std::runtime_error(platform::display_unavailable_text());
    }
    // A file named in the settings is queued once at start; when nothing gets queued, the logged
    // reason comes from unreadable_file_reason, with the full queue passed as the alternative
    // reason.
    if (!settings.send_file.empty()) {
        const ViewerFileTransferRequestResult queued =
            files->enqueue(ViewerFileTransferRequest{{settings.send_file}, std::nullopt});
        if (queued.files_queued == 0) {
            StreamLog().error("file send skipped path=" + settings.send_file + " reason=" +
                              unreadable_file_reason(settings.send_file, "the send queue is full"));
        }
    }
    return std::make_unique<QtViewerFront>(std::move(window), std::move(files));
}

}  // namespace

void install_viewer_mode_services(ViewerModeServices& services) {
    services.create_window = create_viewer_front;
    // A configured relay is used as it stands; only the others need the LAN search.
    services.discover_lan_server = [search = services.discover_lan_server](
                                       const ClientOptions& options) -> protocol::Endpoint {
        // An explicit server is used directly unless prefer_lan is set; otherwise the previously
        // installed discover_lan_server, captured as search, runs.
        if (options.server_explicit && !options.prefer_lan) {
            return options.server;
        }
        return search(options);
    };
    services.run_viewer_session = [](const ClientOptions& options, net::WinsockRuntime&,
                                     const protocol::Endpoint& endpoint, ViewerFront& front,
                                     ClientStop& stop) -> ClientSessionResult {
        // Only a front made by create_viewer_front carries the window and queue the session needs,
        // so any other front is a logic error.
        auto* qt_front = dynamic_cast<QtViewerFront*>(&front);
        if (qt_front == nullptr) {
            throw std::logic_error("viewer session needs the viewer mode's own window");
        }
        const std::shared_ptr<ViewerWindow> window = qt_front->window();
        ViewerSessionResources resources;
        resources.window = window;
        resources.files = qt_front->files();
        // The factory captures the window's shared_ptr, and each clipboard sink it makes holds
        // that pointer too, keeping the window alive as long as the sink.
        resources.make_clipboard = [window](const ClientOptions& session_options) {
            return make_viewer_clipboard(window, session_options.device_id);
        };
        resources.log = std::make_shared<StreamLog>();
        resources.client_stop = &stop;
        return run_viewer_session(options, endpoint, resources);
    };
}

}  // namespace brenmarlow::client
