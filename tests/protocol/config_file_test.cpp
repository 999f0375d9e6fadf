/*
 * Tests the secret-file and config-path helpers on real files in a TemporaryDirectory.
 * read_secret_file must accept only regular, non-symlink files whose mode keeps others from
 * reading and everyone but the owner from writing. It trims surrounding whitespace, refuses a
 * blank result, and names the label passed as its second argument in every refusal.
 * read_private_file returns the content untrimmed, and resolve_config_relative_path joins relative
 * values to the config file's directory.
 */
#include "protocol/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/support/temporary_directory.h"
#include "tests/support/test_support.h"

namespace brenmarlow::protocol {
namespace {

using test_support::error_of;
using test_support::TemporaryDirectory;

TEST(SecretFile, AcceptsPrivateRegularFilesAndTrimsThem) {
    TemporaryDirectory directory;
    // Leading spaces and the trailing CR LF are trimmed; the interior newline in the next file
    // stays.
    EXPECT_EQ(read_secret_file(directory.write("a.token", "  abc\r\n", 0600), "--token-file"),
              "abc");
    // Group read is the documented service set-up (0640 root:brenmarlow).
    EXPECT_EQ(read_secret_file(directory.write("b.token", "x\ny\n", 0640), "token_file"), "x\ny");
    // 0400 shows that a file its owner cannot write is still accepted.
    EXPECT_EQ(read_secret_file(directory.write("c.token", "owner-only", 0400), "token_file"),
              "owner-only");
}

TEST(SecretFile, RefusesUnsafeFilesWithASentenceNamingPathAndMode) {
    TemporaryDirectory directory;
    const std::string target = directory.write("real.token", "secret");
    const std::string link = directory.file("link.token");
    // The refusal must come from the link itself, whatever its target holds.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string fifo = directory.file("fifo.token");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = directory.file("folder.token");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // 0644 lets others read, 0660 lets the group write and 0602 lets others write; each breaks the
    // rule in the sentence below.
    const std::string world = directory.write("world.token", "secret", 0644);
    const std::string group_write = directory.write("group.token", "secret", 0660);
    const std::string other_write = directory.write("other.token", "secret", 0602);
    // The file holds only whitespace, so trimming leaves nothing and it counts as empty.
    const std::string blank = directory.write("blank.token", " \r\n\t");

    const std::string mode_rule =
        "; a secret file must not be readable by others or writable by anyone but its owner "
        "(use mode 0600 or 0640).";
    struct Case {
        std::string path;
        std::string expected;
    };
    const Case cases[] = {
        {link, "token_file must not be a symbolic link: " + link},
        {fifo, "token_file must be a regular file: " + fifo},
        {folder, "token_file must be a regular file: " + folder},
        {world, "token_file " + world + " has mode 0644" + mode_rule},
        {group_write, "token_file " + group_write + " has mode 0660" + mode_rule},
        {other_write, "token_file " + other_write + " has mode 0602" + mode_rule},
        {blank, "token_file cannot be empty: " + blank},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        // Each message starts with the label given here, not with a fixed name.
        EXPECT_EQ(error_of<std::invalid_argument>([&] { read_secret_file(c.path, "token_file"); }),
                  c.expected);
        // A FIFO without a writer would block an ordinary open for ever.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    const std::string absent = directory.file("absent.token");
    // A missing file raises runtime_error, not invalid_argument, and the message carries the
    // system error text in parentheses.
    EXPECT_EQ(error_of<std::runtime_error>([&] { read_secret_file(absent, "token_file"); }),
              "Cannot open token_file: " + absent + " (No such file or directory)");
}

TEST(SecretFile, PrivateFileKeepsTheWholeContent) {
    TemporaryDirectory directory;
    WipedText content;
    // Unlike read_secret_file, this keeps the leading space, the blank line and the trailing
    // newline.
    read_private_file(directory.write("devices", " a=1\n\nb=2 \n", 0640), "device_tokens_file",
                      content.text);
    EXPECT_EQ(content.text, " a=1\n\nb=2 \n");
}

TEST(ConfigRelativePath, AbsoluteStaysRelativeFollowsTheFile) {
    struct Case {
        const char* config;
        const char* value;
        const char* expected;
    };
    // Relative values are joined to the config file's directory and then normalised: .. climbs out
    // of /etc/brenmarlow, ./a/.. collapses, and a config with no directory leaves the value as is.
    const Case cases[] = {
        {"/etc/brenmarlow/client.conf", "secrets/server.token",
         "/etc/brenmarlow/secrets/server.token"},
        {"/etc/brenmarlow/client.conf", "../x.token", "/etc/x.token"},
        {"/etc/brenmarlow/client.conf", "/var/lib/x.token", "/var/lib/x.token"},
        {"client.conf", "x.token", "x.token"},
        {"conf/client.conf", "./a/../x.token", "conf/x.token"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_config_relative_path(c.config, c.value), c.expected) << c.value;
    }
}

}  // namespace
}  // namespace brenmarlow::protocol
