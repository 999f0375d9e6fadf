/*
 * Carries out the launcher's dialog requests with Qt modal message boxes, file dialogs and the
 * account window, all parented to owner_. Because owner_ is a QPointer, it reads as null once that
 * widget has been destroyed. Only `message_box` falls back to the caption given at construction
 * when the caption passed in is empty.
 */
#include "launcher/ui/window/qt_launcher_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

#include "launcher/account_ui/window/account_devices_window.h"

namespace brenmarlow::launcher {
namespace {

QString q(std::u16string_view text) {
    // The view is converted by its length, so it needs no terminating zero.
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

const QString all_files_filter = QStringLiteral("所有文件 / All files (*)");

}  // namespace

void QtLauncherDialogs::message_box(std::u16string_view caption, std::u16string_view text,
                                    MessageIcon icon) {
    // error maps to Critical and warning to Warning; every other icon shows as Information.
    const QMessageBox::Icon shown = icon == MessageIcon::error     ? QMessageBox::Critical
                                    : icon == MessageIcon::warning ? QMessageBox::Warning
                                                                   : QMessageBox::Information;
    QMessageBox box(shown, q(caption.empty() ? std::u16string_view(caption_) : caption), q(text),
                    QMessageBox::Ok, owner_.data());
    box.exec();
}

bool QtLauncherDialogs::ask_yes_no(std::u16string_view caption, std::u16string_view text) {
    QMessageBox box(QMessageBox::Question, q(caption), q(text), QMessageBox::Yes | QMessageBox::No,
                    owner_.data());
    // No is the default button, so pressing Enter declines.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

std::filesystem::path QtLauncherDialogs::choose_file() {
    const QString path =
        QFileDialog::getOpenFileName(owner_.data(), QString(), QString(), all_files_filter);
    // A cancelled dialog returns an empty path, which callers can test with empty().
    return path.isEmpty() ? std::filesystem::path() : std::filesystem::path(path.toStdString());
}

std::vector<std::filesystem::path> QtLauncherDialogs::choose_files() {
    std::vector<std::filesystem::path> paths;
    for (const QString& path :
         QFileDialog::getOpenFileNames(owner_.data(), QString(), QString(), all_files_filter)) {
        paths.emplace_back(path.toStdString());
    }
    return paths;
}

int QtLauncherDialogs::account_window(account::AccountSession& session) {
    // The account window needs the QApplication object, obtained from the core application
    // instance by cast.
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    return account::show_account_management_window(*application, owner_.data(), session);
}

}  // namespace brenmarlow::launcher
