/*
 * Builds a fixed-size modal Qt dialog that serves as the view for a LoginController. The
 * controller decides the mode (login or password change), which controls are enabled, the status
 * text and the focus, and it does so through the LoginView overrides. The buttons pass the field
 * texts to the controller as UTF-16 strings. A result that arrives through post_result is wrapped
 * in a custom event and posted to the dialog, and customEvent hands it back to the controller on
 * the dialog's thread. Closing is blocked while the controller reports that it may not close.
 */
#include "launcher/account_ui/window/login_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <memory>

#include "launcher/account_ui/login_controller.h"

namespace brenmarlow::account {
namespace {

// The size is used twice: setFixedSize uses it, and so does the centring on the screen, which
// assumes these exact dimensions.
constexpr int dialog_width = 460;
constexpr int dialog_height = 360;

// Carries the worker's result to the dialog's thread; owns it until handled or discarded.
class LoginResultEvent : public QEvent {
  public:
    static QEvent::Type kind() {
        // The type is registered once, on the first call, so every LoginResultEvent carries the
        // same id that customEvent compares against.
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    explicit LoginResultEvent(std::unique_ptr<LoginResult> result)
        : QEvent(kind()), result(std::move(result)) {}
    std::unique_ptr<LoginResult> result;
};

// The literals in this file are UTF-8 (including the Chinese text), so they are converted
// explicitly rather than read in a local encoding.
QString qt_text(const char* utf8) { return QString::fromUtf8(utf8); }

class LoginDialog final : public QDialog, public LoginView {
  public:
    // The widgets exist only after this body runs, so the controller is bound to the view here but
    // started only on the last line. Because controller_ is declared last, the widget pointers are
    // already null-initialised when it is constructed.
    explicit LoginDialog(AccountSession& session) : controller_(session, *this) {
        setWindowTitle(qt_text("Brenmarlow 登录"));
        setFixedSize(dialog_width, dialog_height);
        // Every widget is created with the dialog as its parent, so Qt owns and deletes it; the
        // raw member pointers never own anything.
        place(new QLabel(qt_text("Brenmarlow 账号"), this), 32, 24, 390, 28);
        auto* hint = place(
            new QLabel(qt_text("同一账号只保留一个活动 Control；新位置登录会自动退出旧端。"), this),
            32, 56, 390, 38);
        hint->setWordWrap(true);
        user_label_ = place(new QLabel(this), 32, 108, 100, 22);
        user_ = place(new QLineEdit(this), 140, 104, 282, 28);
        user_->setMaxLength(32);
        password_label_ = place(new QLabel(this), 32, 150, 100, 22);
        password_ = place(new QLineEdit(this), 140, 146, 282, 28);
        password_->setMaxLength(128);
        password_->setEchoMode(QLineEdit::Password);
        confirm_label_ = place(new QLabel(qt_text("确认新密码"), this), 32, 190, 100, 22);
        confirm_ = place(new QLineEdit(this), 140, 186, 282, 28);
        confirm_->setMaxLength(128);
        confirm_->setEchoMode(QLineEdit::Password);
        status_ = place(new QLabel(this), 32, 226, 390, 42);
        status_->setWordWrap(true);
        primary_ = place(new QPushButton(this), 32, 282, 112, 32);
        primary_->setDefault(true);
        register_ = place(new QPushButton(qt_text("注册新账号"), this), 158, 282, 138, 32);
        exit_ = place(new QPushButton(qt_text("退出"), this), 310, 282, 112, 32);
        // show_mode sets the labels, button texts and visibility for login, and the status line is
        // then emptied.
        show_mode(LoginMode::login);
        status_->clear();

        connect(primary_, &QPushButton::clicked, this, [this] {
            controller_.primary(user_->text().toStdU16String(), password_->text().toStdU16String(),
                                confirm_->text().toStdU16String());
        });
        connect(register_, &QPushButton::clicked, this, [this] {
            controller_.register_account(user_->text().toStdU16String(),
                                         password_->text().toStdU16String());
        });
        connect(exit_, &QPushButton::clicked, this, &QDialog::close);
        // The dialog is centred in the primary screen's available area. A negative margin is
        // clamped to 0 so the top-left corner stays on screen. Example: an area 400 wide gives
        // (400 - 460) / 2 = -30, so x becomes area.left().
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            const int x_margin = (area.width() - dialog_width) / 2;
            const int y_margin = (area.height() - dialog_height) / 2;
            move(area.left() + (x_margin >= 1 ? x_margin : 0),
                 area.top() + (y_margin >= 1 ? y_margin : 0));
        }
        // Runs last, so any callback from the controller finds every widget built and placed.
        controller_.start();
    }

    bool signed_in() const { return controller_.signed_in(); }

    // LoginView
    void show_status(const std::string& text) override {
        status_->setText(QString::fromStdString(text));
    }
    void enable(const LoginControls& controls) override {
        user_->setEnabled(controls.user_name);
        register_->setEnabled(controls.register_button);
        password_->setEnabled(controls.passwords);
        confirm_->setEnabled(controls.passwords);
        primary_->setEnabled(controls.primary);
        exit_->setEnabled(controls.exit);
    }
    void show_mode(LoginMode mode) override {
        const bool changing = mode == LoginMode::password_change;
        user_label_->setText(qt_text(changing ? "账号状态" : "用户名"));
        user_->setText(changing ? qt_text("临时密码已验证") : QString());
        password_label_->setText(qt_text(changing ? "新密码" : "密码"));
        confirm_label_->setVisible(changing);
        confirm_->setVisible(changing);
        password_->clear();
        confirm_->clear();
        primary_->setText(qt_text(changing ? "修改密码" : "登录"));
        register_->setVisible(!changing);
    }
    void focus_user_name() override { user_->setFocus(); }
    void focus_password() override { password_->setFocus(); }
    // postEvent takes ownership of the event and queues it for this object's thread, so the result
    // is handled by customEvent and not on the caller's thread.
    void post_result(std::unique_ptr<LoginResult> result) override {
        QCoreApplication::postEvent(this, new LoginResultEvent(std::move(result)));
    }
    // done() ends exec() in run_account_login_window; the dialog code follows the controller's
    // sign-in state.
    void finish() override { done(controller_.signed_in() ? Accepted : Rejected); }

  protected:
    void customEvent(QEvent* event) override {
        if (event->type() == LoginResultEvent::kind()) {
            // The result is moved out to the controller; Qt deletes the emptied event afterwards.
            controller_.on_result(std::move(static_cast<LoginResultEvent*>(event)->result));
        }
    }
    // Closing (the title bar, Escape, the exit button) waits for a running operation.
    void closeEvent(QCloseEvent* event) override {
        if (controller_.may_close()) {
            event->accept();
        } else {
            event->ignore();
        }
    }
    // Escape goes through reject() rather than closeEvent, so it needs the same may_close check to
    // avoid closing during an operation.
    void reject() override {
        if (controller_.may_close()) {
            QDialog::reject();
        }
    }

  private:
    // Returns the same typed pointer so that creation, placement and assignment fit in one
    // expression.
    template <typename Widget>
    static Widget* place(Widget* widget, int x, int y, int width, int height) {
        widget->setGeometry(x, y, width, height);
        return widget;
    }

    QLabel* user_label_ = nullptr;
    QLineEdit* user_ = nullptr;
    QLabel* password_label_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLabel* confirm_label_ = nullptr;
    QLineEdit* confirm_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* primary_ = nullptr;
    QPushButton* register_ = nullptr;
    QPushButton* exit_ = nullptr;
    // Last member: destroyed first, joining its worker while the dialog can still take events.
    LoginController controller_;
};

}  // namespace

bool run_account_login_window(AccountSession& session) {
    LoginDialog dialog(session);
    dialog.exec();
    // Both must agree. The controller may have signed in, but the session could have ended before
    // the dialog closed.
    return dialog.signed_in() && session.is_signed_in();
}

}  // namespace brenmarlow::account
