#pragma once
// The control console's account set-up and sign-in loop: the release configuration, the account
// client and the session are made once; then, for as long as the operator logs out in the
// window, sign in, prepare that account's folders, offer the one-time import of the unscoped
// files and run the window for the account. Runs on the process's main thread.

#include <filesystem>
#include <functional>
#include <memory>

#include "account/account_session.h"
#include "account/http/release_config.h"
#include "launcher/entry/launcher_entry.h"

namespace brenmarlow::launcher {

inline constexpr std::u16string_view account_service_caption = u"Brenmarlow 账号服务";

struct ControlSignInHooks {
    std::function<std::filesystem::path()> account_data_root;
    std::function<account::ReleaseConfig()> release_config;
    // The session over the account client for the release, keeping its file at the path.
    std::function<std::shared_ptr<account::AccountSession>(const account::ReleaseConfig&,
                                                           const std::filesystem::path&)>
        make_session;
    // The login window: true when it closed signed in.
    std::function<bool(account::AccountSession&)> sign_in;
    std::function<account::AccountDataDirectories(const std::string& account_id)> prepare_folders;
    YesNoQuestion ask_legacy_import;
    ShowEntryBox show_box;
    RunLauncherWindow run_window;
};

// The real account root, release configuration, account client and folders; the caller adds
// the login window, the question, the boxes and the window.
ControlSignInHooks default_control_sign_in_hooks();

int run_control_sign_in_loop(LauncherWindowArguments& arguments, LauncherContext& context,
                             const ControlSignInHooks& hooks);

}  // namespace brenmarlow::launcher
