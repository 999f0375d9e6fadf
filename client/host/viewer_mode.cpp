/*
 * Builds the viewer window's settings from the client options and runs the viewer: one window is
 * created, then discovery, one session per endpoint and the wait between attempts are handed to
 * run_with_reconnect as callbacks that share that window. A configured title is kept as is when it
 * is strict UTF-8 and is otherwise passed through widen_bytes_to_utf8. With no title, the target
 * is shown with its non-ASCII bytes replaced. The retry callback logs the attempt, updates the
 * window status and waits out the reconnect delay while still pumping the window's messages.
 */
#include "client/host/viewer_mode.h"

#include <algorithm>

#include "client/host/client_timing.h"
#include "client/host/reconnect_loop.h"
#include "client/host/relay_error_text.h"

namespace brenmarlow::client {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails instead of reading past it.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Two-byte overlongs are already excluded by the lead range, so only longer forms are
        // checked here; E0 80 80 decodes to 0, below 0x800, and F4 90 80 80 decodes to 0x110000,
        // above the limit, so both fail.
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
            (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

std::string widen_ascii_or_question_mark(std::string_view bytes) {
    std::string text(bytes);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            c = '?';
        }
    }
    return text;
}

ViewerWindowSettings viewer_window_settings(const ClientOptions& options) {
    ViewerWindowSettings settings;
    if (!options.window_title_utf8.empty()) {
        settings.title = is_valid_utf8(options.window_title_utf8)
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
    // A local that lives for the whole call, so it covers every reconnect attempt, not just the
    // first.
    net::WinsockRuntime winsock_runtime;
    std::unique_ptr<ViewerFront> window = services.create_window(viewer_window_settings(options));
    if (!window) {
        runtime.log.err("failed to create viewer window");
        return 1;
    }
    window->set_status("正在连接 / Connecting...");
    // The viewer's exit code is whatever run_with_reconnect returns; the window outlives all the
    // lambdas that capture it by reference.
    return run_with_reconnect(
        options, "viewer", [&] { return services.discover_lan_server(options); },
        [&](const protocol::Endpoint& endpoint) {
            return services.run_viewer_session(options, winsock_runtime, endpoint, *window,
                                               runtime.stop);
        },
        [&](std::int32_t attempt, const std::string& reason) {
            runtime.log.err(reconnect_attempt_line(options, attempt, reason));
            window->set_status("正在重新连接 / Reconnecting... 尝试 / attempt " +
                               std::to_string(attempt) + "/" +
                               std::to_string(options.reconnect_attempts) + "，原因 / after " +
                               widen_ascii_or_question_mark(reason));
            // In slices, so that a stop request cuts the wait short.
            std::int64_t remaining_ms = reconnect_delay_ms(options, attempt);
            // A 250 ms delay is waited as slices of 100, 100 and 50 ms, with a stop check and a
            // message pump before each.
            while (remaining_ms > 0 && !runtime.stop.stop_requested()) {
                const std::int64_t slice_ms = std::min<std::int64_t>(remaining_ms, 100);
                // A value from the pump ends the whole reconnect run by throwing
                // TerminalClientError with that value, instead of going on to the next attempt.
                if (const std::optional<int> quit = window->pump_messages_for(slice_ms)) {
                    throw TerminalClientError("viewer window closed during reconnect", *quit);
                }
                remaining_ms -= slice_ms;
            }
        },
        runtime);
}

}  // namespace brenmarlow::client
