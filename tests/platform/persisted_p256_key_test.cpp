/*
 * Tests PersistedP256Key, which keeps one P-256 private key in a file: create writes it with
 * private permissions, open reads it back so it can sign, remove deletes it, and is_private tells
 * whether a path would be accepted. Each test works in its own temporary directory and checks that
 * links, shared permissions, folders others can enter and bad contents are refused, each with its
 * own exception type.
 */
#include "platform/persisted_p256_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "protocol/authorization/statements.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::platform {
namespace {

namespace fs = std::filesystem;

// lstat makes a symbolic link report its own mode; the mask keeps the permission, setuid, setgid
// and sticky bits.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
}

TEST(PersistedP256Key, OneKeyPerFileThatSignsAgainAfterReopening) {
    test_support::TemporaryDirectory directory;
    const fs::path path = fs::path(directory.path()) / "identity" / "device.key";
    const PersistedP256Key created = PersistedP256Key::create(path);
    EXPECT_EQ(mode_of(path), 0600U);
    EXPECT_EQ(mode_of(path.parent_path()), 0700U);
    // Exactly one entry in the key folder, so create leaves no other file next to the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);

    const std::optional<PersistedP256Key> opened = PersistedP256Key::open(path);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->public_point(), created.public_point());
    // A signature made by the reopened key over a 32-byte digest must verify against the public
    // point of the key as created.
    const protocol::Bytes digest(32, 7);
    EXPECT_TRUE(authorization::verify_p256_signature(created.public_point(), digest,
                                                     opened->sign_digest_low_s(digest)));

    // Creating over an existing key must fail with EEXIST and leave the stored key as it was,
    // which the next open confirms.
    try {
        PersistedP256Key::create(path);
        ADD_FAILURE() << "an existing key was replaced";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EEXIST);
    }
    EXPECT_EQ(PersistedP256Key::open(path)->public_point(), created.public_point());
    EXPECT_TRUE(PersistedP256Key::remove(path));
    // remove tells whether a key was there: true the first time, false once it is gone, after
    // which open gives an empty optional.
    EXPECT_FALSE(PersistedP256Key::remove(path));
    EXPECT_FALSE(PersistedP256Key::open(path));
}

TEST(PersistedP256Key, OpensOnlyAPrivateRegularFile) {
    test_support::TemporaryDirectory directory;
    const fs::path folder = directory.path();
    const fs::path key = folder / "device.key";
    PersistedP256Key::create(key);

    const fs::path link = folder / "link.key";
    fs::create_symlink(key, link);
    const fs::path shared = folder / "shared.key";
    fs::copy_file(key, shared);
    ::chmod(shared.c_str(), 0640);
    const fs::path junk = folder / "junk.key";
    std::ofstream(junk) << "not a key";
    ::chmod(junk.c_str(), 0600);

    // A link, a file its group can read and a folder are refused with runtime_error; a private
    // regular file with bad contents gives invalid_argument.
    EXPECT_THROW(PersistedP256Key::open(link), std::runtime_error);
    EXPECT_THROW(PersistedP256Key::open(shared), std::runtime_error);
    EXPECT_THROW(PersistedP256Key::open(folder), std::runtime_error);
    EXPECT_THROW(PersistedP256Key::open(junk), std::invalid_argument);
    EXPECT_TRUE(PersistedP256Key::is_private(key));
    for (const fs::path& exposed : {link, shared, folder / "missing.key"}) {
        EXPECT_FALSE(PersistedP256Key::is_private(exposed)) << exposed;
    }
}

TEST(PersistedP256Key, AKeyInAFolderOthersCanEnterOrALinkedFolderIsRefused) {
    test_support::TemporaryDirectory directory;
    const fs::path key = fs::path(directory.path()) / "Keys" / "device.key";
    PersistedP256Key::create(key);
    ::chmod(key.parent_path().c_str(), 0755);
    // The file itself is still 0600; opening its folder to 0755 is enough for the key to be
    // refused.
    EXPECT_FALSE(PersistedP256Key::is_private(key));
    EXPECT_THROW(PersistedP256Key::open(key), std::runtime_error);

    ::chmod(key.parent_path().c_str(), 0700);
    const fs::path linked = fs::path(directory.path()) / "Linked";
    fs::create_directory_symlink(key.parent_path(), linked);
    EXPECT_FALSE(PersistedP256Key::is_private(linked / "device.key"));
    EXPECT_THROW(PersistedP256Key::open(linked / "device.key"), std::runtime_error);
    // The same file reached by its real path opens again once the folder is private.
    EXPECT_TRUE(PersistedP256Key::open(key));
}

TEST(PersistedP256Key, NoKeyIsWrittenIntoAFolderOthersCanEnterOrALinkedFolder) {
    test_support::TemporaryDirectory directory;
    const fs::path open_folder = fs::path(directory.path()) / "Open";
    fs::create_directory(open_folder);
    ::chmod(open_folder.c_str(), 0755);
    const fs::path elsewhere = fs::path(directory.path()) / "Elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    const fs::path linked = fs::path(directory.path()) / "Linked";
    fs::create_directory_symlink(elsewhere, linked);
    for (const fs::path& folder : {open_folder, linked}) {
        SCOPED_TRACE(folder);
        EXPECT_THROW(PersistedP256Key::create(folder / "device.key"), UnsafeKeyFolder);
    }
    // Both targets stay empty, since the folder check refuses before any file is written.
    EXPECT_TRUE(fs::is_empty(open_folder));
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace brenmarlow::platform
