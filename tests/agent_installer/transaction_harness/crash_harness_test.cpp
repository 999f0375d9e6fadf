// Kills a whole installation (tree A to tree B at the machine install root) at every kill point
// and every hit, then runs recovery in a fresh process, and checks what the next run finds: A or
// B byte for byte, no journal, backup or recovery folder, no stand-in agent left, and the
// autostart entry as before on a rollback.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agent_installer/filesystem/transaction_paths.h"
#include "agent_installer/processes/agent_processes.h"
#include "agent_common/autostart/run_value.h"
#include "tests/agent_installer/driver_process.h"
#include "tests/agent_installer/stand_in_agent/stand_in.h"
#include "tests/agent_installer/transaction/transaction_fixture.h"

namespace brenmarlow::agent_installer {
namespace {

using namespace test_fixture;

constexpr const char* id = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
const std::string autostart_before = "[Desktop Entry]\nType=Application\nExec=old --agent\n";

// Each kill point and the first hit at which the run has written a complete "commit_requested"
// journal (temporary or not), so that recovery must roll forward to B; 0: never.
const std::map<std::string, int> first_hit_past_commit = {
    {"journal-temp-created", 5},  // the fifth temporary (of "committed") is created after it
    {"journal-temp-written", 4},  // the fourth temporary holds "commit_requested"
    {"journal-old-moved-aside", 3}, {"journal-new-in-place", 4},        {"phase-written", 4},
    {"live-to-backup", 0},          {"candidate-to-live", 0},           {"backup-to-recovery", 1},
    {"tree-removal-first-file", 1}, {"journal-cleared-moved-aside", 1},
};

int run_driver(const test_support::ThrowawayRoot& root, const std::vector<std::string>& arguments,
               const std::string& kill_at) {
    std::vector<std::string> environment = root.environment();
    environment.push_back("PATH=/usr/bin:/bin");
    if (!kill_at.empty()) environment.push_back("BRENMARLOW_TEST_KILL_AT=" + kill_at);
    std::vector<std::string> words{TRANSACTION_DRIVER};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return test_driver::run_to_end(words, environment);
}

// Processes whose program lies inside the root (removed programs included).
std::vector<pid_t> processes_from(const fs::path& root) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const std::string image = fs::read_symlink(entry.path() / "exe", error).string();
        const pid_t pid = std::stoi(name);
        if (!error && image.starts_with(root.string() + "/") && test_support::process_alive(pid)) {
            found.push_back(pid);
        }
    }
    return found;
}

// Which journal files a kill left (the repair table's rows).
std::string journal_row(const fs::path& live) {
    const auto [journal, temporary] = journal_file_paths(live);
    const fs::path previous = previous_journal_path(live);
    std::string row;
    if (fs::exists(journal)) row += "J";
    if (fs::exists(previous)) row += "P";
    if (fs::exists(temporary)) row += fs::file_size(temporary) == 0 ? "T(empty)" : "T";
    return row;
}

// "A", "B", "absent" or "other": the live folder's content by name (B holds programs).
std::string which_tree(const fs::path& live, const Tree& new_tree) {
    const auto found = read_tree(live);
    if (!found) return "absent";
    if (*found == tree_a) return "A";
    return *found == new_tree ? "B" : "other";
}

TEST(CrashHarness, EveryKillPointAndHitRecoversToTheOldOrTheNewTree) {
    const auto started = std::chrono::steady_clock::now();
    std::set<std::string> rows_reached;
    int runs = 0;
    for (const auto& [point, past_commit] : first_hit_past_commit) {
        for (int hit = 1;; ++hit) {
            SCOPED_TRACE(point + ":" + std::to_string(hit));
            test_support::ThrowawayRoot root;
            const fs::path live = root.program_data() / "Agent";
            write_tree(live, tree_a);
            const fs::path source = root.root() / "source";
            write_tree(source, tree_b);
            test_support::install_stand_in(source, STAND_IN_AGENT);
            const Tree new_tree = *read_tree(source);
            const StartupUser user{::getuid(), ::getgid(), root.home()};
            write_run_value(user, run_value_file_type, autostart_before);

            const int killed = run_driver(root, {"run", id}, point + ":" + std::to_string(hit));
            ++runs;
            if (killed == 0) {
                // Fewer hits than asked: the run went through. Every point is hit at least once.
                EXPECT_GT(hit, 1) << point << " was never reached";
                EXPECT_EQ(which_tree(live, new_tree), "B");
                AgentStopReport report;
                stop_existing_agent_processes(live, root.root() / "stop.log", report, false);
                break;
            }
            ASSERT_EQ(killed, -SIGKILL);
            const std::string row = journal_row(live);
            rows_reached.insert(row);
            ASSERT_EQ(run_driver(root, {"recover"}, ""), 0) << "files left: " << row;

            const bool forward = past_commit != 0 && hit >= past_commit;
            EXPECT_EQ(which_tree(live, new_tree), forward ? "B" : "A");
            std::set<std::string> expected_siblings{"Agent", "Keys"};
            std::set<std::string> siblings;
            for (const auto& entry : fs::directory_iterator(root.program_data())) {
                siblings.insert(entry.path().filename().string());
            }
            // A candidate staged before any journal existed is kept, as nothing records it.
            if (row.empty() || row == "T(empty)") {
                siblings.erase(
                    derive_transaction_paths(live, id).candidate_path.filename().string());
            }
            EXPECT_EQ(siblings, expected_siblings);
            if (forward) {
                EXPECT_FALSE(snapshot_run_value(user).exists);
                AgentStopReport report;
                stop_existing_agent_processes(live, root.root() / "stop.log", report, false);
            } else {
                EXPECT_EQ(snapshot_run_value(user),
                          (RunValueSnapshot{true, run_value_file_type, autostart_before}));
            }
            EXPECT_TRUE(processes_from(root.root()).empty());
        }
    }
    // Every row of the repair table but the torn file (tested on its own) came from a real kill.
    for (const char* row : {"T", "JT", "PT", "JP", "P", "T(empty)"}) {
        EXPECT_TRUE(rows_reached.contains(row)) << "row " << row << " never reached";
    }
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started);
    std::printf("crash harness: %d killed or completed runs in %.1f s\n", runs, seconds.count());
}

}  // namespace
}  // namespace brenmarlow::agent_installer
