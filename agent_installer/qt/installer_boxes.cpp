#include "agent_installer/qt/installer_boxes.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>
#include <memory>

#include "platform/x_display.h"

namespace brenmarlow::agent_installer {
namespace {

QApplication* installer_application() {
    if (auto* existing = qobject_cast<QApplication*>(QApplication::instance())) {
        return existing;
    }
    if (!platform::qt_display_reachable()) {
        return nullptr;
    }
    static int argc = 1;
    static char name[] = "BrenmarlowAgentInstaller";
    static char* argv[] = {name, nullptr};
    static std::unique_ptr<QApplication> application;
    application = std::make_unique<QApplication>(argc, argv);
    return application.get();
}

}  // namespace

void show_installer_box(const InstallerBox& box) {
    if (installer_application() == nullptr) {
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
