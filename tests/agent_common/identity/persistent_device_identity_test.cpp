/*
 * Tests that an Agent device identity is made once and then loaded unchanged across calls to
 * load_or_create. The identity is a device-id file plus a private key file under a Keys folder.
 * Each test builds options from a throwaway root and then plants, damages or exposes files between
 * loads. It checks which errors come back and what is left on disk afterwards. The main rule
 * checked is that a failed load removes only files that the same load created, and an identity
 * that already existed is never repaired or removed.
 */
#include "agent_common/identity/persistent_device_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "protocol/crypto/crypto.h"
#include "tests/support/throwaway_root.h"
#include "tests/support/test_support.h"

namespace brenmarlow::identity {
namespace {

namespace fs = std::filesystem;

// Uses lstat so a symlink reports its own mode rather than its target's. The 07777 mask keeps the
// permission, setuid, setgid and sticky bits. If lstat fails, the check fails and the zeroed
// struct makes the result 0.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// A folder that does not exist counts as empty, so "no key was made" can be checked whether or not
// the load ever created the key folder.
std::size_t entries(const fs::path& folder) {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Members are initialised in declaration order, and each one depends on the one before: data comes
// from root, options from data, and device_id_file from options.
class IdentityTest : public ::testing::Test {
  protected:
    test_support::ThrowawayRoot root;
    const fs::path data = root.program_data();
    const DeviceIdentityOptions options = agent_identity_options(data);
    const fs::path device_id_file = options.directory / "device-id";
};

TEST_F(IdentityTest, ANewIdentityIsMadeOnceThenLoadedAsItIs) {
    PersistentDeviceIdentity made = PersistentDeviceIdentity::load_or_create(options);
    EXPECT_TRUE(made.created());
    // The file holds the id followed by exactly one LF and nothing else.
    EXPECT_EQ(test_support::file_bytes(device_id_file), made.device_id() + "\n");
    EXPECT_EQ(made.key_path(), data / "Keys" / ("Brenmarlow.Agent.Device." + made.device_id()));
    // Folders must be 0700 and files 0600, both for the identity folder and for the Keys folder
    // that holds the key.
    EXPECT_EQ(mode_of(options.directory), 0700U);
    EXPECT_EQ(mode_of(device_id_file), 0600U);
    EXPECT_EQ(mode_of(made.key_path()), 0600U);
    EXPECT_EQ(mode_of(made.key_path().parent_path()), 0700U);

    // A folder opened up since is closed again; the identity itself stays.
    ::chmod(options.directory.c_str(), 0755);
    // Before this load the folder was widened to 0755. The load narrows it back to 0700 and reuses
    // the same id and key instead of making new ones.
    PersistentDeviceIdentity loaded = PersistentDeviceIdentity::load_or_create(options);
    EXPECT_FALSE(loaded.created());
    EXPECT_EQ(loaded.device_id(), made.device_id());
    EXPECT_EQ(loaded.public_key(), made.public_key());
    EXPECT_EQ(mode_of(options.directory), 0700U);
    // The remaining 29 bytes of the digest are zero.
    const authorization::Bytes32 digest{1, 2, 3};
    // Checking a signature made by the loaded key against the public key of the first load shows
    // that both objects hold the same private key.
    EXPECT_TRUE(authorization::verify_p256_signature(made.public_key(), digest,
                                                     loaded.sign_digest(digest)));
}

TEST_F(IdentityTest, DefectiveDeviceIdFilesAreRefusedAndNoKeyIsMade) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    struct Case {
        std::string name;
        std::function<void()> plant;
        std::string error;
    };
    auto file = [&](std::string content) {
        // Captures content by value, so each planted lambda keeps its own text after file()
        // returns.
        return [this, content] { std::ofstream(device_id_file, std::ios::binary) << content; };
    };
    // A canonical id is 36 characters plus LF, which is 37 bytes. "CR LF" has 38 bytes and fails
    // on length. "no LF" has 37 bytes but ends in a space, so it fails when the line is read. The
    // next three are read but rejected as UUIDv4: upper-case hex, version digit 3 instead of 4,
    // and variant nibble c. The last two are a folder and a symlink; the symlink is refused even
    // though its target holds a valid id.
    const std::vector<Case> cases{
        {"CR LF", file(id + "\r\n"), "Agent device identity file has invalid length."},
        {"no LF", file(id + " "), "Could not read canonical Agent device identity."},
        {"upper case", file("0F8FAD5B-D9CB-469F-A165-70867728950E\n"),
         "Agent device identity is not canonical UUIDv4."},
        {"version 3", file("0f8fad5b-d9cb-369f-a165-70867728950e\n"),
         "Agent device identity is not canonical UUIDv4."},
        {"variant c", file("0f8fad5b-d9cb-469f-c165-70867728950e\n"),
         "Agent device identity is not canonical UUIDv4."},
        {"folder", [this] { fs::create_directory(device_id_file); },
         "Agent device identity file is not a regular file."},
        {"link",
         [&, this] {
             const fs::path target = root.root() / "elsewhere";
             std::ofstream(target) << id << "\n";
             fs::create_symlink(target, device_id_file);
         },
         "Agent device identity file is not a regular file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty identity folder, so files planted by an earlier case
        // cannot affect this one.
        fs::remove_all(data);
        fs::create_directories(options.directory);
        c.plant();
        EXPECT_EQ(test_support::error_of<std::exception>([&] { PersistentDeviceIdentity::load_or_create(options); }), c.error);
        // A refused device-id file must not leave a key behind.
        EXPECT_EQ(entries(options.key_directory), 0U);
    }
}

TEST_F(IdentityTest, AMissingKeyFailsTheLoadWithoutMakingAnother) {
    fs::path key;
    {
        // The identity object is destroyed at the end of this block, before its key file is
        // deleted.
        key = PersistentDeviceIdentity::load_or_create(options).key_path();
    }
    fs::remove(key);
    // Loading does not make a replacement key when the old one is gone. It fails, and the
    // device-id file is kept.
    EXPECT_EQ(test_support::error_of<std::exception>([&] { PersistentDeviceIdentity::load_or_create(options); }),
              "NCryptOpenKey Agent identity failed with errno 2.");
    EXPECT_EQ(entries(options.key_directory), 0U);
    EXPECT_TRUE(fs::exists(device_id_file));
}

TEST_F(IdentityTest, ACorruptKeyFailsTheLoadWithOpenSSLsErrorAndStays) {
    const fs::path key = PersistentDeviceIdentity::load_or_create(options).key_path();
    std::ofstream(key, std::ios::binary | std::ios::trunc) << "not a key";
    const std::string error = test_support::error_of<std::exception>(
        [&] { PersistentDeviceIdentity::load_or_create(options); });
    // The OpenSSL error code is matched as any number. The damaged key file is left byte for byte
    // as it was.
    EXPECT_TRUE(std::regex_match(
        error, std::regex(R"(NCryptOpenKey Agent identity failed with OpenSSL error \d+\.)")))
        << error;
    EXPECT_EQ(test_support::file_bytes(key), "not a key");
}

TEST_F(IdentityTest, AKeyOthersCouldReadIsExportable) {
    const std::string exportable = "Agent private key is exportable; refusing to continue.";
    struct Case {
        std::string name;
        std::function<void(const fs::path& key)> expose;
    };
    // There are three ways to expose the key: the key file readable by others, the Keys folder at
    // 0755, or the key replaced by a symlink to a file outside the data folder.
    const std::vector<Case> cases{
        {"key 0644", [](const fs::path& key) { ::chmod(key.c_str(), 0644); }},
        {"Keys 0755", [](const fs::path& key) { ::chmod(key.parent_path().c_str(), 0755); }},
        {"key is a link",
         [this](const fs::path& key) {
             const fs::path moved = root.root() / "moved.key";
             fs::rename(key, moved);
             fs::create_symlink(moved, key);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        // remove_all(data) does not reach the moved key, which sits outside data, so the previous
        // case's moved key is deleted here.
        fs::remove(root.root() / "moved.key");
        const fs::path key = PersistentDeviceIdentity::load_or_create(options).key_path();
        c.expose(key);
        EXPECT_EQ(test_support::error_of<std::exception>([&] { PersistentDeviceIdentity::load_or_create(options); }),
                  exportable);
        // An existing identity is refused, never repaired or removed.
        EXPECT_TRUE(fs::exists(device_id_file));
        // symlink_status checks the link itself, so a symlinked key counts as still present.
        EXPECT_TRUE(fs::exists(fs::symlink_status(key)));
    }

    // A key this load made in an open folder is removed again, with its device-id file.
    fs::remove_all(data);
    // Here the Keys folder is already open (0755) before the first load. The key is therefore
    // created in an exposed folder and refused in the same call that created it. Because this load
    // made both files, it removes both.
    fs::create_directories(options.key_directory);
    ::chmod(options.key_directory.c_str(), 0755);
    EXPECT_EQ(test_support::error_of<std::exception>([&] { PersistentDeviceIdentity::load_or_create(options); }), exportable);
    EXPECT_EQ(entries(options.key_directory), 0U);
    EXPECT_FALSE(fs::exists(device_id_file));
}

TEST_F(IdentityTest, ADeviceIdFileAppearingBeforePublishingWinsAndTheNewKeyGoes) {
    const std::string rival = "0f8fad5b-d9cb-469f-a165-70867728950e\n";
    DeviceIdentityOptions racing = options;
    // before_publish runs after the key is made and before the device-id file is published.
    // Writing a rival file at that moment makes the publish fail.
    racing.before_publish = [&] { std::ofstream(device_id_file) << rival; };
    EXPECT_EQ(test_support::error_of<std::exception>([&] { PersistentDeviceIdentity::load_or_create(racing); }),
              "Could not publish Agent identity file; errno 17.");
    EXPECT_EQ(test_support::file_bytes(device_id_file), rival);
    EXPECT_EQ(entries(options.key_directory), 0U);
    // The rival file must be the only entry left in the folder. That shows the key was removed and
    // the temporary file was not left behind.
    EXPECT_EQ(entries(options.directory), 1U);  // no temporary file left
}

TEST_F(IdentityTest, RollbackRemovesOnlyWhatThisLoadMadeAndOnlyOnce) {
    PersistentDeviceIdentity made = PersistentDeviceIdentity::load_or_create(options);
    {
        PersistentDeviceIdentity loaded = PersistentDeviceIdentity::load_or_create(options);
        // This object loaded an existing identity rather than creating it. Its rollback must leave
        // the identity in place.
        loaded.remove_new_identity();
        EXPECT_TRUE(fs::exists(made.key_path()));
        EXPECT_TRUE(fs::exists(device_id_file));
    }
    made.remove_new_identity();
    EXPECT_FALSE(made.created());
    EXPECT_FALSE(fs::exists(made.key_path()));
    EXPECT_FALSE(fs::exists(device_id_file));
    made.remove_new_identity();
    // After rollback the object no longer holds a key, and signing reports that.
    EXPECT_EQ(test_support::error_of<std::exception>([&] { made.sign_digest(authorization::Bytes32{}); }),
              "Agent identity key is empty.");
}

TEST_F(IdentityTest, OptionsAndNamesAreCheckedBeforeAnythingIsMade) {
    DeviceIdentityOptions relative = options;
    relative.directory = "ProgramData/Identity";
    // A relative directory is refused before the data folder is created.
    EXPECT_EQ(test_support::error_of<std::exception>([&] { PersistentDeviceIdentity::load_or_create(relative); }),
              "Agent identity root must be absolute.");
    EXPECT_FALSE(fs::exists(data));

    struct Case {
        std::string prefix;
        std::string id;
        std::string error;
    };
    const std::string prefix_error = "Agent key prefix is not a safe Windows name.";
    // 241 'a's fail with the two-character prefix "p.". 240 'a's pass with the longer default
    // prefix. So the limit checked here is on the id's own length, not on the whole name.
    const std::vector<Case> cases{
        {"a/b.", "x", prefix_error},
        {"..", "x", prefix_error},
        {"p.", std::string(241, 'a'), "Agent device id is not a safe Windows name."},
        {"p.", "..", "Agent device id is not a safe Windows name."},
    };
    for (const Case& c : cases) {
        DeviceIdentityOptions named = options;
        named.key_name_prefix = c.prefix;
        EXPECT_EQ(test_support::error_of<std::exception>([&] { device_key_name(named, c.id); }), c.error) << c.prefix;
    }
    EXPECT_EQ(device_key_name(options, std::string(240, 'a')),
              "Brenmarlow.Agent.Device." + std::string(240, 'a'));
}

TEST_F(IdentityTest, SignaturesFromTwoThreadsAreAllLowS) {
    // One const identity is shared by both threads and signs concurrently.
    const PersistentDeviceIdentity identity = PersistentDeviceIdentity::load_or_create(options);
    std::atomic<int> high_s{0};
    // Each thread uses its own seed byte. The loop index i goes up to 4999, which fits in
    // digest[1] and digest[2], so all 10000 digests are distinct.
    auto sign_many = [&](std::uint8_t seed) {
        for (int i = 0; i < 5000; ++i) {
            authorization::Bytes32 digest{};
            digest[0] = seed;
            digest[1] = static_cast<std::uint8_t>(i);
            digest[2] = static_cast<std::uint8_t>(i >> 8);
            // Every signature must be canonical (low-S). The atomic counter collects failures from
            // both threads.
            if (!authorization::is_canonical_signature(identity.sign_digest(digest))) ++high_s;
        }
    };
    std::thread first(sign_many, std::uint8_t{1});
    std::thread second(sign_many, std::uint8_t{2});
    first.join();
    second.join();
    EXPECT_EQ(high_s.load(), 0);
}

}  // namespace
}  // namespace brenmarlow::identity
