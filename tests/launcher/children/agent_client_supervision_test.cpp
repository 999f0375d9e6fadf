#include "launcher/agent_client_supervision.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "launcher/client_launch_config.h"
#include "tests/launcher/children/children_test_support.h"

namespace brenmarlow::launcher {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// now_ms returns the field now, so every delay is measured on a clock the test moves by hand
// instead of wall time; start_watchdog_timer always reports success and only counts its calls.
struct FakeWindow : AgentClientWindow {
    std::uint64_t now = 0;
    // Returned for every role, so one fake serves both host and viewer starts.
    AgentClientLaunchSettings settings;
    ClientLaunchConfig config;
    std::vector<std::u16string> statuses;
    int saves = 0;
    int timers = 0;

    AgentClientLaunchSettings launch_settings(AgentClientRole) override { return settings; }
    ClientLaunchConfig client_launch_config() override { return config; }
    void save_client_config_and_profile() override { ++saves; }
    void set_status_text(std::u16string_view text) override { statuses.emplace_back(text); }
    std::uint64_t now_ms() override { return now; }
    bool start_watchdog_timer() override {
        ++timers;
        return true;
    }
};

// Share flavor with a detected agent configuration, which is what turns on supervision;
// config_path names a file that is never created, so a real client exits at once.
struct SupervisionFixture : ChildrenFixture {
    FakeWindow window;
    AgentClientFacts facts;
    SupervisionFixture() : ChildrenFixture(BuildFlavor::share) {
        facts.agent_configuration_detected = true;
        window.settings.config_path = utf8_to_wide(folder.file("client.public.conf"));
        window.settings.device_id = u"host-001";
    }
    AgentClientRecord& record() { return children.agent_client; }
    // Sets the fake clock before each tick, so the watchdog sees exactly the time given.
    void tick_at(std::uint64_t now) {
        window.now = now;
        agent_client_watchdog_tick(children, window, facts);
    }
};

// A host client that exits at once (its configuration file does not exist) is restarted after
// 1000, 2000 and 4000 ms; an exit after a 30000 ms run counts as the first failure again.
TEST(AgentClientSupervision, RestartsWithGrowingDelaysOnTheInjectedClock) {
    SupervisionFixture fixture;
    // Links the real client binary; with its configuration file missing it exits straight away,
    // which drives the failure counting.
    fixture.link_program("BrenmarlowClient", BRENMARLOW_CLIENT_BINARY);
    std::uint64_t now = 0;
    std::vector<std::int32_t> delays;
    // Each run starts the client on a tick, waits for it to exit, records the exit on a tick
    // run_ms later, then ticks 1 ms before the due time to prove no early restart; runs 0 to 2
    // last 100 ms, while run 3 lasts 30000 ms and resets the failure count.
    for (int run = 0; run < 4; ++run) {
        SCOPED_TRACE(run);
        fixture.tick_at(now);
        ASSERT_TRUE(fixture.record().process.valid()) << "no restart when due";
        ASSERT_TRUE(fixture.record().process.wait_exit(20000ms));
        const std::uint64_t run_ms = run == 3 ? 30000 : 100;
        fixture.tick_at(now + run_ms);
        EXPECT_FALSE(fixture.record().process.valid());
        const std::uint64_t due = fixture.record().restart_due_ms;
        // The delay counts from the tick that saw the exit: first run, exit seen at 100 and due at
        // 1100, giving 1000.
        delays.push_back(static_cast<std::int32_t>(due - (now + run_ms)));
        fixture.tick_at(due - 1);
        EXPECT_FALSE(fixture.record().process.valid()) << "restarted before the delay passed";
        now = due;
    }
    EXPECT_EQ(delays, (std::vector<std::int32_t>{1000, 2000, 4000, 1000}));
    // One watchdog timer serves all four restarts, and with a detected configuration no start
    // saves over it.
    EXPECT_EQ(fixture.window.timers, 1);
    EXPECT_EQ(fixture.window.saves, 0) << "a packaged configuration was overwritten";
    EXPECT_TRUE(fixture.logged("agent_client watchdog_started interval_ms=1000"));
    EXPECT_TRUE(fixture.logged("runtime_ms=30000 retry_delay_ms=1000 consecutive_failures=1"));
    EXPECT_EQ(fixture.window.statuses.back(),
              u"共享服务已退出，将在 1 秒后自动恢复 / Agent client exited; automatic restart "
              u"pending.");
}

// An authorized host start places one end of a SEQPACKET socket pair on the client's standard
// input and adds the authorization flag to its arguments.
TEST(AgentClientSupervision, AuthorizationChannelBecomesTheClientsInput) {
    SupervisionFixture fixture;
    fixture.script_program(
        "BrenmarlowClient",
        "readlink /proc/$$/fd/0 > fd0.txt; echo \"$@\" > args.txt; exec sleep 30");
    int channel[2];
    // Both ends are close-on-exec in the test process, so the channel can only reach the client by
    // being placed on its fd 0.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
    fixture.facts.agent_authorized = true;
    fixture.facts.authorization_fd = channel[0];
    fixture.window.settings.receive_dir = u"../AgentReceived";
    start_agent_client(fixture.children, fixture.window, fixture.facts, AgentClientRole::host);
    ASSERT_TRUE(fixture.record().process.valid());

    struct stat socket_stat {};
    // The socket's inode identifies it: a /proc fd link reads socket:[inode], and the script
    // recorded that link for its own fd 0.
    ASSERT_EQ(::fstat(channel[0], &socket_stat), 0);
    const fs::path fd0 = fixture.bin() / "fd0.txt";
    // Waits for the newline so a half-written file is never compared.
    ASSERT_TRUE(eventually([&] { return read_file_text(fd0).find('\n') != std::string::npos; }));
    EXPECT_EQ(read_file_text(fd0), "socket:[" + std::to_string(socket_stat.st_ino) + "]\n");
    // The script writes its arguments after fd0.txt: wait for them too.
    EXPECT_TRUE(eventually([&] {
        return read_file_text(fixture.bin() / "args.txt").find("--require-agent-authorization") !=
               std::string::npos;
    }));
    // The package's relative receive folder lands in the user's data folder, not beside the
    // installed (root's) configuration.
    const std::string received =
        (fixture.children.context.data_directory / "AgentReceived").string();
    // The trailing space in the search makes sure the whole path matched rather than a prefix of a
    // longer one.
    EXPECT_NE(read_file_text(fixture.bin() / "args.txt").find("--receive-dir " + received + " "),
              std::string::npos)
        << read_file_text(fixture.bin() / "args.txt");

    // A second start only reports the running client.
    start_agent_client(fixture.children, fixture.window, fixture.facts, AgentClientRole::host);
    EXPECT_EQ(fixture.window.statuses.back(),
              u"共享服务已在运行 / Agent client is already running.");
    ::close(channel[0]);
    ::close(channel[1]);
}

// A pipe given as the channel is refused before any process starts, and the refusal counts as a
// failure on the normal retry schedule.
TEST(AgentClientSupervision, ChannelThatIsNoSeqpacketSocketIsRefusedAndRetried) {
    SupervisionFixture fixture;
    fixture.script_program("BrenmarlowClient", "exec sleep 30");
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    fixture.facts.agent_authorized = true;
    fixture.facts.authorization_fd = pipe_ends[0];
    // A non-zero clock makes the schedule visible: 5000 plus the first 1000 ms delay gives the due
    // time 6000.
    fixture.window.now = 5000;
    try {
        start_agent_client(fixture.children, fixture.window, fixture.facts, AgentClientRole::host);
        FAIL() << "a pipe was handed on as the authorization channel";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(), "Agent authorization IPC channel is unavailable.");
    }
    EXPECT_FALSE(fixture.record().process.valid());
    EXPECT_EQ(fixture.record().consecutive_failures, 1);
    EXPECT_EQ(fixture.record().restart_due_ms, 6000U);
    EXPECT_TRUE(
        fixture.logged("agent_client start_failed retry_delay_ms=1000 reason=\"Agent "
                       "authorization IPC channel is unavailable.\""));
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// A host started by hand from the sharing product's window is owned but not restarted: a second
// start finds it, and closing the job ends it.
TEST(AgentClientSupervision, HandStartedHostIsOwnedOnceAndEndsWithTheJob) {
    // With no detected configuration the start is a hand start: the client is still owned by the
    // job, but no watchdog timer is started.
    SupervisionFixture fixture;
    fixture.facts.agent_configuration_detected = false;
    fixture.script_program("BrenmarlowClient", "exec sleep 30");
    start_agent_client(fixture.children, fixture.window, fixture.facts, AgentClientRole::host);
    ASSERT_TRUE(fixture.record().process.valid()) << "the host was started outside the job";
    EXPECT_EQ(fixture.window.statuses.back(), u"共享端已启动 / Host started.");
    EXPECT_EQ(fixture.window.timers, 0) << "a hand-started host is not restarted";
    // A hand start saves the window's configuration and profile once.
    EXPECT_EQ(fixture.window.saves, 1);

    start_agent_client(fixture.children, fixture.window, fixture.facts, AgentClientRole::host);
    EXPECT_EQ(fixture.window.statuses.back(),
              u"共享服务已在运行 / Agent client is already running.");

    // Takes the pid before closing the job, so the check below does not rely on the record
    // afterwards.
    const pid_t pid = fixture.record().process.pid();
    close_owned_process_job(fixture.children);
    // Signal 0 only probes for the process; ESRCH means it no longer exists.
    EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
        << "the host outlived the job";
}

// A viewer is neither supervised nor in the job; it reads a configuration without host keys.
TEST(AgentClientSupervision, ViewerStartIsDetachedWithAViewerConfiguration) {
    // Control flavor with empty facts: everything the viewer needs comes from the window's
    // settings and client configuration.
    ChildrenFixture fixture(BuildFlavor::control);
    fixture.script_program("BrenmarlowClient", "echo \"$@\" > viewer-args.txt");
    FakeWindow window;
    window.settings.config_path = utf8_to_wide(fixture.folder.file("client.conf"));
    window.settings.device_id = u"viewer-001";
    window.settings.target_id = u"host-001";
    window.config.server = "127.0.0.1:38580";
    window.config.token_file = "server.token";
    window.config.capture_fps = 30;
    start_agent_client(fixture.children, window, AgentClientFacts{}, AgentClientRole::viewer);

    // The viewer is not stored in the agent_client record, so nothing watches it or restarts it.
    EXPECT_FALSE(fixture.children.agent_client.process.valid());
    EXPECT_EQ(window.timers, 0);
    EXPECT_EQ(window.saves, 1);
    EXPECT_EQ(window.statuses.back(), u"控制端已启动 / Viewer started.");
    const fs::path args = fixture.bin() / "viewer-args.txt";
    ASSERT_TRUE(eventually([&] { return read_file_text(args).find('\n') != std::string::npos; }));
    // The viewer configuration is written next to config_path as client.viewer.conf, and the
    // client is pointed at it with --config.
    const std::string viewer_config = fixture.folder.file("client.viewer.conf");
    EXPECT_NE(read_file_text(args).find("--config " + viewer_config), std::string::npos);
    const std::string text = read_file_text(viewer_config);
    EXPECT_NE(text.find("server=127.0.0.1:38580"), std::string::npos);
    // Host-only keys are left out: keep_awake and capture_fps are both absent even though
    // capture_fps was set to 30.
    EXPECT_EQ(text.find("keep_awake"), std::string::npos);
    EXPECT_EQ(text.find("capture_fps"), std::string::npos);
}

}  // namespace
}  // namespace brenmarlow::launcher

namespace brenmarlow::launcher {
namespace {

// A missing program makes launch_desktop_entry throw without setting a status; once a script of
// that name exists, it is run and the status passed in is shown.
TEST(DesktopEntries, OpenedDetachedOrRefusedWhenMissing) {
    ChildrenFixture fixture(BuildFlavor::generic);
    FakeWindow window;
    try {
        launch_desktop_entry(fixture.children, window, "BrenmarlowShare", u"opened");
        FAIL() << "a missing desktop entry was reported as opened";
    } catch (const std::runtime_error& failure) {
        EXPECT_STREQ(failure.what(),
                     "Brenmarlow desktop entry was not found next to the launcher.");
    }
    EXPECT_TRUE(window.statuses.empty());

    fixture.script_program("BrenmarlowShare", "echo started > share-started.txt");
    launch_desktop_entry(fixture.children, window, "BrenmarlowShare",
                         u"已打开被控端 Agent / Controlled Agent opened.");
    EXPECT_TRUE(eventually(
        [&] { return read_file_text(fixture.bin() / "share-started.txt") == "started\n"; }));
    EXPECT_EQ(window.statuses.back(), u"已打开被控端 Agent / Controlled Agent opened.");
    // saves reaches 2 over the two calls, even though only the second one set a status.
    EXPECT_EQ(window.saves, 2);
}

// The two main commands: the generic launcher opens the product that does the job; a named
// product starts the client in that role itself.
TEST(MainCommands, TheGenericLauncherOpensTheProductsANamedProductStartsTheClient) {
    // Each row gives a flavor and a role, and the program that should run and the status that
    // should appear.
    struct Case {
        BuildFlavor flavor;
        AgentClientRole role;
        const char* program;
        std::u16string status;
    };
    const Case cases[] = {
        {BuildFlavor::generic, AgentClientRole::host, "BrenmarlowShare",
         u"已打开被控端 Agent / Controlled Agent opened."},
        {BuildFlavor::generic, AgentClientRole::viewer, "BrenmarlowControl",
         u"已打开Brenmarlow群控台 / Group Console opened."},
        {BuildFlavor::control, AgentClientRole::viewer, "BrenmarlowClient",
         u"控制端已启动 / Viewer started."},
        {BuildFlavor::share, AgentClientRole::host, "BrenmarlowClient",
         u"共享端已启动 / Host started."},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.program +
                     std::string(test.role == AgentClientRole::host ? " host" : " viewer"));
        ChildrenFixture fixture(test.flavor);
        const fs::path started = fixture.bin() / "started.txt";
        // $0 is the script's own path, so the file shows which program actually ran.
        fixture.script_program(test.program, "echo \"$0\" > '" + started.string() + "'");
        FakeWindow window;
        window.settings.config_path = utf8_to_wide(fixture.folder.file("client.conf"));
        window.settings.device_id = u"device-001";
        window.settings.target_id = u"host-001";
        // Empty facts, so in the share row the client starts as a hand-started host.
        run_main_command(fixture.children, window, AgentClientFacts{}, test.role);
        ASSERT_FALSE(window.statuses.empty());
        EXPECT_EQ(window.statuses.back(), test.status);
        EXPECT_TRUE(eventually(
            [&] { return read_file_text(started).find(test.program) != std::string::npos; }));
    }
}

}  // namespace
}  // namespace brenmarlow::launcher
