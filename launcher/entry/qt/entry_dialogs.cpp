/*
 * Sends the entry's early messages to Qt message boxes, or to standard error as a "caption: text"
 * line when launcher_application() gives no QApplication. Questions have no console form, so they
 * answer No without asking.
 */
#include "launcher/entry/qt/entry_dialogs.h"

#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include "launcher/entry/launcher_command.h"
#include "platform/qt/qt_application_scope.h"

namespace brenmarlow::launcher {
namespace {

// Builds the QString from the view's pointer and length, so the view does not need a terminating
// null.
QString qt_text(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

QApplication* launcher_application() { return platform::QtApplicationScope::application(); }

void show_entry_box(std::u16string_view caption, std::u16string_view text, EntryBoxIcon icon) {
    if (launcher_application() == nullptr) {
        // For example, caption "Error" and text "disk full" give the line "Error: disk full" plus
        // a newline. The result of the write is discarded.
        std::u16string line = std::u16string(caption) + u": " + std::u16string(text) + u"\n";
        (void)write_console_line(STDERR_FILENO, line);
        return;
    }
    if (icon == EntryBoxIcon::error) {
        QMessageBox::critical(nullptr, qt_text(caption), qt_text(text));
    } else {
        QMessageBox::warning(nullptr, qt_text(caption), qt_text(text));
    }
}

bool ask_entry_question(std::u16string_view caption, std::u16string_view text) {
    if (launcher_application() == nullptr) {
        return false;
    }
    return QMessageBox::question(nullptr, qt_text(caption), qt_text(text),
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

}  // namespace brenmarlow::launcher
