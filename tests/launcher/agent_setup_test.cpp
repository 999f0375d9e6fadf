/*
 * Tests `collect_agent_payload`, which copies the runtime's verified installer into an owner-only
 * setup program in the output folder and appends an overlay of files ending with a manifest. Each
 * test writes a fresh agent runtime, then reads the setup program back through the overlay reader
 * and validates it against its manifest. The tests cover the overlay's contents, permissions,
 * replacing stale files, refusing a changed installer, and matching the runtime's release to the
 * console's for account packages.
 */
#include "launcher/agent_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "agent_package/build_flavor_manifest.h"
#include "agent_package/package_overlay.h"
#include "launcher/client_launch_config.h"
#include "tests/support/agent_runtime_fixture.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using agent_package::Bytes;

// The overlay's files by path, as the installer reads and checks them.
std::map<std::string, std::string> read_overlay(const Bytes& program) {
    // Parses the overlay, checks it against its manifest, and requires the manifest to be the last
    // entry; a missing overlay records a failure and yields no files.
    const auto overlay = agent_package::read_package_overlay(program);
    std::map<std::string, std::string> files;
    if (!overlay) {
        ADD_FAILURE() << "the setup program carries no readable overlay";
        return files;
    }
    EXPECT_NO_THROW(agent_package::validate_overlay_against_manifest(*overlay));
    EXPECT_EQ(overlay->back().path, "package.manifest");
    for (const auto& file : *overlay) {
        files[file.path] = std::string(file.bytes.begin(), file.bytes.end());
    }
    return files;
}

class AgentSetup : public ::testing::Test {
  protected:
    // The runtime is written before each test and its installer bytes are kept; the connection is
    // a LAN one, unlike the account connection built with `true` further down.
    void SetUp() override {
        fs::create_directories(runtime_);
        program_ = test_support::write_agent_runtime(runtime_);
        connection_ = make_agent_package_connection(
            false, "", "192.168.77.1:40000", "brenmarlow-lan-0123456789abcdef0123456789abcdef",
            "secret-text");
    }

    test_support::TemporaryDirectory directory_;
    fs::path runtime_ = fs::path(directory_.path()) / "runtime";
    fs::path output_ = fs::path(directory_.path()) / "data" / "lan-agent";
    Bytes program_;
    AgentPackageConnection connection_;
};

TEST_F(AgentSetup, WritesAnOwnerOnlyProgramWhoseOverlayCarriesTheVerifiedPayload) {
    fs::create_directories(output_);
    // A loose token left from an earlier run must be gone after packaging.
    std::ofstream(output_ / "server.token") << "old loose token\n";
    const AgentSetupResult result =
        collect_agent_payload({runtime_, output_}, connection_, "h264", 30, "balanced", "");

    EXPECT_EQ(result.setup_path, output_ / "BrenmarlowAgentSetup");
    EXPECT_FALSE(fs::exists(output_ / "server.token"));
    struct stat status {};
    ASSERT_EQ(::stat(result.setup_path.c_str(), &status), 0);
    // Only the permission bits are compared: both the program and its folder must be owner-only.
    EXPECT_EQ(status.st_mode & 07777, 0700U);
    ASSERT_EQ(::stat(output_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700U);
    EXPECT_EQ(fs::directory_iterator(output_)->path(), result.setup_path);  // no temporary left

    const Bytes program = agent_package::read_whole_file(result.setup_path, "setup");
    // The program begins with the installer bytes unchanged, with the overlay after them.
    EXPECT_TRUE(std::equal(program_.begin(), program_.end(), program.begin()));
    const auto files = read_overlay(program);
    // Eight entries are the manifest plus the seven files it counts, which matches `file_count=7`
    // in its header.
    EXPECT_EQ(files.size(), 8U);
    EXPECT_EQ(files.at("server.token"), connection_.server_token_text);
    EXPECT_EQ(files.at("transport.secret"), connection_.transport_secret_text);
    EXPECT_EQ(files.at("client.public.conf"),
              build_agent_client_config(connection_, "h264", 30, "balanced"));
    EXPECT_EQ(files.at("BrenmarlowClient"), std::string(program_.begin(), program_.end()));
    EXPECT_TRUE(files.at("BrenmarlowBuildFlavor.json").starts_with("{\"schema_version\":5"));
    EXPECT_TRUE(files.at("package.manifest")
                    .starts_with("format=brenmarlow-agent-package-v2\nfile_count=7\n"));

    // No secret: no transport.secret entry; a second run replaces the first program.
    connection_.transport_secret_text.clear();
    connection_.transport_encryption = "disabled";
    collect_agent_payload({runtime_, output_}, connection_, "h264", 30, "balanced", "");
    EXPECT_FALSE(read_overlay(agent_package::read_whole_file(result.setup_path, "setup"))
                     .contains("transport.secret"));
}

TEST_F(AgentSetup, AnUnverifiedRuntimeWritesNothing) {
    Bytes changed = program_;
    // Flipping the lowest bit of the last byte breaks the installer's hash, so packaging must
    // throw and leave no output folder.
    changed.back() ^= 1;
    test_support::write_bytes(runtime_ / "BrenmarlowAgentInstaller", changed);
    try {
        collect_agent_payload({runtime_, output_}, connection_, "h264", 30, "balanced", "");
        ADD_FAILURE() << "a changed installer was packaged";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Agent runtime executable hash mismatch: BrenmarlowAgentInstaller");
    }
    EXPECT_FALSE(fs::exists(output_));
}

// An account package's agent goes to the service of the release its runtime was built for, so
// that release must be the console's; a LAN package goes to the relay it names.
TEST_F(AgentSetup, AnAccountPackageNeedsARuntimeBuiltForTheConsolesRelease) {
    const std::string console(64, 'c');
    const AgentPackageConnection account =
        make_agent_package_connection(true, "relay.example:38580", "", "", "");
    // Each case must throw the release-mismatch text and leave no output folder behind.
    const struct {
        const char* name;
        std::string runtime_release;  // empty: a runtime built without accounts
        std::string console_release;  // empty: a console without a release configuration
    } refused[] = {
        {"runtime without accounts", "", console},
        {"runtime of another release", std::string(64, 'd'), console},
        {"console without a release", console, ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        test_support::write_agent_runtime(runtime_, c.runtime_release);
        try {
            collect_agent_payload({runtime_, output_}, account, "h264", 30, "balanced",
                                  c.console_release);
            ADD_FAILURE() << "the package was written";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), account_release_mismatch_text);
        }
        EXPECT_FALSE(fs::exists(output_));
    }

    // A LAN package from any runtime needs no release.
    collect_agent_payload({runtime_, output_}, connection_, "h264", 30, "balanced", "");
    EXPECT_TRUE(fs::exists(output_ / "BrenmarlowAgentSetup"));

    // Rebuilt for the console's release, the account package succeeds and its build flavor records
    // that release hash; with no secret it carries no `transport.secret`.
    test_support::write_agent_runtime(runtime_, console);
    const AgentSetupResult result =
        collect_agent_payload({runtime_, output_}, account, "h264", 30, "balanced", console);
    const auto files = read_overlay(agent_package::read_whole_file(result.setup_path, "setup"));
    EXPECT_EQ(agent_package::parse_build_flavor_manifest(files.at("BrenmarlowBuildFlavor.json"))
                  .account_release_config_sha256,
              console);
    EXPECT_FALSE(files.contains("transport.secret"));
}

}  // namespace
}  // namespace brenmarlow::launcher
