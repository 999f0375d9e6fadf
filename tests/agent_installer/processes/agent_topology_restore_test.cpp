/*
 * Tests shares_to_restore, which picks from a stop report the Share entries of the original
 * topology that must be started again. entry() builds a topology entry whose second identity field
 * is 1000 plus the pid and whose other fields are fixed; killed() turns an entry into a
 * termination record, by default one that did terminate.
 */
#include "agent_installer/processes/agent_topology_restore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/agent_installer/installer_test_errors.h"

namespace brenmarlow::agent_installer {
namespace {

using test_errors::error_of;

AgentTopologyEntry entry(pid_t pid, AgentProcessKind kind, pid_t parent = 1) {
    return {{pid, 1000U + static_cast<std::uint64_t>(pid), "/agent/x", 1, 2}, parent, kind};
}
AgentTerminationRecord killed(const AgentTopologyEntry& process, bool terminated = true) {
    return {process.identity, process.parent_pid, process.kind, terminated};
}

TEST(SharesToRestore, TakesTheSharesWhoseOwnProcessOrClientWasKilled) {
    const auto share_a = entry(10, AgentProcessKind::share);
    const auto client_a = entry(11, AgentProcessKind::client, 10);
    const auto share_b = entry(20, AgentProcessKind::share);
    const auto client_b = entry(21, AgentProcessKind::client, 20);
    // A client whose parent, 99, is no Share in any topology.
    const auto stranger = entry(30, AgentProcessKind::client, 99);
    const std::vector<AgentTopologyEntry> both = {share_a, client_a, share_b, client_b};
    const std::string no_topology =
        "Brenmarlow Agent termination side effects were recorded without an original topology.";
    const std::string no_share =
        "Could not restore a stopped Brenmarlow Agent topology that had no Share process.";
    const std::string unmapped =
        "Could not map stopped Brenmarlow Agent identities back to the original Share topology.";

    struct Case {
        std::string name;
        AgentStopReport report;
        std::vector<pid_t> shares;  // the Shares taken, when no error
        std::string error;
    };
    // A Share counts when it or its client was killed; an unterminated record counts for nothing;
    // a kill matching no entry goes to the only Share, but is an error with two; kills without a
    // topology, or a topology without a Share, are errors.
    const std::vector<Case> cases = {
        {"nothing killed", {both, {killed(share_a, false)}}, {}, ""},
        {"nothing killed, no topology", {std::nullopt, {}}, {}, ""},
        {"a Share killed", {both, {killed(share_b)}}, {20}, ""},
        {"a Client killed", {both, {killed(client_a)}}, {10}, ""},
        {"both pairs", {both, {killed(client_b), killed(share_a)}}, {10, 20}, ""},
        {"one Share takes an unmapped kill", {std::vector{share_a, client_a}, {killed(stranger)}}, {10}, ""},
        {"two Shares, unmapped kill", {both, {killed(stranger)}}, {}, unmapped},
        {"killed without topology", {std::nullopt, {killed(share_a)}}, {}, no_topology},
        {"topology without Share", {std::vector{client_a}, {killed(client_a)}}, {}, no_share},
    };
    for (const Case& c : cases) {
        // Error cases check only the message; the rest compare Share pids in topology order, not
        // kill order, as "both pairs" shows.
        if (!c.error.empty()) {
            EXPECT_EQ(error_of([&] { shares_to_restore(c.report); }), c.error) << c.name;
            continue;
        }
        std::vector<pid_t> pids;
        for (const AgentTopologyEntry& share : shares_to_restore(c.report)) {
            pids.push_back(share.identity.pid);
        }
        EXPECT_EQ(pids, c.shares) << c.name;
    }
}

}  // namespace
}  // namespace brenmarlow::agent_installer
