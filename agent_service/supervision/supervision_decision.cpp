/*
 * Turns one round's facts into a decision and computes the restart delay; both are pure functions
 * of their arguments.
 */
#include "agent_service/supervision/supervision_decision.h"

#include <algorithm>

namespace brenmarlow::agent_service {

RoundDecision decide_round(const RoundFacts& facts) {
    const bool agent = facts.state != AgentProcessState::none;
    RoundDecision result;
    if (facts.session_present) {
        switch (facts.state) {
            case AgentProcessState::none:
            case AgentProcessState::exited:
                result.decision = AgentDecision::start;
                break;
            case AgentProcessState::running:
                result.decision =
                    facts.in_other_session ? AgentDecision::restart : AgentDecision::keep;
                break;
            case AgentProcessState::unknown:
                result.decision = AgentDecision::keep;
                break;
        }
    } else {
        result.decision = agent ? AgentDecision::stop : AgentDecision::keep;
    }
    // Without a lease, the session-based decision is overridden: a running, exited or unknown
    // front end is stopped, and no front end means keep.
    if (!facts.lease_present) {
        result.decision = agent ? AgentDecision::stop : AgentDecision::keep;
        return result;
    }
    // A lease change turns keep or start into restart. For example, an exited child under a new
    // lease gives restart with lease_changed set.
    if (agent) {
        result.lease_changed = !facts.same_lease;
        if (result.decision != AgentDecision::stop && result.lease_changed)
            result.decision = AgentDecision::restart;
    }
    return result;
}

std::chrono::milliseconds restart_delay(std::uint32_t consecutive_failures) {
    if (consecutive_failures == 0) return std::chrono::milliseconds(0);
    // The shift is capped at 5, so failures 1 to 6 give 1, 2, 4, 8, 16 and 30 s (32 s clipped to
    // 30 s), and every later count stays at 30 s.
    const std::uint32_t shift = std::min<std::uint32_t>(consecutive_failures - 1, 5);
    return std::chrono::milliseconds(std::min<std::uint64_t>(1000ULL << shift, 30000));
}

}  // namespace brenmarlow::agent_service
