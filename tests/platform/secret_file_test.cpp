/*
 * Tests reading, replacing and wiping secrets. read_secret_file gives an empty string for a
 * missing file, a link or a directory, and trims surrounding whitespace. replace_secret_file makes
 * parent folders 0700 and the file 0600 whatever the umask, replaces a planted link instead of
 * writing through it, names the secret in its error and leaves nothing behind on failure, and
 * under concurrent writers leaves one whole file. wipe_secret empties the string.
 */
#include "platform/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "tests/platform/temp_folder.h"
#include "tests/support/test_support.h"

namespace brenmarlow::platform {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_test_file;
using test_support::TempFolder;
using test_support::write_test_file;

TEST(SecretFile, ReadsTrimmedAndNeverFollowsALink) {
    TempFolder folder;
    const fs::path path = folder.path() / "token";
    // A missing file yields an empty string instead of an error.
    EXPECT_EQ(read_secret_file(path, "token"), "");  // missing
    // Leading blank and CR/LF on both sides are trimmed away.
    write_test_file(path, " \r\nvalue-1\r\n");
    EXPECT_EQ(read_secret_file(path, "token"), "value-1");

    const fs::path link = folder.path() / "link";
    fs::create_symlink(path, link);
    // The link points at a readable secret, yet the result is empty, so links are never followed.
    EXPECT_EQ(read_secret_file(link, "token"), "");
    fs::create_directory(folder.path() / "dir");
    EXPECT_EQ(read_secret_file(folder.path() / "dir", "token"), "");
}

TEST(SecretFile, ReplacesPrivatelyAndAtomically) {
    TempFolder folder;
    const fs::path path = folder.path() / "a" / "b" / "secret";
    ::umask(0);  // a permissive umask must not widen the modes
    // Every folder created on the way, a and b, must be 0700 and the file 0600 even with umask 0.
    replace_secret_file(path, "first\n", "secret");
    ::umask(022);
    EXPECT_EQ(read_test_file(path), "first\n");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(folder.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(path.parent_path()), 0700u);

    // A link planted at the path is replaced; its target keeps its content.
    const fs::path target = folder.path() / "target";
    // The link's target is a separate file whose content must survive.
    write_test_file(target, "kept");
    fs::remove(path);
    fs::create_symlink(target, path);
    replace_secret_file(path, "second\n", "secret");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_test_file(target), "kept");
    EXPECT_EQ(read_test_file(path), "second\n");
    // Exactly one entry remains in the folder, so no temporary file is left next to the secret.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}), 1);

    // A folder that cannot be written: the error names the file, nothing is left behind.
    const fs::path locked = folder.path() / "locked";
    fs::create_directory(locked);
    // Read and execute only: creating a file inside fails for an ordinary user, while root ignores
    // the mode, hence the guard.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {
        // The message is built from the name passed in, here "LAN server token".
        EXPECT_EQ(test_support::error_of<std::runtime_error>(
                      [&] { replace_secret_file(locked / "secret", "x", "LAN server token"); }),
                  "Cannot create the LAN server token file.");
    }
    // Write access is restored so the folder can be listed and removed; is_empty shows no partial
    // file was left.
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_empty(locked));
}

TEST(SecretFile, ConcurrentReplacementsLeaveOneWholeFile) {
    TempFolder folder;
    const fs::path path = folder.path() / "secret";
    std::vector<std::thread> writers;
    // Eight threads each write 4096 copies of their own letter; a torn or interleaved write would
    // mix letters or change the length.
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            replace_secret_file(path, std::string(4096, static_cast<char>('a' + i)), "secret");
        });
    }
    for (std::thread& writer : writers) writer.join();
    const std::string content = read_test_file(path);
    ASSERT_EQ(content.size(), 4096u);
    EXPECT_EQ(content, std::string(4096, content[0]));
    // One entry only: none of the writers left a temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), {}), 1);
}

TEST(SecretFile, WipeClearsTheWholeAllocation) {
    std::string secret(64, 's');
    // Shrinking the size leaves 's' bytes past the new end in the same allocation for wipe_secret
    // to clear.
    secret.resize(8);
    wipe_secret(secret);
    EXPECT_TRUE(secret.empty());
    secret.resize(secret.capacity());
    EXPECT_EQ(secret.find('s'), std::string::npos);
}

}  // namespace
}  // namespace brenmarlow::platform
