#pragma once
// Who is registered and who is published: the session registry, the published hosts, viewers
// and cursor channels, the per-device route state, and the relay's route generation that every
// fan-out snapshot is checked against.
//
// Threading: `sessions_mutex` guards the four published maps (its rank is in the lock table of
// docs/architecture.md); the registry, the route state store and the proof replay cache lock
// themselves. The counters are atomics. A change that a fan-out snapshot records moves
// `route_generation` while the changing thread still holds the lock that makes it visible
// (`RouteChangeNote` declared right after that lock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "server/connection/ranked_mutex.h"
#include "server/core/client_session.h"
#include "server/relay_server.h"
#include "server/server_options.h"
#include "server/sessions/fanout_snapshot.h"
#include "server/sessions/proof_replay_cache.h"
#include "server/sessions/session_registry.h"

namespace brenmarlow::server {

class DeviceRouteStateStore;

using PublishedSessions = std::unordered_map<std::string, SessionPtr>;

// The session published under a device id in one of the maps, or none. The caller holds
// sessions_mutex.
inline SessionPtr find_published_session(const PublishedSessions& sessions,
                                         const std::string& device_id) {
    auto at = sessions.find(device_id);
    return at == sessions.end() ? nullptr : at->second;
}

// Moves the relay's route generation when it goes out of scope. Declared right after the lock
// a change is made under, so that the move comes before that lock is let go.
class RouteChangeNote {
  public:
    explicit RouteChangeNote(std::atomic<std::uint64_t>& generation) : generation_(generation) {}
    ~RouteChangeNote() { generation_.fetch_add(1); }
    RouteChangeNote(const RouteChangeNote&) = delete;
    RouteChangeNote& operator=(const RouteChangeNote&) = delete;

  private:
    std::atomic<std::uint64_t>& generation_;
};

struct SessionTables {
    explicit SessionTables(const ServerOptions& options);

    // Route generations: every change a fan-out snapshot records moves one of them, made while
    // the changing thread holds the lock that makes the change visible.
    void note_route_change() { route_generation.fetch_add(1); }
    RouteGeneration route_generation_now() const {
        return {route_generation.load(), registry.change_count()};
    }

    // Now on the clock that registrations age by.
    std::chrono::steady_clock::time_point registry_now() const { return registry_clock(); }

    RegistryClock registry_clock = [] { return std::chrono::steady_clock::now(); };
    std::shared_ptr<auth::ProofReplayCache> proof_replay_cache;
    SessionRegistry registry;
    std::shared_ptr<DeviceRouteStateStore> device_route_states;

    mutable RankedMutex sessions_mutex{LockRank::sessions};
    PublishedSessions published_hosts;
    PublishedSessions published_viewers;
    PublishedSessions published_host_cursors;
    PublishedSessions published_viewer_cursors;

    std::atomic<std::uint64_t> route_generation{1};
    std::atomic<std::uint64_t> next_session_number{1};
    std::atomic<std::uint64_t> next_session_generation{1};
};

}  // namespace brenmarlow::server
