/*
 * Checks strict UTF-8 decoding, lenient UTF-16 encoding, and the check for whether a process runs
 * as root.
 */
#include "agent_installer/filesystem/installer_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/test_support.h"

namespace brenmarlow::agent_installer {
namespace {

TEST(InstallerText, Utf8IsDecodedStrictlyAndEncodedLeniently) {
    EXPECT_EQ(installer_utf8_to_wide(""), u"");
    EXPECT_EQ(installer_wide_to_utf8(u""), "");
    EXPECT_EQ(installer_utf8_to_wide("Agent/共享"), u"Agent/共享");
    EXPECT_EQ(installer_wide_to_utf8(u"Agent/共享"), "Agent/共享");
    // Each of these byte strings must be refused with the same path-decoding message.
    for (const std::string& invalid : {std::string("\xC0\xAF"), std::string("a\x80"),
                                       std::string("\xED\xA0\x80"), std::string("\xE4\xB8")}) {
        EXPECT_EQ(
            test_support::error_of<std::runtime_error>([&] { installer_utf8_to_wide(invalid); }),
            "Could not decode Agent package file path.");
    }
    // Encoding does not throw on the unpaired unit; it puts replacement bytes in its place and
    // keeps the letters around it.
    const std::u16string lone{u'a', static_cast<char16_t>(0xD800), u'b'};
    EXPECT_EQ(installer_wide_to_utf8(lone),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(InstallerText, OnlyRootProcessesCountAsLocalSystem) {
    // The test's own process counts only when it runs as root. The invalid pid -1 gives false, not
    // an error.
    EXPECT_EQ(is_local_system_process(::getpid()), ::geteuid() == 0);
    EXPECT_FALSE(is_local_system_process(-1));
}

}  // namespace
}  // namespace brenmarlow::agent_installer
