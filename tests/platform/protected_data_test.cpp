/*
 * Checks, as root under a throwaway root chosen through environment variables, that the machine
 * protected-data key file lives in a Keys folder under program data, that sealing and opening with
 * the same entropy gives back the bytes, and that Keys is private (0700) while program data stays
 * 0755.
 */
#include "platform/protected_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/throwaway_root.h"

namespace brenmarlow::platform {
namespace {

TEST(MachineProtectedDataKey, LivesInAPrivateKeysFolderThatLeavesTheDataFolderOpen) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the machine key belongs to root; this test must run as root";
    }
    test_support::ThrowawayRoot root;
    const test_support::ScopedEnvironment environment(root.variables());
    const ProtectedDataKey key = machine_protected_data_key();
    EXPECT_EQ(key.key_file, root.program_data() / "Keys" / "protected-data.key");

    // A umask of 022 makes the expected 0755 on program data come from the code and not from a
    // stricter umask; it is restored right after sealing creates the folders.
    const mode_t old_mask = ::umask(022);
    const protocol::Bytes entropy{1, 2, 3};
    const protocol::Bytes blob = seal_protected_data(key, protocol::Bytes{9, 8}, entropy);
    ::umask(old_mask);
    EXPECT_EQ(open_protected_data(key, blob, entropy), (protocol::Bytes{9, 8}));

    struct stat data {}, keys {};
    // lstat so a link standing in for either folder is reported as a link and fails the mode
    // checks.
    ASSERT_EQ(::lstat(root.program_data().c_str(), &data), 0);
    ASSERT_EQ(::lstat((root.program_data() / "Keys").c_str(), &keys), 0);
    EXPECT_EQ(data.st_mode & 0777, 0755U);
    EXPECT_EQ(keys.st_mode & 0777, 0700U);
}

}  // namespace
}  // namespace brenmarlow::platform
