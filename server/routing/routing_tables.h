#pragma once
// The routing tables of the relay: runtime input grants, file-transfer routes and the last
// video sequence seen per host device.
//
// Threading: each table has its own mutex of the `table` rank, taken alone, only inside the
// operations that own the table (server/frame_routing.h), never while a frame is written or a
// line is logged.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "server/connection/ranked_mutex.h"
#include "server/routing/routing_types.h"

namespace brenmarlow::server {

struct RoutingTables {
    RankedMutex input_grants_mutex{LockRank::table};
    std::unordered_map<std::string, RuntimeInputGrant> runtime_input_grants;

    RankedMutex file_routes_mutex{LockRank::table};
    FileRouteTable file_transfer_routes;
    std::uint64_t next_file_route_token = 1;

    RankedMutex frame_statistics_mutex{LockRank::table};
    std::unordered_map<std::string, FrameSequence> last_frame_sequences;
};

}  // namespace brenmarlow::server
