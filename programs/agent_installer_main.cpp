// BrenmarlowAgentInstaller: the installer template, and with a package overlay appended the
// deployable BrenmarlowAgentSetup.
#include <string>
#include <vector>

#include "agent_installer/config/installation_files.h"
#include "agent_installer/entry/installer_entry.h"
#include "agent_installer/orchestration/machine_installation.h"
#include "agent_installer/qt/installer_boxes.h"
#include "platform/qt/qt_application_scope.h"

namespace installer = brenmarlow::agent_installer;

int main(int argc, char** argv) {
    // The boxes' Qt ends with main, before the exit handlers run.
    const brenmarlow::platform::QtApplicationScope qt("BrenmarlowAgentInstaller");
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool elevated = installer::is_elevated_administrator();
    installer::ShowInstallerBox show = installer::show_installer_box;
    if (elevated &&
        arguments == std::vector<std::string>{std::string(installer::elevated_install_argument)}) {
        // The parent that waits for this process shows its boxes.
        show = installer::write_installer_box_to_stdout;
    } else if (elevated) {
        show = installer::write_installer_box_to_stderr;
    }
    const installer::InstallValidatedPackage install = installer::install_on_this_machine;
    const installer::InstallerActions actions{
        .is_elevated = [elevated] { return elevated; },
        .relaunch_elevated =
            [&] { return installer::relaunch_elevated(installer::installer_image_path(), show); },
        .run_installer = [&] { installer::run_installer(install, show); },
        .show = show,
        .log = [](std::string_view message) { installer::log_installer_event(message); },
    };
    return installer::installer_entry(arguments, actions);
}
