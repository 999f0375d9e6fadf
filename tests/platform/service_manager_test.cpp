#include "platform/service_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/service_backends.h"
#include "tests/support/throwaway_root.h"

namespace brenmarlow::platform {
namespace {

using test_support::ServiceBackend;
using test_support::ServiceBackendUnderTest;
using namespace std::chrono_literals;

const std::string unit = "brenmarlow-test.service";

// Runs STAND_IN_SERVICE_PROGRAM with the given arguments; the display name holds '%', '/' and
// non-ASCII text so any escaping must be undone on read-back. The template has Type=notify, so
// under systemd the service counts as running only after it reports ready.
ServiceDefinition stand_in(std::vector<std::string> arguments,
                           ServiceStartType start_type = ServiceStartType::automatic) {
    ServiceDefinition definition;
    definition.command = {STAND_IN_SERVICE_PROGRAM};
    definition.command.insert(definition.command.end(), arguments.begin(), arguments.end());
    definition.start_type = start_type;
    definition.display_name = "Stand-in 100% / 替身";
    definition.description = "A test service";
    definition.account = "root";
    definition.systemd_unit_template =
        "[Unit]\nDescription=@DISPLAY_NAME@\n\n[Service]\nType=notify\nExecStart=@EXEC_START@\n"
        "User=@USER@\n\n@INSTALL@";
    return definition;
}

// Parses after the last ')' because the command name may hold blanks and parentheses; +2 skips the
// ") " before the state field. Returns nullopt when the process has gone and the file cannot be
// read.
std::optional<pid_t> parent_of(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return std::nullopt;
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}

// Members are built in declaration order: root first, then backend using it, then the manager
// reference taken from backend, so this order must stay.
class ServiceManagerTest : public testing::TestWithParam<ServiceBackend> {
  protected:
    test_support::ThrowawayRoot root;
    ServiceBackendUnderTest backend{GetParam(), root};
    ServiceManager& manager = backend.manager();

    // Waits at most 20 s, checking every 20 ms; the default clock is real time.
    ServiceWaitResult wait_for(ServiceActivity wanted, const ServiceWaitClock& clock = {}) {
        return wait_for_service_activity(manager, unit, wanted, 20s, 20ms, clock);
    }
};

TEST_P(ServiceManagerTest, RegistrationIsWrittenReadBackUpdatedAndRemoved) {
    EXPECT_EQ(manager.query_definition(unit), std::nullopt);
    struct Step {
        ServiceDefinition definition;
    };
    // Arguments with the characters systemd would otherwise split, unquote or expand.
    const Step steps[] = {{stand_in({"ready", "--service"}, ServiceStartType::automatic)},
                          {stand_in({"ready", "a b", "q\"uo'te", "back\\slash", "50% $HOME"},
                                    ServiceStartType::disabled)},
                          {stand_in({"ready"}, ServiceStartType::demand)}};
    // Each step overwrites the previous registration, so create_or_update also updates, and the
    // command must read back word for word despite quotes, backslashes, blanks and '%'.
    for (const Step& step : steps) {
        manager.create_or_update(unit, step.definition);
        const auto read = manager.query_definition(unit);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->command, step.definition.command);
        EXPECT_EQ(read->display_name, step.definition.display_name);
        EXPECT_EQ(read->account, "root");
        EXPECT_EQ(read->start_type, step.definition.start_type);
    }
    manager.set_start_type(unit, ServiceStartType::disabled);
    EXPECT_EQ(manager.query_definition(unit)->start_type, ServiceStartType::disabled);
    manager.remove(unit);
    EXPECT_EQ(manager.query_definition(unit), std::nullopt);
    // Once removed, the unit cannot be started.
    EXPECT_THROW(manager.start(unit), ServiceManagerError);
}

TEST_P(ServiceManagerTest, AReadyServiceRunsUntilStopped) {
    backend.watch(unit);
    manager.create_or_update(unit, stand_in({"ready"}));
    manager.start(unit);
    const ServiceWaitResult started = wait_for(ServiceActivity::running);
    ASSERT_EQ(started.outcome, ServiceWaitOutcome::reached);
    const pid_t main = started.last.main_pid;
    // A positive main pid is needed for the parent check and the repeat-start check below.
    ASSERT_GT(main, 0);
    // The service is nobody's child here: it outlives whoever started it.
    EXPECT_NE(parent_of(main), ::getpid());
    // The main pid staying the same shows the second start restarted nothing.
    manager.start(unit);  // already running: nothing new
    EXPECT_EQ(manager.query_status(unit).main_pid, main);

    manager.stop(unit);
    const ServiceWaitResult stopped = wait_for(ServiceActivity::stopped);
    EXPECT_EQ(stopped.outcome, ServiceWaitOutcome::reached);
    EXPECT_EQ(stopped.last.exit_status, 0);
    manager.stop(unit);  // already stopped: nothing to do
}

TEST_P(ServiceManagerTest, StartOutcomesFollowTheProgram) {
    struct Case {
        std::vector<std::string> arguments;
        ServiceWaitOutcome outcome;
        int exit_status;
    };
    // "exit 5" ends during start with status 5; "ready" reports readiness; "silent" never reports;
    // "impostor" has a process other than the main one send readiness, which must be ignored, and
    // writes the given file once it has.
    const Case cases[] = {
        {{"exit", "5"}, ServiceWaitOutcome::stopped_while_starting, 5},
        // The failure before is not this start's.
        {{"ready"}, ServiceWaitOutcome::reached, 0},
        {{"silent"}, ServiceWaitOutcome::timed_out, 0},
        // Only the main process speaks for the service.
        {{"impostor", (root.root() / "impostor-sent").string()}, ServiceWaitOutcome::timed_out, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        backend.watch(unit);
        manager.create_or_update(unit, stand_in(c.arguments));
        manager.start(unit);
        if (c.arguments.front() == "impostor") {
            // The child's report must be on its way before the clock runs ahead, or a wrongly
            // accepted report could come too late to be seen. Polling lets a queued start run.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // Loop until the impostor's file exists or 20 s pass.
            while (!std::filesystem::exists(c.arguments[1]) &&
                   std::chrono::steady_clock::now() < deadline) {
                manager.query_status(unit);
                std::this_thread::sleep_for(5ms);
            }
            ASSERT_TRUE(std::filesystem::exists(c.arguments[1]));
        }
        // Only a time-out needs the clock to run ahead; an exit is waited for in real time.
        const ServiceWaitResult result =
            c.outcome == ServiceWaitOutcome::timed_out
                ? wait_for(ServiceActivity::running, test_support::racing_clock())
                : wait_for(ServiceActivity::running);
        EXPECT_EQ(result.outcome, c.outcome);
        EXPECT_EQ(result.last.exit_status, c.exit_status);
        // Every case ends stopped, so the next case starts from a stopped unit.
        manager.stop(unit);
        EXPECT_EQ(wait_for(ServiceActivity::stopped).outcome, ServiceWaitOutcome::reached);
    }
}

TEST_P(ServiceManagerTest, AServiceThatIgnoresTheStopKeepsStopping) {
    backend.watch(unit);
    manager.create_or_update(unit, stand_in({"stubborn"}));
    manager.start(unit);
    ASSERT_EQ(wait_for(ServiceActivity::running).outcome, ServiceWaitOutcome::reached);
    manager.stop(unit);
    const ServiceWaitResult result =
        wait_for(ServiceActivity::stopped, test_support::racing_clock());
    // The stubborn service ignores the stop, so the wait times out with the unit still stopping,
    // and a start in that state is refused.
    EXPECT_EQ(result.outcome, ServiceWaitOutcome::timed_out);
    EXPECT_EQ(result.last.activity, ServiceActivity::stopping);
    EXPECT_THROW(manager.start(unit), ServiceManagerError);
}

TEST_P(ServiceManagerTest, DetachedProgramsRunOutsideTheCaller) {
    const std::vector<std::string> command = {STAND_IN_SERVICE_PROGRAM, "silent", "detached"};
    // Under systemd the command runs as a transient unit whose name starts with
    // "brenmarlow-detached-"; the plain backend returns a real pid.
    const pid_t pid = manager.start_detached(command);
    if (auto* systemd = backend.systemd()) {
        EXPECT_EQ(systemd->transient_commands(), std::vector<std::vector<std::string>>{command});
        ASSERT_EQ(systemd->calls().back().rfind("StartTransientUnit brenmarlow-detached-", 0), 0U);
        return;
    }
    ASSERT_GT(pid, 0);
    backend.watch_pid(pid);
    EXPECT_NE(parent_of(pid), ::getpid());
    // Signal 0 only checks that the process exists and can be signalled.
    EXPECT_EQ(::kill(pid, 0), 0);
}

// A descriptor open on what the test process has at 1 and 2 while it is in scope.
class OutputRedirect {
  public:
    // Both originals are saved with dup before dup2 points 1 and 2 at the pipe; in the other order
    // the saved copies would point at the pipe too.
    explicit OutputRedirect(int to) : out_(::dup(1)), err_(::dup(2)) {
        ::dup2(to, 1);
        ::dup2(to, 2);
    }
    OutputRedirect(const OutputRedirect&) = delete;
    OutputRedirect& operator=(const OutputRedirect&) = delete;
    // The saved descriptors are put back at 1 and 2 before the UniqueFd members close the copies,
    // since members are destroyed after this body.
    ~OutputRedirect() {
        ::dup2(out_.get(), 1);
        ::dup2(err_.get(), 2);
    }

  private:
    UniqueFd out_, err_;
};

TEST(PlainServiceManager, AServiceKeepsNothingOfItsStarter) {
    test_support::ThrowawayRoot root;
    const auto seen = root.root() / "environment";
    test_support::ScopedEnvironment environment(root.variables());
    environment.set("LANG", "C.UTF-8");
    // LD_PRELOAD and PATH point into the throwaway root; the service must get neither.
    environment.set("LD_PRELOAD", (root.root() / "not-for-root.so").string());
    environment.set("PATH", (root.root() / "bin").string());
    // A machine without logind names its session's display only this way.
    environment.set("DISPLAY", ":77");
    // The control socket path must reach the service.
    environment.set("BRENMARLOW_AGENT_CONTROL_SOCKET", root.control_socket().string());
    // These are unset so the expected set of names does not depend on the machine running the
    // test.
    for (const char* name : {"XAUTHORITY", "DBUS_SYSTEM_BUS_ADDRESS", "BRENMARLOW_SESSION_UID",
                             "BRENMARLOW_RELEASE_CONFIG", "BRENMARLOW_AGENT_GID"}) {
        environment.unset(name);
    }
    ServiceBackendUnderTest backend(ServiceBackend::plain, root);
    ServiceManager& manager = backend.manager();
    backend.watch(unit);
    manager.create_or_update(unit, stand_in({"environment", seen.string()}));

    // An installer whose parent reads its output to the end, started from a folder of its own.
    int ends[2];
    // During start the pipe's write end stands in for the test's stdout and stderr; if the service
    // or its parent kept a copy, the read end would never see end of file.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd output(ends[0]);
    {
        // The inner scope closes the write end and restores stdout and stderr before anything is
        // checked.
        const UniqueFd input(ends[1]);
        const OutputRedirect redirect(input.get());
        manager.start(unit);
    }
    const ServiceWaitResult started =
        wait_for_service_activity(manager, unit, ServiceActivity::running, 20s, 20ms);
    ASSERT_EQ(started.outcome, ServiceWaitOutcome::reached);

    pollfd ended{output.get(), POLLIN, 0};
    char byte;
    // Readable plus a read of 0 bytes means end of file: every copy of the write end is closed.
    // Waits up to 20 s.
    EXPECT_TRUE(::poll(&ended, 1, 20000) == 1 && ::read(output.get(), &byte, 1) == 0)
        << "the starter's output is still held open";
    const auto keeper = parent_of(started.last.main_pid);
    ASSERT_TRUE(keeper.has_value());
    // The process keeping the service must run from "/", not from the folder the installer started
    // in.
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(*keeper) + "/cwd"), "/");

    std::ifstream lines(seen);
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) {
        // Only names are compared as a set; the two checks below also compare the values of PATH
        // and BRENMARLOW_PROGRAM_DATA.
        names.insert(line.substr(0, line.find('=')));
        if (line.starts_with("PATH=")) EXPECT_EQ(line, "PATH=/usr/sbin:/usr/bin:/sbin:/bin");
        if (line.starts_with("BRENMARLOW_PROGRAM_DATA=")) {
            EXPECT_EQ(line, "BRENMARLOW_PROGRAM_DATA=" + root.program_data().string());
        }
    }
    // The exact set fails the test if LD_PRELOAD, XAUTHORITY or any other variable of the starter
    // leaks through, or if an expected one is missing.
    EXPECT_EQ(names,
              (std::set<std::string>{"PATH", "LANG", "NOTIFY_SOCKET", "DISPLAY",
                                     "BRENMARLOW_PROGRAM_DATA", "BRENMARLOW_AGENT_CONTROL_SOCKET",
                                     "BRENMARLOW_SERVICE_MANAGER", "XDG_DATA_DIRS"}));
    manager.stop(unit);
}

TEST(PlainServiceManager, AFolderSomeoneElseCouldChangeIsRefused) {
    test_support::ThrowawayRoot root;
    const auto folder = root.program_data() / "services";
    ServiceBackendUnderTest backend(ServiceBackend::plain, root);
    ServiceManager& manager = backend.manager();
    backend.watch(unit);
    manager.create_or_update(unit, stand_in({"ready"}));
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // The folder the manager created is writable by its owner only.
    EXPECT_EQ(status.st_mode & 022, 0U);

    struct Case {
        mode_t mode;
        uid_t owner;
    };
    // 0775 is writable by the group and 0757 by others; as root a third case gives the folder to a
    // different owner with safe modes.
    std::vector<Case> cases{{0775, ::geteuid()}, {0757, ::geteuid()}};
    if (::geteuid() == 0) cases.push_back({0755, 4321});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
        // A group of -1 leaves the folder's group unchanged.
        ASSERT_EQ(::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        EXPECT_THROW(manager.query_definition(unit), ServiceManagerError);
        EXPECT_THROW(manager.create_or_update(unit, stand_in({"ready"})), ServiceManagerError);
        EXPECT_THROW(manager.start(unit), ServiceManagerError);
    }
    // Safe again, so whatever a wrong start left running can be found and ended.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
}

// Every ServiceManagerTest runs once per backend, named by backend_name.
INSTANTIATE_TEST_SUITE_P(Backends, ServiceManagerTest,
                         testing::Values(ServiceBackend::plain, ServiceBackend::systemd),
                         [](const auto& info) { return test_support::backend_name(info.param); });

TEST(SystemdQuoting, WordsSurviveQuotingAndSplitting) {
    // The words hold blanks, an empty word, both quote kinds, a backslash, '%' and '$', each of
    // which systemd would otherwise split, drop, unquote or expand.
    const std::vector<std::string> words = {"/opt/Brenmarlow Agent/service",
                                            "--service",
                                            "",
                                            "a\"b",
                                            "c\\d",
                                            "100%",
                                            "$HOME",
                                            "'single'"};
    std::string line;
    for (const std::string& word : words) line += systemd_quote_word(word) + " ";
    EXPECT_EQ(systemd_split_words(line), words);
    // Runs of blanks separate words, and single quotes group a word with a blank in it.
    EXPECT_EQ(systemd_split_words("/bin/x  plain 'two words'"),
              (std::vector<std::string>{"/bin/x", "plain", "two words"}));
    // A newline cannot be quoted and an unclosed quote cannot be split; both throw
    // invalid_argument.
    EXPECT_THROW(systemd_quote_word("a\nb"), std::invalid_argument);
    EXPECT_THROW(systemd_split_words("/bin/x \"open"), std::invalid_argument);
}

TEST(ServiceManagerChoice, TheVariableChoosesTheBackend) {
    test_support::ThrowawayRoot root;
    test_support::ScopedEnvironment environment(root.variables());
    {
        // A throwaway root alone keeps a test off the machine's systemd.
        auto manager = make_service_manager();
        // With only the throwaway root's variables set, the manager writes services/<unit>.conf
        // under program data, the plain backend's file.
        manager->create_or_update(unit, stand_in({"ready"}));
        EXPECT_TRUE(std::filesystem::exists(root.program_data() / "services" / (unit + ".conf")));
    }
    test_support::ScopedEnvironment other({{"BRENMARLOW_SERVICE_MANAGER", "launchd"}});
    // An unknown backend name is refused with ServiceManagerError.
    EXPECT_THROW(make_service_manager(), ServiceManagerError);
}

}  // namespace
}  // namespace brenmarlow::platform
