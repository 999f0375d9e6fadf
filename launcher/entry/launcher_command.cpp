/*
 * Turns the launcher's process arguments into a LauncherCommand and writes console answers.
 * Arguments are converted from UTF-8 to UTF-16, then matched exactly. With none the window runs.
 * More than one, or an unknown one, exits with code 2 and a bilingual message; the informational
 * answers exit with code 0. Console output goes back to UTF-8 and is written in a loop that
 * retries interrupted and partial writes.
 */
#include "launcher/entry/launcher_command.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <stdexcept>

#include "launcher/text_utilities.h"

namespace brenmarlow::launcher {
namespace {

constexpr std::u16string_view generic_name = u"BrenmarlowLauncher";

// Exit code 2 with a bilingual message. The argument is appended only when non-empty: product
// BrenmarlowShare and "--x" give "... Unsupported BrenmarlowShare argument: --x".
LauncherCommand unsupported(std::u16string_view product, std::u16string_view first) {
    LauncherCommand command;
    command.exits = true;
    command.exit_code = 2;
    command.message = u"不支持的 " + std::u16string(product) + u" 参数 / Unsupported " +
                      std::u16string(product) + u" argument";
    if (!first.empty()) {
        command.message += u": " + std::u16string(first);
    }
    return command;
}

// exit_code keeps its default 0, so every answer built here is a successful exit.
LauncherCommand exit_with(std::u16string message) {
    LauncherCommand command;
    command.exits = true;
    command.message = std::move(message);
    return command;
}

}  // namespace

LauncherCommand parse_launcher_command_line(const std::vector<std::u16string>& arguments,
                                            std::u16string_view product,
                                            std::u16string_view executable) {
    // Empty names fall back to the generic name, so no message shows a blank product or program.
    const std::u16string_view name = product.empty() ? generic_name : product;
    const std::u16string_view program = executable.empty() ? generic_name : executable;
    if (arguments.empty()) {
        return {};
    }
    // Checked before any match: two arguments, even two valid ones, are refused, and only the
    // first is named.
    if (arguments.size() > 1) {
        return unsupported(name, arguments.front());
    }
    const std::u16string& argument = arguments.front();
    // Self-test exits with an empty message; the entry runs the test instead of printing.
    if (argument == u"--self-test") {
        return exit_with({});
    }
    // The agent modes are accepted only under the sharing product's name; any other product gets
    // the unsupported answer.
    if (argument == u"--agent" || argument == u"--agent-authorized") {
        if (name != u"BrenmarlowShare") {
            return unsupported(name, argument);
        }
        LauncherCommand command;
        command.run_mode = LauncherRunMode::agent;
        return command;
    }
    if (argument == u"--version") {
        return exit_with(std::u16string(name) + u" 0.1.0");
    }
    if (argument == u"--help" || argument == u"/?") {
        return exit_with(u"用法 / Usage: " + std::u16string(program) +
                         u" [--self-test|--version|--help]");
    }
    return unsupported(name, argument);
}

std::vector<std::u16string> command_line_arguments(int argc, const char* const* argv) {
    std::vector<std::u16string> arguments;
    // Starts at 1 to skip the program path; a single argument that is not valid UTF-8 fails the
    // whole list.
    for (int i = 1; i < argc; ++i) {
        std::optional<std::u16string> text = try_utf8_to_wide(argv[i]);
        if (!text) {
            throw std::runtime_error("Could not parse BrenmarlowLauncher arguments.");
        }
        arguments.push_back(std::move(*text));
    }
    return arguments;
}

bool write_console_line(int fd, std::u16string_view text) {
    if (fd < 0 || text.empty()) {
        return false;
    }
    const std::string bytes = wide_to_utf8(text);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Interrupted before anything was written: try the same remaining bytes again.
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // A zero-byte write counts as a failure, so the loop cannot spin without progress.
        if (wrote <= 0) {
            return false;
        }
        // A partial write moves the offset forward, and the rest is written on the next round.
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

void print_console_message(std::u16string_view text) {
    if (text.empty()) {
        return;
    }
    std::u16string line(text);
    // The text is non-empty here, so back() is valid; LF is added only when it is missing, so a
    // line is never doubled.
    if (line.back() != u'\n') {
        line.push_back(u'\n');
    }
    (void)write_console_line(STDOUT_FILENO, line);
}

}  // namespace brenmarlow::launcher
