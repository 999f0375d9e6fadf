// The launcher entry as the products run it, with a window that only reports what it was given:
// one line on standard output, then, when ENTRY_PROBE_WAIT_ACTIVATION is set, "activated" once
// a second start has asked it to come forward. BRENMARLOW_CONTROL_BUILD selects the control
// console (without the sign-in, which its own tests cover).

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "launcher/entry/launcher_command.h"
#include "launcher/entry/launcher_entry.h"
#include "launcher/instance_activation.h"

namespace {

using namespace brenmarlow::launcher;

#if BRENMARLOW_CONTROL_BUILD
constexpr BuildFlavor flavor = BuildFlavor::control;
#else
constexpr BuildFlavor flavor = BuildFlavor::share;
#endif

int report_window(const LauncherWindowArguments& arguments, bool&) {
    const std::string line = "window mode=" + std::to_string(static_cast<int>(arguments.run_mode)) +
                             " authorized=" + (arguments.agent_authorized ? "1" : "0") +
                             " fd=" + std::to_string(arguments.agent_authorization_fd) +
                             " class=" + arguments.window_class_name + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
    if (std::getenv("ENTRY_PROBE_WAIT_ACTIVATION") == nullptr ||
        arguments.instance_activation == nullptr) {
        return 0;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool raised = false;
    arguments.instance_activation->set_handler([&] {
        std::lock_guard lock(mutex);
        raised = true;
        changed.notify_all();
    });
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return raised; });
    lock.unlock();
    arguments.instance_activation->clear_handler();
    if (!raised) return 3;
    (void)!::write(STDOUT_FILENO, "activated\n", 10);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    LauncherEntryHooks hooks = default_entry_hooks();
    hooks.show_box = [](std::u16string_view caption, std::u16string_view text, EntryBoxIcon) {
        (void)write_console_line(STDERR_FILENO,
                                 std::u16string(caption) + u": " + std::u16string(text) + u"\n");
    };
    hooks.run_window = report_window;
    hooks.signed_in_runs = [](LauncherWindowArguments& arguments, LauncherContext&) {
        bool logged_out = false;
        return report_window(arguments, logged_out);
    };
    return run_launcher_entry(flavor, argc, argv, hooks);
}
