// The entry as its programs run it: console answers, refusals, the self-test's log line, the
// agent channel check on standard input and the single instance across two processes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/program_process.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;
using test_support::ProgramProcess;

// A binary path, plus whether it is the control product, which selects the console cases it must
// answer.
struct Product {
    std::string binary;
    bool control;
};

// The probes always; the products themselves once they are built.
std::vector<Product> products() {
    // ENTRY_PROBE_SHARE and ENTRY_PROBE_CONTROL are paths defined at build time. The real products
    // are added only when BRENMARLOW_SHARE_BINARY is defined, and the control macro is used
    // alongside it.
    std::vector<Product> list{{ENTRY_PROBE_SHARE, false}, {ENTRY_PROBE_CONTROL, true}};
#ifdef BRENMARLOW_SHARE_BINARY
    list.push_back({BRENMARLOW_SHARE_BINARY, false});
    list.push_back({BRENMARLOW_CONTROL_BINARY, true});
#endif
    return list;
}

// A data folder and a runtime folder of the test's own.
class EntryProcessTest : public ::testing::Test {
  protected:
    // The runtime folder is limited to its owner before any program starts.
    EntryProcessTest() {
        fs::create_directory(run_);
        fs::permissions(run_, fs::perms::owner_all, fs::perm_options::replace);
    }

    // Adds this test's data and runtime folders to any extra variables the caller passes.
    std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
        extra.push_back("BRENMARLOW_DATA_DIR=" + data_.string());
        extra.push_back("XDG_RUNTIME_DIR=" + run_.string());
        return extra;
    }

    // A missing or empty program subfolder in the runtime folder means no lock was left behind.
    bool runtime_folder_empty() const {
        return !fs::exists(run_ / "brenmarlow") || fs::is_empty(run_ / "brenmarlow");
    }

    test_support::TemporaryDirectory folder_;
    fs::path data_ = fs::path(folder_.path()) / "data";
    fs::path run_ = fs::path(folder_.path()) / "run";
};

struct ConsoleCase {
    bool control;
    std::vector<std::string> arguments;
    bool file_input;
    int exit_code;
    std::string out;
};

TEST_F(EntryProcessTest, ConsoleAnswersAndRefusalsComeAsUtf8LinesBeforeAnyLock) {
    // A regular file given as standard input, for the case where --agent-authorized must refuse a
    // channel that is not a socket.
    const std::string input = folder_.write("input.txt", "not a socket", 0600);
    const std::vector<ConsoleCase> cases = {
        {false, {"--version"}, false, 0, "BrenmarlowShare 0.1.0\n"},
        {true, {"--version"}, false, 0, "BrenmarlowControl 0.1.0\n"},
        {true,
         {"--help"},
         false,
         0,
         "用法 / Usage: BrenmarlowControl [--self-test|--version|--help]\n"},
        {false, {"/?"}, false, 0, "用法 / Usage: BrenmarlowShare [--self-test|--version|--help]\n"},
        {false,
         {"--help", "--version"},
         false,
         2,
         "不支持的 BrenmarlowShare 参数 / Unsupported BrenmarlowShare argument: --help\n"},
        {true,
         {"--agent"},
         false,
         2,
         "不支持的 BrenmarlowControl 参数 / Unsupported BrenmarlowControl argument: --agent\n"},
        {false,
         {"--agent-authorized"},
         true,
         2,
         "Brenmarlow Agent authorization IPC is missing; startup refused.\n"},
    };
    for (const Product& product : products()) {
        for (const ConsoleCase& c : cases) {
            if (c.control != product.control) continue;
            const int fd = c.file_input ? ::open(input.c_str(), O_RDONLY | O_CLOEXEC) : -1;
            ProgramProcess process(product.binary, c.arguments, environment(), fd);
            EXPECT_EQ(process.wait_exit(), c.exit_code) << product.binary << " " << c.arguments[0];
            // The parent's copy of the descriptor is closed once the child has exited.
            if (fd >= 0) ::close(fd);
            EXPECT_EQ(process.out(), c.out) << product.binary;
            EXPECT_EQ(process.err(), "") << product.binary;
            // Even refused starts leave nothing in the runtime folder.
            EXPECT_TRUE(runtime_folder_empty()) << product.binary << " " << c.arguments[0];
        }
    }
}

TEST_F(EntryProcessTest, EachSelfTestRunAppendsTheFixedLineAndPrintsNothing) {
    // Each run's log line must end with this exact tail, counts included, plus the carriage return
    // that getline keeps.
    const std::string fixed =
        " launcher_self_test passed ipv4_rank=1 scoped_viewer_ids=1 monitor_reconcile_cases=4 "
        "listener_owner=1 server_start_paths=3 pid_recheck=1 manual_relay_route_merge=3 "
        "fullscreen_route_transition=4 fullscreen_lan_preference=3 managed_lan_dhcp_identity=1 "
        "agent_client_watchdog=1 automatic_remote_operation_ui=1 screen_wall_hit_layout=1\r";
    for (const Product& product : products()) {
        // Clearing the data folder gives each product's two runs a fresh log.
        fs::remove_all(data_);
        for (int run = 0; run < 2; ++run) {
            ProgramProcess process(product.binary, {"--self-test"}, environment());
            EXPECT_EQ(process.wait_exit(), 0) << product.binary << " " << process.out();
            EXPECT_EQ(process.out(), "");
        }
        std::ifstream log(data_ / "launcher-runtime.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        ASSERT_EQ(lines.size(), 2U) << product.binary;
        for (const std::string& line : lines) {
            EXPECT_TRUE(line.ends_with(fixed)) << line;
        }
        // The head of the line, before the fixed tail, carries a pid field.
        EXPECT_NE(lines[0].find(" pid="), std::string::npos);
    }
}

TEST_F(EntryProcessTest, OnlyASeqpacketSocketFromTheParentPassesAsTheAgentChannel) {
    struct ChannelCase {
        const char* kind;
        int type;  // socketpair type, 0 for a pipe
        int exit_code;
        std::string out;
    };
    // Only the seqpacket pair passes. The probe then prints the window's mode, authorization,
    // descriptor and class. Stream, datagram and pipe ends all refuse with exit 2.
    const std::vector<ChannelCase> cases = {
        {"seqpacket", SOCK_SEQPACKET, 0,
         "window mode=1 authorized=1 fd=0 class=BrenmarlowShareWindow\n"},
        {"stream", SOCK_STREAM, 2,
         "Brenmarlow Agent authorization IPC is missing; startup refused.\n"},
        {"datagram", SOCK_DGRAM, 2,
         "Brenmarlow Agent authorization IPC is missing; startup refused.\n"},
        {"pipe", 0, 2, "Brenmarlow Agent authorization IPC is missing; startup refused.\n"},
    };
    for (const ChannelCase& c : cases) {
        int ends[2];
        ASSERT_EQ(c.type == 0 ? ::pipe2(ends, O_CLOEXEC)
                              : ::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, ends),
                  0);
        // ends[0] becomes the child's standard input, and both ends are closed once it exits.
        ProgramProcess process(ENTRY_PROBE_SHARE, {"--agent-authorized"}, environment(), ends[0]);
        EXPECT_EQ(process.wait_exit(), c.exit_code) << c.kind;
        EXPECT_EQ(process.out(), c.out) << c.kind;
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

TEST_F(EntryProcessTest, ASecondStartExitsZeroAndTheFirstIsAskedToComeForward) {
    // The first probe holds the guard and, with this variable set, waits for an activation before
    // exiting.
    ProgramProcess first(ENTRY_PROBE_SHARE, {}, environment({"ENTRY_PROBE_WAIT_ACTIVATION=1"}));
    ASSERT_TRUE(
        first.wait_for_stdout("window mode=0 authorized=0 fd=-1 class=BrenmarlowShareWindow\n"))
        << first.err();

    // The self-test comes before the guard, so it runs while a window is open.
    ProgramProcess self_test(ENTRY_PROBE_SHARE, {"--self-test"}, environment());
    EXPECT_EQ(self_test.wait_exit(), 0);
    EXPECT_EQ(self_test.out(), "");

    // The second start exits 0 silently while the first reports activated and then exits 0.
    ProgramProcess second(ENTRY_PROBE_SHARE, {"--agent"}, environment());
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(second.out(), "") << "the second start never reaches a window";

    EXPECT_TRUE(first.wait_for_stdout("activated\n"));
    EXPECT_EQ(first.wait_exit(), 0);
    // The lock went with the first; a new start owns it again.
    ProgramProcess third(ENTRY_PROBE_SHARE, {}, environment());
    EXPECT_EQ(third.wait_exit(), 0);
    EXPECT_NE(third.out().find("window mode=0"), std::string::npos);
}

}  // namespace
}  // namespace brenmarlow::launcher
