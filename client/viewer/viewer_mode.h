#pragma once
// The viewer run mode: one viewer window for the life of the mode, viewer sessions in the
// reconnect loop, and the reconnect status shown in the window while its messages keep
// flowing. Runs on the entry's (the window's) thread. The window and the session reach this
// code through ViewerModeServices, so that tests replace them with fakes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/endpoint.h"
#include "protocol/net/tcp_socket.h"
#include "stream/client_options.h"
#include "stream/client_runtime.h"
#include "stream/client_session_result.h"

namespace brenmarlow::client {

// How the viewer window is made. Texts are UTF-8.
struct ViewerWindowSettings {
    std::string title;
    std::int32_t client_width = 1280;
    std::int32_t client_height = 720;
    std::int32_t show_command = 1;  // 3: maximized (fullscreen), 1: normal
    bool fullscreen = false;
    std::int32_t window_setting = 512;
    // Queued once into the window's file send queue when set.
    std::string send_file;
};

// What the mode needs of the window between sessions.
class ViewerFront {
  public:
    virtual ~ViewerFront() = default;
    virtual void set_status(const std::string& text) = 0;
    // Keeps the window's messages flowing for `duration_ms`; the quit code when the window's
    // message loop received its quit message (-1 with no window left), none otherwise.
    virtual std::optional<int> pump_messages_for(std::int64_t duration_ms) = 0;
};

struct ViewerModeServices {
    // None, or std::runtime_error with the reason, when the window cannot be made.
    std::function<std::unique_ptr<ViewerFront>(const ViewerWindowSettings& settings)> create_window;
    std::function<protocol::Endpoint(const ClientOptions& options)> discover_lan_server;
    std::function<ClientSessionResult(
        const ClientOptions& options, net::WinsockRuntime& winsock_runtime,
        const protocol::Endpoint& endpoint, ViewerFront& window, ClientStop& stop)>
        run_viewer_session;
};

// The window's settings for these options: the decoded title, or "Brenmarlow控制端 - " and the
// target; maximized when fullscreen.
ViewerWindowSettings viewer_window_settings(const ClientOptions& options);

// Returns the exit code.
int run_viewer(const ClientOptions& options, const ViewerModeServices& services,
               ClientRuntime& runtime);

// Bytes as characters of the same value, bytes 0x80 and above as "?".
std::string widen_ascii_or_question_mark(std::string_view bytes);

}  // namespace brenmarlow::client
