/*
 * Tests user_runtime_directory with fake environments built from maps. The preferred folder is
 * brenmarlow under XDG_RUNTIME_DIR with mode 0700, reused when it is found intact. When that
 * folder is open to others, owned by another user or a link, or when XDG_RUNTIME_DIR is unset or
 * relative, the result is a fresh private folder under TMPDIR, marked temporary, and refusal names
 * the reason only when an existing folder was rejected.
 */
#include "platform/runtime_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "tests/platform/temp_folder.h"

namespace brenmarlow::platform {
namespace {

namespace fs = std::filesystem;
using test_support::TempFolder;

// The lambda keeps its own copy of the map, so the lookup outlives the caller's map; an empty
// value counts as unset, like a missing key.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
        const auto found = values.find(std::string(name));
        if (found == values.end() || found->second.empty()) return std::nullopt;
        return found->second;
    };
}

// lstat reports a link as itself; masking with 07777 keeps setuid, setgid and sticky bits too, so
// any of them would fail a comparison with 0700.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

TEST(RuntimeDirectory, UsesAPrivateFolderUnderXdgRuntimeDir) {
    TempFolder runtime;
    const RuntimeDirectory first =
        user_runtime_directory(environment_of({{"XDG_RUNTIME_DIR", runtime.path().string()}}));
    EXPECT_EQ(first.path, runtime.path() / "brenmarlow");
    EXPECT_FALSE(first.temporary);
    EXPECT_EQ(first.refusal, "");
    EXPECT_EQ(mode_of(first.path), 0700u);
    // Found again as it is.
    EXPECT_EQ(
        user_runtime_directory(environment_of({{"XDG_RUNTIME_DIR", runtime.path().string()}})).path,
        first.path);
}

TEST(RuntimeDirectory, RefusesAnOpenFolderOrALinkAndFallsBackToAFreshPrivateOne) {
    TempFolder runtime;
    TempFolder tmp;
    TempFolder elsewhere;
    const auto environment = environment_of(
        {{"XDG_RUNTIME_DIR", runtime.path().string()}, {"TMPDIR", tmp.path().string()}});

    // A 0755 folder lets other users read and enter it, so it is refused and a temporary folder is
    // made instead.
    fs::create_directory(runtime.path() / "brenmarlow");
    ::chmod((runtime.path() / "brenmarlow").c_str(), 0755);
    const RuntimeDirectory open = user_runtime_directory(environment);
    EXPECT_TRUE(open.temporary);
    EXPECT_EQ(open.refusal, (runtime.path() / "brenmarlow").string() + " is open to other users");
    // The fallback sits directly under TMPDIR with a "brenmarlow-runtime-" prefix and mode 0700.
    EXPECT_EQ(open.path.parent_path(), tmp.path());
    EXPECT_TRUE(open.path.filename().string().starts_with("brenmarlow-runtime-"));
    EXPECT_EQ(mode_of(open.path), 0700u);

    if (::geteuid() == 0) {
        ::chmod((runtime.path() / "brenmarlow").c_str(), 0700);
        // Only root may give a file away, so this case runs only as root; the folder is otherwise
        // private.
        ASSERT_EQ(::chown((runtime.path() / "brenmarlow").c_str(), 4321, 4321), 0);
        EXPECT_EQ(user_runtime_directory(environment).refusal,
                  (runtime.path() / "brenmarlow").string() + " belongs to another user");
    }

    fs::remove(runtime.path() / "brenmarlow");
    // A link to a real, private directory is still refused: the check does not follow it.
    fs::create_directory_symlink(elsewhere.path(), runtime.path() / "brenmarlow");
    const RuntimeDirectory link = user_runtime_directory(environment);
    EXPECT_TRUE(link.temporary);
    EXPECT_EQ(link.refusal, (runtime.path() / "brenmarlow").string() + " is not a directory");
    // Each fallback is a new folder, never the one made before.
    EXPECT_NE(link.path, open.path);

    // Unset or relative: the private fallback, never a fixed name.
    const RuntimeDirectory unset =
        user_runtime_directory(environment_of({{"TMPDIR", tmp.path().string()}}));
    // With XDG_RUNTIME_DIR unset there is nothing to refuse, so refusal stays empty while the
    // folder is still temporary.
    EXPECT_TRUE(unset.temporary);
    EXPECT_EQ(unset.refusal, "");
    const RuntimeDirectory relative = user_runtime_directory(
        environment_of({{"XDG_RUNTIME_DIR", "run/user"}, {"TMPDIR", tmp.path().string()}}));
    EXPECT_TRUE(relative.temporary);
    // A relative XDG_RUNTIME_DIR is treated like an unset one, and again yields a folder of its
    // own.
    EXPECT_NE(relative.path, unset.path);
}

}  // namespace
}  // namespace brenmarlow::platform
