#pragma once
// What the LAN relay window shows and does, without the window: it prepares the LAN token,
// transport secret and address, runs the relay on a server thread, and turns timers, buttons
// and the end of the server thread into texts for a LanRelayView. The Qt window is one view;
// tests drive the controller with a fake one.
//
// Threading: every member function runs on the UI thread, except that the server thread calls
// LanRelayView::post_server_finished once, as its last act. `mutex_` guards `relay_`,
// `error_text_` and `failed_`; `finished_` and `stop_requested_` are atomics. The server thread
// clears `relay_` under `mutex_` before it destroys the relay, so a stop request never reaches
// a destroyed relay. shutdown() (also run by the destructor) stops and joins the server thread.

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "server/relay_server.h"
#include "server/server_options.h"

namespace brenmarlow::server {

namespace lan_relay_texts {
inline constexpr std::string_view window_title = "Brenmarlow 局域网转发服务 / LAN Relay";
inline constexpr std::string_view heading = "局域网转发服务 / LAN relay service";
inline constexpr std::string_view instructions =
    "将下列各项复制到 BrenmarlowControl。 / Copy these values into BrenmarlowControl.";
inline constexpr std::string_view server_label = "服务器 / Server";
inline constexpr std::string_view token_file_label = "令牌文件 / Token file";
inline constexpr std::string_view secret_file_label = "传输密钥文件 / Transport secret file";
inline constexpr std::string_view copy_button = "复制 / Copy";
inline constexpr std::string_view copy_all_button = "复制全部 / Copy all";
inline constexpr std::string_view stop_button = "停止并关闭 / Stop and close";
inline constexpr std::string_view stopping_button = "正在停止… / Stopping...";
inline constexpr std::string_view close_button = "关闭 / Close";
inline constexpr std::string_view preparing = "正在准备服务… / Preparing service...";
inline constexpr std::string_view starting = "正在启动局域网转发服务… / Starting LAN relay...";
inline constexpr std::string_view running = "运行中，仅限可信局域网 / Running on the trusted LAN.";
inline constexpr std::string_view startup_failed = "启动失败 / Startup failed:\r\n";
inline constexpr std::string_view stopped = "服务已停止 / Service stopped.";
inline constexpr std::string_view stopping = "正在停止局域网服务… / Stopping the LAN relay...";
inline constexpr std::string_view copied = " 已复制 / copied.";
inline constexpr std::string_view copied_server = "服务器地址 / Server";
inline constexpr std::string_view copied_token_file = "令牌文件路径 / Token file path";
inline constexpr std::string_view copied_secret_file =
    "传输密钥文件路径 / Transport secret file path";
inline constexpr std::string_view copied_all =
    "服务器、令牌文件和密钥文件 / Server, token file and secret file";
inline constexpr std::string_view copy_failed = "复制失败 / Copy failed:\r\n";
inline constexpr std::string_view nothing_to_copy = "There is no value to copy yet.";
inline constexpr std::string_view ui_failed = "BrenmarlowServer UI failed:\r\n";
}  // namespace lan_relay_texts

enum class LanRelayTimer { start, stop_poll };
enum class LanRelayCopyItem { server, token_file, secret_file, all };

inline constexpr int lan_relay_start_timer_ms = 300;
inline constexpr int lan_relay_stop_poll_ms = 50;

// The controller's window. Every call but post_server_finished comes on the UI thread.
class LanRelayView {
  public:
    virtual ~LanRelayView() = default;
    virtual void set_status(const std::string& text) = 0;
    virtual void set_server_text(const std::string& text) = 0;
    virtual void set_token_file_text(const std::string& text) = 0;
    virtual void set_secret_file_text(const std::string& text) = 0;
    virtual void set_stop_button(const std::string& text, bool enabled) = 0;
    virtual void start_timer(LanRelayTimer timer, int interval_ms) = 0;
    virtual void kill_timer(LanRelayTimer timer) = 0;
    // Closes the window for good; the controller calls it at most once.
    virtual void destroy_window() = 0;
    // Throws with one sentence when the clipboard cannot take the text.
    virtual void copy_to_clipboard(const std::string& text) = 0;
    virtual void show_error_box(const std::string& text) = 0;
    // From the server thread: have the UI thread call on_server_finished.
    virtual void post_server_finished() = 0;
};

// Where the window's settings come from; tests replace the machine's.
struct LanRelaySetup {
    std::function<std::filesystem::path()> token_path;
    std::function<std::string()> choose_address;
    // 0 asks for an ephemeral port; the address shown then carries the bound one.
    std::uint16_t port = 38580;
};

// The machine's data directory and LAN address on the relay port.
LanRelaySetup default_lan_relay_setup();

// The relay options of the window: listening on the LAN address, discovery off, transport
// encryption required under the given secret.
ServerOptions lan_relay_options(const std::string& address, std::uint16_t port,
                                const std::string& token, const std::string& secret,
                                const std::string& secret_path);

class LanRelayController {
  public:
    LanRelayController(LanRelayView& view, LanRelaySetup setup);
    ~LanRelayController();
    LanRelayController(const LanRelayController&) = delete;
    LanRelayController& operator=(const LanRelayController&) = delete;

    // Fills the values and starts the relay; a failure is shown as the start-up failure.
    void start();
    void on_timer(LanRelayTimer timer);
    void on_server_finished();
    void on_copy(LanRelayCopyItem item);
    // The stop button and the window's close request.
    void begin_close();
    // Stops the relay if it runs and waits for the server thread. Never throws.
    void shutdown() noexcept;

    const std::string& server_text() const { return server_text_; }
    const std::string& token_file_path() const { return token_file_path_; }
    const std::string& secret_file_path() const { return secret_file_path_; }
    bool finished() const { return finished_.load(); }

  private:
    void start_interactive_relay();
    void start_relay_server_thread(ServerOptions options);
    void relay_server_thread_main(const ServerOptions& options) noexcept;
    void request_relay_stop() noexcept;
    void show_relay_result();
    void report_startup_failure(const std::exception& error);
    void show_copied_status(std::string_view label);
    void refresh_ephemeral_port();
    void destroy_window_once();

    LanRelayView& view_;
    LanRelaySetup setup_;
    std::string address_;
    std::string server_text_;
    std::string token_file_path_;
    std::string secret_file_path_;
    std::thread server_thread_;
    std::mutex mutex_;
    RelayServer* relay_ = nullptr;
    std::string error_text_;
    bool failed_ = false;
    std::atomic<bool> finished_{true};  // no server thread runs
    std::atomic<bool> stop_requested_{false};
    bool closing_ = false;
    bool destroyed_ = false;
};

}  // namespace brenmarlow::server
