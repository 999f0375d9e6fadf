/*
 * Runs the LAN relay behind a window-independent view: start() builds the options from the setup
 * and launches a server thread that owns a RelayServer for its whole run. The server thread
 * publishes its relay through `relay_` under `mutex_`, so the UI thread can send a stop. When it
 * ends, it stores `failed_` and `error_text_`, sets `finished_` and posts to the view. On the UI
 * thread, the start timer switches the status to running. begin_close sends a stop and polls every
 * 50 ms until `finished_` is set, then destroys the window once.
 */
#include "server/window/lan_relay_controller.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "protocol/crypto/crypto.h"
#include "server/connection/background_thread.h"
#include "server/lan_relay_settings.h"

namespace brenmarlow::server {
namespace {

namespace texts = lan_relay_texts;

// Falls back to a fixed sentence when what() is null or empty, so a status never ends on a bare
// prefix.
std::string error_text_of(const std::exception& error) {
    const char* text = error.what();
    if (text == nullptr || *text == '\0') {
        return "Unknown error.";
    }
    return text;
}

}  // namespace

LanRelaySetup default_lan_relay_setup() {
    LanRelaySetup setup;
    // The lambdas defer the path and address lookups until start_interactive_relay calls them,
    // inside start()'s try, so a failure there is shown as a start-up failure.
    setup.token_path = [] { return relay_lan_token_path(); };
    setup.choose_address = [] { return choose_relay_lan_ipv4(); };
    setup.port = lan_relay_port;
    return setup;
}

ServerOptions lan_relay_options(const std::string& address, std::uint16_t port,
                                const std::string& token, const std::string& secret,
                                const std::string& secret_path) {
    ServerOptions options;
    // Only the chosen LAN address: the relay is not offered on other networks of the PC.
    options.listen = {address, port};
    options.discovery_enabled = false;
    options.allow_unsafe_public_relay = true;
    options.token = token;
    options.transport_encryption = net::TransportEncryptionMode::required;
    options.transport_secret = secret;
    options.transport_secret_file = secret_path;
    return options;
}

LanRelayController::LanRelayController(LanRelayView& view, LanRelaySetup setup)
    : view_(view), setup_(std::move(setup)) {}

// shutdown() joins the server thread before the members it uses go away; destroying a joinable
// std::thread would end the program.
LanRelayController::~LanRelayController() { shutdown(); }

void LanRelayController::start() {
    try {
        start_interactive_relay();
    } catch (const std::exception& error) {
        report_startup_failure(error);
    }
}

// The file paths are shown first, so they stay visible even if choosing the address or creating
// the token or secret throws later.
void LanRelayController::start_interactive_relay() {
    token_file_path_ = setup_.token_path().string();
    secret_file_path_ = relay_lan_transport_secret_path(token_file_path_).string();
    view_.set_token_file_text(token_file_path_);
    view_.set_secret_file_text(secret_file_path_);

    address_ = setup_.choose_address();
    server_text_ = address_ + ":" + std::to_string(setup_.port);
    view_.set_server_text(server_text_);

    std::string token = ensure_relay_lan_token(token_file_path_);
    std::string secret = ensure_relay_lan_transport_secret(secret_file_path_);
    ServerOptions options =
        lan_relay_options(address_, setup_.port, token, secret, secret_file_path_);
    // The options hold their own copies of token and secret, so the local strings can be wiped
    // here.
    protocol::secure_wipe(token);
    protocol::secure_wipe(secret);

    view_.set_status(std::string(texts::starting));
    start_relay_server_thread(std::move(options));
    view_.start_timer(LanRelayTimer::start, lan_relay_start_timer_ms);
}

void LanRelayController::start_relay_server_thread(ServerOptions options) {
    // The flags are reset before the thread exists, so its final finished_ = true is never
    // overwritten.
    finished_.store(false);
    stop_requested_.store(false);
    try {
        server_thread_ =
            std::thread([this, record = std::make_shared<ServerOptions>(std::move(options))] {
                relay_server_thread_main(*record);
            });
    } catch (...) {
        // No thread was started, so finished_ returns to true and begin_close can destroy the
        // window at once instead of polling forever.
        finished_.store(true);
        throw;
    }
}

void LanRelayController::relay_server_thread_main(const ServerOptions& options) noexcept {
    set_current_thread_name("relay-window");
    bool failed = false;
    std::string error_text;
    try {
        // The relay is built on the server thread and published under the mutex, so
        // request_relay_stop can call stop() on it.
        auto relay = std::make_unique<RelayServer>(options);
        {
            std::lock_guard lock(mutex_);
            relay_ = relay.get();
        }
        // A stop requested before publication found relay_ null and reached no relay; this check
        // skips run() in that case.
        if (!stop_requested_.load()) {
            try {
                relay->run();
            } catch (...) {
                // The pointer is cleared before unwinding destroys the relay through the
                // unique_ptr.
                std::lock_guard lock(mutex_);
                relay_ = nullptr;
                throw;
            }
        }
        {
            std::lock_guard lock(mutex_);
            relay_ = nullptr;
        }
        relay.reset();
    } catch (const std::exception& error) {
        failed = true;
        try {
            // Building the text may itself throw; the failure is still recorded, with an empty
            // text.
            error_text = error_text_of(error);
        } catch (...) {
        }
    } catch (...) {
        failed = true;
        error_text = "Unknown server failure.";
    }
    {
        // This final write also covers the path where constructing the relay threw and relay_ was
        // never set.
        std::lock_guard lock(mutex_);
        relay_ = nullptr;
        failed_ = failed;
        error_text_ = std::move(error_text);
    }
    // finished_ is set only after the results are stored, so a UI thread that sees it reads
    // complete results.
    finished_.store(true);
    view_.post_server_finished();
}

void LanRelayController::request_relay_stop() noexcept {
    stop_requested_.store(true);
    try {
        std::lock_guard lock(mutex_);
        if (relay_ != nullptr) {
            relay_->stop();
        }
    } catch (...) {
        // A stop that cannot be delivered now is repeated by the stop timer.
    }
}

void LanRelayController::shutdown() noexcept {
    request_relay_stop();
    // Called from the destructors; it blocks the UI thread until run() returns.
    if (server_thread_.joinable()) {
        try {
            server_thread_.join();
        } catch (...) {
        }
    }
}

void LanRelayController::show_relay_result() {
    std::string error_text;
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        error_text = error_text_;
        failed = failed_;
    }
    if (failed) {
        view_.set_status(std::string(texts::startup_failed) + error_text);
    } else if (closing_) {
        return;
    } else {
        view_.set_status(std::string(texts::stopped));
    }
    // With the Close button enabled, a click reaches begin_close, which finds finished_ set and
    // destroys the window.
    view_.set_stop_button(std::string(texts::close_button), true);
}

void LanRelayController::report_startup_failure(const std::exception& error) {
    {
        std::lock_guard lock(mutex_);
        failed_ = true;
        error_text_ = error_text_of(error);
    }
    show_relay_result();
}

void LanRelayController::begin_close() {
    // Repeated clicks or close requests do nothing after the first.
    if (closing_) {
        return;
    }
    closing_ = true;
    view_.set_stop_button(std::string(texts::stopping_button), false);
    if (finished_.load()) {
        destroy_window_once();
        return;
    }
    view_.set_status(std::string(texts::stopping));
    request_relay_stop();
    view_.start_timer(LanRelayTimer::stop_poll, lan_relay_stop_poll_ms);
}

void LanRelayController::on_timer(LanRelayTimer timer) {
    if (timer == LanRelayTimer::start) {
        view_.kill_timer(LanRelayTimer::start);
        // The status becomes running only while the server thread is still alive.
        if (!closing_ && !finished_.load()) {
            view_.set_status(std::string(texts::running));
            refresh_ephemeral_port();
        }
        if (finished_.load()) {
            show_relay_result();
        }
        return;
    }
    // Any other tick is the stop poll: it sends the stop again and closes the window once the
    // thread has finished.
    request_relay_stop();
    if (finished_.load()) {
        view_.kill_timer(LanRelayTimer::stop_poll);
        destroy_window_once();
    }
}

void LanRelayController::on_server_finished() {
    // The start timer is killed so it can no longer report running after the server has ended.
    view_.kill_timer(LanRelayTimer::start);
    show_relay_result();
    if (closing_) {
        view_.kill_timer(LanRelayTimer::stop_poll);
        destroy_window_once();
    }
}

void LanRelayController::refresh_ephemeral_port() {
    // Only an ephemeral port needs refreshing; a fixed port is already in the shown address.
    if (setup_.port != 0) {
        return;
    }
    std::uint16_t port = 0;
    {
        std::lock_guard lock(mutex_);
        if (relay_ != nullptr) {
            port = relay_->listening_port();
        }
    }
    if (port == 0) {
        // Not bound yet: look again shortly.
        view_.start_timer(LanRelayTimer::start, lan_relay_start_timer_ms);
        return;
    }
    server_text_ = address_ + ":" + std::to_string(port);
    view_.set_server_text(server_text_);
}

void LanRelayController::on_copy(LanRelayCopyItem item) {
    std::string text;
    std::string_view label;
    switch (item) {
        case LanRelayCopyItem::server:
            text = server_text_;
            label = texts::copied_server;
            break;
        case LanRelayCopyItem::token_file:
            text = token_file_path_;
            label = texts::copied_token_file;
            break;
        case LanRelayCopyItem::secret_file:
            text = secret_file_path_;
            label = texts::copied_secret_file;
            break;
        case LanRelayCopyItem::all:
            // Joins the three values with CRLF line breaks, one "name=value" per line.
            text = "Server=" + server_text_ + "\r\nToken file=" + token_file_path_ +
                   "\r\nTransport secret file=" + secret_file_path_;
            label = texts::copied_all;
            break;
    }
    try {
        if (text.empty()) {
            // An empty value goes through the same error-box path as a clipboard failure.
            throw std::runtime_error(std::string(texts::nothing_to_copy));
        }
        view_.copy_to_clipboard(text);
    } catch (const std::exception& error) {
        view_.show_error_box(std::string(texts::copy_failed) + error_text_of(error));
        return;
    }
    show_copied_status(label);
}

void LanRelayController::show_copied_status(std::string_view label) {
    std::string status;
    // The "running" prefix appears only while the server thread is alive, followed by the label
    // and " copied".
    if (!finished_.load()) {
        status = std::string(texts::running) + " ";
    }
    status += label;
    status += texts::copied;
    view_.set_status(status);
}

void LanRelayController::destroy_window_once() {
    // Keeps the view's contract that destroy_window runs at most once.
    if (!destroyed_) {
        destroyed_ = true;
        view_.destroy_window();
    }
}

}  // namespace brenmarlow::server
