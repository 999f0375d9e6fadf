#pragma once
// The waiting parent's boxes: a Qt message box where a display is available, standard error
// otherwise. GUI thread.

#include "agent_installer/entry/installer_entry.h"

namespace brenmarlow::agent_installer {

void show_installer_box(const InstallerBox& box);

}  // namespace brenmarlow::agent_installer
