#pragma once
// The launcher's command line and its console answers. A launcher takes zero or one argument:
// "--self-test", "--version", "--help" or "/?" answer on the console and end the process; the
// sharing product also takes "--agent" and "--agent-authorized" (started by the agent service).
// Console output is UTF-8 on standard output. Pure apart from the console write; any thread.

#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher_window_entry.h"

namespace brenmarlow::launcher {

struct LauncherCommand {
    LauncherRunMode run_mode = LauncherRunMode::window;
    bool exits = false;  // answer on the console (or run the self-test) and end the process
    int exit_code = 0;
    std::u16string message;  // printed only when the command exits
};

// An empty product counts as "BrenmarlowLauncher", an empty executable as the same name.
LauncherCommand parse_launcher_command_line(const std::vector<std::u16string>& arguments,
                                            std::u16string_view product,
                                            std::u16string_view executable);

// The process arguments after the program path; std::runtime_error "Could not parse
// BrenmarlowLauncher arguments." when one is not valid UTF-8.
std::vector<std::u16string> command_line_arguments(int argc, const char* const* argv);

inline constexpr std::u16string_view startup_check_failed_prefix =
    u"Brenmarlow 启动检查失败 / Brenmarlow launcher startup check failed: ";
inline constexpr std::u16string_view authorization_ipc_missing_message =
    u"Brenmarlow Agent authorization IPC is missing; startup refused.";

// Writes the UTF-8 text to `fd` with one write call per chunk; false for an invalid descriptor,
// an empty text or a failed write.
bool write_console_line(int fd, std::u16string_view text);
// The text with LF appended when it does not end in one, on standard output; nothing for an
// empty text; a failure is not reported.
void print_console_message(std::u16string_view text);

}  // namespace brenmarlow::launcher
