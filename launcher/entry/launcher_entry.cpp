#include "launcher/entry/launcher_entry.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>

#include "launcher/entry/launcher_command.h"
#include "launcher/entry/launcher_self_test.h"
#include "launcher/entry/single_instance.h"
#include "launcher/instance_activation.h"
#include "launcher/text_utilities.h"
#include "platform/process_job.h"
#include "protocol/authorization/agent_authorization_ipc.h"

namespace brenmarlow::launcher {

int stdin_authorization_channel() {
    return agent_authorization_ipc::is_usable_channel(STDIN_FILENO, ::getppid()) ? STDIN_FILENO
                                                                                 : -1;
}

LauncherEntryHooks default_entry_hooks() {
    LauncherEntryHooks hooks;
    hooks.print = print_console_message;
    hooks.make_context = make_launcher_context;
    hooks.self_test = [](const LauncherContext& context) { run_launcher_self_test(context); };
    hooks.authorization_channel = stdin_authorization_channel;
    hooks.instance_folder = [](const LauncherContext& context) {
        return single_instance_folder(context.data_directory);
    };
    return hooks;
}

int run_launcher_entry(BuildFlavor flavor, int argc, const char* const* argv,
                       const LauncherEntryHooks& hooks) {
    const std::u16string product = product_name(flavor);
    LauncherContext context;
    LauncherCommand command;
    int authorization_fd = -1;
    try {
        const std::vector<std::u16string> arguments = command_line_arguments(argc, argv);
        command = parse_launcher_command_line(arguments, product, product_executable_name(flavor));
        // Refused before the run mode is looked at: without its channel an authorized agent
        // start never reaches a lock or a window, whatever the product.
        if (arguments.size() == 1 && arguments.front() == u"--agent-authorized") {
            // Run for the session user with the agent group's secrets: that user may not attach
            // to it or read its memory. Its non-readable image already did this at exec; this
            // keeps it so where the image is readable.
            ::prctl(PR_SET_DUMPABLE, 0);
            // Started with the agent group as effective group, it lost its death signal at exec.
            if (!platform::rearm_death_signal()) return 2;
            authorization_fd = hooks.authorization_channel();
            if (authorization_fd < 0) {
                hooks.print(authorization_ipc_missing_message);
                return 2;
            }
        }
        if (command.exits) {
            if (!arguments.empty() && arguments.front() == u"--self-test") {
                hooks.self_test(hooks.make_context(flavor));
            } else {
                hooks.print(command.message);
            }
            return command.exit_code;
        }
        context = hooks.make_context(flavor);
    } catch (const std::exception& error) {
        hooks.print(std::u16string(startup_check_failed_prefix) + exception_message(error));
        return 2;
    }

    InstanceActivation activation;
    std::optional<SingleInstanceGuard> guard;
    const std::string instance_name = single_instance_name(product, authorization_fd >= 0);
    if (!instance_name.empty()) {
        try {
            guard.emplace(hooks.instance_folder(context), instance_name);
        } catch (const std::exception&) {
            hooks.show_box(product_display_name(flavor), single_instance_failure_text,
                           EntryBoxIcon::error);
            return 1;
        }
        if (!guard->owner()) {
            (void)guard->activate_owner();
            return 0;
        }
        // Without the socket only the bringing forward is lost; the guard still holds.
        (void)guard->listen([&activation] { activation.activate(); });
    }

    LauncherWindowArguments arguments;
    arguments.run_mode = command.run_mode;
    arguments.agent_authorized = authorization_fd >= 0;
    arguments.agent_authorization_fd = authorization_fd;
    arguments.window_class_name = wide_to_utf8(launcher_window_class_name(product));
    arguments.instance_activation = guard ? &activation : nullptr;
    if (is_control_build(flavor)) {
        return hooks.signed_in_runs(arguments, context);
    }
    bool logged_out = false;  // only the control console logs out
    return hooks.run_window(arguments, logged_out);
}

}  // namespace brenmarlow::launcher
