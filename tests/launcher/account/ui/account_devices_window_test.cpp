/*
 * Opens the account management window over an owner widget with a signed-in session, and drives it
 * from a timer because the modal call blocks until the dialog closes. The timer waits until the
 * dialog's close button is enabled. It then records what the dialog shows, selects the first
 * device and clicks close. The test then checks those records, the return code and the session.
 */
#include "launcher/account/ui/window/account_devices_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include "launcher/account/account_session.h"
#include "launcher/account/protected_session_file.h"
#include "tests/launcher/account/console_fixture.h"

namespace brenmarlow::account::testing {
namespace {

// The executable's one QApplication comes from the QtEnvironment that login_window_test.cpp
// registers; a second environment here would make a second application.

class AccountDevicesWindowTest : public ConsoleWorld {};

TEST_F(AccountDevicesWindowTest, OpensOverItsOwnerListsTheDevicesAndClosesWithZero) {
    // The session file and key live in the fixture folder, and its clock reads local_now_ so the
    // fixture controls time.
    AccountSession session(
        make_client(), folder_.path() / std::string(protected_session_file_name),
        AccountSessionOptions{[this] { return local_now_.load(); }, test_key(folder_)});
    auto client = make_client();
    session.adopt_credentials(register_with_device(*client, "operator"));

    QWidget owner;
    owner.setGeometry(100, 80, 1000, 700);
    owner.show();
    QStringList seen_lines;
    QString seen_usage;
    QRect seen_geometry;
    bool remove_enabled_before_selection = true;
    bool clicked = false;
    QTimer driver;
    // Runs every 20 ms inside the modal loop. It returns early until the dialog, its list and both
    // buttons exist and close is enabled, and clicked stops it from acting twice.
    QObject::connect(&driver, &QTimer::timeout, [&] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || clicked) {
            return;
        }
        auto* list = dialog->findChild<QListWidget*>();
        QPushButton* close = nullptr;
        QPushButton* remove = nullptr;
        for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
            if (button->text() == QString::fromUtf8("关闭")) {
                close = button;
            } else if (button->text() == QString::fromUtf8("移除选中设备")) {
                remove = button;
            }
        }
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
        seen_geometry = dialog->geometry();
        remove_enabled_before_selection = remove->isEnabled();
        // Selecting a row is expected to enable remove. Close is clicked only once that holds, so
        // clicked also records that selection enabled it.
        list->setCurrentRow(0);
        if (remove->isEnabled()) {
            clicked = true;
            close->click();
        }
    });
    driver.start(20);
    // Closing without removing anything returns 0 and leaves the session signed in.
    EXPECT_EQ(show_account_management_window(*qApp, &owner, session), 0);
    EXPECT_TRUE(clicked);
    EXPECT_FALSE(remove_enabled_before_selection);
    EXPECT_EQ(seen_lines, QStringList{QString::fromUtf8("#1  Front desk  [online]  SHA256:test")});
    EXPECT_EQ(seen_usage, QString::fromUtf8("已用 1 / 20 台（默认免费 20 台）"));
    EXPECT_EQ(seen_geometry.size(), QSize(760, 540));
    EXPECT_TRUE(session.is_signed_in());
}

}  // namespace
}  // namespace brenmarlow::account::testing
