#include "agent_installer/qt/installer_boxes.h"

#include <unistd.h>

#include <QMessageBox>
#include <QString>
#include <cstdlib>
#include <span>
#include <string>

#include "platform/fd_io.h"
#include "platform/qt/qt_application_scope.h"
#include "platform/x_display.h"

namespace brenmarlow::agent_installer {
namespace {

// Boxes land on standard error where no display is named; one that is named but cannot be
// opened is said once, so the text below is not taken for the whole story.
void tell_unreachable_display() {
    static bool told = false;
    const char* display = std::getenv("DISPLAY");
    if (told || display == nullptr || *display == 0) return;
    told = true;
    const std::string line =
        std::string(installer_box_caption) + ": " + platform::display_unavailable_text() + "\n";
    (void)platform::write_fully(STDERR_FILENO, std::as_bytes(std::span(line)));
}

}  // namespace

void show_installer_box(const InstallerBox& box) {
    if (platform::QtApplicationScope::application() == nullptr) {
        tell_unreachable_display();
        write_installer_box_to_stderr(box);
        return;
    }
    const QString caption = QString::fromUtf8(installer_box_caption.data(),
                                              static_cast<qsizetype>(installer_box_caption.size()));
    const QString text =
        QString::fromUtf8(box.text.data(), static_cast<qsizetype>(box.text.size()));
    if (box.icon == InstallerBoxIcon::error) {
        QMessageBox::critical(nullptr, caption, text);
    } else {
        QMessageBox::information(nullptr, caption, text);
    }
}

}  // namespace brenmarlow::agent_installer
