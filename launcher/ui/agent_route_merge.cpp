/*
 * Merges the LAN and public relay inventories into one table, one pass per inventory with LAN
 * first, so an agent known to both relays is routed through LAN.
 */
#include "launcher/ui/agent_route_merge.h"

namespace brenmarlow::launcher {

AgentRouteTable merge_agent_routes(const std::vector<std::string>* lan_inventory,
                                   const std::vector<std::string>* public_inventory) {
    AgentRouteTable table;
    const auto add_all = [&table](const std::vector<std::string>* inventory, std::int32_t source) {
        if (inventory == nullptr) {
            return;
        }
        for (const std::string& id : *inventory) {
            // The cap check comes before the lookup. Once agent_route_limit agents are kept, every
            // later id is skipped, repeats included.
            if (id.empty() || table.agent_ids.size() >= agent_route_limit) {
                continue;
            }
            const auto [entry, added] = table.routes.emplace(id, source);
            if (added) {
                table.agent_ids.push_back(id);
            } else if (source == lan_relay_source) {
                entry->second = lan_relay_source;
            }
        }
    };
    add_all(lan_inventory, lan_relay_source);
    add_all(public_inventory, public_relay_source);
    return table;
}

}  // namespace brenmarlow::launcher
