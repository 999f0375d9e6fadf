/*
 * Tests the single steps the installation runs: the rollback runner and its failure text, staging
 * a candidate folder with the client config personalised, verification of installed files, reading
 * an existing client config, and the install receipt. Calls scripts rollback steps that record
 * their order and throw on demand. The InstallationSteps fixture gives a throwaway machine with
 * program data created and a package whose config carries a device id plus an extra key, so
 * personalisation can be seen to touch only the id.
 */
#include "agent_installer/orchestration/installation_steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_installer/config/installation_files.h"
#include "agent_package/package_overlay.h"
#include "tests/agent_installer/installer_test_errors.h"
#include "tests/agent_installer/orchestration/installer_root.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;
using test_errors::error_of;

// Scripted rollback steps: each appends its name to order when run, so a test sees which ran and
// in what order.
struct Calls {
    std::vector<std::string> order;
    std::set<std::string> failing;  // steps that throw std::runtime_error("<name> broke")
    bool foreign = false;           // failing steps throw an int instead

    // The lambda captures this, so the Calls object must outlive the steps it hands out.
    RollbackStep step(const std::string& name) {
        return [this, name] {
            order.push_back(name);
            if (failing.contains(name)) {
                if (foreign) {
                    throw 7;
                }
                throw std::runtime_error(name + " broke");
            }
        };
    }
    // Five steps in the order the expected sequences below list them.
    RollbackSteps steps() {
        return {step("preflight"), step("stop"), step("directory"), step("run value"),
                step("restart")};
    }
};

TEST(RollbackSteps, RunInOrderAndSkipWhatDependsOnAFailedStep) {
    const std::string dir_skipped =
        "restore previous installation directory: skipped because the failed new Agent is still "
        "running";
    const std::string restart_skipped =
        "restart previous Agent: skipped because the previous installation directory was not "
        "restored";
    // published, run_value_removed and previous_present are the three flags given to the runner;
    // order and failures are what must result.
    struct Case {
        std::string name;
        bool published, run_value_removed, previous_present;
        std::set<std::string> failing;
        std::vector<std::string> order;
        std::vector<std::string> failures;
    };
    // For example, "not yet published" skips stop and run value; "nothing before" also skips
    // restart; a failed stop skips the directory, as the new Agent may still run, and so restart
    // too; a failed preflight still restores the run value but skips directory and restart.
    const std::vector<Case> cases = {
        {"all well", true, true, true, {},
         {"preflight", "stop", "directory", "run value", "restart"}, {}},
        {"not yet published", false, false, true, {},
         {"preflight", "directory", "restart"}, {}},
        {"nothing before", false, false, false, {}, {"preflight", "directory"}, {}},
        {"preflight refused", true, true, true, {"preflight"},
         {"preflight", "run value"},
         {"preflight previous installation directory: preflight broke", restart_skipped}},
        {"new agent still running", true, false, true, {"stop"},
         {"preflight", "stop"},
         {"stop failed new Agent: stop broke", dir_skipped, restart_skipped}},
        {"directory and run value", true, true, true, {"directory", "run value"},
         {"preflight", "stop", "directory", "run value"},
         {"restore previous installation directory: directory broke",
          "restore previous Run value: run value broke", restart_skipped}},
        {"restart", false, true, true, {"restart"},
         {"preflight", "directory", "run value", "restart"},
         {"restart previous Agent: restart broke"}},
    };
    for (const Case& c : cases) {
        Calls calls;
        calls.failing = c.failing;
        std::vector<std::string> failures;
        // Failures are collected into the vector as "label: message" in step order rather than
        // thrown.
        run_rollback_steps(c.published, c.run_value_removed, c.previous_present, calls.steps(),
                           failures);
        EXPECT_EQ(calls.order, c.order) << c.name;
        EXPECT_EQ(failures, c.failures) << c.name;
    }

    Calls foreign;
    foreign.failing = {"directory"};
    foreign.foreign = true;
    std::vector<std::string> failures;
    // With all flags false only preflight and directory run; the directory step throws an int.
    run_rollback_steps(false, false, false, foreign.steps(), failures);
    EXPECT_EQ(failures,
              std::vector<std::string>{"restore previous installation directory: unknown error"});
}

TEST(RollbackSteps, TheReportedErrorCarriesEveryFailureInOrder) {
    const auto error = std::make_exception_ptr(std::runtime_error("Health failed."));
    // Each failure is appended after the original message, joined by "; ".
    EXPECT_EQ(rollback_failure_text(error, {"a: x", "b: y"}),
              "Health failed. Rollback also failed; a: x; b: y");
    EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown error");
    // A null exception pointer gives the same text as a non-standard exception.
    EXPECT_EQ(exception_text(nullptr), "unknown error");
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class InstallationSteps : public ::testing::Test {
  protected:
    // Program data is created here because staging does not create the candidate's parent, as the
    // missing-folder case shows.
    InstallationSteps() { fs::create_directories(root_.program_data()); }

    test_fixture::InstallerRoot machine_;
    test_support::ThrowawayRoot& root_ = machine_.root;
    // A candidate path fixed by hand rather than derived from a transaction id.
    fs::path candidate_ = root_.program_data() / "Agent.candidate";
    std::vector<agent_package::PackageFile> files_ =
        test_fixture::test_package([](std::string_view name) {
            return name == "client.public.conf" ? "server=relay\ndevice_id=host-old\nfps=30\n"
                                                : "bytes of " + std::string(name);
        });
};

TEST_F(InstallationSteps, StagingWritesThePackagePersonalisedAndChecked) {
    // Only device_id changes: host-old becomes host-new, while server and fps stay in place.
    const std::string personalised = stage_candidate_directory(candidate_, files_, "host-new");
    EXPECT_EQ(personalised, "server=relay\ndevice_id=host-new\nfps=30\n");
    EXPECT_EQ(read_file(candidate_ / "client.public.conf"), personalised);
    EXPECT_EQ(read_file(candidate_ / "server.token"), "bytes of server.token");
    EXPECT_NE(read_file(candidate_ / "install.log")
                  .find("Brenmarlow Agent installer prepared validated staging."),
              std::string::npos);
    // The staged config reads back through the same reader used for installed roots.
    EXPECT_EQ(read_existing_client_config(candidate_), personalised);

    // Verification: the personalised text stands for client.public.conf, the package for the rest.
    EXPECT_EQ(error_of([&] { verify_installed_files(candidate_, files_, personalised); }),
              "no error");
    // Without a personalised text the packaged config is expected, which no longer matches the
    // rewritten file.
    EXPECT_EQ(error_of([&] { verify_installed_files(candidate_, files_, std::nullopt); }),
              "Agent installation verification failed: an installed file did not match the "
              "package.");
    EXPECT_EQ(error_of([&] { verify_installed_files(candidate_, files_, "other"); }),
              "Agent installation verification failed: personalized client config changed.");
    // Appending one byte to a payload makes verification fail on content.
    std::ofstream(candidate_ / "server.token", std::ios::app) << "!";
    EXPECT_EQ(error_of([&] { verify_installed_files(candidate_, files_, personalised); }),
              "Agent installation verification failed: an installed file did not match the "
              "package.");
    // A removed payload fails with a different message from a changed one.
    fs::remove(candidate_ / "server.token");
    EXPECT_EQ(error_of([&] { verify_installed_files(candidate_, files_, personalised); }),
              "Agent installation file is missing or invalid.");

    // A candidate that already exists is never written into.
    EXPECT_EQ(error_of([&] { stage_candidate_directory(candidate_, files_, "host-x"); }),
              "Agent installation transaction path unexpectedly exists.");
    // Staging creates no missing parents: a candidate under an absent folder is refused.
    EXPECT_EQ(error_of([&] {
                  stage_candidate_directory(root_.root() / "missing" / "c", files_, "host-x");
              }),
              "Agent installation directory is missing or invalid.");
}

TEST_F(InstallationSteps, ExistingConfigurationIsReadOnlyFromAPlainTree) {
    const fs::path agent = root_.program_data() / "Agent";
    // A missing root, or a root without the config, gives nullopt rather than an error.
    EXPECT_EQ(read_existing_client_config(agent), std::nullopt);
    fs::create_directories(agent);
    EXPECT_EQ(read_existing_client_config(agent), std::nullopt);
    root_.write_file(agent / "client.public.conf", "device_id=host-1\n", 0644);
    EXPECT_EQ(read_existing_client_config(agent), "device_id=host-1\n");

    fs::remove(agent / "client.public.conf");
    // A folder where the config belongs is refused with its own message.
    fs::create_directory(agent / "client.public.conf");
    EXPECT_EQ(error_of([&] { read_existing_client_config(agent); }),
              "Existing Brenmarlow Agent client config is not a regular file.");
    fs::remove(agent / "client.public.conf");
    // A symlink in its place is refused too; only that some error is raised is checked.
    fs::create_symlink(root_.root(), agent / "client.public.conf");
    EXPECT_NE(error_of([&] { read_existing_client_config(agent); }), "no error");

    const fs::path file_root = root_.program_data() / "AgentFile";
    root_.write_file(file_root, "x", 0644);
    // A plain file as install root is refused before any config is looked for.
    EXPECT_EQ(error_of([&] { read_existing_client_config(file_root); }),
              "Existing Brenmarlow Agent install path is not a directory.");
}

TEST_F(InstallationSteps, TheReceiptListsTheInstallationExactly) {
    // Fixed time, so the expected text can use local_timestamp_text of the same value.
    const std::time_t now = 1700000000;
    const fs::path agent = root_.program_data() / "Agent";
    // 4321 is given as the started Share pid and appears unchanged in the receipt.
    const std::string receipt = write_install_receipt(agent, files_, 4321, "host-abc", now);
    // The manifest hash is of files_.back(), the manifest that test_package appends last.
    EXPECT_EQ(receipt,
              "status=installed\ninstalled_at=" + local_timestamp_text(now) +
                  "\ninstall_root=" + agent.string() + "\nservice_name=BrenmarlowAgent\n"
                  "service_account=root\nstarted_share_pid=4321\ndevice_id=host-abc\n"
                  "package_manifest_sha256=" +
                  agent_package::sha256_hex(files_.back().bytes) + "\n");
}

}  // namespace
}  // namespace brenmarlow::agent_installer
