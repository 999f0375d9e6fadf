/*
 * Tests the autostart entry helpers against a throwaway home, using the current user as owner. A
 * snapshot records whether the desktop entry exists, its type and its exact bytes. Restoring a
 * snapshot either rewrites those bytes or removes the entry. Links at the entry or its folder are
 * refused with a distinct message for each operation, and nothing is written through them. As
 * root, writing for another user is done with that user's rights.
 */
#include "agent_common/autostart/run_value.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;

// The exception type is fixed to runtime_error, so every check below expects that type.
template <typename Call>
std::string error_of(Call call) {
    return test_support::error_of<std::runtime_error>(call);
}

class RunValueTest : public testing::Test {
  protected:
    fs::path entry() const {
        return root.home() / ".config" / "autostart" / "brenmarlow-agent.desktop";
    }

    test_support::ThrowawayRoot root;
    StartupUser owner{::getuid(), ::getgid(), root.home()};
};

TEST_F(RunValueTest, SnapshotsWritesAndRestoresTheExactBytes) {
    // With no entry yet, the snapshot equals the default one, and restoring the default removes
    // nothing and must not throw.
    EXPECT_EQ(snapshot_run_value(owner), RunValueSnapshot{});
    restore_run_value(owner, {});  // nothing to remove

    const std::string bytes = "[Desktop Entry]\nType=Application\nExec=x --agent\n";
    write_run_value(owner, run_value_file_type, bytes);
    const RunValueSnapshot before = snapshot_run_value(owner);
    EXPECT_EQ(before, (RunValueSnapshot{true, run_value_file_type, bytes}));

    delete_run_value(owner);
    EXPECT_FALSE(fs::exists(entry()));
    restore_run_value(owner, before);
    EXPECT_EQ(snapshot_run_value(owner), before);
    // Empty content still counts as a present entry, unlike the default snapshot.
    write_run_value(owner, run_value_file_type, "");
    EXPECT_EQ(snapshot_run_value(owner), (RunValueSnapshot{true, run_value_file_type, ""}));
    restore_run_value(owner, {});
    EXPECT_EQ(snapshot_run_value(owner), RunValueSnapshot{});
    // Only run_value_file_type is accepted, so 7 is refused with the save message.
    EXPECT_EQ(error_of([&] { write_run_value(owner, 7, bytes); }),
              "Could not save Brenmarlow Agent startup command.");
}

TEST_F(RunValueTest, RefusesLinksAtTheEntryOrItsFolder) {
    const fs::path target = root.root() / "target.desktop";
    std::ofstream(target) << "kept";
    fs::create_directories(entry().parent_path());
    fs::create_symlink(target, entry());
    EXPECT_EQ(error_of([&] { snapshot_run_value(owner); }),
              "Could not query the previous Brenmarlow Agent startup command.");
    EXPECT_EQ(error_of([&] { write_run_value(owner, run_value_file_type, "new"); }),
              "Could not save Brenmarlow Agent startup command.");
    EXPECT_EQ(error_of([&] { delete_run_value(owner); }),
              "Could not remove the failed Brenmarlow Agent startup command.");

    fs::remove(entry());
    fs::remove(entry().parent_path());
    fs::create_directories(root.root() / "elsewhere");
    // Through a linked folder, the read and the write fail with different messages from the
    // linked-entry case, and neither may touch the link's target.
    fs::create_directory_symlink(root.root() / "elsewhere", entry().parent_path());
    EXPECT_EQ(error_of([&] { snapshot_run_value(owner); }),
              "Could not read the previous Brenmarlow Agent startup command.");
    EXPECT_EQ(error_of([&] { write_run_value(owner, run_value_file_type, "new"); }),
              "Could not register Brenmarlow Agent startup.");
    EXPECT_TRUE(fs::is_empty(root.root() / "elsewhere"));
    std::ifstream in(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

TEST_F(RunValueTest, ActsWithTheOwnersRightsOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A home the owner cannot write to: root would, the owner may not.
    const StartupUser stranger{65534, 65534, root.home()};
    EXPECT_EQ(error_of([&] { write_run_value(stranger, run_value_file_type, "x"); }),
              "Could not register Brenmarlow Agent startup.");
    // The refused write must leave nothing behind, not even the .config folder.
    EXPECT_FALSE(fs::exists(root.home() / ".config"));
}

}  // namespace
}  // namespace brenmarlow::agent_installer
