/*
 * Exercises the installer's file-safety helpers on a real temporary directory: classifying paths
 * without following links, capturing object identities, removing transaction trees pinned to an
 * expected identity, and reading whole files. A FileProbe replaces the statx call, so a test can
 * act between two looks at a path, as a racing process would, or hide birth times. Every refusal
 * is checked by its exact std::runtime_error message.
 */
#include "agent_installer/filesystem/file_safety.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temporary_directory.h"
#include "tests/support/test_support.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;
using test_support::TemporaryDirectory;

// Hands the call to test_support::error_of with std::runtime_error as the expected type, so each
// case compares message text.
template <typename Call>
std::string error_of(Call call) {
    return test_support::error_of<std::runtime_error>(call);
}

// Inspection, tree removal and whole-file reading all refuse links with this same message, so one
// constant serves every check.
const std::string link_text =
    "Agent installation paths must not contain reparse points or symlinks.";

// A probe that runs `act` once, right after the first look at `path`: another process acting
// between two looks.
FileProbe acting_after_first_look(const fs::path& path, std::function<void()> act) {
    // The action sits behind a shared_ptr because the lambda is copied into FileProbe's
    // std::function and the probe is copied again. All copies share one pending slot, so the
    // action still runs only once.
    auto pending = std::make_shared<std::function<void()>>(std::move(act));
    FileProbe probe;
    probe.statx = [path, pending](int fd, const char* name, int flags, unsigned mask,
                                  struct statx* result) {
        const int answer = ::statx(fd, name, flags, mask, result);
        // The real statx runs first, so the caller's answer still describes the old object. Only
        // an AT_FDCWD look at the full path triggers the action, so lookups relative to an opened
        // folder do not. The exchange empties the slot, so later looks change nothing.
        if (*pending && fd == AT_FDCWD && path == name) std::exchange(*pending, nullptr)();
        return answer;
    };
    return probe;
}

// Birth times hidden, as on a file system without them.
FileProbe without_birth_time() {
    FileProbe probe;
    probe.statx = [](int fd, const char* name, int flags, unsigned mask, struct statx* result) {
        // statx may report fields that were not asked for, so the bit is also cleared from the
        // result mask. The code under test then sees no birth time at all.
        const int answer = ::statx(fd, name, flags, mask & ~STATX_BTIME, result);
        result->stx_mask &= ~STATX_BTIME;
        return answer;
    };
    return probe;
}

class FileSafetyTest : public testing::Test {
  protected:
    fs::path at(const std::string& name) const { return fs::path(directory.path()) / name; }
    fs::path file(const std::string& name, const std::string& content = "x") const {
        return directory.write(name, content, 0644);
    }

    TemporaryDirectory directory;
};

// A missing path, a missing parent, or a plain file used as a parent all give an empty inspection
// rather than an error. A folder and a plain file each give their own three flags.
TEST_F(FileSafetyTest, InspectionClassifiesWithoutFollowing) {
    fs::create_directories(at("folder"));
    file("plain");
    fs::create_directory_symlink(at("folder"), at("link-to-folder"));
    fs::create_symlink(at("nowhere"), at("dangling"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    struct Case {
        std::string name;
        PathInspection inspection;
        std::string error;
    };
    const Case cases[] = {
        {"missing", {}, ""},
        {"missing-parent/child", {}, ""},
        {"plain/child", {}, ""},
        {"folder", {true, true, false}, ""},
        {"plain", {true, false, true}, ""},
        {"link-to-folder", {}, link_text},
        {"link-to-folder/inside", {}, ""},
        {"dangling", {}, "Agent installation paths must not contain dangling symlinks."},
        {"fifo", {}, "Agent installation path has an unsupported file type."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.error.empty()) {
            EXPECT_EQ(inspect_install_path(at(c.name)), c.inspection);
        } else {
            EXPECT_EQ(error_of([&] { inspect_install_path(at(c.name)); }), c.error);
        }
    }
}

TEST_F(FileSafetyTest, IdentityFollowsTheObjectAcrossRenamesAndRefusesASwap) {
    fs::create_directories(at("folder"));
    const PathInspection folder{true, true, false};
    const PathIdentity before = capture_path_identity(at("folder"), folder);
    EXPECT_TRUE(before.is_directory);
    // The identity comes from the object, not its name, so it still compares equal after the
    // rename.
    fs::rename(at("folder"), at("renamed"));
    EXPECT_EQ(object_identity_of(capture_path_identity(at("renamed"), folder)),
              object_identity_of(before));

    // Between the inspection and the identity, the folder becomes a file of the same name.
    const fs::path swapped = at("renamed");
    // Inspection's first look sees a folder, then the probe swaps in a file of the same name.
    // capture_path_identity therefore finds a different type than the inspection it was given.
    const FileProbe swap = acting_after_first_look(swapped, [&] {
        fs::remove(swapped);
        file("renamed");
    });
    const PathInspection seen = inspect_install_path(swapped, swap);
    EXPECT_EQ(error_of([&] { capture_path_identity(swapped, seen, swap); }),
              "Agent installation path type changed during identity validation.");
    // An empty inspection, meaning nothing was found, cannot be turned into an identity.
    EXPECT_EQ(error_of([&] { capture_path_identity(at("missing"), {}); }),
              "Cannot identify a missing or unsupported Agent installation path.");
}

TEST_F(FileSafetyTest, PinnedRemovalTakesTheWholeTreeAndFollowsNothing) {
    file("tree/a");
    file("tree/sub/b");
    fs::create_directories(at("tree/sub/empty"));
    remove_pinned_transaction_tree(at("tree"), std::nullopt);
    EXPECT_FALSE(fs::exists(at("tree")));
    // With no expected identity, removing an absent tree does nothing and does not throw.
    remove_pinned_transaction_tree(at("tree"), std::nullopt);  // already gone: nothing to do

    // A link inside is refused, and what it points at is untouched.
    const fs::path outside = file("outside/keep");
    file("linked/a");
    fs::create_directory_symlink(at("outside"), at("linked/sub"));
    // The link to "outside" is refused, and outside/keep survives, so removal never walks through
    // the link.
    EXPECT_EQ(error_of([&] { remove_pinned_transaction_tree(at("linked"), std::nullopt); }),
              link_text);
    EXPECT_TRUE(fs::exists(outside));
    // A link as the tree's own root is refused in the same way.
    fs::create_symlink(at("outside"), at("link-root"));
    EXPECT_EQ(error_of([&] { remove_pinned_transaction_tree(at("link-root"), std::nullopt); }),
              link_text);
    EXPECT_TRUE(fs::exists(outside));

    // A fifo anywhere in the tree stops removal with the unsupported-type message.
    fs::create_directories(at("with-fifo"));
    ASSERT_EQ(::mkfifo(at("with-fifo/fifo").c_str(), 0600), 0);
    EXPECT_EQ(error_of([&] { remove_pinned_transaction_tree(at("with-fifo"), std::nullopt); }),
              "Agent installation path has an unsupported file type.");
    // A plain file given as the root is refused, not deleted.
    file("not-a-folder");
    EXPECT_EQ(error_of([&] { remove_pinned_transaction_tree(at("not-a-folder"), std::nullopt); }),
              "Refusing to remove a non-directory Agent transaction path.");
}

TEST_F(FileSafetyTest, ATreeThatKeepsRefillingIsGivenUpAfterItsPasses) {
    file("refilled/entry-0");
    int made = 0;
    FileProbe refill;
    // Each first look at the newest entry lets a writer add the next one.
    refill.statx = [&](int fd, const char* name, int flags, unsigned mask, struct statx* result) {
        const int answer = ::statx(fd, name, flags, mask, result);
        if (name == "entry-" + std::to_string(made) && mask == STATX_TYPE) {
            file("refilled/entry-" + std::to_string(++made));
        }
        return answer;
    };
    EXPECT_EQ(
        error_of([&] { remove_pinned_transaction_tree(at("refilled"), std::nullopt, refill); }),
        "Agent transaction directory could not reach a stable empty state.");
    EXPECT_TRUE(fs::exists(at("refilled")));
}

TEST_F(FileSafetyTest, ARecreatedDirectoryIsNotRemovedInPlaceOfTheOriginal) {
    // The replacement must be caught both with and without birth times, so the identity check
    // cannot rest on birth time alone.
    for (const bool birth_time : {true, false}) {
        SCOPED_TRACE(birth_time ? "with birth time" : "without birth time");
        const FileProbe probe = birth_time ? FileProbe{} : without_birth_time();
        fs::create_directories(at("original"));
        const DirectoryObjectIdentity original =
            object_identity_of(capture_path_identity(at("original"), {true, true, false}, probe));
        // Made while the original still exists, so it cannot reuse the original's inode.
        file("replacement/keep");
        fs::rename(at("original"), at("aside"));
        fs::rename(at("replacement"), at("original"));
        // The replacement now holds the original's name, but not its identity, so removal is
        // refused and its content is kept.
        EXPECT_EQ(
            error_of([&] { remove_pinned_transaction_tree(at("original"), original, probe); }),
            "Refusing to remove a replaced Agent transaction directory identity.");
        EXPECT_TRUE(fs::exists(at("original/keep")));
        // The original object, found under its new name, is removed when its identity matches.
        remove_pinned_transaction_tree(at("aside"), original, probe);
        EXPECT_FALSE(fs::exists(at("aside")));
        // Clearing the replacement leaves neither "original", "aside" nor "replacement" behind, so
        // the next loop can create them again.
        fs::remove_all(at("original"));
    }
}

TEST_F(FileSafetyTest, WholeFilesAreReadOnlyFromRegularFiles) {
    // An embedded NUL byte survives, so the bytes are not handled as C strings. An empty file
    // reads as an empty string, not as an error.
    EXPECT_EQ(read_installation_file_bytes(file("content", std::string("a\0b", 3))),
              std::string("a\0b", 3));
    EXPECT_EQ(read_installation_file_bytes(file("empty", "")), "");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    fs::create_symlink(at("content"), at("link"));
    fs::create_directories(at("folder"));
    struct Case {
        std::string name, error;
    };
    // A folder and a missing path share one message, while a fifo and a link each get their own.
    const Case cases[] = {
        {"fifo", "Agent installation path has an unsupported file type."},
        {"link", link_text},
        {"folder", "Agent installation file is missing or invalid."},
        {"missing", "Agent installation file is missing or invalid."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { read_installation_file_bytes(at(c.name)); }), c.error) << c.name;
    }
}

}  // namespace
}  // namespace brenmarlow::agent_installer
