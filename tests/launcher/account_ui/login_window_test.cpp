/*
 * Runs the real Qt login window end to end. A 20 ms QTimer finds the visible user-name and
 * password edits and the register button. Once the form is enabled it types credentials and clicks
 * register, and `run_account_login_window` returns true with the session signed in. The file also
 * registers the test executable's single QtEnvironment, which the other window tests rely on for
 * their QApplication.
 */
#include "launcher/account_ui/window/login_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "account/protected_session_file.h"
#include "tests/account/console_fixture.h"
#include "tests/support/qt_environment.h"

namespace brenmarlow::account::testing {
namespace {

// Registered at static initialisation so the environment exists before any test runs; the variable
// is kept only for that side effect.
[[maybe_unused]] ::testing::Environment* const qt_environment =
    ::testing::AddGlobalTestEnvironment(new test_support::QtEnvironment);

// Searches the children of every top-level widget, skipping hidden ones, and returns the first
// match or null.
template <typename Widget>
Widget* find_widget(const std::function<bool(Widget*)>& match) {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        for (Widget* widget : top->findChildren<Widget*>()) {
            if (widget->isVisible() && match(widget)) {
                return widget;
            }
        }
    }
    return nullptr;
}

class LoginWindowTest : public ConsoleWorld {};

TEST_F(LoginWindowTest, TypingCredentialsAndRegisteringSignsInAndClosesTheWindow) {
    AccountSession session(
        make_client(), folder_.path() / std::string(protected_session_file_name),
        AccountSessionOptions{[this] { return local_now_.load(); }, test_key(folder_)});
    int step = 0;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        // The user-name edit is recognised by its 32-character limit, the same upper bound the
        // controller enforces.
        auto* user = find_widget<QLineEdit>([](QLineEdit* e) { return e->maxLength() == 32; });
        auto* reg = find_widget<QPushButton>(
            [](QPushButton* b) { return b->text() == QString::fromUtf8("注册新账号"); });
        // `step` keeps the typing and click to one tick; the edit becomes enabled only after the
        // opening saved-session check has finished.
        if (step == 0 && user && reg && user->isEnabled()) {
            user->setText("operator");
            find_widget<QLineEdit>([](QLineEdit* e) {
                return e->echoMode() == QLineEdit::Password;
            })->setText("correct horse");
            test_support::save_screenshot_if_asked(*user->window(), "login-window");
            reg->click();
            step = 1;
        }
    });
    driver.start(20);
    EXPECT_TRUE(run_account_login_window(session));
    EXPECT_EQ(step, 1);
    EXPECT_TRUE(session.is_signed_in());
}

}  // namespace
}  // namespace brenmarlow::account::testing
