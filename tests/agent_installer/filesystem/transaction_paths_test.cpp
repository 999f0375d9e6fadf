/*
 * Checks how transaction sibling paths follow from a live folder and a 128-bit id, and the
 * directory identity helpers. These capture an object's identity, rename a folder only while it is
 * still that object, and digest a tree so that any change shows. Races are played out through a
 * FileProbe that acts inside the code's own statx calls.
 */
#include "agent_installer/filesystem/transaction_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <string>

#include "tests/support/temporary_directory.h"
#include "tests/support/test_support.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

template <typename Call>
std::string error_of(Call call) {
    return test_support::error_of<std::runtime_error>(call);
}

// Thirty-two lowercase hexadecimal characters, the only id form derive_transaction_paths accepts.
const std::string id = "0123456789abcdef0123456789abcdef";

TEST(TransactionPaths, SiblingsFollowFromTheLivePathAndTheId) {
    // Each sibling is the live path plus a suffix. The candidate and backup names carry the id,
    // while the three journal names do not.
    const TransactionPaths paths = derive_transaction_paths("/var/lib/brenmarlow/Agent", id);
    const std::string base = "/var/lib/brenmarlow/Agent";
    EXPECT_EQ(paths, (TransactionPaths{
                         base, base + ".candidate." + id, base + ".backup." + id,
                         base + ".backup." + id + ".recovery", base + ".install-journal.v1",
                         base + ".install-journal.v1.tmp", base + ".install-journal.v1.previous"}));
    // Other spellings of the same folder give the same paths.
    for (const char* spelling :
         {"/var//lib/./brenmarlow/Agent", "/var/lib/x/../brenmarlow/Agent"}) {
        EXPECT_EQ(derive_transaction_paths(spelling, id), paths) << spelling;
    }
    // A relative live path is joined to the current folder.
    EXPECT_EQ(derive_transaction_paths("relative/Agent", id).live_path,
              fs::current_path() / "relative" / "Agent");
    // Comparison is by normalized text and is case-sensitive.
    EXPECT_TRUE(same_transaction_path("/a/b/../Agent", "/a/Agent"));
    EXPECT_FALSE(same_transaction_path("/a/agent", "/a/Agent"));
}

TEST(TransactionPaths, BadIdsAndPathsAreRefused) {
    const std::string id_text =
        "Agent installation transaction id must be 128-bit lowercase hexadecimal text.";
    const std::string canonical_text = "Agent transaction path must be a canonical absolute path.";
    struct Case {
        std::string live, id, error;
    };
    // An id that is too short, too long or uppercase is refused even when the path is also bad,
    // because the id is checked first. A trailing slash and "/" alone are not canonical.
    const Case cases[] = {
        // The id is checked before the path.
        {"", id.substr(1), id_text},
        {"/a/Agent", id + "0", id_text},
        {"/a/Agent", "0123456789ABCDEF0123456789abcdef", id_text},
        {"", id, "Agent transaction path must not be empty."},
        {"/a/Agent/", id, canonical_text},
        {"/", id, canonical_text},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { derive_transaction_paths(c.live, c.id); }), c.error)
            << c.live << " " << c.id;
    }
}

class DirectoryIdentityTest : public testing::Test {
  protected:
    fs::path at(const std::string& name) const { return fs::path(directory.path()) / name; }
    test_support::TemporaryDirectory directory;
};

TEST_F(DirectoryIdentityTest, PinnedRenameMovesTheSameObjectAndNeverReplaces) {
    directory.write("live/file", "x");
    const DirectoryObjectIdentity live = capture_directory_object_identity(at("live"));
    // This digest is taken before any moves, so the round trip below can be compared with it.
    const std::string before = compute_tree_digest(capture_checked_tree_identity(at("live"), live));

    // After the rename the old name is gone, and the new name holds the same object.
    pinned_rename_directory(at("live"), at("backup"), live);
    EXPECT_FALSE(fs::exists(at("live")));
    EXPECT_EQ(capture_directory_object_identity(at("backup")), live);

    directory.write("occupied/keep", "y");
    // A destination that already exists is refused, and the source stays whole.
    EXPECT_EQ(error_of([&] { pinned_rename_directory(at("backup"), at("occupied"), live); }),
              "Agent installation transaction path unexpectedly exists.");
    EXPECT_TRUE(fs::exists(at("backup/file")));
    // An empty folder that appears after the look at the destination is not replaced either.
    FileProbe racing;
    const fs::path late = at("late");
    // The probe makes "late" right after a look finds it missing. The destination check passes,
    // but the rename itself then fails with EEXIST instead of replacing the new empty folder.
    racing.statx = [late](int fd, const char* name, int flags, unsigned mask, struct statx* out) {
        const int answer = ::statx(fd, name, flags, mask, out);
        if (late == name && answer != 0) fs::create_directory(late);
        return answer;
    };
    EXPECT_EQ(error_of([&] { pinned_rename_directory(at("backup"), late, live, racing); }),
              "Could not atomically rename the Agent transaction directory; errno " +
                  std::to_string(EEXIST) + ".");
    EXPECT_TRUE(fs::exists(at("backup/file")));
    // "occupied" is not the pinned object, so it may not be renamed as if it were.
    EXPECT_EQ(error_of([&] { pinned_rename_directory(at("occupied"), at("other"), live); }),
              "Agent transaction rename source identity was replaced.");
    // The source and destination must sit in one folder.
    EXPECT_EQ(error_of([&] { pinned_rename_directory(at("backup"), at("sub/other"), live); }),
              "Agent transaction rename paths must share one parent.");
    // A checked capture refuses any folder that is not the recorded object.
    EXPECT_EQ(error_of([&] { capture_checked_tree_identity(at("occupied"), live); }),
              "Agent transaction directory identity was replaced after journal creation.");
    // The rename kept names, times and inodes, so the tree is the one recorded.
    fs::rename(at("backup"), at("live"));
    // Renaming the root back and forth leaves the digest unchanged.
    EXPECT_EQ(compute_tree_digest(capture_checked_tree_identity(at("live"), live)), before);
}

TEST_F(DirectoryIdentityTest, TheDigestSeesEveryChangeOfTheTree) {
    directory.write("tree/a", "x");
    directory.write("tree/sub/b", "y");
    const auto digest = [&] {
        return compute_tree_digest(capture_directory_tree_identity(at("tree")));
    };
    const std::string original = digest();
    // The digest is 64 characters long and stays the same when taken twice over an unchanged tree.
    EXPECT_EQ(original.size(), 64U);
    EXPECT_EQ(digest(), original);

    // The access time is left as it was and only the modification time is set, to 1,000,000,000
    // seconds. Even that change moves the digest.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("tree/sub/b").c_str(), times, 0), 0);
    const std::string touched = digest();
    EXPECT_NE(touched, original);
    // Renaming one entry changes the digest as well.
    fs::rename(at("tree/a"), at("tree/c"));
    EXPECT_NE(digest(), touched);

    fs::create_directories(at("empty"));
    const DirectoryTreeIdentity empty = capture_directory_tree_identity(at("empty"));
    // An empty folder has no entries; the root itself is not listed.
    EXPECT_TRUE(empty.entries.empty());

    // A link inside the tree that points back at the tree is refused rather than followed.
    fs::create_symlink(at("tree"), at("tree/sub/loop"));
    EXPECT_EQ(error_of([&] { enumerate_tree_safely(at("tree")); }),
              "Agent installation paths must not contain reparse points or symlinks.");
    EXPECT_EQ(error_of([&] { capture_directory_tree_identity(at("missing")); }),
              "Cannot identify a missing or unsafe Agent installation directory.");
}

}  // namespace
}  // namespace brenmarlow::agent_installer
