/*
 * Chooses from a stop report which Shares of the original topology must run again after a
 * rollback. It throws when the report contradicts itself: kills recorded without a topology, a
 * topology with no Share, or kills that map to no Share.
 */
#include "agent_installer/processes/agent_topology_restore.h"

#include <algorithm>
#include <stdexcept>

namespace brenmarlow::agent_installer {

std::vector<AgentTopologyEntry> shares_to_restore(const AgentStopReport& report) {
    // With no terminated process the result is empty, and the original topology is not consulted.
    if (!report.has_terminated_process()) {
        return {};
    }
    if (!report.original_topology) {
        throw std::runtime_error(
            "Brenmarlow Agent termination side effects were recorded without an original "
            "topology.");
    }
    std::vector<AgentTopologyEntry> shares;
    std::copy_if(report.original_topology->begin(), report.original_topology->end(),
                 std::back_inserter(shares), [](const AgentTopologyEntry& entry) {
                     return entry.kind == AgentProcessKind::share;
                 });
    if (shares.empty()) {
        throw std::runtime_error(
            "Could not restore a stopped Brenmarlow Agent topology that had no Share process.");
    }
    std::vector<AgentTopologyEntry> taken;
    for (const AgentTopologyEntry& share : shares) {
        // A Share is taken when its own terminated record matches, or when a terminated Client's
        // parent pid is the Share's pid.
        const bool killed = std::any_of(
            report.records.begin(), report.records.end(), [&](const AgentTerminationRecord& record) {
                return record.terminated &&
                       (record.identity == share.identity ||
                        (record.kind == AgentProcessKind::client &&
                         record.parent_pid == share.identity.pid));
            });
        if (killed) {
            taken.push_back(share);
        }
    }
    // A lone Share is taken even when no record maps to it, since it is the only candidate.
    if (taken.empty() && shares.size() == 1) {
        taken = shares;
    }
    if (taken.empty()) {
        throw std::runtime_error(
            "Could not map stopped Brenmarlow Agent identities back to the original Share "
            "topology.");
    }
    return taken;
}

}  // namespace brenmarlow::agent_installer
