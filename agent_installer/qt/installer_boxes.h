#pragma once
// The waiting parent's boxes: a Qt message box where a display is available, standard error
// otherwise. GUI thread.

#include "agent_installer/entry/installer_entry.h"

namespace brenmarlow::agent_installer {

// Qt boxes need a platform::QtApplicationScope open (main holds it); without one, or without a
// display, the box goes to standard error.
void show_installer_box(const InstallerBox& box);

}  // namespace brenmarlow::agent_installer
