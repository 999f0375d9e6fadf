#pragma once
// The LAN relay window of BrenmarlowServer, opened when the program starts without arguments:
// the server address, the token and transport secret file paths with copy buttons, a status
// line, and a button that stops the relay and closes the window. All logic lives in
// LanRelayController; this class only draws it and forwards timers, clicks and the close box.
//
// Threading: a GUI-thread object. The controller's server thread reaches it only through
// post_server_finished, which posts an event; the destructor joins that thread before any
// member goes away.

#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>

#include "server/window/lan_relay_controller.h"
#include "server/window/run_lan_relay_window.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace brenmarlow::server {

class LanRelayWindow final : public QWidget, public LanRelayView {
    Q_OBJECT

  public:
    // Shows an error box; tests replace it so that nothing blocks in exec().
    using MessageBox =
        std::function<void(QWidget* parent, const QString& title, const QString& text)>;

    explicit LanRelayWindow(LanRelaySetup setup, QWidget* parent = nullptr);
    ~LanRelayWindow() override;

    // Prepares the values and starts the relay; call once, after show().
    void start_relay();
    void set_message_box(MessageBox box) { message_box_ = std::move(box); }
    // True once the controller has closed the window for good.
    bool window_destroyed() const { return destroyed_; }
    LanRelayController& controller() { return *controller_; }

    void set_status(const std::string& text) override;
    void set_server_text(const std::string& text) override;
    void set_token_file_text(const std::string& text) override;
    void set_secret_file_text(const std::string& text) override;
    void set_stop_button(const std::string& text, bool enabled) override;
    void start_timer(LanRelayTimer timer, int interval_ms) override;
    void kill_timer(LanRelayTimer timer) override;
    void destroy_window() override;
    void copy_to_clipboard(const std::string& text) override;
    void show_error_box(const std::string& text) override;
    void post_server_finished() override;

  protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

  private:
    QTimer& timer_of(LanRelayTimer timer);

    QLabel* status_label_ = nullptr;
    QLineEdit* server_edit_ = nullptr;
    QLineEdit* token_file_edit_ = nullptr;
    QLineEdit* secret_file_edit_ = nullptr;
    QPushButton* stop_button_ = nullptr;
    QTimer start_timer_;
    QTimer stop_timer_;
    MessageBox message_box_;
    bool allow_close_ = false;
    bool destroyed_ = false;
    std::unique_ptr<LanRelayController> controller_;
};

}  // namespace brenmarlow::server
