#pragma once
// The hand-over from the launcher entry (programs/) to the launcher window. The entry calls it on
// the process's main thread, which becomes the window's UI thread; the Qt window implements it.

#include <optional>
#include <string>

#include "launcher/launcher_records.h"

namespace brenmarlow::account {
class AccountSession;
struct ReleaseConfig;
}  // namespace brenmarlow::account

namespace brenmarlow::launcher {

class InstanceActivation;

enum class LauncherRunMode : int {
    window = 0,
    agent = 1,  // "--agent" or "--agent-authorized": started by the agent service, opens hidden
};

struct LauncherWindowArguments {
    LauncherRunMode run_mode = LauncherRunMode::window;
    bool agent_authorized = false;
    // The agent authorization channel (an AF_UNIX SOCK_SEQPACKET descriptor checked by the entry)
    // when started "--agent-authorized"; -1 otherwise. The window owns it from here on.
    int agent_authorization_fd = -1;
    bool start_minimized = false;
    std::string window_class_name;
    // Control build only; null in the sharing build.
    account::AccountSession* account_session = nullptr;
    const account::ReleaseConfig* release_config = nullptr;
    // The signed-in account's folders (control build): the window's paths rules use them.
    std::optional<AccountDataPaths> active_account;
    // A second start of the same product asks this window to come forward: the window sets a
    // handler while it is shown and clears it before it goes (launcher/instance_activation.h).
    // Null when the product keeps no single instance.
    InstanceActivation* instance_activation = nullptr;
};

// Runs one launcher window until it closes; returns the process exit code (the event loop's).
// Sets `logged_out` when the operator logged out in the control build; the entry then signs in
// again and calls it anew (one QApplication per process, a new window per call).
int run_launcher_window(const LauncherWindowArguments& arguments, bool& logged_out);

}  // namespace brenmarlow::launcher
