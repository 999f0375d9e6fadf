/*
 * Exercises the protected session file and its key end to end on a real temporary folder. Each
 * fixture test starts with no key file and no session file: the first write_protected_session_file
 * makes the key and the session's parent folder, and later reads and writes reuse that key. The
 * tests check permissions, the file header, key reuse under racing writers, refusal of damaged,
 * foreign or non-regular files with exact messages, and that a failed write leaves the old file
 * untouched. The last test plants bad key files and checks that load_protected_data_key refuses
 * each one without replacing it.
 */
#include "account/protected_session_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/account/console_fixture.h"
#include "tests/support/test_support.h"

namespace brenmarlow::account::testing {
namespace {

namespace fs = std::filesystem;
using protocol::Bytes;
using test_support::error_of;

const protocol::ByteView purpose = protocol::as_bytes(account_session_purpose);

// A missing or unreadable file gives an empty result rather than an error, because the stream
// fails and the iterator at once equals the end iterator.
Bytes file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}
// lstat reports a link itself rather than its target. The mask keeps the setuid, setgid and sticky
// bits as well as the permissions. A failed call leaves the zeroed status, so the result is 0,
// which no expectation here accepts.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode & 07777;
}

class ProtectedSessionFile : public ::testing::Test {
  protected:
    TemporaryFolder folder_;
    // Members are built in declaration order, so folder_ must stay above key_, which test_key
    // builds from it.
    platform::ProtectedDataKey key_ = test_key(folder_);
    // The data folder does not exist yet, so the first write must create it.
    fs::path path_ = folder_.path() / "data" / std::string(protected_session_file_name);
    Bytes plaintext_ = Bytes{'{', '"', 'v', '"', ':', '1', '}'};

    // A read that succeeds returns "no error", which makes an exact message comparison fail
    // visibly.
    std::string read_error() {
        try {
            read_protected_session_file(path_, purpose, key_);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
};

TEST_F(ProtectedSessionFile, RoundTripsPrivatelyAndTheKeyIsMadeOnce) {
    write_protected_session_file(path_, plaintext_, purpose, key_);
    EXPECT_EQ(read_protected_session_file(path_, purpose, key_), plaintext_);
    EXPECT_EQ(mode_of(path_), 0600U);
    EXPECT_EQ(mode_of(path_.parent_path()), 0700U);
    EXPECT_EQ(mode_of(key_.key_file), 0600U);
    EXPECT_EQ(mode_of(key_.key_file.parent_path()), 0700U);
    const Bytes image = file_bytes(path_);
    // At least 8 header bytes plus the 4 bytes that the damage cases below treat as the payload
    // length.
    ASSERT_GE(image.size(), 12U);
    // The explicit length keeps all 8 bytes of the literal, including the trailing 0x01 that byte
    // 7 holds.
    EXPECT_EQ(std::string(image.begin(), image.begin() + 8), std::string("BMDPAPI\x01", 8));
    // The plaintext never appears in the file.
    EXPECT_EQ(std::search(image.begin(), image.end(), plaintext_.begin(), plaintext_.end()),
              image.end());
    // A second write finds the key already on disk and must reuse it rather than make a new one.
    const Bytes key_before = file_bytes(key_.key_file);
    write_protected_session_file(path_, plaintext_, purpose, key_);
    EXPECT_EQ(file_bytes(key_.key_file), key_before);
}

// Four threads write while no key exists yet. If each made and saved its own key, some of the
// files could not be read with the one key left on disk.
TEST_F(ProtectedSessionFile, RacingFirstWritersAgreeOnOneKey) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&, i] {
            write_protected_session_file(folder_.path() / ("f" + std::to_string(i)), plaintext_,
                                         purpose, key_);
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(
            read_protected_session_file(folder_.path() / ("f" + std::to_string(i)), purpose, key_),
            plaintext_);
    }
}

TEST_F(ProtectedSessionFile, DamagedOrForeignFilesAreRefused) {
    write_protected_session_file(path_, plaintext_, purpose, key_);
    const Bytes good = file_bytes(path_);
    struct Case {
        const char* name;
        std::function<Bytes()> make;
        const char* error;
    };
    // Offsets follow the file layout: a short header, byte 7 as version, bytes 8 to 11 as length,
    // then the protected payload. For example, 11 bytes is too short even to hold a version.
    const Case cases[] = {
        {"11 bytes", [&] { return Bytes(good.begin(), good.begin() + 11); },
         "DPAPI session file has an invalid version."},
        {"version 2",
         [&] {
             Bytes b = good;
             b[7] = 2;
             return b;
         },
         "DPAPI session file has an invalid version."},
        {"one byte more than the length says",
         [&] {
             // The stored length no longer matches the bytes that follow, so the length check must
             // be exact, not a minimum.
             Bytes b = good;
             b.push_back(0);
             return b;
         },
         "DPAPI session file has an invalid payload length."},
        {"length zero",
         [&] {
             // The file keeps its 12-byte header with a zero length, plus one extra byte so that
             // the file is not merely a bare header.
             Bytes b(good.begin(), good.begin() + 12);
             b[8] = b[9] = b[10] = b[11] = 0;
             b.push_back(1);
             return b;
         },
         "DPAPI session file has an invalid payload length."},
        {"flipped ciphertext",
         [&] {
             Bytes b = good;
             // Byte 20 from the end lies inside the payload, so the header checks pass and only
             // unprotect fails.
             b[good.size() - 20] ^= 1;
             return b;
         },
         "Protected data could not unprotect the account session."},
        {"empty", [] { return Bytes{}; }, "DPAPI session file size is invalid."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(path_, c.make());
        EXPECT_EQ(read_error(), c.error);
    }

    write_bytes(path_, good);
    // Same key with a different purpose: the purpose must match for unprotect to succeed.
    EXPECT_EQ(error_of<std::runtime_error>([&] {
                  read_protected_session_file(path_, protocol::as_bytes("other purpose"), key_);
              }),
              "Protected data could not unprotect the account session.");
    TemporaryFolder other;
    const platform::ProtectedDataKey other_key = test_key(other);
    // Writing with the other key first makes its key file exist, so the read below fails at
    // unprotect rather than at loading the key.
    write_protected_session_file(other.path() / "x", plaintext_, purpose, other_key);
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { read_protected_session_file(path_, purpose, other_key); }),
              "Protected data could not unprotect the account session.");
}

TEST_F(ProtectedSessionFile, LinksDirectoriesAndFifosAreNotRegularFiles) {
    fs::create_directories(path_.parent_path());
    const fs::path target = folder_.path() / "target";
    write_protected_session_file(target, plaintext_, purpose, key_);
    // Even a link pointing at a valid session file is refused: the path itself must be a regular
    // file.
    fs::create_symlink(target, path_);
    EXPECT_EQ(read_error(), "DPAPI session path is not a regular file.");
    fs::remove(path_);
    fs::create_directory(path_);
    EXPECT_EQ(read_error(), "DPAPI session path is not a regular file.");
    fs::remove(path_);
    // Opening a FIFO for reading blocks until a writer appears, so the check must refuse it
    // without waiting on it.
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    EXPECT_EQ(read_error(), "DPAPI session path is not a regular file.");  // and no hang
    fs::remove(path_);
    EXPECT_EQ(read_error(), "Could not open the DPAPI session file.");
}

TEST_F(ProtectedSessionFile, AFailedWriteKeepsTheOldFileAndARewriteIsPrivate) {
    write_protected_session_file(path_, plaintext_, purpose, key_);
    ::chmod(path_.c_str(), 0644);
    const Bytes second{'s', 'e', 'c', 'o', 'n', 'd'};
    write_protected_session_file(path_, second, purpose, key_);
    EXPECT_EQ(mode_of(path_), 0600U);
    const Bytes before = file_bytes(path_);

    ::chmod(key_.key_file.c_str(), 0640);  // a key others may read is refused
    EXPECT_EQ(error_of<std::runtime_error>(
                  [&] { write_protected_session_file(path_, plaintext_, purpose, key_); }),
              "Protected data could not protect the account session.");
    // The failed write changed nothing and left no temporary file beside the session file, so the
    // folder still holds exactly one entry.
    EXPECT_EQ(file_bytes(path_), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()),
              1);
    ::chmod(key_.key_file.c_str(), 0600);
    EXPECT_EQ(read_protected_session_file(path_, purpose, key_), second);

    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { write_protected_session_file(path_, Bytes{}, purpose, key_); }),
              "DPAPI plaintext is outside the allowed size.");
    EXPECT_EQ(error_of<std::invalid_argument>(
                  [&] { write_protected_session_file(path_, plaintext_, Bytes{}, key_); }),
              "DPAPI purpose is invalid.");
    // Large enough to write, too large to come back as a session.
    write_protected_session_file(path_, Bytes(65536, 'x'), purpose, key_);
    EXPECT_EQ(read_error(), "DPAPI session plaintext has an invalid size.");
}

TEST(ProtectedDataKey, KeysThatAreNotPrivateOrNotOursAreRefused) {
    TemporaryFolder folder;
    const platform::ProtectedDataKey key = test_key(folder);
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* error;
    };
    const fs::path target = folder.path() / "elsewhere";
    const Case cases[] = {
        {"link",
         [&] {
             write_bytes(target, Bytes(32, 7));
             ::chmod(target.c_str(), 0600);
             fs::create_symlink(target, key.key_file);
         },
         "Protected data key is a link."},
        {"31 bytes",
         [&] {
             write_bytes(key.key_file, Bytes(31, 7));
             ::chmod(key.key_file.c_str(), 0600);
         },
         "Protected data key has the wrong size."},
        {"group readable",
         [&] {
             write_bytes(key.key_file, Bytes(32, 7));
             ::chmod(key.key_file.c_str(), 0640);
         },
         "Protected data key is open to other users."},
        {"another owner",
         [&] {
             write_bytes(key.key_file, Bytes(32, 7));
             ::chmod(key.key_file.c_str(), 0600);
             // Giving the file away only succeeds as root; otherwise the case is skipped because
             // its error is nullptr.
             ASSERT_EQ(::chown(key.key_file.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
         },
         ::geteuid() == 0 ? "Protected data key belongs to another user." : nullptr},
    };
    for (const Case& c : cases) {
        if (c.error == nullptr) {
            continue;  // giving the file away needs root
        }
        SCOPED_TRACE(c.name);
        fs::create_directories(key.key_file.parent_path());
        // Each case starts from no key file, so one case's planted file does not carry into the
        // next.
        fs::remove(key.key_file);
        c.plant();
        EXPECT_EQ(
            error_of<std::runtime_error>([&] { platform::load_protected_data_key(key, true); }),
            c.error);
        // The planted file is never replaced by a fresh key.
        EXPECT_TRUE(fs::exists(fs::symlink_status(key.key_file)));
    }
}

}  // namespace
}  // namespace brenmarlow::account::testing
