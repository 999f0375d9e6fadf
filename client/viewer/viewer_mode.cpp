/*
 * Runs the viewer mode: it creates one window, then hands session runs to the reconnect loop,
 * showing connection and retry status in the window and pumping its messages while it waits.
 * Closing the window during a retry wait throws TerminalClientError with the window's quit code.
 * When the last session ended because the host left, the window stays up with a notice before the
 * function returns.
 */
#include "client/viewer/viewer_mode.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "stream/reconnect_loop.h"
#include "protocol/json/strict_json.h"
#include "stream/client_timing.h"
#include "stream/relay_error_text.h"

namespace brenmarlow::client {
namespace {

// A window that vanished the moment its host left would tell the user nothing: it stays with
// the notice for a while, or until the user closes it or the client is stopped.
void hold_departure_notice(ViewerFront& window, const ClientStop& stop) {
    window.set_status(describe_relay_error_chinese("host_offline"));
    std::int64_t remaining_ms = viewer_departure_notice_ms;
    while (remaining_ms > 0 && !stop.stop_requested()) {
        // Example: 250 ms remaining runs as slices of 100, 100 and 50 ms, with the stop flag
        // checked before each slice.
        const std::int64_t slice_ms = std::min<std::int64_t>(remaining_ms, 100);
        // A quit code means the user closed the window, which ends the notice early.
        if (window.pump_messages_for(slice_ms)) return;
        remaining_ms -= slice_ms;
    }
}

}  // namespace

// Each byte stays one character. Example: "host" followed by byte 0xE9 becomes "host?", so the
// result is plain ASCII, which is valid UTF-8 in any status or title.
std::string widen_ascii_or_question_mark(std::string_view bytes) {
    std::string text(bytes);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            c = '?';
        }
    }
    return text;
}

// A title that is already valid UTF-8 is used as it is, and any other title goes through
// widen_bytes_to_utf8. With no title, the target is shown with its non-ASCII bytes replaced.
ViewerWindowSettings viewer_window_settings(const ClientOptions& options) {
    ViewerWindowSettings settings;
    if (!options.window_title_utf8.empty()) {
        settings.title = strict_json::is_strict_utf8(options.window_title_utf8)
                             ? options.window_title_utf8
                             : widen_bytes_to_utf8(options.window_title_utf8);
    } else {
        settings.title = "Brenmarlow控制端 - " + widen_ascii_or_question_mark(options.target);
    }
    settings.show_command = options.fullscreen ? 3 : 1;
    settings.fullscreen = options.fullscreen;
    settings.send_file = options.send_file;
    return settings;
}

int run_viewer(const ClientOptions& options, const ViewerModeServices& services,
               ClientRuntime& runtime) {
    // Lives for the whole mode and is passed to every session attempt.
    net::WinsockRuntime winsock_runtime;
    std::unique_ptr<ViewerFront> window;
    try {
        // A thrown std::runtime_error carries the reason; a null window is a failure without one.
        window = services.create_window(viewer_window_settings(options));
    } catch (const std::runtime_error& error) {
        // Why, on the same line: no display, most often.
        runtime.log.err(std::string("failed to create viewer window: ") + error.what());
        return 1;
    }
    if (!window) {
        runtime.log.err("failed to create viewer window");
        return 1;
    }
    window->set_status("正在连接 / Connecting...");
    bool host_left = false;
    const int exit_code = run_with_reconnect(
        options, "viewer", [&] { return services.discover_lan_server(options); },
        [&](const protocol::Endpoint& endpoint) {
            ClientSessionResult result = services.run_viewer_session(
                options, winsock_runtime, endpoint, *window, runtime.stop);
            // Set on every attempt, so after the loop only the last session's reason counts.
            host_left = result.reason == viewer_host_left_reason;
            return result;
        },
        [&](std::int32_t attempt, const std::string& reason) {
            runtime.log.err(reconnect_attempt_line(options, attempt, reason));
            window->set_status("正在重新连接 / Reconnecting... 尝试 / attempt " +
                               std::to_string(attempt) + "/" +
                               std::to_string(options.reconnect_attempts) + "，原因 / after " +
                               widen_ascii_or_question_mark(reason));
            // In slices, so that a stop request cuts the wait short.
            std::int64_t remaining_ms = reconnect_delay_ms(options, attempt);
            // Waits in 100 ms slices so that the window keeps responding and a stop request cuts
            // the delay short.
            while (remaining_ms > 0 && !runtime.stop.stop_requested()) {
                const std::int64_t slice_ms = std::min<std::int64_t>(remaining_ms, 100);
                if (const std::optional<int> quit = window->pump_messages_for(slice_ms)) {
                    // Closing the window during the delay ends reconnecting and carries the
                    // window's quit code.
                    throw TerminalClientError("viewer window closed during reconnect", *quit);
                }
                remaining_ms -= slice_ms;
            }
        },
        runtime);
    // The notice is held after the loop, so the exit code is returned only after it.
    if (host_left) hold_departure_notice(*window, runtime.stop);
    return exit_code;
}

}  // namespace brenmarlow::client
