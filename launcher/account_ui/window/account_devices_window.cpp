/*
 * Presents AccountDevicesController as a fixed-size Qt dialog. The dialog implements
 * AccountDevicesView with labels, a list, buttons and a message box per question, and forwards
 * each button click and list selection change to the controller. Results from the worker thread
 * arrive through post_result as a posted AccountResultEvent, so on_result runs on the dialog's
 * thread inside the event loop. Closing by title bar or Escape goes through the controller, which
 * refuses while an operation runs, and the controller's AccountWindowResult becomes the window's
 * return value.
 */
#include "launcher/account_ui/window/account_devices_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <memory>

#include "account/account_session.h"
#include "launcher/account_ui/account_devices_controller.h"

namespace brenmarlow::account {
namespace {

// Fixed client size, also used by place_over to center the dialog.
constexpr int dialog_width = 760;
constexpr int dialog_height = 540;
// Caps the pairing edit at 64 UTF-16 units.
constexpr int longest_pairing_code = 64;

// Carries the worker's result to the dialog's thread; owns it until handled or discarded.
class AccountResultEvent : public QEvent {
  public:
    // registerEventType runs once, on first use, and every event of this class shares the returned
    // id.
    static QEvent::Type kind() {
        static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
        return type;
    }
    explicit AccountResultEvent(std::unique_ptr<AccountOperationResult> result)
        : QEvent(kind()), result(std::move(result)) {}
    // If the dialog is destroyed before the event is delivered, Qt deletes the posted event and
    // this pointer frees the result.
    std::unique_ptr<AccountOperationResult> result;
};

// Both overloads decode UTF-8, so literals and controller texts display the same way.
QString qt_text(const char* utf8) { return QString::fromUtf8(utf8); }
QString qt_text(const std::string& utf8) { return QString::fromStdString(utf8); }

class AccountDevicesDialog final : public QDialog, public AccountDevicesView {
  public:
    AccountDevicesDialog(QWidget* owner, AccountSession& session)
        : QDialog(owner), controller_(session, *this) {
        setWindowTitle(qt_text("Brenmarlow 账号与设备"));
        setFixedSize(dialog_width, dialog_height);
        account_ = place(new QLabel(this), 28, 20, 520, 24);
        usage_ = place(new QLabel(this), 28, 48, 520, 24);
        list_ = place(new QListWidget(this), 28, 86, 704, 260);
        list_->setSelectionMode(QAbstractItemView::SingleSelection);
        refresh_ = place(new QPushButton(qt_text("刷新列表"), this), 28, 360, 110, 30);
        remove_ = place(new QPushButton(qt_text("移除选中设备"), this), 150, 360, 138, 30);
        remove_->setEnabled(false);
        place(new QLabel(qt_text("Agent 配对码"), this), 310, 365, 94, 22);
        code_ = place(new QLineEdit(this), 408, 360, 198, 30);
        code_->setMaxLength(longest_pairing_code);
        pair_ = place(new QPushButton(qt_text("检查并配对"), this), 618, 360, 114, 30);
        // As the default button, pair is pressed by Enter in the dialog.
        pair_->setDefault(true);
        status_ = place(new QLabel(this), 28, 404, 704, 42);
        status_->setWordWrap(true);
        logout_ = place(new QPushButton(qt_text("退出当前账号"), this), 440, 462, 138, 32);
        close_ = place(new QPushButton(qt_text("关闭"), this), 594, 462, 138, 32);

        // currentRowChanged reports -1 when no row is current, which becomes no selection.
        connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
            controller_.select(row >= 0 ? std::optional<std::size_t>(static_cast<std::size_t>(row))
                                        : std::nullopt);
        });
        connect(refresh_, &QPushButton::clicked, this, [this] { controller_.refresh(); });
        connect(remove_, &QPushButton::clicked, this, [this] { controller_.remove_selected(); });
        connect(pair_, &QPushButton::clicked, this, [this] {
            // The controller wipes this UTF-16 copy; the edit itself is emptied through
            // clear_pairing_code.
            std::u16string code = code_->text().toStdU16String();
            controller_.pair(std::move(code));
        });
        connect(logout_, &QPushButton::clicked, this, [this] { controller_.logout(); });
        connect(close_, &QPushButton::clicked, this, [this] { controller_.close(); });
    }

    // Centers over the owner's frame or, with no owner, over the primary screen's available area.
    // A negative margin is clamped to zero so the dialog starts at the area's top-left, and with
    // neither an owner nor a screen the empty rectangle places it at 0, 0.
    void place_over(const QApplication& instance, QWidget* owner) {
        QRect area;
        if (owner != nullptr) {
            area = owner->frameGeometry();
        } else if (QScreen* screen = instance.primaryScreen()) {
            area = screen->availableGeometry();
        }
        const int x_margin = (area.width() - dialog_width) / 2;
        const int y_margin = (area.height() - dialog_height) / 2;
        move(area.left() + (x_margin > 0 ? x_margin : 0),
             area.top() + (y_margin > 0 ? y_margin : 0));
    }

    void start() { controller_.start(); }
    AccountWindowResult result() const { return controller_.result(); }

    // AccountDevicesView
    void show_account(const std::string& text) override { account_->setText(qt_text(text)); }
    void show_usage(const std::string& text) override { usage_->setText(qt_text(text)); }
    void show_devices(const std::vector<std::string>& lines) override {
        // Blocks signals so the clear and refill send no currentRowChanged back into
        // controller_.select; render has already reset the selection.
        const QSignalBlocker quiet(list_);
        list_->clear();
        for (const std::string& line : lines) {
            list_->addItem(qt_text(line));
        }
        list_->setCurrentRow(-1);  // the controller starts the new list without a selection
    }
    void show_status(const std::string& text) override { status_->setText(qt_text(text)); }
    void enable(const AccountControls& controls) override {
        refresh_->setEnabled(controls.refresh);
        remove_->setEnabled(controls.remove);
        code_->setEnabled(controls.pairing);
        pair_->setEnabled(controls.pairing);
        logout_->setEnabled(controls.logout);
        close_->setEnabled(controls.close);
    }
    void clear_pairing_code() override { code_->clear(); }
    bool ask(AccountQuestion question, const std::string& text) override {
        switch (question) {
            case AccountQuestion::remove_device:
                return QMessageBox::warning(this, qt_text("Brenmarlow"), qt_text(text),
                                            QMessageBox::Yes | QMessageBox::No,
                                            QMessageBox::No) == QMessageBox::Yes;
            case AccountQuestion::confirm_pairing:
                return QMessageBox::question(this, qt_text("Brenmarlow 配对确认"), qt_text(text),
                                             QMessageBox::Yes | QMessageBox::No,
                                             QMessageBox::No) == QMessageBox::Yes;
            case AccountQuestion::logout:
                return QMessageBox::question(this, qt_text("Brenmarlow"), qt_text(text),
                                             QMessageBox::Ok | QMessageBox::Cancel,
                                             QMessageBox::Cancel) == QMessageBox::Ok;
        }
        // Reached only for a value outside the enumerators, which counts as No.
        return false;
    }
    void warn(const std::string& text) override {
        QMessageBox::warning(this, qt_text("Brenmarlow"), qt_text(text));
    }
    void post_result(std::unique_ptr<AccountOperationResult> result) override {
        // Called on the worker thread. postEvent may be used from any thread, and Qt takes
        // ownership of the event.
        QCoreApplication::postEvent(this, new AccountResultEvent(std::move(result)));
    }
    // done ends exec with the enumerator's integer as its code.
    void finish(AccountWindowResult result) override { done(static_cast<int>(result)); }

  protected:
    // The result is moved out, so the event Qt deletes afterwards holds nothing.
    void customEvent(QEvent* event) override {
        if (event->type() == AccountResultEvent::kind()) {
            controller_.on_result(std::move(static_cast<AccountResultEvent*>(event)->result));
        }
    }
    // The title bar and Escape (through reject) close like the close button: never while an
    // operation runs.
    void closeEvent(QCloseEvent* event) override {
        if (controller_.may_close()) {
            QDialog::closeEvent(event);
        } else {
            event->ignore();
        }
    }
    // Escape ends the dialog only when the controller agrees, and the controller also records the
    // result.
    void reject() override { controller_.close(); }

  private:
    // Absolute geometry; the widgets are children of the dialog, which deletes them.
    template <typename Widget>
    static Widget* place(Widget* widget, int x, int y, int width, int height) {
        widget->setGeometry(x, y, width, height);
        return widget;
    }

    QLabel* account_ = nullptr;
    QLabel* usage_ = nullptr;
    QListWidget* list_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QPushButton* remove_ = nullptr;
    QLineEdit* code_ = nullptr;
    QPushButton* pair_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* logout_ = nullptr;
    QPushButton* close_ = nullptr;
    // Last member: destroyed first, joining its worker while the dialog can still take events.
    AccountDevicesController controller_;
};

}  // namespace

// Returns 0 for closed, 1 for logout_confirmed and 2 for session_ended. Without an owner the
// dialog blocks the whole application. The first list request starts before exec, and its result
// is handled once the loop runs.
int show_account_management_window(QApplication& instance, QWidget* owner,
                                   AccountSession& session) {
    AccountDevicesDialog dialog(owner, session);
    if (owner == nullptr) {
        dialog.setWindowModality(Qt::ApplicationModal);
    }
    dialog.place_over(instance, owner);
    dialog.start();
    dialog.exec();
    if (owner != nullptr) {
        // Gives focus back to the owner once the modal dialog has ended.
        owner->activateWindow();
        owner->raise();
    }
    return static_cast<int>(dialog.result());
}

}  // namespace brenmarlow::account
