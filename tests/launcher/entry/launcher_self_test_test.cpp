/*
 * Checks run_launcher_self_test with the real check rows and with rows altered to fail. A pass
 * appends one fixed line to the launcher log; a failing row throws its own text and writes
 * nothing. Also checks merge_agent_routes, which builds an ordered agent list and a route per
 * agent from optional LAN and public host lists, capped at agent_route_limit.
 */
#include "launcher/entry/launcher_self_test.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "launcher/text_utilities.h"
#include "launcher/ui/agent_route_merge.h"
#include "tests/support/temporary_directory.h"

namespace brenmarlow::launcher {
namespace {

namespace fs = std::filesystem;

LauncherContext context_in(const test_support::TemporaryDirectory& folder, BuildFlavor flavor) {
    LauncherContext context;
    context.flavor = flavor;
    context.data_directory = fs::path(folder.path()) / "data";
    return context;
}

// getline strips only the line feed, so each line keeps its carriage return; the expected tail
// ends with one for that reason.
std::vector<std::string> log_lines(const LauncherContext& context) {
    std::ifstream file(launcher_log_path(context));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST(LauncherSelfTestTest, BothProductsPassAndEachRunAppendsTheFixedLineAndNothingElse) {
    const std::string expected_tail = wide_to_utf8(self_test_passed_line) + "\r";
    for (const BuildFlavor flavor : {BuildFlavor::control, BuildFlavor::share}) {
        test_support::TemporaryDirectory folder;
        const LauncherContext context = context_in(folder, flavor);
        ASSERT_NO_THROW(run_launcher_self_test(context));
        ASSERT_NO_THROW(run_launcher_self_test(context));
        const std::vector<std::string> lines = log_lines(context);
        ASSERT_EQ(lines.size(), 2U);
        for (const std::string& line : lines) {
            EXPECT_TRUE(line.ends_with(" " + expected_tail)) << line;
        }
        // Only the log: the LAN relay token is compared by path, never made.
        std::vector<fs::path> entries;
        // The recursive listing shows that two runs created nothing in the data folder but the log
        // file.
        for (const auto& entry : fs::recursive_directory_iterator(context.data_directory)) {
            entries.push_back(entry.path().filename());
        }
        EXPECT_EQ(entries, std::vector<fs::path>{"launcher-runtime.log"});
    }
}

TEST(LauncherSelfTestTest, AFailingRowStopsThereWithItsTextAndNoLogLine) {
    test_support::TemporaryDirectory folder;
    const LauncherContext context = context_in(folder, BuildFlavor::control);
    const std::vector<SelfCheck> rows = launcher_self_checks(context);
    ASSERT_EQ(rows.size(), 23U);
    // Rows 0, 14 and 22 are the first, a middle and the last of the 23. Every later row is
    // replaced by a counter, so any row run after the failure would show up.
    for (const std::size_t failing : {std::size_t{0}, std::size_t{14}, std::size_t{22}}) {
        std::vector<SelfCheck> checks = rows;
        checks[failing].holds = [] { return false; };
        int later_rows_run = 0;
        for (std::size_t i = failing + 1; i < checks.size(); ++i) {
            checks[i].holds = [&later_rows_run] { return ++later_rows_run > 0; };
        }
        try {
            run_launcher_self_test(context, checks);
            ADD_FAILURE() << "row " << failing << " did not stop the run";
        } catch (const std::runtime_error& error) {
            // The thrown message is exactly the failing row's failure_text.
            EXPECT_EQ(error.what(), rows[failing].failure_text);
        }
        EXPECT_EQ(later_rows_run, 0);
        EXPECT_FALSE(fs::exists(launcher_log_path(context)));
    }
}

TEST(AgentRouteMergeTest, LanInventoryFirstAndLanWinsForSharedAgents) {
    // Empty ids and duplicates are dropped, and LAN order comes first: b, a, then the public-only
    // c. a appears in both lists and keeps the LAN route.
    const std::vector<std::string> lan{"b", "", "a", "b"};
    const std::vector<std::string> public_hosts{"c", "a", ""};
    const AgentRouteTable both = merge_agent_routes(&lan, &public_hosts);
    EXPECT_EQ(both.agent_ids, (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_EQ(both.routes.at("a"), lan_relay_source);
    EXPECT_EQ(both.routes.at("c"), public_relay_source);

    // Two null lists give an empty table rather than an error.
    const AgentRouteTable none = merge_agent_routes(nullptr, nullptr);
    EXPECT_TRUE(none.agent_ids.empty());
    EXPECT_TRUE(none.routes.empty());
}

TEST(AgentRouteMergeTest, TheTableStopsAtTenThousandAgents) {
    std::vector<std::string> lan;
    // The 10001 LAN agents exceed agent_route_limit on their own. Both the last LAN agent and the
    // later public one are cut off, so the limit covers the whole merged table.
    for (int i = 0; i < 10001; ++i) {
        lan.push_back("agent-" + std::to_string(i));
    }
    const std::vector<std::string> public_hosts{"late"};
    const AgentRouteTable table = merge_agent_routes(&lan, &public_hosts);
    EXPECT_EQ(table.agent_ids.size(), agent_route_limit);
    EXPECT_EQ(table.routes.size(), agent_route_limit);
    EXPECT_FALSE(table.routes.contains("late"));
    EXPECT_FALSE(table.routes.contains("agent-10000"));
}

}  // namespace
}  // namespace brenmarlow::launcher
