#pragma once
// The relay's book of registered devices: online hosts, the viewers attached to them, the
// codecs each can handle, the viewers a host admits and the viewer sessions holding an input
// grant. It also decides whether a registration is accepted at all. It knows device ids and
// session ids only, never connections.
//
// Threading: every operation is safe from any thread. `registry_mutex_` guards every table;
// `legacy_mutex_` guards the version-1 budget and its consumed nonces. The proof checks of
// register_session run outside `registry_mutex_`, and the two mutexes are never held
// together. The registry calls nothing outside itself under `registry_mutex_`, so it is always
// the innermost lock. Callers of the *_locked operations hold registry_mutex() for the whole
// compound step.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/video_codec.h"
#include "server/relay_registration.h"
#include "server/server_options.h"
#include "server/sessions/proof_replay_cache.h"

namespace brenmarlow::server {

// `reason` is "ok" when `ok` is set, otherwise a snake_case code sent to the client.
struct RegistryResult {
    bool ok = false;
    std::string reason;
};

struct RegistrySnapshot {
    std::uint64_t host_count = 0;
    std::uint64_t viewer_count = 0;
    std::vector<std::string> host_device_ids;    // ascending by byte value
    std::vector<std::string> viewer_device_ids;  // ascending by byte value
};

struct ViewerAttachment {
    std::string target_device_id;
    std::string session_id;
};

// The largest version-1 proof budget a registry takes. The relay itself gives 0, so that every
// version-1 shared-token proof is refused.
inline constexpr std::uint64_t max_legacy_v1_proof_migration_budget = 4096;

class SessionRegistry {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Throws std::invalid_argument without a replay cache or with a budget above 4096.
    SessionRegistry(std::string shared_token, const DeviceTokenMap& device_tokens,
                    std::shared_ptr<auth::ProofReplayCache> proof_replay_cache,
                    std::uint64_t legacy_v1_proof_migration_budget);
    ~SessionRegistry();
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    // `keep_host` / `keep_viewer` restore the registration of a live session without taking
    // the device from another session ("session_replaced").
    RegistryResult register_session(const RelayRegistration& registration, TimePoint now,
                                    bool keep_viewer, bool keep_host);
    bool unregister_host(const std::string& host_device_id, const std::string& session_id);
    bool unregister_viewer(const std::string& viewer_device_id, const std::string& session_id);
    bool touch(const std::string& device_id, const std::string& session_id, TimePoint now);
    // Drops hosts (with their viewers) and viewers silent for more than ttl_ms whole
    // milliseconds.
    void expire_stale(TimePoint now, std::int64_t ttl_ms);
    // Role "host" or "viewer"; any other role is never current.
    bool is_current_registration(std::string_view role, const std::string& device_id,
                                 const std::string& target_device_id,
                                 const std::string& session_id);
    std::vector<std::string> viewers_of_host(const std::string& host_device_id);
    // The viewers attached to the host with the session id each is registered under, taken
    // under one lock (the video path asks this for every frame it sends).
    std::vector<std::pair<std::string, std::string>> viewer_sessions_of_host(
        const std::string& host_device_id);
    // Whether any connection of the device holds a host registration.
    bool has_host_registration(const std::string& host_device_id);
    std::string viewer_target(const std::string& viewer_device_id);
    RegistryResult grant_viewer_input(const std::string& host_device_id,
                                      const std::string& host_session_id,
                                      const std::string& viewer_device_id,
                                      const std::string& viewer_session_id);
    bool has_input_grant(const std::string& host_device_id, const std::string& viewer_device_id,
                         const std::string& viewer_session_id);
    RegistrySnapshot snapshot();
    // Moves on every change of who is registered, attached or with which codecs (never on a
    // heartbeat), before the registry's lock is let go.
    std::uint64_t change_count() const { return change_count_.load(); }

    // For compound steps of callers that hold registry_mutex().
    std::mutex& registry_mutex() { return registry_mutex_; }
    RegistryResult check_host_session_locked(const std::string& host_device_id,
                                             const std::string& host_session_id) const;
    void add_input_grant_locked(const std::string& host_device_id,
                                const std::string& viewer_device_id);
    void remove_input_grant_locked(const std::string& host_device_id,
                                   const std::string& viewer_device_id);

  private:
    using CodecList = std::vector<protocol::VideoCodec>;
    using StringSet = std::unordered_set<std::string>;

    // Steps that need no table: token proofs and their freshness. "ok" or "auth_failed" /
    // "device_required".
    RegistryResult check_credentials(const RelayRegistration& registration);
    bool consume_legacy_nonce(const std::string& nonce);
    RegistryResult register_host_locked(const RelayRegistration& registration, TimePoint now,
                                        bool keep_host);
    RegistryResult register_viewer_locked(const RelayRegistration& registration, TimePoint now,
                                          bool keep_viewer);
    void remove_host_locked(const std::string& host_device_id);
    void remove_viewer_locked(const std::string& viewer_device_id,
                              const ViewerAttachment& attachment);
    void detach_from_host_list_locked(const std::string& host_device_id,
                                      const std::string& viewer_device_id);
    const ViewerAttachment* attachment_of(const std::string& viewer_device_id) const;

    std::string shared_token_;
    DeviceTokenMap device_tokens_;
    std::shared_ptr<auth::ProofReplayCache> proof_replay_cache_;

    std::mutex legacy_mutex_;
    std::uint64_t legacy_v1_proof_migration_budget_;
    StringSet consumed_legacy_nonces_;

    std::mutex registry_mutex_;
    std::atomic<std::uint64_t> change_count_{0};
    std::unordered_map<std::string, TimePoint> host_last_seen_;
    std::unordered_map<std::string, std::string> host_session_ids_;
    std::unordered_map<std::string, CodecList> host_codecs_;
    std::unordered_map<std::string, CodecList> viewer_codecs_;
    std::unordered_map<std::string, StringSet> host_allowed_viewers_;
    std::unordered_map<std::string, TimePoint> viewer_last_seen_;
    std::unordered_map<std::string, ViewerAttachment> viewer_attachments_;
    std::unordered_map<std::string, std::vector<std::string>> host_viewers_;
    std::unordered_map<std::string, StringSet> input_grants_;          // host -> viewer sessions
    std::unordered_map<std::string, StringSet> pending_input_grants_;  // host -> viewer devices
};

}  // namespace brenmarlow::server
