// The control console as BrenmarlowControl runs it (the same entry, window, painters and launcher
// core, built beside BrenmarlowServer so that it starts its own LAN relay), except that the
// window runs without an account session: the console's LAN-only mode, which the product reaches
// only from its account sign-in.

#include "launcher/entry/launcher_entry.h"
#include "launcher/entry/qt/entry_dialogs.h"
#include "launcher/launcher_window_entry.h"
#include "platform/qt/qt_application_scope.h"

int main(int argc, char** argv) {
    using namespace brenmarlow::launcher;
    const brenmarlow::platform::QtApplicationScope qt("Brenmarlow");
    LauncherEntryHooks hooks = default_entry_hooks();
    hooks.show_box = show_entry_box;
    hooks.run_window = run_launcher_window;
    hooks.signed_in_runs = [](LauncherWindowArguments& arguments, LauncherContext&) {
        bool logged_out = false;
        return run_launcher_window(arguments, logged_out);
    };
    return run_launcher_entry(BuildFlavor::control, argc, argv, hooks);
}
