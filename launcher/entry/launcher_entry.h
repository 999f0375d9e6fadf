#pragma once
// The start of both launcher products, up to the launcher window: the command line and its
// console answers, the agent authorization channel check, the single-instance guard and, in the
// control console, the account set-up and the sign-in loop around each window run. What must
// be shown (boxes, the login window, the window itself) comes in as hooks, so everything here
// runs without a display. Runs on the process's main thread.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/build_flavor.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_window_entry.h"

namespace brenmarlow::launcher {

enum class EntryBoxIcon { error, warning };

using ShowEntryBox =
    std::function<void(std::u16string_view caption, std::u16string_view text, EntryBoxIcon icon)>;
using RunLauncherWindow = std::function<int(const LauncherWindowArguments&, bool& logged_out)>;
// The control console's part after the guard: account set-up and the sign-in loop, each
// signed-in run calling the window with `arguments` completed by the account.
using SignedInRuns = std::function<int(LauncherWindowArguments& arguments, LauncherContext&)>;

struct LauncherEntryHooks {
    std::function<void(std::u16string_view)> print;  // console output
    ShowEntryBox show_box;
    std::function<LauncherContext(BuildFlavor)> make_context;
    std::function<void(const LauncherContext&)> self_test;
    // The inherited agent authorization channel (descriptor 0) when it passes the check, else -1.
    std::function<int()> authorization_channel;
    std::function<std::filesystem::path(const LauncherContext&)> instance_folder;
    RunLauncherWindow run_window;
    SignedInRuns signed_in_runs;  // control console only
};

// The real console, context, self-test, channel check and folders; the caller adds the boxes,
// the window and (control) the sign-in loop.
LauncherEntryHooks default_entry_hooks();

// fd 0 when it is an AF_UNIX SOCK_SEQPACKET socket whose peer is root or our parent; else -1.
int stdin_authorization_channel();

inline constexpr std::u16string_view single_instance_failure_text =
    u"无法创建 Brenmarlow 单实例保护 / Could not create Brenmarlow single-instance guard.";

// The process's exit code.
int run_launcher_entry(BuildFlavor flavor, int argc, const char* const* argv,
                       const LauncherEntryHooks& hooks);

}  // namespace brenmarlow::launcher
