/*
 * Checks parse_launcher_command_line against a table of argument lists and product names. It also
 * covers command_line_arguments, which turns argv after the program name into UTF-16 and throws on
 * bytes that are not UTF-8. Finally it covers write_console_line, which writes UTF-8 text with a
 * single line feed to a descriptor and reports whether anything was written.
 */
#include "launcher/entry/launcher_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "launcher/text_utilities.h"

namespace brenmarlow::launcher {
namespace {

// One row gives the arguments, a product name used both as product and executable, and the command
// fields the parser must return.
struct CommandCase {
    std::vector<std::u16string> arguments;
    std::u16string product;
    bool exits;
    LauncherRunMode run_mode;
    int exit_code;
    std::u16string message;
};

TEST(LauncherCommandTest, EachArgumentGivesItsRunModeExitCodeAndMessage) {
    const std::u16string control = u"BrenmarlowControl";
    const std::u16string share = u"BrenmarlowShare";
    // The rows show several rules: only whole, case-sensitive arguments are accepted, and agent
    // arguments only for the share product. An empty product name refuses under the generic
    // launcher name. An empty first argument refuses without naming it. A second argument makes
    // even a valid first one refused.
    const std::vector<CommandCase> cases = {
        {{}, control, false, LauncherRunMode::window, 0, u""},
        {{u"--self-test"}, share, true, LauncherRunMode::window, 0, u""},
        {{u"--version"}, control, true, LauncherRunMode::window, 0, u"BrenmarlowControl 0.1.0"},
        {{u"--version"}, share, true, LauncherRunMode::window, 0, u"BrenmarlowShare 0.1.0"},
        {{u"--help"},
         share,
         true,
         LauncherRunMode::window,
         0,
         u"用法 / Usage: BrenmarlowShare [--self-test|--version|--help]"},
        {{u"/?"},
         control,
         true,
         LauncherRunMode::window,
         0,
         u"用法 / Usage: BrenmarlowControl [--self-test|--version|--help]"},
        {{u"--agent"}, share, false, LauncherRunMode::agent, 0, u""},
        {{u"--agent-authorized"}, share, false, LauncherRunMode::agent, 0, u""},
        {{u"--agent"},
         control,
         true,
         LauncherRunMode::window,
         2,
         u"不支持的 BrenmarlowControl 参数 / Unsupported BrenmarlowControl argument: --agent"},
        {{u"--agent"},
         u"",
         true,
         LauncherRunMode::window,
         2,
         u"不支持的 BrenmarlowLauncher 参数 / Unsupported BrenmarlowLauncher argument: --agent"},
        {{u"--help", u"--version"},
         share,
         true,
         LauncherRunMode::window,
         2,
         u"不支持的 BrenmarlowShare 参数 / Unsupported BrenmarlowShare argument: --help"},
        {{u"", u"x"},
         share,
         true,
         LauncherRunMode::window,
         2,
         u"不支持的 BrenmarlowShare 参数 / Unsupported BrenmarlowShare argument"},
        {{u"--VERSION"},
         share,
         true,
         LauncherRunMode::window,
         2,
         u"不支持的 BrenmarlowShare 参数 / Unsupported BrenmarlowShare argument: --VERSION"},
    };
    for (const CommandCase& c : cases) {
        const std::u16string executable = c.product;
        const LauncherCommand command =
            parse_launcher_command_line(c.arguments, c.product, executable);
        // Failures are labelled with the first argument, or (none) for an empty list.
        const std::string label = c.arguments.empty() ? "(none)" : wide_to_utf8(c.arguments[0]);
        EXPECT_EQ(command.exits, c.exits) << label;
        EXPECT_EQ(command.run_mode, c.run_mode) << label;
        EXPECT_EQ(command.exit_code, c.exit_code) << label;
        EXPECT_EQ(command.message, c.message) << label;
    }
}

TEST(LauncherCommandTest, ArgumentsThatAreNotUtf8AreRefused) {
    const char* good[] = {"prog", "--version"};
    EXPECT_EQ(command_line_arguments(2, good), std::vector<std::u16string>{u"--version"});
    // 0xff never occurs in UTF-8, so the conversion throws instead of returning a damaged
    // argument.
    const char* bad[] = {"prog", "--ver\xff"};
    EXPECT_THROW(command_line_arguments(2, bad), std::runtime_error);
}

TEST(LauncherCommandTest, ConsoleLinesAreUtf8WithOneLineFeed) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // The text already ends in a line feed, and only one line feed is written. An empty line and a
    // closed or negative descriptor both return false and write nothing.
    EXPECT_TRUE(write_console_line(ends[1], u"用法\n"));
    EXPECT_FALSE(write_console_line(ends[1], u""));
    EXPECT_FALSE(write_console_line(-1, u"x"));
    ::close(ends[1]);
    char buffer[64];
    const ssize_t size = ::read(ends[0], buffer, sizeof buffer);
    ::close(ends[0]);
    // Only the first write reached the pipe: its UTF-8 bytes followed by exactly one line feed.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(size)), "\xe7\x94\xa8\xe6\xb3\x95\n");
}

}  // namespace
}  // namespace brenmarlow::launcher
