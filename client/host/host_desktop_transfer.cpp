/*
 * Backs the host session's clipboard and file-receive hooks on X11. X11ClipboardSink pairs an
 * X11Clipboard with a ClipboardSync that applies remote payloads and reports local changes as
 * payloads. DesktopFileReceiver wraps a FileTransferReceiver whose resolver maps a file's drop
 * point, inside the current capture bounds, to a folder. add_desktop_transfer_services installs
 * factories for both, which give null when the clipboard cannot be built or no receive directory
 * is set.
 */
#include "client/host/host_desktop_transfer.h"

#include <exception>
#include <optional>
#include <utility>

#include "client/clipboard/clipboard_sync.h"
#include "client/clipboard/xcb/clipboard_xcb.h"
#include "client/drop/remote_file_drop_target.h"
#include "client/drop/reveal_file.h"
#include "file_transfer/file_transfer_receiver.h"

namespace brenmarlow::client {
namespace {

class X11ClipboardSink final : public ClipboardSink {
  public:
    // If building the clipboard or the sync throws, the exception leaves this constructor, and
    // make_x11_clipboard_sink turns it into a logged error and a null sink.
    X11ClipboardSink(const std::string& device_id, const std::string& display_name)
        : clipboard_(display_name),
          sync_(
              device_id, [this] { return clipboard_.read_clipboard_text(); },
              [this](const std::string& text) { clipboard_.write_clipboard_text(text); }) {}

    void apply_remote(protocol::ByteView payload) override {
        // The payload bytes are viewed as text and handed to the sync whole.
        sync_.apply_remote_payload(protocol::as_text(payload));
    }

    std::optional<protocol::Bytes> poll_local_change() override {
        // Copies the sync's text payload into a byte vector; no local change gives nullopt.
        auto payload = sync_.poll_local_change();
        if (!payload) return std::nullopt;
        return protocol::Bytes(payload->begin(), payload->end());
    }

  private:
    X11Clipboard clipboard_;  // declared first: the sync's callbacks use it
    ClipboardSync sync_;
};

// Keeps only three fields of RevealFileInExplorer's result: whether it launched, whether it ran as
// the interactive user, and its error code.
FileRevealOutcome reveal_in_file_manager(const std::filesystem::path& path) {
    const RevealFileResult result = RevealFileInExplorer(path);
    return {result.launched, result.as_interactive_user, result.error};
}

class DesktopFileReceiver final : public FileReceiverSink {
  public:
    // The resolver lambda calls back into this object, but only from handle_message. So the empty
    // reveal and drop_user callbacks, filled with defaults in the body below, are set before any
    // file start is resolved.
    DesktopFileReceiver(const std::string& receive_dir, SharedCaptureBounds& capture_bounds,
                        StreamLog& log, HostDesktopTransferSettings settings)
        : settings_(std::move(settings)),
          capture_bounds_(capture_bounds),
          log_(log),
          receiver_(receive_dir, [this](const file_transfer::FileStart& start) {
              return resolve_destination(start);
          }) {
        if (!settings_.reveal) settings_.reveal = reveal_in_file_manager;
        if (!settings_.drop_user) settings_.drop_user = interactive_drop_user;
    }

    FileReceiveOutcome handle_message(const protocol::Frame& frame) override {
        FileTransferReceiveResult result = receiver_.handle_message(frame);
        FileReceiveOutcome outcome;
        // The receiver keeps the last completed path until the next start; only the frame that
        // completed the file reports it, so a later cancel does not announce it again.
        if (frame.message_type() == protocol::MessageType::file_complete &&
            result.status.status == "completed" && result.last_completed_path) {
            outcome.completed_path = result.last_completed_path->string();
            outcome.placed_at_drop_point = result.placed_at_drop_target;
        }
        outcome.status = std::move(result.status);
        return outcome;
    }

    FileRevealOutcome reveal_received_file(const std::string& path) override {
        FileRevealOutcome outcome;
        try {
            // Any std::exception from the reveal callback becomes an unlaunched outcome with error
            // 574, which the receive loop words as the file manager not being asked.
            outcome = settings_.reveal(path);
        } catch (const std::exception&) {
            outcome = FileRevealOutcome{};
            outcome.error = 574;
        }
        // A machine without a desktop user or a file manager fails the same way for every file.
        outcome.failed_before = !outcome.launched && reveal_failed_;
        // Carries this attempt over to the next file. A first failure reports failed_before false
        // and is logged; a second failure in a row reports true and stays quiet; a launch clears
        // the flag.
        reveal_failed_ = !outcome.launched;
        return outcome;
    }

  private:
    bool reveal_failed_ = false;

    std::optional<FileTransferDestination> resolve_destination(
        const file_transfer::FileStart& start) {
        // Without a drop point, or when resolution fails below, nullopt leaves the file in the
        // configured receive directory.
        if (!start.drop_point) return std::nullopt;
        // The capture rectangle is read when the file starts, so the drop point is mapped against
        // the area shown at that moment.
        const CaptureBounds bounds = capture_bounds_.get();
        RemoteFileDropResolveResult resolved = resolve_remote_file_drop_target(
            *start.drop_point, bounds.x, bounds.y, bounds.width, bounds.height,
            settings_.display_name, settings_.drop_user);
        if (!resolved.destination) {
            log_.error(
                "remote file drop target unavailable; using configured receive directory error=" +
                std::to_string(resolved.error));
            return std::nullopt;
        }
        log_.info("resolved remote file drop target kind=" + resolved.kind + " directory=" +
                  escape_control_characters(resolved.destination->directory.string()));
        return std::move(resolved.destination);
    }

    HostDesktopTransferSettings settings_;
    SharedCaptureBounds& capture_bounds_;
    StreamLog& log_;
    FileTransferReceiver receiver_;  // declared last: its resolver uses the members above
};

}  // namespace

std::unique_ptr<ClipboardSink> make_x11_clipboard_sink(const ClientOptions& options, StreamLog& log,
                                                       const std::string& display_name) {
    try {
        return std::make_unique<X11ClipboardSink>(options.device_id, display_name);
    } catch (const std::exception& error) {
        log.error(std::string("host clipboard unavailable: ") + error.what());
        return nullptr;
    }
}

std::unique_ptr<FileReceiverSink> make_desktop_file_receiver(
    const ClientOptions& options, SharedCaptureBounds& capture_bounds, StreamLog& log,
    const HostDesktopTransferSettings& settings) {
    return std::make_unique<DesktopFileReceiver>(options.receive_dir, capture_bounds, log,
                                                 settings);
}

void add_desktop_transfer_services(HostSessionServices& services,
                                   HostDesktopTransferSettings settings) {
    // Only the display name is captured, so the clipboard factory does not hold the other
    // settings.
    services.make_clipboard = [display = settings.display_name](const ClientOptions& options,
                                                                StreamLog& log) {
        return make_x11_clipboard_sink(options, log, display);
    };
    // The settings are moved into the lambda and copied into each receiver it makes. An empty
    // receive_dir yields null, and the session then has no file receiver.
    services.make_file_receiver = [settings = std::move(settings)](
                                      const ClientOptions& options,
                                      SharedCaptureBounds& capture_bounds,
                                      StreamLog& log) -> std::unique_ptr<FileReceiverSink> {
        if (options.receive_dir.empty()) return nullptr;
        return make_desktop_file_receiver(options, capture_bounds, log, settings);
    };
}

}  // namespace brenmarlow::client
