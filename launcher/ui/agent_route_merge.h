#pragma once
// The wall's route table rebuilt from the two relays' host inventories: LAN first, so an agent
// that both relays know is reached through the LAN relay. Pure; any thread.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace brenmarlow::launcher {

inline constexpr std::int32_t lan_relay_source = 0;
inline constexpr std::int32_t public_relay_source = 1;
inline constexpr std::size_t agent_route_limit = 10000;

struct AgentRouteTable {
    std::vector<std::string> agent_ids;                    // first-seen order, LAN inventory first
    std::unordered_map<std::string, std::int32_t> routes;  // agent id -> relay source
};

// A null inventory (its probe failed, or no such relay) contributes nothing. Empty ids are
// skipped; at most agent_route_limit agents are kept.
AgentRouteTable merge_agent_routes(const std::vector<std::string>* lan_inventory,
                                   const std::vector<std::string>* public_inventory);

}  // namespace brenmarlow::launcher
