/*
 * Checks two service path helpers: one wraps an argument in double quotes so that command-line
 * splitting yields it back unchanged, and one reads a symbolic link's whole target and fails when
 * no link exists.
 */
#include "agent_service/context/service_paths.h"

#include <gtest/gtest.h>

#include "tests/support/temporary_directory.h"

namespace brenmarlow::agent_service {
namespace {

TEST(AlwaysQuoteCommandLineArgument, SplitsBackIntoTheSameArgument) {
    struct Case {
        std::string argument;
        std::string quoted;
    };
    // Backslashes are doubled only where they run into a quote or the closing quote, and each
    // embedded quote gets its own backslash. Other backslashes stay single, as in the share path.
    const std::vector<Case> cases{
        {"", R"("")"},
        {"plain", R"("plain")"},
        {R"(C:\a b\)", R"("C:\a b\\")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(x\\)", R"("x\\\\")"},
        {R"(a\\"b)", R"("a\\\\\"b")"},
        {R"(\server\share)", R"("\server\share")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(always_quote_command_line_argument(c.argument), c.quoted);
    }
}

TEST(ServiceExecutablePath, ReadsTheLinkWholeAndRefusesAMissingOne) {
    test_support::TemporaryDirectory directory;
    // A target longer than the first buffer makes the read grow it.
    const std::string target = "/opt/" + std::string(600, 'x') + "/BrenmarlowAgentService";
    const std::filesystem::path link = directory.file("exe");
    std::filesystem::create_symlink(target, link);
    EXPECT_EQ(read_executable_link(link), target);
    try {
        // A path with no link throws runtime_error with a fixed message instead of returning an
        // empty path.
        read_executable_link(directory.file("missing"));
        FAIL() << "a missing link resolved";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Could not resolve the Agent service executable path.");
    }
}

}  // namespace
}  // namespace brenmarlow::agent_service
