/*
 * Builds the control console's real sign-in hooks and runs its sign-in loop. The account root,
 * release configuration and session are set up once, then each pass signs in, prepares that
 * account's folders, offers the legacy import and runs the window. A logout from the window starts
 * another pass. Setup and folder failures show an error box and end with 1, while a failed import
 * only warns. The window arguments borrow raw pointers to the session and configuration only for
 * one window run and are cleared as soon as it returns.
 */
#include "launcher/entry/control/control_sign_in.h"

#include <exception>

#include "account/account_api_client.h"
#include "account/account_data_folders.h"
#include "account/protected_session_file.h"
#include "platform/secret_file.h"

namespace brenmarlow::launcher {
namespace {

constexpr std::u16string_view legacy_import_failure_caption = u"Brenmarlow 旧配置导入";

}  // namespace

ControlSignInHooks default_control_sign_in_hooks() {
    ControlSignInHooks hooks;
    // Wrapped in a lambda so the root is resolved when the loop runs, not when the hooks are
    // built.
    hooks.account_data_root = [] { return account::account_data_root(); };
    hooks.release_config = account::build_release_config;
    // Each session gets its own account API client tagged with the control build identifier, and
    // the shared pointer to that client is moved into the session.
    hooks.make_session = [](const account::ReleaseConfig& config,
                            const std::filesystem::path& session_file) {
        auto api = std::make_shared<account::AccountApiClient>(
            config, std::string(account::control_build_identifier));
        return std::make_shared<account::AccountSession>(std::move(api), session_file);
    };
    hooks.prepare_folders = [](const std::string& account_id) {
        return account::prepare_account_data_directories(account_id, true);
    };
    return hooks;
}

int run_control_sign_in_loop(LauncherWindowArguments& arguments, LauncherContext& context,
                             const ControlSignInHooks& hooks) {
    // Both are held for the whole loop, across logouts, so the raw pointers handed to the window
    // stay valid during each run.
    std::shared_ptr<const account::ReleaseConfig> config;
    std::shared_ptr<account::AccountSession> session;
    try {
        const std::filesystem::path root = hooks.account_data_root();
        // The root is created before the session is made, so the session file at root /
        // protected_session_file_name has a folder.
        platform::create_private_directories(root);
        config = std::make_shared<const account::ReleaseConfig>(hooks.release_config());
        session =
            hooks.make_session(*config, root / std::string(account::protected_session_file_name));
    } catch (const std::exception& error) {
        hooks.show_box(account_service_caption, operation_failed_message(error),
                       EntryBoxIcon::error);
        return 1;
    }

    // Each pass is one signed-in window run; only a logout reported by the window leads to another
    // pass.
    for (;;) {
        // The login window is skipped when the session is already signed in; closing it without
        // signing in ends with 0.
        if (!session->is_signed_in() && !hooks.sign_in(*session)) {
            return 0;
        }
        const account::AccountSessionSnapshot snapshot = session->snapshot();
        // Re-checked on the snapshot: if it does not show a signed-in account, the loop ends with
        // 1 instead of going back to the login window.
        if (!snapshot.signed_in) {
            return 1;
        }
        // A bad id or a planted link must not start a window on the wrong folders; the session
        // stays, so the next start signs in silently once the folder is repaired.
        try {
            context.active_account = hooks.prepare_folders(snapshot.account_id);
        } catch (const std::exception& error) {
            hooks.show_box(account_service_caption, operation_failed_message(error),
                           EntryBoxIcon::error);
            return 1;
        }
        try {
            // Import failures are only a warning; the window still runs for the account.
            import_legacy_settings(context, hooks.ask_legacy_import);
        } catch (const std::exception& error) {
            hooks.show_box(legacy_import_failure_caption, operation_failed_message(error),
                           EntryBoxIcon::warning);
        }
        arguments.account_session = session.get();
        arguments.release_config = config.get();
        arguments.active_account = context.active_account;
        bool logged_out = false;
        const int code = hooks.run_window(arguments, logged_out);
        // Cleared right after the run, so neither a return nor a later pass leaves the arguments
        // pointing at the session or an old account.
        arguments.account_session = nullptr;
        arguments.release_config = nullptr;
        arguments.active_account.reset();
        if (!logged_out) {
            return code;
        }
        // Discarding the session makes the next pass show the login window again; dropping the
        // active account keeps the old account's folders from being reused.
        session->discard();
        context.active_account.reset();
    }
}

}  // namespace brenmarlow::launcher
