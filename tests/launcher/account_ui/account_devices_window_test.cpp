/*
 * Tests the real Qt account devices dialog through `show_account_management_window`, which blocks
 * in a modal loop until the dialog ends. A 20 ms QTimer acts as the user. On each tick it finds
 * the active modal dialog and its buttons by text, reads what it shows, and clicks or rejects once
 * the state it waits for is reached. The fixture builds a signed-in session per test. One test
 * checks the list, usage label, size and centring over an owner. The other checks that close and
 * Escape do nothing while the first list is held on a token refresh.
 */
#include "launcher/account_ui/window/account_devices_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <memory>

#include "account/account_session.h"
#include "account/protected_session_file.h"
#include "tests/account/console_fixture.h"
#include "tests/support/qt_environment.h"

namespace brenmarlow::account::testing {
namespace {

// The executable's one QApplication comes from the QtEnvironment that login_window_test.cpp
// registers; a second environment here would make a second application.

class AccountDevicesWindowTest : public ConsoleWorld {
  protected:
    // Builds a session whose clock reads `local_now_` and signs it in with one registered device;
    // the fixture owns it, so the returned reference lives for the whole test.
    AccountSession& signed_in_session() {
        session_ = std::make_unique<AccountSession>(
            make_client(), folder_.path() / std::string(protected_session_file_name),
            AccountSessionOptions{[this] { return local_now_.load(); }, test_key(folder_)});
        auto client = make_client();
        session_->adopt_credentials(register_with_device(*client, "operator"));
        return *session_;
    }

    std::unique_ptr<AccountSession> session_;
};

// Returns the first push button whose text equals the given UTF-8 text, or null when none matches.
QPushButton* button(QDialog* dialog, const char* text) {
    for (QPushButton* candidate : dialog->findChildren<QPushButton*>()) {
        if (candidate->text() == QString::fromUtf8(text)) {
            return candidate;
        }
    }
    return nullptr;
}

TEST_F(AccountDevicesWindowTest, OpensOverItsOwnerListsTheDevicesAndClosesWithZero) {
    AccountSession& session = signed_in_session();

    QWidget owner;
    owner.setGeometry(100, 80, 1000, 700);
    owner.show();
    QStringList seen_lines;
    QString seen_usage;
    QRect seen_geometry;
    bool remove_enabled_before_selection = true;
    bool clicked = false;
    QTimer driver;
    // Ticks before the dialog exists, or after the close click, do nothing; `clicked` keeps the
    // click to one.
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || clicked) {
            return;
        }
        auto* list = dialog->findChild<QListWidget*>();
        QPushButton* close = button(dialog, "关闭");
        QPushButton* remove = button(dialog, "移除选中设备");
        // Close stays disabled until the first list finishes, so the dialog is read only once its
        // content is in place.
        if (list == nullptr || close == nullptr || remove == nullptr || !close->isEnabled()) {
            return;
        }
        for (int i = 0; i < list->count(); ++i) {
            seen_lines << list->item(i)->text();
        }
        for (QLabel* label : dialog->findChildren<QLabel*>()) {
            if (label->text().startsWith(QString::fromUtf8("已用"))) {
                seen_usage = label->text();
            }
        }
        seen_geometry = QRect(dialog->pos(), dialog->size());
        test_support::save_screenshot_if_asked(*dialog, "account-devices-window");
        remove_enabled_before_selection = remove->isEnabled();
        list->setCurrentRow(0);
        // The close click happens only after selecting the first row has enabled remove, which
        // proves selection drives that button.
        if (remove->isEnabled()) {
            clicked = true;
            close->click();
        }
    });
    driver.start(20);
    EXPECT_EQ(show_account_management_window(*qApp, &owner, session), 0);
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(remove_enabled_before_selection);
    EXPECT_EQ(seen_lines, QStringList{QString::fromUtf8("#1  Front desk  [online]  SHA256:test")});
    EXPECT_EQ(seen_usage, QString::fromUtf8("已用 1 / 20 台（默认免费 20 台）"));
    EXPECT_EQ(seen_geometry.size(), QSize(760, 540));
    // Centred over the owner's frame.
    const QRect frame = owner.frameGeometry();
    // For an owner frame of 1000 by 700 the expected offset would be (120, 80): half of the width
    // and height left over around a 760 by 540 dialog.
    EXPECT_EQ(seen_geometry.topLeft(),
              frame.topLeft() + QPoint((frame.width() - 760) / 2, (frame.height() - 540) / 2));
    EXPECT_TRUE(session.is_signed_in());
}

TEST_F(AccountDevicesWindowTest, CloseAndEscapeAreIgnoredWhileTheFirstListRuns) {
    console_.set_token_lifetimes(600, 86400);
    AccountSession& session = signed_in_session();
    // The first list must refresh the expired access token first, and that refresh is held.
    console_.hold_refreshes();
    // The clock moves by exactly the 600-second access lifetime set above, so the first list must
    // refresh the token before listing.
    local_now_ += 600;

    bool tried_while_busy = false;
    bool stayed_open = false;
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr) {
            return;
        }
        QPushButton* close = button(dialog, "关闭");
        // Acts once, while the refresh is held: close must be disabled, and the dialog must still
        // be visible after both a close request and a reject.
        if (!tried_while_busy && console_.held_refreshes() == 1) {
            tried_while_busy = true;
            const bool close_disabled = close != nullptr && !close->isEnabled();
            dialog->close();
            dialog->reject();  // what Escape does
            stayed_open = close_disabled && dialog->isVisible();
            console_.release_refreshes();
        } else if (tried_while_busy && close != nullptr && close->isEnabled()) {
            dialog->reject();
        }
    });
    driver.start(20);
    EXPECT_EQ(show_account_management_window(*qApp, nullptr, session), 0);
    // Released again after the window returns, so no refresh stays held whichever branch the
    // driver reached.
    console_.release_refreshes();
    EXPECT_TRUE(tried_while_busy);
    EXPECT_TRUE(stayed_open);
}

}  // namespace
}  // namespace brenmarlow::account::testing
