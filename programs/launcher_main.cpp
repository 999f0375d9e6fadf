// BrenmarlowControl, BrenmarlowShare and the generic BrenmarlowLauncher: one source built three
// times. BRENMARLOW_CONTROL_BUILD selects the control console (with the account client),
// BRENMARLOW_SHARE_BUILD the sharing-side front end; neither, the generic launcher.

#include <cstdio>
#include <string>

#include "launcher/entry/launcher_entry.h"
#include "launcher/entry/qt/entry_dialogs.h"
#include "launcher/launcher_window_entry.h"
#include "platform/qt/qt_application_scope.h"
#include "platform/x_display.h"

#if BRENMARLOW_CONTROL_BUILD
#include "launcher/account_ui/window/login_window.h"
#include "launcher/entry/control/control_sign_in.h"
#endif

namespace {

using namespace brenmarlow::launcher;

#if BRENMARLOW_CONTROL_BUILD
constexpr BuildFlavor flavor = BuildFlavor::control;

int signed_in_runs(LauncherWindowArguments& arguments, LauncherContext& context) {
    if (launcher_application() == nullptr) {
        const std::string line = "Brenmarlow: the sign-in window cannot open: " +
                                 brenmarlow::platform::display_unavailable_text() + "\n";
        std::fputs(line.c_str(), stderr);
        return 1;
    }
    ControlSignInHooks hooks = default_control_sign_in_hooks();
    hooks.sign_in = brenmarlow::account::run_account_login_window;
    hooks.ask_legacy_import = ask_entry_question;
    hooks.show_box = show_entry_box;
    hooks.run_window = run_launcher_window;
    return run_control_sign_in_loop(arguments, context, hooks);
}
#elif BRENMARLOW_SHARE_BUILD
constexpr BuildFlavor flavor = BuildFlavor::share;
#else
constexpr BuildFlavor flavor = BuildFlavor::generic;
#endif

}  // namespace

int main(int argc, char** argv) {
    // The windows' Qt ends with main, before the exit handlers run.
    const brenmarlow::platform::QtApplicationScope qt("Brenmarlow");
    LauncherEntryHooks hooks = default_entry_hooks();
    hooks.show_box = show_entry_box;
    hooks.run_window = run_launcher_window;
#if BRENMARLOW_CONTROL_BUILD
    hooks.signed_in_runs = signed_in_runs;
#endif
    return run_launcher_entry(flavor, argc, argv, hooks);
}
