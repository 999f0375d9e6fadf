/*
 * Keeps the relay's registry of hosts and the viewers attached to them. check_credentials checks
 * the shared token or its proof, any per-device token and the nonce's freshness before
 * registry_mutex_ is taken; register_session then takes that lock and hands the registration to
 * the host path or the viewer path by role. Both paths keep parallel tables keyed by device id
 * (last seen, session id, codecs, allow list, attachment, host-to-viewer list) in step, and refuse
 * a registration that would leave the host and its viewers with no common video codec. Input
 * grants are held per viewer session once the viewer is attached to the granting host, and per
 * viewer device as pending until then. touch refreshes last-seen times, while expire_stale and the
 * unregister calls remove entries through remove_host_locked and remove_viewer_locked.
 */
#include "server/sessions/session_registry.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "protocol/crypto/crypto.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::server {
namespace {

using protocol::is_hex_digit;
using protocol::VideoCodec;
using CodecList = std::vector<VideoCodec>;
using StringSet = std::unordered_set<std::string>;

// Scope under which version-2 registration nonces are recorded in the proof replay cache.
constexpr std::string_view register_v2_scope = "register-v2";
constexpr std::size_t viewer_window_suffix_bytes = 33;  // "~" and 32 hex digits

// Accepted results carry the reason "ok"; refused ones carry the snake_case code that is sent to
// the client.
RegistryResult accepted() { return {true, "ok"}; }
RegistryResult refused(std::string_view reason) { return {false, std::string(reason)}; }

// Resizing to capacity first lets secure_wipe reach every byte of the buffer, not only the current
// length. clear then leaves the string empty.
void wipe_text(std::string& text) noexcept {
    text.resize(text.capacity());
    protocol::secure_wipe(text);
    text.clear();
}

// An empty list becomes {jpeg}. Otherwise duplicates are dropped and first-seen order is kept, so
// {h264, jpeg, h264} becomes {h264, jpeg}.
CodecList normalize_codec_list(const CodecList& codecs) {
    CodecList result;
    if (codecs.empty()) {
        result.push_back(VideoCodec::jpeg);
        return result;
    }
    for (const VideoCodec codec : codecs) {
        if (std::find(result.begin(), result.end(), codec) == result.end()) {
            result.push_back(codec);
        }
    }
    return result;
}

// A console derives one viewer id per window from its own device id: the pattern, "~" and 32
// hex digits.
bool viewer_id_allowed(const StringSet& patterns, const std::string& viewer_id) {
    // An empty set admits nobody here. Callers treat "no allow list" as "admit everyone" before
    // they call this.
    if (patterns.empty()) {
        return false;
    }
    // An exact match is tried first, so a pattern may also name one full viewer id.
    if (patterns.contains(viewer_id)) {
        return true;
    }
    if (viewer_id.size() < viewer_window_suffix_bytes) {
        return false;
    }
    // Example: "desk" followed by "~" and 32 hex digits is 37 bytes, so pattern_size is 37 - 33 =
    // 4. Byte 4 must be '~', the other 32 must be hex, and "desk" is looked up.
    const std::size_t pattern_size = viewer_id.size() - viewer_window_suffix_bytes;
    if (viewer_id[pattern_size] != '~' ||
        !std::all_of(viewer_id.begin() + static_cast<std::ptrdiff_t>(pattern_size) + 1,
                     viewer_id.end(), is_hex_digit)) {
        return false;
    }
    return patterns.contains(viewer_id.substr(0, pattern_size));
}

bool contains_codec(const CodecList& codecs, VideoCodec codec) {
    return std::find(codecs.begin(), codecs.end(), codec) != codecs.end();
}

// Some candidate both the host and every list can handle. An empty list admits none.
bool codecs_feasible(const CodecList& host_codecs, const std::vector<const CodecList*>& lists) {
    // Returns true once one candidate is in the host list and in every pointed-to list. Example:
    // host {h264, jpeg} with viewers {hevc, jpeg} and {h264}: hevc fails the host, h264 fails the
    // first viewer, jpeg fails the second, so the result is false. With no lists, only the host
    // list decides.
    constexpr std::array candidates{VideoCodec::hevc, VideoCodec::h264, VideoCodec::jpeg};
    return std::any_of(candidates.begin(), candidates.end(), [&](VideoCodec candidate) {
        return contains_codec(host_codecs, candidate) &&
               std::all_of(lists.begin(), lists.end(), [candidate](const CodecList* list) {
                   return contains_codec(*list, candidate);
               });
    });
}

// A function-local static lives for the whole program, so codecs_or_jpeg can return references to
// it and callers can keep pointers to it.
const CodecList& jpeg_only() {
    static const CodecList list{VideoCodec::jpeg};
    return list;
}

// Returns a reference into `codecs`, or to the jpeg-only list for a device with no entry. Callers
// hold these pointers only within one locked step, while the map is left unchanged.
const CodecList& codecs_or_jpeg(const std::unordered_map<std::string, CodecList>& codecs,
                                const std::string& device_id) {
    const auto entry = codecs.find(device_id);
    return entry == codecs.end() ? jpeg_only() : entry->second;
}

// A missing key is a no-op. A set that becomes empty is removed, so these maps never hold empty
// sets.
void erase_from_set(std::unordered_map<std::string, StringSet>& sets, const std::string& key,
                    const std::string& value) {
    const auto entry = sets.find(key);
    if (entry == sets.end()) {
        return;
    }
    entry->second.erase(value);
    if (entry->second.empty()) {
        sets.erase(entry);
    }
}

// A last_seen at or after `now` is never stale. duration_cast truncates, so with ttl_ms 1000 an
// elapsed 1000.9 ms counts as 1000 and stays fresh, while 1001 ms is stale.
bool is_stale(SessionRegistry::TimePoint last_seen, SessionRegistry::TimePoint now,
              std::int64_t ttl_ms) {
    return last_seen < now &&
           std::chrono::duration_cast<std::chrono::milliseconds>(now - last_seen).count() > ttl_ms;
}

}  // namespace

// The tokens are stored before validation so they can be wiped if construction is refused.
SessionRegistry::SessionRegistry(std::string shared_token, const DeviceTokenMap& device_tokens,
                                 std::shared_ptr<auth::ProofReplayCache> proof_replay_cache,
                                 std::uint64_t legacy_v1_proof_migration_budget)
    : shared_token_(std::move(shared_token)),
      device_tokens_(device_tokens),
      proof_replay_cache_(std::move(proof_replay_cache)),
      legacy_v1_proof_migration_budget_(legacy_v1_proof_migration_budget) {
    // A missing replay cache is reported before a budget that is too large.
    const char* refusal = nullptr;
    if (!proof_replay_cache_) {
        refusal = "proof replay cache is required.";
    } else if (legacy_v1_proof_migration_budget_ > max_legacy_v1_proof_migration_budget) {
        refusal = "legacy v1 proof migration budget is too large.";
    }
    if (refusal != nullptr) {
        // The destructor will not run for a refused construction.
        wipe_text(shared_token_);
        for (auto& entry : device_tokens_) {
            wipe_text(entry.second);
        }
        throw std::invalid_argument(refusal);
    }
}

// Overwrites the stored shared token and every device token before their memory is released.
SessionRegistry::~SessionRegistry() {
    wipe_text(shared_token_);
    for (auto& entry : device_tokens_) {
        wipe_text(entry.second);
    }
}

// Runs under legacy_mutex_ only. Example with a budget of 2: nonce a passes and the budget becomes
// 1; a again fails; b passes and the budget becomes 0, which clears the set; every later nonce
// fails.
bool SessionRegistry::consume_legacy_nonce(const std::string& nonce) {
    const std::lock_guard lock(legacy_mutex_);
    if (legacy_v1_proof_migration_budget_ == 0 || consumed_legacy_nonces_.contains(nonce)) {
        return false;
    }
    consumed_legacy_nonces_.insert(nonce);
    if (--legacy_v1_proof_migration_budget_ == 0) {
        // No version-1 proof can pass any more, so nothing needs remembering.
        consumed_legacy_nonces_.clear();
    }
    return true;
}

// Both token checks are computed first; passing either the plain shared token or a valid proof of
// it is enough.
RegistryResult SessionRegistry::check_credentials(const RelayRegistration& registration) {
    const bool plain_token = uses_plain_shared_token(registration, shared_token_);
    const bool token_proof_ok = verify_shared_token_proof(registration, shared_token_);
    if (!plain_token && !token_proof_ok) {
        return refused("auth_failed");
    }
    if (registration.device.empty()) {
        return refused("device_required");
    }
    // Only a device listed in device_tokens_ must also pass its own token check; an unlisted
    // device skips this step.
    const auto device_token = device_tokens_.find(registration.device);
    if (device_token != device_tokens_.end() &&
        !verify_mapped_device_token(registration, device_token->second)) {
        return refused("auth_failed");
    }
    // Only a proof uses up a nonce; a registration that passes with the plain token does no replay
    // check.
    if (token_proof_ok) {
        const std::string& nonce = registration.auth_nonce;
        // A nonce without the "v2:" prefix is version 1 and draws on the migration budget. A "v2:"
        // nonce is checked against the replay cache together with its timestamp.
        if (!nonce.starts_with("v2:")) {
            if (!consume_legacy_nonce(nonce)) {
                return refused("auth_failed");
            }
        } else if (proof_replay_cache_->check_and_record(register_v2_scope, nonce,
                                                         registration.auth_timestamp_ms) !=
                   auth::ProofReplayResult::accepted) {
            return refused("auth_failed");
        }
    }
    return accepted();
}

// Credentials are checked before registry_mutex_ is taken, so the replay cache and legacy_mutex_
// are never used while the tables are locked.
RegistryResult SessionRegistry::register_session(const RelayRegistration& registration,
                                                 TimePoint now, bool keep_viewer, bool keep_host) {
    RegistryResult credentials = check_credentials(registration);
    if (!credentials.ok) {
        return credentials;
    }
    const std::lock_guard lock(registry_mutex_);
    const std::string& role = registration.role;
    if (role == "host-cursor" || role == "viewer-cursor") {
        // Cursor channels are bound to their primary session at publication; nothing is kept.
        return accepted();
    }
    if (role == "host") {
        return register_host_locked(registration, now, keep_host);
    }
    if (role == "viewer") {
        return register_viewer_locked(registration, now, keep_viewer);
    }
    // An unknown role is only reported after its credentials pass, so a bad token still yields
    // "auth_failed".
    return refused("role_invalid");
}

RegistryResult SessionRegistry::register_host_locked(const RelayRegistration& registration,
                                                     TimePoint now, bool keep_host) {
    const std::string& device = registration.device;
    CodecList codecs = normalize_codec_list(registration.video_codecs);
    // An empty allow list places no limit on which viewers may attach.
    StringSet allowed(registration.allow_viewer.begin(), registration.allow_viewer.end());

    // Only attached viewers that the new allow list would keep constrain the codec choice; viewers
    // about to be detached are ignored.
    const auto attached = host_viewers_.find(device);
    if (attached != host_viewers_.end()) {
        std::vector<const CodecList*> lists;
        lists.reserve(attached->second.size());
        for (const std::string& viewer : attached->second) {
            if (allowed.empty() || viewer_id_allowed(allowed, viewer)) {
                lists.push_back(&codecs_or_jpeg(viewer_codecs_, viewer));
            }
        }
        // With no attached viewers kept, every codec list is accepted. The codec check runs even
        // when keep_host later just refreshes the session.
        if (!lists.empty() && !codecs_feasible(codecs, lists)) {
            return refused("video_codec_not_supported");
        }
    }

    // Refreshing the same session only moves last_seen; codecs, the allow list and grants stay as
    // they were. The registration is refused when a different session holds the device or only one
    // of the two entries exists. Without keep_host, the new session overwrites whoever held the
    // device.
    if (keep_host) {
        const auto last_seen = host_last_seen_.find(device);
        const auto session = host_session_ids_.find(device);
        const bool has_last_seen = last_seen != host_last_seen_.end();
        const bool has_session = session != host_session_ids_.end();
        if (has_last_seen && has_session && session->second == registration.session_id) {
            last_seen->second = now;
            return accepted();
        }
        if (has_last_seen || has_session) {
            return refused("session_replaced");
        }
    }

    // The counter moves while the lock is still held and before the tables change.
    change_count_.fetch_add(1);
    host_last_seen_[device] = now;
    host_session_ids_[device] = registration.session_id;
    host_codecs_[device] = std::move(codecs);

    // Removing the entry lifts any earlier restriction on viewers.
    if (allowed.empty()) {
        host_allowed_viewers_.erase(device);
    } else {
        const auto viewers = host_viewers_.find(device);
        if (viewers != host_viewers_.end()) {
            std::vector<std::string>& list = viewers->second;
            // The explicit iterator loop lets erase hand back the next element.
            for (auto viewer = list.begin(); viewer != list.end();) {
                if (viewer_id_allowed(allowed, *viewer)) {
                    ++viewer;
                    continue;
                }
                // The detached viewer's connection stays open but is no longer current.
                remove_input_grant_locked(device, *viewer);
                viewer_attachments_.erase(*viewer);
                viewer_codecs_.erase(*viewer);
                viewer_last_seen_.erase(*viewer);
                viewer = list.erase(viewer);
            }
            // An empty list is dropped, so host_viewers_ never holds an empty vector.
            if (list.empty()) {
                host_viewers_.erase(viewers);
            }
        }
        host_allowed_viewers_[device] = std::move(allowed);
    }

    // Each full host registration replaces all grants with grant_input. Attached viewers get a
    // session grant and the others become pending.
    input_grants_.erase(device);
    pending_input_grants_.erase(device);
    for (const std::string& viewer : registration.grant_input) {
        add_input_grant_locked(device, viewer);
    }
    return accepted();
}

RegistryResult SessionRegistry::register_viewer_locked(const RelayRegistration& registration,
                                                       TimePoint now, bool keep_viewer) {
    const std::string& device = registration.device;
    const std::string& target = registration.target;
    // The target must be a registered host, that is, have a last_seen entry.
    if (target.empty() || !host_last_seen_.contains(target)) {
        return refused("host_offline");
    }
    const auto allowed = host_allowed_viewers_.find(target);
    // The allow list applies only when the host set one; host_allowed_viewers_ stores no empty
    // sets.
    if (allowed != host_allowed_viewers_.end() && !viewer_id_allowed(allowed->second, device)) {
        return refused("viewer_not_authorized");
    }

    const CodecList& host_list = codecs_or_jpeg(host_codecs_, target);
    CodecList own = normalize_codec_list(registration.video_codecs);
    std::vector<const CodecList*> lists;
    const auto attached = host_viewers_.find(target);
    if (attached != host_viewers_.end()) {
        lists.reserve(attached->second.size() + 1);
        for (const std::string& viewer : attached->second) {
            // The device's own old codec list is skipped and `own` is checked in its place.
            if (viewer != device) {
                lists.push_back(&codecs_or_jpeg(viewer_codecs_, viewer));
            }
        }
    }
    // `own` is a local, and the pointer to it is used only in the check that follows.
    lists.push_back(&own);
    if (!codecs_feasible(host_list, lists)) {
        return refused("video_codec_not_supported");
    }

    // keep_viewer refuses only when the device is attached under a different session. An
    // unattached device goes on as a fresh registration.
    if (const ViewerAttachment* old = attachment_of(device)) {
        if (keep_viewer && old->session_id != registration.session_id) {
            return refused("session_replaced");
        }
    }
    change_count_.fetch_add(1);
    if (const ViewerAttachment* old = attachment_of(device)) {
        // A copy is taken, because the map entry is overwritten below.
        const ViewerAttachment previous = *old;
        // The old session's grant is dropped even when the device re-attaches to the same host, so
        // a new session never inherits input rights.
        if (!previous.session_id.empty()) {
            erase_from_set(input_grants_, previous.target_device_id, previous.session_id);
        }
        // Moving to another host removes the device from the old host's list; staying with the
        // same host keeps its place in the list.
        if (previous.target_device_id != target) {
            detach_from_host_list_locked(previous.target_device_id, device);
        }
    }

    viewer_attachments_[device] = ViewerAttachment{target, registration.session_id};
    viewer_codecs_[device] = std::move(own);
    viewer_last_seen_[device] = now;
    // operator[] creates the list for a host's first viewer, and the find avoids adding the device
    // twice.
    std::vector<std::string>& viewers = host_viewers_[target];
    if (std::find(viewers.begin(), viewers.end(), device) == viewers.end()) {
        viewers.push_back(device);
    }

    // A pending grant by device id becomes a grant for the new session and is removed from pending
    // either way. With an empty session id, the pending grant is dropped without granting
    // anything.
    const auto pending = pending_input_grants_.find(target);
    if (pending != pending_input_grants_.end() && pending->second.contains(device)) {
        if (!registration.session_id.empty()) {
            input_grants_[target].insert(registration.session_id);
        }
        erase_from_set(pending_input_grants_, target, device);
    }
    return accepted();
}

// The pointer stays valid only until that entry is erased or the map changes. Callers copy the
// attachment before removing it.
const ViewerAttachment* SessionRegistry::attachment_of(const std::string& viewer_device_id) const {
    const auto entry = viewer_attachments_.find(viewer_device_id);
    return entry == viewer_attachments_.end() ? nullptr : &entry->second;
}

// std::erase removes every copy of the id. A host left with no viewers loses its list entry.
void SessionRegistry::detach_from_host_list_locked(const std::string& host_device_id,
                                                   const std::string& viewer_device_id) {
    const auto viewers = host_viewers_.find(host_device_id);
    if (viewers == host_viewers_.end()) {
        return;
    }
    std::erase(viewers->second, viewer_device_id);
    if (viewers->second.empty()) {
        host_viewers_.erase(viewers);
    }
}

// Example: host H grants "v1". If v1 is attached to H under session s, s joins input_grants_[H];
// otherwise "v1" waits in pending_input_grants_[H] until register_viewer_locked converts it.
void SessionRegistry::add_input_grant_locked(const std::string& host_device_id,
                                             const std::string& viewer_device_id) {
    const ViewerAttachment* attachment = attachment_of(viewer_device_id);
    if (attachment != nullptr && attachment->target_device_id == host_device_id &&
        !attachment->session_id.empty()) {
        input_grants_[host_device_id].insert(attachment->session_id);
    } else {
        pending_input_grants_[host_device_id].insert(viewer_device_id);
    }
}

// Clears the pending grant, and the session grant when the viewer is currently attached to this
// host.
void SessionRegistry::remove_input_grant_locked(const std::string& host_device_id,
                                                const std::string& viewer_device_id) {
    erase_from_set(pending_input_grants_, host_device_id, viewer_device_id);
    const ViewerAttachment* attachment = attachment_of(viewer_device_id);
    if (attachment != nullptr && attachment->target_device_id == host_device_id &&
        !attachment->session_id.empty()) {
        erase_from_set(input_grants_, host_device_id, attachment->session_id);
    }
}

// Checks run in order: host id present, session id present, host registered, session current. The
// first failure is reported.
RegistryResult SessionRegistry::check_host_session_locked(
    const std::string& host_device_id, const std::string& host_session_id) const {
    if (host_device_id.empty()) {
        return refused("host_required");
    }
    if (host_session_id.empty()) {
        return refused("host_session_required");
    }
    if (!host_last_seen_.contains(host_device_id)) {
        return refused("host_offline");
    }
    const auto session = host_session_ids_.find(host_device_id);
    if (session == host_session_ids_.end() || session->second != host_session_id) {
        return refused("host_session_not_current");
    }
    return accepted();
}

// The argument checks need no table, so they run before the lock. Unlike add_input_grant_locked,
// nothing is queued as pending: the viewer must already be attached under this exact session.
RegistryResult SessionRegistry::grant_viewer_input(const std::string& host_device_id,
                                                   const std::string& host_session_id,
                                                   const std::string& viewer_device_id,
                                                   const std::string& viewer_session_id) {
    if (viewer_device_id.empty()) {
        return refused("viewer_required");
    }
    if (viewer_session_id.empty()) {
        return refused("viewer_session_required");
    }
    const std::lock_guard lock(registry_mutex_);
    RegistryResult host = check_host_session_locked(host_device_id, host_session_id);
    if (!host.ok) {
        return host;
    }
    const ViewerAttachment* attachment = attachment_of(viewer_device_id);
    if (attachment == nullptr || attachment->target_device_id != host_device_id) {
        return refused("viewer_not_attached");
    }
    if (attachment->session_id != viewer_session_id) {
        return refused("viewer_session_not_current");
    }
    input_grants_[host_device_id].insert(viewer_session_id);
    return accepted();
}

// The session must match the current attachment as well as be in the grant set, so a grant left by
// an older session never passes.
bool SessionRegistry::has_input_grant(const std::string& host_device_id,
                                      const std::string& viewer_device_id,
                                      const std::string& viewer_session_id) {
    if (viewer_session_id.empty()) {
        return false;
    }
    const std::lock_guard lock(registry_mutex_);
    const ViewerAttachment* attachment = attachment_of(viewer_device_id);
    if (attachment == nullptr || attachment->target_device_id != host_device_id ||
        attachment->session_id != viewer_session_id) {
        return false;
    }
    const auto grants = input_grants_.find(host_device_id);
    return grants != input_grants_.end() && grants->second.contains(viewer_session_id);
}

// Clears every table keyed by the host, including its session and pending grants.
void SessionRegistry::remove_host_locked(const std::string& host_device_id) {
    change_count_.fetch_add(1);
    host_last_seen_.erase(host_device_id);
    host_session_ids_.erase(host_device_id);
    host_codecs_.erase(host_device_id);
    host_allowed_viewers_.erase(host_device_id);
    input_grants_.erase(host_device_id);
    pending_input_grants_.erase(host_device_id);
    const auto viewers = host_viewers_.find(host_device_id);
    if (viewers == host_viewers_.end()) {
        return;
    }
    // The viewers lose their registration with the host and register again when it returns.
    for (const std::string& viewer : viewers->second) {
        const ViewerAttachment* attachment = attachment_of(viewer);
        // Only viewers whose attachment still targets this host are removed.
        if (attachment != nullptr && attachment->target_device_id == host_device_id) {
            viewer_attachments_.erase(viewer);
            viewer_last_seen_.erase(viewer);
            viewer_codecs_.erase(viewer);
        }
    }
    host_viewers_.erase(viewers);
}

// Callers pass a copy of the attachment, because the map entry it describes is erased last. The
// session grant is removed first, while the target is still known.
void SessionRegistry::remove_viewer_locked(const std::string& viewer_device_id,
                                           const ViewerAttachment& attachment) {
    change_count_.fetch_add(1);
    if (!attachment.session_id.empty()) {
        erase_from_set(input_grants_, attachment.target_device_id, attachment.session_id);
    }
    viewer_codecs_.erase(viewer_device_id);
    viewer_last_seen_.erase(viewer_device_id);
    detach_from_host_list_locked(attachment.target_device_id, viewer_device_id);
    viewer_attachments_.erase(viewer_device_id);
}

// Only the current session may unregister. A call from a replaced connection returns false and
// leaves the newer registration in place.
bool SessionRegistry::unregister_host(const std::string& host_device_id,
                                      const std::string& session_id) {
    const std::lock_guard lock(registry_mutex_);
    const auto session = host_session_ids_.find(host_device_id);
    if (session == host_session_ids_.end() || session->second != session_id) {
        return false;
    }
    remove_host_locked(host_device_id);
    return true;
}

// The same rule as unregister_host: a session id that no longer matches changes nothing.
bool SessionRegistry::unregister_viewer(const std::string& viewer_device_id,
                                        const std::string& session_id) {
    const std::lock_guard lock(registry_mutex_);
    const ViewerAttachment* attachment = attachment_of(viewer_device_id);
    if (attachment == nullptr || attachment->session_id != session_id) {
        return false;
    }
    remove_viewer_locked(viewer_device_id, ViewerAttachment(*attachment));
    return true;
}

// Does not move change_count_. A device whose host session does not match falls through to the
// viewer check.
bool SessionRegistry::touch(const std::string& device_id, const std::string& session_id,
                            TimePoint now) {
    const std::lock_guard lock(registry_mutex_);
    const auto host_seen = host_last_seen_.find(device_id);
    if (host_seen != host_last_seen_.end()) {
        const auto session = host_session_ids_.find(device_id);
        if (session != host_session_ids_.end() && session->second == session_id) {
            host_seen->second = now;
            return true;
        }
    }
    const auto viewer_seen = viewer_last_seen_.find(device_id);
    const ViewerAttachment* attachment = attachment_of(device_id);
    if (viewer_seen != viewer_last_seen_.end() && attachment != nullptr &&
        attachment->session_id == session_id) {
        viewer_seen->second = now;
        return true;
    }
    return false;
}

// Stale ids are collected first, because removing entries while iterating the map would invalidate
// the iterators. Hosts are handled first, so viewers of an expired host are already gone before
// the viewer pass.
void SessionRegistry::expire_stale(TimePoint now, std::int64_t ttl_ms) {
    const std::lock_guard lock(registry_mutex_);
    std::vector<std::string> stale;
    for (const auto& [host, last_seen] : host_last_seen_) {
        if (is_stale(last_seen, now, ttl_ms)) {
            stale.push_back(host);
        }
    }
    for (const std::string& host : stale) {
        remove_host_locked(host);
    }

    stale.clear();
    for (const auto& [viewer, last_seen] : viewer_last_seen_) {
        if (is_stale(last_seen, now, ttl_ms)) {
            stale.push_back(viewer);
        }
    }
    for (const std::string& viewer : stale) {
        const ViewerAttachment* attachment = attachment_of(viewer);
        // A last-seen entry with no attachment is just erased, which does not move change_count_.
        if (attachment == nullptr) {
            viewer_last_seen_.erase(viewer);
        } else {
            remove_viewer_locked(viewer, ViewerAttachment(*attachment));
        }
    }
}

// A host counts as current only with a matching session id and a last_seen entry. A viewer must
// match both its target and its session.
bool SessionRegistry::is_current_registration(std::string_view role, const std::string& device_id,
                                              const std::string& target_device_id,
                                              const std::string& session_id) {
    const std::lock_guard lock(registry_mutex_);
    if (role == "host") {
        const auto session = host_session_ids_.find(device_id);
        return session != host_session_ids_.end() && session->second == session_id &&
               host_last_seen_.contains(device_id);
    }
    if (role == "viewer") {
        const ViewerAttachment* attachment = attachment_of(device_id);
        return attachment != nullptr && attachment->target_device_id == target_device_id &&
               attachment->session_id == session_id;
    }
    return false;
}

bool SessionRegistry::has_host_registration(const std::string& host_device_id) {
    std::lock_guard lock(registry_mutex_);
    // Reads only whether last_seen holds the device, whatever its session.
    return host_last_seen_.count(host_device_id) != 0;
}

std::vector<std::pair<std::string, std::string>> SessionRegistry::viewer_sessions_of_host(
    const std::string& host_device_id) {
    const std::lock_guard lock(registry_mutex_);
    std::vector<std::pair<std::string, std::string>> sessions;
    const auto viewers = host_viewers_.find(host_device_id);
    if (viewers == host_viewers_.end()) {
        return sessions;
    }
    sessions.reserve(viewers->second.size());
    for (const std::string& viewer : viewers->second) {
        const ViewerAttachment* attachment = attachment_of(viewer);
        // Viewers listed under the host whose attachment targets somewhere else are left out.
        if (attachment != nullptr && attachment->target_device_id == host_device_id) {
            sessions.emplace_back(viewer, attachment->session_id);
        }
    }
    return sessions;
}

std::vector<std::string> SessionRegistry::viewers_of_host(const std::string& host_device_id) {
    const std::lock_guard lock(registry_mutex_);
    const auto viewers = host_viewers_.find(host_device_id);
    // Returns a copy, so the caller can use it after the lock is released.
    return viewers == host_viewers_.end() ? std::vector<std::string>{} : viewers->second;
}

std::string SessionRegistry::viewer_target(const std::string& viewer_device_id) {
    const std::lock_guard lock(registry_mutex_);
    const ViewerAttachment* attachment = attachment_of(viewer_device_id);
    // An unattached viewer gives an empty string.
    return attachment == nullptr ? std::string{} : attachment->target_device_id;
}

RegistrySnapshot SessionRegistry::snapshot() {
    RegistrySnapshot result;
    {
        // Only the copying happens under the lock; the sorting below runs after it is released.
        const std::lock_guard lock(registry_mutex_);
        result.host_count = host_last_seen_.size();
        result.viewer_count = viewer_attachments_.size();
        result.host_device_ids.reserve(host_last_seen_.size());
        for (const auto& entry : host_last_seen_) {
            result.host_device_ids.push_back(entry.first);
        }
        result.viewer_device_ids.reserve(viewer_attachments_.size());
        for (const auto& entry : viewer_attachments_) {
            result.viewer_device_ids.push_back(entry.first);
        }
    }
    std::sort(result.host_device_ids.begin(), result.host_device_ids.end());
    std::sort(result.viewer_device_ids.begin(), result.viewer_device_ids.end());
    return result;
}

}  // namespace brenmarlow::server
