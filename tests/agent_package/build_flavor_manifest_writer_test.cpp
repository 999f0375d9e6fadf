// The build's manifest writer: what it writes beside seven built programs and the description of
// their release configuration must pass the same verification the launcher runs before it
// packages an agent, and name the release the programs were built for.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "account/http/release_config.h"
#include "agent_package/build_flavor_manifest.h"
#include "tests/support/agent_runtime_fixture.h"
#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::agent_package {
namespace {

namespace fs = std::filesystem;

// The build's two steps: the release description beside the programs, then the manifest.
int write_release_description(const fs::path& folder) {
    test_support::ProgramProcess tool(BRENMARLOW_RELEASE_DESCRIPTION_TOOL,
                                      {(folder / "config" / "release.json").string()});
    return tool.wait_exit();
}

int write_manifest(const fs::path& folder, const std::string& configuration) {
    test_support::ProgramProcess cmake(
        BRENMARLOW_CMAKE_COMMAND,
        {"-DPROGRAM_DIR=" + folder.string(), "-DCONFIGURATION=" + configuration,
         "-DPROCESSOR=x86_64", "-P", BRENMARLOW_MANIFEST_SCRIPT});
    return cmake.wait_exit();
}

TEST(BuildFlavorManifestWriterTest, SevenBuiltProgramsGiveAManifestTheRuntimeCheckAccepts) {
    test_support::TemporaryDirectory folder;
    const Bytes program = test_support::small_real_program();
    for (const std::string_view name : approved_runtime_executables) {
        test_support::write_bytes(fs::path(folder.path()) / name, program);
    }
    ASSERT_EQ(write_release_description(folder.path()), 0);
    ASSERT_EQ(write_manifest(folder.path(), "RelWithDebInfo"), 0);
    const VerifiedAgentRuntime runtime = verify_agent_runtime_flavor(folder.path());
    EXPECT_EQ(runtime.configuration, "Release");
    EXPECT_EQ(runtime.architecture, "x64");
    EXPECT_EQ(runtime.runtime_exe_sha256.size(), 7U);
    EXPECT_EQ(runtime.executables.at("BrenmarlowShare"), program);
    EXPECT_FALSE(fs::exists(fs::path(folder.path()) / "BrenmarlowBuildFlavor.json.partial"));

    // The programs are built with accounts; the manifest names the compiled-in release, which
    // the release file beside them describes.
    const account::ReleaseConfig compiled =
        account::validate_release_config(account::compiled_release_config());
    EXPECT_TRUE(runtime.account_enabled);
    EXPECT_EQ(runtime.account_release_config_relative_path, "config/release.json");
    EXPECT_EQ(runtime.account_release_config_sha256, account::release_config_sha256(compiled));
    const Bytes description =
        read_whole_file(fs::path(folder.path()) / "config" / "release.json", "release");
    EXPECT_EQ(std::string(description.begin(), description.end()),
              account::describe_release_config(compiled));
    EXPECT_EQ(sha256_file(description), runtime.account_release_config_sha256);

    // A program rebuilt after the manifest no longer matches it.
    Bytes changed = program;
    changed.push_back(0);
    test_support::write_bytes(fs::path(folder.path()) / "BrenmarlowClient", changed);
    EXPECT_THROW(verify_agent_runtime_flavor(folder.path()), std::runtime_error);
}

TEST(BuildFlavorManifestWriterTest, ADebugBuildIsNamedSoAndAMissingProgramOrReleaseWritesNothing) {
    test_support::TemporaryDirectory folder;
    const Bytes program = test_support::small_real_program();
    for (const std::string_view name : approved_runtime_executables) {
        test_support::write_bytes(fs::path(folder.path()) / name, program);
    }
    ASSERT_EQ(write_release_description(folder.path()), 0);
    ASSERT_EQ(write_manifest(folder.path(), "Debug"), 0);
    try {
        verify_agent_runtime_flavor(folder.path());
        ADD_FAILURE() << "a debug build was accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Agent packages require a Release Brenmarlow build flavor.");
    }

    test_support::TemporaryDirectory partial;
    test_support::write_bytes(fs::path(partial.path()) / "BrenmarlowClient", program);
    ASSERT_EQ(write_release_description(partial.path()), 0);
    EXPECT_NE(write_manifest(partial.path(), "Release"), 0);
    EXPECT_FALSE(fs::exists(fs::path(partial.path()) / build_flavor_manifest_name));

    // Seven programs without their release description: no manifest either.
    test_support::TemporaryDirectory undescribed;
    for (const std::string_view name : approved_runtime_executables) {
        test_support::write_bytes(fs::path(undescribed.path()) / name, program);
    }
    EXPECT_NE(write_manifest(undescribed.path(), "Release"), 0);
    EXPECT_FALSE(fs::exists(fs::path(undescribed.path()) / build_flavor_manifest_name));
}

}  // namespace
}  // namespace brenmarlow::agent_package
