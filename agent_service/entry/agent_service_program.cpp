/*
 * Maps the command line to one program mode and runs it, with every outside effect (message boxes,
 * the uninstall context, the service body, the service-manager check, standard input and standard
 * error) reached through ProgramSeams. program_mode picks the mode from the argument count and
 * exact text, and run_agent_service_program switches on that mode. The uninstall modes and the
 * helper turn any std::exception into exit 1 and show it only when interactive. The message mode
 * reads a bounded title and text from input, and the service mode refuses with exit 2 unless the
 * manager started it.
 */
#include "agent_service/entry/agent_service_program.h"

#include <iterator>
#include <ostream>
#include <stdexcept>

#include "agent_service/entry/pairing_display.h"

namespace brenmarlow::agent_service {
namespace {

// Cap on the bytes read from standard input for --show-message; anything past 65536 bytes is left
// unread, so an oversized message is shown truncated rather than failing.
constexpr std::size_t show_message_limit = 65536;

// The box text is the uninstall failure prefix followed by the exception's what() text, under the
// uninstall caption.
void show_failure(MessagePresenter& presenter, const std::exception& failure) {
    presenter.show(uninstall_caption, std::string(uninstall_failure_prefix) + failure.what(),
                   MessageIcon::error);
}

}  // namespace

// Only an exact single argument or the three-entry helper form selects a special mode; anything
// else falls through to the service, e.g. no arguments, an unknown flag, or {"--uninstall", "x"},
// which has two entries.
ProgramMode program_mode(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1) {
        const std::string& only = arguments.front();
        if (only == "--self-test" || only == "--version") return ProgramMode::nothing;
        if (only == "--uninstall") return ProgramMode::uninstall;
        if (only == "--uninstall-elevated") return ProgramMode::uninstall_elevated;
        if (only == "--uninstall-quiet") return ProgramMode::uninstall_quiet;
        if (only == "--uninstall-elevated-quiet") return ProgramMode::uninstall_elevated_quiet;
        if (only == show_message_argument) return ProgramMode::show_message;
    }
    // Only the count and the first entry are checked here; the pid and flag values are checked
    // later by parse_helper_arguments.
    if (arguments.size() == 3 && arguments.front() == "--uninstall-helper")
        return ProgramMode::uninstall_helper;
    return ProgramMode::service;
}

HelperArguments parse_helper_arguments(const std::string& parent_pid, const std::string& flag,
                                       bool elevated) {
    // The flag is checked before elevation, so a bad flag is reported even when not running as
    // administrator.
    if (flag != "1" && flag != "0")
        throw std::invalid_argument("Agent uninstall helper interaction flag is invalid.");
    if (!elevated)
        throw std::runtime_error("Agent uninstall helper is not running as administrator.");
    if (parent_pid.empty())
        throw std::invalid_argument("Agent uninstall helper parent process id is missing.");
    std::size_t used = 0;
    // std::stoull throws its own std::invalid_argument or std::out_of_range for text with no
    // digits or for overflow, not the messages below.
    const unsigned long long value = std::stoull(parent_pid, &used, 10);
    // The parsed length must cover the whole string, so "12x" is rejected, and the range 1 to
    // 4294967295 excludes zero, e.g. "0" and "4294967296" both throw.
    if (used != parent_pid.size() || value < 1 || value > 4294967295ULL)
        throw std::invalid_argument("Agent uninstall helper parent process id is invalid.");
    return HelperArguments{static_cast<pid_t>(value), flag == "1"};
}

int run_agent_service_program(const std::vector<std::string>& arguments, ProgramSeams& seams) {
    const ProgramMode mode = program_mode(arguments);
    switch (mode) {
        case ProgramMode::nothing:
            return 0;
        case ProgramMode::uninstall:
        case ProgramMode::uninstall_elevated:
        case ProgramMode::uninstall_quiet:
        case ProgramMode::uninstall_elevated_quiet: {
            // Only the two non-quiet modes are interactive; the quiet ones never show a box, even
            // on failure.
            const bool interactive =
                mode == ProgramMode::uninstall || mode == ProgramMode::uninstall_elevated;
            const bool elevated_request = mode == ProgramMode::uninstall_elevated ||
                                          mode == ProgramMode::uninstall_elevated_quiet;
            // The presenter is made outside the try, so a failure to create it propagates to the
            // caller instead of becoming exit 1.
            const auto presenter = seams.presenter();
            try {
                UninstallContext context = seams.uninstall_context();
                return run_uninstall(interactive, elevated_request, context, *presenter);
            } catch (const std::exception& failure) {
                if (interactive) show_failure(*presenter, failure);
                return 1;
            }
        }
        case ProgramMode::uninstall_helper: {
            // Read straight from the argument before any parsing, so a failure in parsing can
            // still be shown when the flag was "1"; any other value, even an invalid one like "2",
            // counts as quiet.
            const bool interactive = arguments[2] == "1";
            const auto presenter = seams.presenter();
            try {
                UninstallContext context = seams.uninstall_context();
                const HelperArguments helper =
                    parse_helper_arguments(arguments[1], arguments[2], context.elevated);
                run_uninstall_helper(helper.parent_pid, context);
                if (interactive)
                    presenter->show(uninstall_caption, uninstall_success_text,
                                    MessageIcon::information);
                return 0;
            } catch (const std::exception& failure) {
                if (interactive) show_failure(*presenter, failure);
                return 1;
            }
        }
        case ProgramMode::show_message: {
            std::string input;
            // A null input leaves the string empty, which parses to an empty title and empty text.
            if (seams.input != nullptr) {
                // Reads raw characters, line feeds included, until end of input or the limit.
                std::istreambuf_iterator<char> from(*seams.input), end;
                while (from != end && input.size() < show_message_limit) input.push_back(*from++);
            }
            const auto [title, text] = parse_show_message_input(input);
            seams.presenter()->show(title, text, MessageIcon::information);
            return 0;
        }
        case ProgramMode::service:
            // Started by hand: the hint goes to errors when that stream is set, and the service
            // body never runs.
            if (!seams.started_by_manager()) {
                if (seams.errors != nullptr) *seams.errors << installer_hint << std::endl;
                return 2;
            }
            return seams.run_service();
    }
    // Reached only if mode holds a value outside the enumerators.
    return 1;
}

}  // namespace brenmarlow::agent_service
