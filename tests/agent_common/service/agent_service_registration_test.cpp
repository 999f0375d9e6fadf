#include "agent_common/service/agent_service_registration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/process_launcher.h"
#include "platform/unique_fd.h"
#include "tests/support/service_backends.h"
#include "tests/support/test_support.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::agent_installer {
namespace {

using platform::ServiceActivity;
using test_support::ServiceBackend;

const std::string unit = agent_service_settings.unit_name;

// Only runtime_error is caught, so any other exception type fails the test instead of being
// compared as text.
std::string error_of(const std::function<void()>& action) {
    return test_support::error_of<std::runtime_error>(action);
}

class AgentServiceRegistrationTest : public testing::TestWithParam<ServiceBackend> {
  protected:
    // The constructor body runs after all members, including install_root and backend, are
    // initialised. The unit is watched before any test step changes its state.
    AgentServiceRegistrationTest() {
        std::filesystem::create_directories(install_root);
        std::filesystem::copy_file(STAND_IN_SERVICE_PROGRAM,
                                   install_root / agent_service_settings.program);
        behave("ready");
        backend.watch(unit);
    }

    // What the installed program does when it starts.
    void behave(const std::string& mode) {
        std::ofstream(install_root / "stand-in.mode") << mode << "\n";
    }

    // A registration as an older installation left it: the stand-in under another command line.
    ServiceSnapshot older_service(std::uint32_t start_type) {
        // The old command line ends in "--old", so a restored binary_path can be told apart from
        // the newly installed one.
        ServiceSnapshot old;
        old.existed = true;
        old.start_type = start_type;
        old.binary_path =
            platform::systemd_quote_word(STAND_IN_SERVICE_PROGRAM) + " \"ready\" \"--old\"";
        old.account = "root";
        old.display_name = "Older agent";
        // The snapshot is registered as it stands, giving the service an existing registration for
        // the install step to replace.
        create_or_update_agent_service(control, old);
        return old;
    }

    ServiceActivity activity() { return backend.manager().query_status(unit).activity; }

    test_support::ThrowawayRoot root;
    std::filesystem::path install_root = root.program_data() / "Agent";
    test_support::ServiceBackendUnderTest backend{GetParam(), root};
    AgentServiceControl control{backend.manager()};
};

TEST_P(AgentServiceRegistrationTest, ANewServiceIsCreatedStartedAndRolledBackToNothing) {
    const ServiceSnapshot before = snapshot_agent_service(control);
    EXPECT_EQ(before, ServiceSnapshot{});
    // Stopping and disabling a service that does not exist must succeed without doing anything.
    stop_and_disable_agent_service(control);  // nothing there: nothing to do

    install_agent_service(control, install_root);
    const ServiceSnapshot installed = snapshot_agent_service(control);
    EXPECT_TRUE(installed.existed);
    EXPECT_FALSE(installed.was_active);
    // A fresh install registers the service as auto-start but leaves it stopped. Starting it is a
    // separate step.
    EXPECT_EQ(installed.start_type, service_auto_start);
    EXPECT_EQ(installed.binary_path,
              "\"" + (install_root / "BrenmarlowAgentService").string() + "\" \"--service\"");
    EXPECT_EQ(installed.account, "root");
    EXPECT_EQ(installed.display_name, "Brenmarlow Agent / Brenmarlow共享服务");

    start_agent_service(control);
    EXPECT_EQ(activity(), ServiceActivity::running);

    // Restoring an empty snapshot stops the service and deletes its registration.
    restore_previous_service(control, before);
    EXPECT_EQ(snapshot_agent_service(control), ServiceSnapshot{});
    EXPECT_EQ(activity(), ServiceActivity::stopped);
    if (auto* systemd = backend.systemd()) {
        EXPECT_FALSE(std::filesystem::exists(systemd->unit_folder() / unit));
        const auto calls = systemd->calls();
        // Only the presence of each call is checked, not the order of the calls.
        for (const std::string& expected :
             {"EnableUnitFiles " + unit, "StartUnit " + unit + " replace",
              "StopUnit " + unit + " replace", "DisableUnitFiles " + unit, std::string("Reload")}) {
            EXPECT_NE(std::find(calls.begin(), calls.end(), expected), calls.end()) << expected;
        }
    }
}

TEST(AgentServiceUnit, CarriesTheFixedSettings) {
    test_support::ThrowawayRoot root;
    const auto install_root = root.program_data() / "Agent";
    test_support::ServiceBackendUnderTest backend{ServiceBackend::systemd, root};
    AgentServiceControl control{backend.manager()};
    // This test runs only against systemd, because it reads the generated unit file directly.
    install_agent_service(control, install_root);
    std::ifstream file(backend.systemd()->unit_folder() / unit);
    std::stringstream text;
    text << file.rdbuf();
    for (const std::string& line : std::vector<std::string>{
             "Description=Brenmarlow Agent / Brenmarlow共享服务", "Type=notify",
             "ExecStart=\"" + (install_root / "BrenmarlowAgentService").string() +
                 "\" \"--service\"",
             "User=root", "Restart=on-failure", "RestartSec=5s", "StartLimitIntervalSec=0",
             "KillMode=mixed", "WantedBy=multi-user.target", "ProtectSystem=full",
             "ReadWritePaths=-/var/lib/brenmarlow -/run/brenmarlow -/usr/local/share/applications",
             "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK"}) {
        // The leading "\n" lets the first line match, and the trailing "\n" makes each setting
        // match a whole line rather than a prefix of a longer one.
        EXPECT_NE(("\n" + text.str()).find("\n" + line + "\n"), std::string::npos) << line;
    }
    // The front end runs inside the unit: nothing that takes its home, /tmp, devices or the
    // change to the session user away.
    for (const std::string_view absent :
         {"RuntimeDirectory=", "ProtectHome=", "PrivateTmp=", "PrivateDevices=", "ProtectClock=",
          "ProtectKernelModules=", "NoNewPrivileges=", "CapabilityBoundingSet="}) {
        // Each forbidden key is looked for at the start of a line.
        EXPECT_EQ(text.str().find("\n" + std::string(absent)), std::string::npos) << absent;
    }
    // Every setting is one systemd knows, where its checker is at hand.
    if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
        const std::filesystem::path output = root.root() / "verify.txt";
        // The report file is created exclusively with mode 0600. Both stdout and stderr of the
        // checker are written to it.
        const platform::UniqueFd report_file(
            ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(report_file);
        platform::ProcessLaunch launch;
        launch.executable = "/usr/bin/systemd-analyze";
        launch.arguments = {"verify", "--man=no",
                            (backend.systemd()->unit_folder() / unit).string()};
        // The checker gets only a fixed PATH and no other environment.
        launch.environment = {"PATH=/usr/bin:/bin"};
        launch.stdout_fd = report_file.get();
        launch.stderr_fd = report_file.get();
        platform::ChildProcess checker = platform::ChildProcess::start(launch);
        // The test only requires the checker to finish within 60 seconds. Its exit code is not
        // used; instead the report text is scanned for complaint words.
        ASSERT_TRUE(checker.wait_for(std::chrono::seconds(60)).has_value());
        const std::string report = test_support::file_bytes(output);
        for (const std::string_view complaint : {"Unknown key", "Failed to parse", "Invalid"}) {
            EXPECT_EQ(report.find(complaint), std::string::npos) << report;
        }
    }
}

// systemd restarts a crashed service by itself (Restart=on-failure): one waiting to do so must be
// stopped before its files are replaced, and a rollback must start it again.
TEST(AgentServiceRestart, AServiceWaitingToRestartIsStoppedAndCountsAsActive) {
    test_support::ThrowawayRoot root;
    test_support::ServiceBackendUnderTest backend{ServiceBackend::systemd, root};
    AgentServiceControl control{backend.manager()};
    install_agent_service(control, root.program_data() / "Agent");
    // A restart that is pending while the service is stopped must still be snapshotted as
    // was_active, so that a rollback starts the service again.
    backend.systemd()->set_restart_pending(unit);
    const platform::ServiceStatus waiting = backend.manager().query_status(unit);
    EXPECT_EQ(waiting.activity, ServiceActivity::stopped);
    EXPECT_TRUE(waiting.restart_pending);
    EXPECT_TRUE(snapshot_agent_service(control).was_active);

    stop_and_disable_agent_service(control);
    const auto calls = backend.systemd()->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StopUnit " + unit + " replace"), calls.end());
    // Stopping the unit also clears the pending restart.
    EXPECT_FALSE(backend.manager().query_status(unit).restart_pending);
}

TEST_P(AgentServiceRegistrationTest, ARunningOlderServiceIsReplacedAndComesBackRunning) {
    const ServiceSnapshot old = older_service(service_auto_start);
    start_agent_service(control);
    const ServiceSnapshot before = snapshot_agent_service(control);
    EXPECT_TRUE(before.was_active);

    // Stopping the older service before installing leaves it stopped and marked disabled, while
    // its registration is kept for the snapshot.
    stop_and_disable_agent_service(control);
    EXPECT_EQ(activity(), ServiceActivity::stopped);
    EXPECT_EQ(snapshot_agent_service(control).start_type, service_disabled);

    install_agent_service(control, install_root);
    start_agent_service(control);
    EXPECT_EQ(snapshot_agent_service(control).binary_path,
              agent_service_command_line(install_root));

    // The snapshot was taken while the older service was running. Restoring it brings back its
    // command line, start type and display name, and starts it again.
    restore_previous_service(control, before);
    ServiceSnapshot restored = snapshot_agent_service(control);
    EXPECT_EQ(restored.binary_path, old.binary_path);
    EXPECT_EQ(restored.start_type, service_auto_start);
    EXPECT_EQ(restored.display_name, "Older agent");
    EXPECT_TRUE(restored.was_active);
    EXPECT_EQ(activity(), ServiceActivity::running);
}

TEST_P(AgentServiceRegistrationTest, AStoppedOlderServiceComesBackStopped) {
    const ServiceSnapshot old = older_service(service_demand_start);
    const ServiceSnapshot before = snapshot_agent_service(control);
    EXPECT_FALSE(before.was_active);
    EXPECT_EQ(before.start_type, service_demand_start);

    install_agent_service(control, install_root);
    start_agent_service(control);
    restore_previous_service(control, before);
    // Restoring must bring back every field of the snapshot and leave the service stopped.
    EXPECT_EQ(snapshot_agent_service(control), before);
    EXPECT_EQ(activity(), ServiceActivity::stopped);
}

TEST_P(AgentServiceRegistrationTest, FailedStartsAndStopsReportTheirTexts) {
    struct Case {
        const char* mode;
        bool stop;  // the failure comes when stopping a running service
        std::string_view text;
    };
    const Case cases[] = {
        {"exit 5", false,
         "The Brenmarlow Agent service stopped during startup with service error 5."},
        {"silent", false, "Timed out waiting for the Brenmarlow Agent service state."},
        {"stubborn", true, "Timed out waiting for the Brenmarlow Agent service state."},
    };
    install_agent_service(control, install_root);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        behave(c.mode);
        // Only the wait that must time out runs ahead of real time.
        const bool times_out = c.text.starts_with("Timed out");
        // The racing clock is used only for a start that must time out. A "stubborn" case first
        // starts under the real clock and switches to the racing clock only for the stop that must
        // time out.
        control.clock =
            times_out && !c.stop ? test_support::racing_clock() : platform::ServiceWaitClock{};
        if (c.stop) {
            start_agent_service(control);
            control.clock = test_support::racing_clock();
            EXPECT_EQ(error_of([&] { stop_and_disable_agent_service(control); }), c.text);
        } else {
            EXPECT_EQ(error_of([&] { start_agent_service(control); }), c.text);
        }
        const pid_t left = backend.manager().query_status(unit).main_pid;
        if (left > 0) ::kill(left, SIGKILL);
        control.clock = {};
        wait_for_service_state(control, ServiceActivity::stopped);
    }
}

TEST_P(AgentServiceRegistrationTest, StartingAMissingServiceNamesTheOpen) {
    // No install step has run here, so opening the service fails.
    EXPECT_EQ(error_of([&] { start_agent_service(control); }),
              "Could not open the Brenmarlow Agent service; errno 2.");
}

// Every TEST_P runs once with each backend, and each run is named after its backend.
INSTANTIATE_TEST_SUITE_P(Backends, AgentServiceRegistrationTest,
                         testing::Values(ServiceBackend::plain, ServiceBackend::systemd),
                         [](const auto& info) { return test_support::backend_name(info.param); });

}  // namespace
}  // namespace brenmarlow::agent_installer
