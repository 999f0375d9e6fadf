/*
 * Tests prepare_installation, which checks the machine's install folders, picks the device id,
 * stages a candidate folder from the package and saves the previous service state. Each test
 * builds a throwaway machine, a plain service backend over it and a package whose
 * client.public.conf carries a package device id. context() ties these together with a fixed
 * transaction id, so every run derives the same candidate path and snapshot owner. The tests read
 * the PreparedInstallation and the files it leaves, including what is gone once it leaves scope.
 */
#include "agent_installer/orchestration/installation_preparation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_installer/orchestration/service_snapshot_file.h"
#include "agent_package/package_overlay.h"
#include "tests/agent_installer/installer_test_errors.h"
#include "tests/agent_installer/orchestration/installer_root.h"
#include "tests/support/service_backends.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

namespace fs = std::filesystem;
using test_errors::error_of;

// Fixed transaction id returned by context()'s id generator, so candidate() and the saved
// snapshot's owner are known in advance.
constexpr const char* id = "0123456789abcdef0123456789abcdef";

class InstallationPreparation : public ::testing::Test {
  protected:

    // Built afresh on each call: the service control, a recovery part naming program data/Agent as
    // install root owned by the current user and group with the throwaway home, a stop pacing that
    // never waits, and a generator that always returns id.
    InstallationContext context() {
        return {control_,
                {root_.program_data() / "Agent", {::getuid(), ::getgid(), root_.home()},
                 AgentStopPacing{[](auto) {}}},
                [] { return std::string(id); }};
    }
    fs::path agent() const { return root_.program_data() / "Agent"; }
    fs::path legacy() const { return root_.user_data() / "Agent"; }
    // Derived the same way the code under test derives it from the install root and the fixed id;
    // the refusal test makes this path collide on purpose.
    fs::path candidate() const { return derive_transaction_paths(agent(), id).candidate_path; }
    // Names of the entries directly in program data; compared before and after refusals to show
    // nothing was left behind.
    std::set<std::string> machine_folder() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_.program_data())) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    // Declared first because members initialise in declaration order: root_, backend_ and control_
    // are all built from this machine and its environment.
    test_fixture::InstallerRoot machine_;
    test_support::ThrowawayRoot& root_ = machine_.root;
    test_support::ServiceBackendUnderTest backend_{test_support::ServiceBackend::plain, root_};
    AgentServiceControl control_{backend_.manager()};
    // The package config names host-package, so the tests can see that this id is replaced rather
    // than kept.
    std::vector<agent_package::PackageFile> files_ =
        test_fixture::test_package([](std::string_view name) {
            return name == "client.public.conf" ? "server=relay\ndevice_id=host-package\n"
                                                : "bytes of " + std::string(name);
        });
};

TEST_F(InstallationPreparation, AFirstInstallStagesTheCandidateAndKeepsTheServiceState) {
    {
        // Scoped so the PreparedInstallation is destroyed before the final check that the
        // candidate is gone.
        const PreparedInstallation prepared = prepare_installation(files_, context());
        EXPECT_FALSE(prepared.root_existed);
        EXPECT_FALSE(prepared.legacy_root_present);
        EXPECT_FALSE(prepared.previous_service.existed);
        // A new id with the host- prefix is generated; the one shipped in the package is never
        // reused.
        EXPECT_TRUE(prepared.device_id.starts_with("host-"));
        EXPECT_NE(prepared.device_id, "host-package");
        EXPECT_EQ(prepared.transaction.transaction_id, id);
        EXPECT_TRUE(prepared.expected_names.contains("install.log"));
        EXPECT_TRUE(fs::is_regular_file(candidate() / "BrenmarlowShare"));
        // Only the device_id line of the package config is rewritten; the server line stays as
        // shipped.
        EXPECT_EQ(prepared.personalised_config,
                  "server=relay\ndevice_id=" + prepared.device_id + "\n");

        struct stat status {};
        ASSERT_EQ(::stat(service_snapshot_path(agent()).c_str(), &status), 0);
        // Masked to permission bits, the snapshot file must be owner read/write only.
        EXPECT_EQ(status.st_mode & 07777, 0600U);
        // The snapshot is owned by this run's id and records the absent previous service.
        EXPECT_EQ(load_service_snapshot(agent()),
                  (SavedServiceSnapshot{id, prepared.previous_service}));
    }
    // Never published: the candidate goes with the prepared installation.
    EXPECT_FALSE(fs::exists(candidate()));
}

TEST_F(InstallationPreparation, ASavedStateCountsOnlyWhileItsRunIsOpen) {
    ServiceSnapshot before;
    before.existed = true;
    before.was_active = true;
    before.binary_path = "/opt/old/BrenmarlowAgentService --service";
    before.account = "root";
    before.display_name = "old agent";
    const std::string killed = "fedcba9876543210fedcba9876543210";
    // Owned by a different run id, standing for a run that died after staging.
    const SavedServiceSnapshot saved{killed, before};
    // Formatting then parsing must give back an equal snapshot.
    EXPECT_EQ(parse_service_snapshot(format_service_snapshot(saved)), saved);
    fs::create_directories(root_.program_data());

    // A run killed after it staged: its record names it, so its "before" is the previous state,
    // not the live (absent) service, also while this run is put back; then this run owns it.
    save_service_snapshot(agent(), saved);
    // The staging record names the killed run, which marks that run as still open.
    root_.write_file(staging_record_path(agent()), killed, 0600);
    {
        const PreparedInstallation prepared = prepare_installation(files_, context());
        // The saved "before" wins over the live, absent service, and the snapshot is rewritten
        // with this run as owner.
        EXPECT_EQ(prepared.previous_service, before);
        EXPECT_EQ(load_service_snapshot(agent()), (SavedServiceSnapshot{id, before}));
    }
    // Kept by a run that found it interrupted: still the previous state.
    save_service_snapshot(agent(), {std::string(interrupted_run_owner), before});
    // Owner interrupted_run_owner keeps the saved state as the previous one too.
    EXPECT_EQ(prepare_installation(files_, context()).previous_service, before);

    // The run that saved it is no longer open (it committed): the live service counts.
    save_service_snapshot(agent(), saved);
    {
        const PreparedInstallation prepared = prepare_installation(files_, context());
        // The live service is absent, so existed is false, and the snapshot is saved again under
        // this run's id.
        EXPECT_FALSE(prepared.previous_service.existed);
        EXPECT_EQ(load_service_snapshot(agent()),
                  (SavedServiceSnapshot{id, prepared.previous_service}));
    }

    // Each malformed text must fail with one message: empty, wrong format, a trailing unknown key,
    // existed set to 2, an empty owner, and no owner line at all.
    for (const std::string& bad :
         {std::string(""), std::string("format=other\n"),
          format_service_snapshot(saved) + "extra=1\n",
          std::string("format=brenmarlow-agent-service-snapshot-v1\nowner=x\nexisted=2\n"
                      "was_active=0\nservice_type=16\nstart_type=2\nerror_control=1\n"
                      "binary_path=\naccount=\ndisplay_name=\n"),
          std::string("format=brenmarlow-agent-service-snapshot-v1\nowner=\nexisted=1\n"
                      "was_active=0\nservice_type=16\nstart_type=2\nerror_control=1\n"
                      "binary_path=\naccount=\ndisplay_name=\n"),
          // Written before snapshots named their run.
          std::string("format=brenmarlow-agent-service-snapshot-v1\nexisted=1\nwas_active=0\n"
                      "service_type=16\nstart_type=2\nerror_control=1\nbinary_path=\n"
                      "account=\ndisplay_name=\n")}) {
        // error_of gives the thrown message, or "no error" when the call returns; streaming bad
        // names the failing input.
        EXPECT_EQ(error_of([&] { parse_service_snapshot(bad); }),
                  "The saved Agent service state is invalid.")
            << bad;
    }
}

// Every refusal here comes before a transaction starts, so program data must hold the same entries
// afterwards.
TEST_F(InstallationPreparation, RefusalsBeforeTheTransactionChangeNothing) {
    fs::create_directories(root_.program_data());
    // Baseline taken right after creating program data.
    const std::set<std::string> empty_machine = machine_folder();

    // A file where the install root belongs.
    root_.write_file(agent(), "not a folder", 0644);
    // Not even the snapshot file is written: the folder set matches the baseline once the file is
    // removed.
    EXPECT_EQ(error_of([&] { prepare_installation(files_, context()); }),
              "Existing Brenmarlow Agent install path is not a directory.");
    fs::remove(agent());
    EXPECT_EQ(machine_folder(), empty_machine);

    // A transaction path already taken: the foreign folder stays as it was.
    fs::create_directories(candidate());
    std::ofstream(candidate() / "foreign") << "keep";
    EXPECT_EQ(error_of([&] { prepare_installation(files_, context()); }),
              "Agent installation transaction path unexpectedly exists.");
    // The refusal leaves the colliding folder and its content untouched rather than clearing the
    // path.
    EXPECT_TRUE(fs::exists(candidate() / "foreign"));
    fs::remove_all(candidate());
    EXPECT_EQ(machine_folder(), empty_machine);

    // A legacy root that is a file (the walk to it already refuses it).
    root_.write_file(legacy(), "not a folder", 0644);
    // Only that some error is thrown is checked, not its text.
    EXPECT_NE(error_of([&] { prepare_installation(files_, context()); }), "no error");
    EXPECT_EQ(machine_folder(), empty_machine);
}

TEST_F(InstallationPreparation, TheDeviceIdComesFromTheInstalledElseTheLegacyConfiguration) {
    // Only a legacy config exists: its id is reused and the legacy root is reported present.
    root_.write_file(legacy() / "client.public.conf", "device_id=host-legacy\n", 0644);
    {
        const PreparedInstallation prepared = prepare_installation(files_, context());
        EXPECT_TRUE(prepared.legacy_root_present);
        EXPECT_EQ(prepared.device_id, "host-legacy");
    }
    // With an installed config as well, the installed id takes precedence over the legacy one.
    root_.write_file(agent() / "client.public.conf", "device_id=host-installed\n", 0644);
    {
        const PreparedInstallation prepared = prepare_installation(files_, context());
        EXPECT_TRUE(prepared.root_existed);
        EXPECT_EQ(prepared.device_id, "host-installed");
    }

    // The legacy root that is the install root itself is no legacy root.
    InstallationContext same = context();
    // Pointing the install root at the legacy folder makes it the existing root: its config still
    // supplies host-legacy, and no separate legacy root is reported.
    same.recovery.machine_install_root = legacy();
    const PreparedInstallation prepared = prepare_installation(files_, same);
    EXPECT_TRUE(prepared.root_existed);
    EXPECT_FALSE(prepared.legacy_root_present);
    EXPECT_EQ(prepared.device_id, "host-legacy");
}

}  // namespace
}  // namespace brenmarlow::agent_installer
