#pragma once
// The launcher window's "generate agent setup" action: the relay connection the agent will use
// (the account's central relay, or the LAN relay first with the public relay behind it), the
// setup program written into the lan-agent folder, the connection fields saved to match it and
// the file shown in the file manager.
//
// Threading: the launcher window's thread, synchronously from start to the final box (it may
// wait while the LAN relay starts).

#include "launcher/ui/launcher_window.h"
#include "platform/file_reveal.h"

namespace brenmarlow::launcher {

// Failures end the action with "操作失败 / Operation failed:\r\n" and the error's text on the
// status line and in an error box; nothing is thrown.
void generate_agent_setup(LauncherWindow& window, platform::FileReveal& reveal);
// The same with the desktop's file manager.
void generate_agent_setup(LauncherWindow& window);

}  // namespace brenmarlow::launcher
