/*
 * Checks how SessionRegistry admits, refreshes, detaches and expires host and viewer sessions, and
 * what reason string each refusal carries. A fixture builds a registry around the shared relay
 * token, one configured device token and a ProofReplayCache whose clock reads the fixture's
 * wall_ms, so signed proofs are judged against that clock and not against the TimePoint passed to
 * each call. Small builders produce plain, host, viewer, version-2 signed and version-1 proof
 * registrations. Each test then drives register_session, grant and lookup calls in sequence and
 * asserts the resulting reasons, lists and snapshots.
 */
#include "server/sessions/session_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "protocol/crypto/crypto.h"
#include "protocol/registration.h"
#include "protocol/video_codec.h"
#include "server/relay_registration.h"
#include "server/sessions/proof_replay_cache.h"

namespace brenmarlow::server {
namespace {

using protocol::VideoCodec;
using Codecs = std::vector<VideoCodec>;
using Ids = std::vector<std::string>;

// Shared token that the fixture gives every registry and that the plain builders put in each
// registration's token field.
const std::string relay_token = "relay-secret";
// Token of "locked", the only device listed in the fixture's DeviceTokenMap; any other device
// needs just the shared token.
const std::string locked_device_token = "device-secret";
// Starting value of the fixture's wall clock; signed proofs are stamped relative to it, so their
// freshness is measured by the replay cache's clock.
constexpr std::int64_t wall_start_ms = 1'700'000'000'000;

// Builds a registry TimePoint as an offset from the clock's epoch, so last-seen times and expiry
// deadlines can be written as plain millisecond counts.
SessionRegistry::TimePoint at_ms(std::int64_t ms) {
    return SessionRegistry::TimePoint{} + std::chrono::milliseconds(ms);
}

// Fills only role, device, target, shared token and session id, leaving every proof field at its
// default so the registration takes the plain-token path.
RelayRegistration plain(std::string role, std::string device, std::string target,
                        std::string session) {
    RelayRegistration r;
    r.role = std::move(role);
    r.device = std::move(device);
    r.target = std::move(target);
    r.token = relay_token;
    r.session_id = std::move(session);
    return r;
}

// Host registrations never carry a target; the empty defaults give a legacy codec list, an allow
// list that admits any viewer, and no input grants.
RelayRegistration host(std::string device, std::string session, Codecs codecs = {}, Ids allow = {},
                       Ids grants = {}) {
    RelayRegistration r = plain("host", std::move(device), "", std::move(session));
    r.video_codecs = std::move(codecs);
    r.allow_viewer = std::move(allow);
    r.grant_input = std::move(grants);
    return r;
}

// Viewer registration aimed at the host named by target, with an optional codec list that must
// agree with the host and the viewers already attached.
RelayRegistration viewer(std::string device, std::string target, std::string session,
                         Codecs codecs = {}) {
    RelayRegistration r = plain("viewer", std::move(device), std::move(target), std::move(session));
    r.video_codecs = std::move(codecs);
    return r;
}

// What a client with tokens sends, read back as the relay reads it.
RelayRegistration signed_registration(std::string_view role, std::string_view device,
                                      std::string_view target, std::string nonce,
                                      std::uint64_t timestamp_ms, std::string_view token,
                                      std::string_view device_token = "") {
    // Encodes the fields with the client-side encoder and parses the text back, so each case
    // passes through the same parsing the relay uses; the caller picks nonce and timestamp to
    // control replay and freshness.
    protocol::RegistrationInputs inputs;
    inputs.role = role;
    inputs.device = device;
    inputs.target = target;
    inputs.token = token;
    inputs.device_token = device_token;
    RelayRegistration r =
        parse_registration(protocol::encode_registration(inputs, {std::move(nonce), timestamp_ms}));
    // The session id is set only after parsing, so every signed registration shares one session
    // id.
    r.session_id = "bms-signed";
    return r;
}

// A version-1 shared-token proof: no timestamp and no version-2 lines.
RelayRegistration v1_registration(std::string device, std::string nonce) {
    // The plain token is cleared so the registration can only be accepted on its proof.
    RelayRegistration r = plain("host", std::move(device), "", "bms-v1");
    r.token.clear();
    r.auth_nonce = std::move(nonce);
    r.has_auth_nonce = true;
    r.has_token_proof = true;
    // The timestamp field is 0 here, matching the comment above that version-1 proofs carry no
    // timestamp.
    const protocol::RegistrationSigningFields fields{r.role,       r.device, r.target,
                                                     r.auth_nonce, 0,        {}};
    // The proof is the hex HMAC-SHA256, keyed with the relay token, of the version-1 signing text
    // built from these fields.
    r.token_proof =
        protocol::hmac_sha256_hex(protocol::as_bytes(relay_token),
                                  protocol::as_bytes(protocol::register_v1_signing_text(
                                      protocol::RegistrationProofKind::shared_token, fields)));
    return r;
}

// Fixture members are initialised in declaration order: wall_ms before the cache whose lambda
// reads it, and the cache before the registry that make_registry hands it to.
class SessionRegistryTest : public ::testing::Test {
  protected:
    // Every registry built here shares the fixture's one cache, so nonces spent under one registry
    // stay spent after the registry is replaced; budget is the count of version-1 proofs the
    // registry will still accept.
    std::unique_ptr<SessionRegistry> make_registry(std::uint64_t budget) {
        return std::make_unique<SessionRegistry>(
            relay_token, DeviceTokenMap{{"locked", locked_device_token}}, cache, budget);
    }

    // Shorthand for an ordinary registration with both restore flags off; the restore test passes
    // the third flag for viewer restores and the fourth for host restores.
    std::string reason(const RelayRegistration& r, std::int64_t now_ms = 0) {
        return registry->register_session(r, at_ms(now_ms), false, false).reason;
    }

    std::uint64_t wall_now() const { return static_cast<std::uint64_t>(wall_ms); }

    std::int64_t wall_ms = wall_start_ms;
    // Capturing this makes the cache read wall_ms at each check rather than a value copied at
    // construction.
    std::shared_ptr<auth::ProofReplayCache> cache = std::make_shared<auth::ProofReplayCache>(
        [this] { return wall_ms; }, auth::relay_proof_replay_policy);
    // Default budget 0 means version-1 proofs are refused unless a test rebuilds the registry.
    std::unique_ptr<SessionRegistry> registry = make_registry(0);
};

// Construction throws std::invalid_argument for a null cache or a budget over 4096; 4096 itself is
// accepted.
TEST_F(SessionRegistryTest, ConstructionRefusesMissingCacheAndOversizedBudget) {
    // Turns a construction attempt into a string: the exception message, or "constructed" when no
    // exception is thrown.
    const auto refusal = [](std::shared_ptr<auth::ProofReplayCache> replay_cache,
                            std::uint64_t budget) -> std::string {
        try {
            SessionRegistry refused(relay_token, {}, std::move(replay_cache), budget);
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
        return "constructed";
    };
    EXPECT_EQ(refusal(nullptr, 0), "proof replay cache is required.");
    EXPECT_EQ(refusal(cache, 4097), "legacy v1 proof migration budget is too large.");
    EXPECT_EQ(refusal(cache, 4096), "constructed");
}

// Runs every case on one registry, so the successful hosts "h" and "locked" accumulate and appear
// in the final snapshot.
TEST_F(SessionRegistryTest, CredentialAndRoleReasons) {
    ASSERT_EQ(reason(host("h", "bms-1")), "ok");
    RelayRegistration wrong_token = host("h2", "bms-2");
    // Differs from the real token only in the case of its last letter, so the comparison is
    // case-sensitive.
    wrong_token.token = "relay-secreT";
    RelayRegistration plain_with_nonce_line = host("h2", "bms-2");
    // Marking a nonce line as present without any proof makes the plain token count for nothing
    // and the registration is refused.
    plain_with_nonce_line.has_auth_nonce = true;
    RelayRegistration locked_right = host("locked", "bms-3");
    locked_right.device_token = locked_device_token;
    RelayRegistration locked_wrong = host("locked", "bms-3");
    locked_wrong.device_token = "other";
    // Wrong token and empty device together yield auth_failed, not device_required, so the token
    // is judged before the device field.
    RelayRegistration bad_token_no_device = host("", "bms-4");
    bad_token_no_device.token = "x";

    const struct {
        const char* name;
        RelayRegistration registration;
        std::string reason;
    } cases[] = {
        {"wrong plain token", wrong_token, "auth_failed"},
        {"plain token beside an empty proof field", plain_with_nonce_line, "auth_failed"},
        {"token checked before device", bad_token_no_device, "auth_failed"},
        {"empty device", host("", "bms-4"), "device_required"},
        {"configured device without its token", host("locked", "bms-3"), "auth_failed"},
        {"configured device with a wrong token", locked_wrong, "auth_failed"},
        {"configured device with its token", locked_right, "ok"},
        {"unknown role", plain("admin", "a", "", "bms-5"), "role_invalid"},
        {"viewer of an unregistered host", viewer("v", "nobody", "bms-6"), "host_offline"},
        {"viewer without target", viewer("v", "", "bms-6"), "host_offline"},
        {"host cursor", plain("host-cursor", "hc", "", "bms-7"), "ok"},
        {"viewer cursor", plain("viewer-cursor", "vc", "nobody", "bms-8"), "ok"},
    };
    // SCOPED_TRACE prints the case name with any failing expectation inside this iteration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RegistryResult result =
            registry->register_session(c.registration, at_ms(0), false, false);
        EXPECT_EQ(result.reason, c.reason);
        // ok must be true exactly when the reason is "ok", so the two fields never disagree.
        EXPECT_EQ(result.ok, c.reason == "ok");
    }
    // Cursor channels leave nothing in the registry.
    const RegistrySnapshot snapshot = registry->snapshot();
    // The cursor roles succeeded even toward the unregistered target "nobody", yet no device of
    // theirs is listed, and no viewer was stored.
    EXPECT_EQ(snapshot.host_device_ids, (Ids{"h", "locked"}));
    EXPECT_EQ(snapshot.viewer_count, 0u);
}

// The second call with an identical registration fails because the nonce was spent by the first; a
// fresh nonce with the same timestamp passes again.
TEST_F(SessionRegistryTest, VersionTwoProofsPassOnceAndFresh) {
    const RelayRegistration first =
        signed_registration("host", "h", "", "v2:n1", wall_now(), relay_token);
    EXPECT_EQ(reason(first), "ok");
    EXPECT_EQ(reason(first), "auth_failed");  // replayed
    EXPECT_EQ(reason(signed_registration("host", "h", "", "v2:n2", wall_now(), relay_token)), "ok");

    // Each row uses its own nonce, so a refusal here comes from timestamp, token or device proof
    // and not from replay.
    const struct {
        const char* name;
        RelayRegistration registration;
        std::string reason;
    } cases[] = {
        {"stale", signed_registration("host", "h", "", "v2:s", wall_now() - 300000, relay_token),
         "auth_failed"},
        {"future", signed_registration("host", "h", "", "v2:f", wall_now() + 30001, relay_token),
         "auth_failed"},
        {"wrong shared token", signed_registration("host", "h", "", "v2:w", wall_now(), "nope"),
         "auth_failed"},
        {"device proof",
         signed_registration("host", "locked", "", "v2:d1", wall_now(), relay_token,
                             locked_device_token),
         "ok"},
        {"wrong device proof",
         signed_registration("host", "locked", "", "v2:d2", wall_now(), relay_token, "nope"),
         "auth_failed"},
        {"device proof with plain device token ignored",
         [] {
             // The proof was signed with the wrong device token; setting the correct plain
             // device_token afterwards does not rescue it, so a signed registration is judged by
             // its proof alone.
             RelayRegistration r = signed_registration("host", "locked", "", "v2:d3", wall_start_ms,
                                                       relay_token, "nope");
             r.device_token = locked_device_token;
             return r;
         }(),
         "auth_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reason(c.registration), c.reason);
    }

    // A proof that the cache accepted stays spent even when a later check refuses.
    const RelayRegistration orphan =
        signed_registration("viewer", "v", "offline", "v2:o", wall_now(), relay_token);
    // The proof passes the cache and is consumed before the host lookup fails, so the identical
    // retry is refused as a replay rather than reported offline again.
    EXPECT_EQ(reason(orphan), "host_offline");
    EXPECT_EQ(reason(orphan), "auth_failed");
}

// Eight threads race one signed cursor registration; the cache must admit the nonce exactly once,
// and the cursor role leaves no registry state behind.
TEST_F(SessionRegistryTest, ConcurrentReplaysOfOneProofPassOnce) {
    const RelayRegistration r =
        signed_registration("host-cursor", "hc", "", "v2:race", wall_now(), relay_token);
    // Atomic because every thread may increment it concurrently.
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            if (registry->register_session(r, at_ms(0), false, false).ok) {
                ++accepted;
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted.load(), 1);
}

// The budget counts accepted version-1 proofs: with 2, n1 and n2 pass, n3 is refused once both are
// used, and replays of n1 fail on the spent nonce.
TEST_F(SessionRegistryTest, VersionOneProofsSpendTheBudget) {
    // Nothing is left spent by this refusal: n1 still passes below under the new registry that
    // shares the same cache.
    EXPECT_EQ(reason(v1_registration("h", "n1")), "auth_failed");  // the relay's budget is 0

    // Replacing the registry resets the budget to 2 but keeps the cache.
    registry = make_registry(2);
    EXPECT_EQ(reason(v1_registration("h", "n1")), "ok");
    EXPECT_EQ(reason(v1_registration("h", "n1")), "auth_failed");
    EXPECT_EQ(reason(v1_registration("h", "n2")), "ok");
    EXPECT_EQ(reason(v1_registration("h", "n3")), "auth_failed");
    EXPECT_EQ(reason(v1_registration("h", "n1")), "auth_failed");
}

// Allow-list entry "A" admits "A" and "A~" followed by exactly 32 hex digits in either case; a 31-
// or 33-character suffix, a non-hex digit, another separator, an empty prefix or a different-case
// id is refused.
TEST_F(SessionRegistryTest, AllowListAdmitsListedIdsAndTheirWindowIds) {
    const std::string hex32 = "0123456789abcdef0123456789ABCDEF";
    ASSERT_EQ(reason(host("h", "bms-1", {}, {"A"})), "ok");
    const struct {
        std::string viewer_id;
        std::string reason;
    } cases[] = {
        {"A", "ok"},
        {"A~" + hex32, "ok"},
        {"B~" + hex32, "viewer_not_authorized"},
        {"A~" + hex32.substr(1), "viewer_not_authorized"},
        {"A~" + hex32 + "0", "viewer_not_authorized"},
        {"A~" + hex32.substr(1) + "g", "viewer_not_authorized"},
        {"A-" + hex32, "viewer_not_authorized"},
        {"~" + hex32, "viewer_not_authorized"},
        {"B", "viewer_not_authorized"},
        {"a", "viewer_not_authorized"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewer_id);
        EXPECT_EQ(reason(viewer(c.viewer_id, "h", "bms-v-" + c.viewer_id)), c.reason);
    }
    // Both admitted ids are attached as separate viewers of "h".
    EXPECT_EQ(registry->viewers_of_host("h"), (Ids{"A", "A~" + hex32}));
}

// An empty codec list counts as jpeg, av1 is never agreed on, and a new viewer needs one codec
// shared by the host and every already attached viewer.
TEST_F(SessionRegistryTest, ViewerNeedsACodecCommonToHostAndAttachedViewers) {
    const Codecs jpeg{VideoCodec::jpeg}, h264{VideoCodec::h264}, hevc{VideoCodec::hevc},
        av1{VideoCodec::av1}, legacy{};
    const struct {
        const char* name;
        Codecs host_codecs;
        std::vector<Codecs> attached;
        Codecs own;
        std::string reason;
    } cases[] = {
        {"jpeg host, h264 viewer", jpeg, {}, h264, "video_codec_not_supported"},
        {"legacy host, legacy viewer", legacy, {}, legacy, "ok"},
        {"h264 host, legacy viewer counts as jpeg", h264, {}, legacy, "video_codec_not_supported"},
        {"reordered lists share hevc",
         {VideoCodec::hevc, VideoCodec::h264},
         {},
         {VideoCodec::h264, VideoCodec::hevc},
         "ok"},
        {"av1 is never chosen", av1, {}, av1, "video_codec_not_supported"},
        {"attached h264 viewer blocks a jpeg one",
         {VideoCodec::h264, VideoCodec::jpeg},
         {h264},
         jpeg,
         "video_codec_not_supported"},
        {"attached viewers all share jpeg",
         {VideoCodec::h264, VideoCodec::jpeg},
         {{VideoCodec::h264, VideoCodec::jpeg}, legacy},
         jpeg,
         "ok"},
        {"hevc shared by all", {VideoCodec::jpeg, VideoCodec::hevc}, {hevc}, hevc, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh registry so attached viewers of earlier cases cannot
        // affect it.
        registry = make_registry(0);
        ASSERT_EQ(reason(host("h", "bms-h", c.host_codecs)), "ok");
        for (std::size_t i = 0; i < c.attached.size(); ++i) {
            const std::string id = "attached" + std::to_string(i);
            ASSERT_EQ(reason(viewer(id, "h", "bms-" + id, c.attached[i])), "ok");
        }
        EXPECT_EQ(reason(viewer("new", "h", "bms-new", c.own)), c.reason);
    }

    // A viewer's own earlier entry does not count against its new codec list.
    registry = make_registry(0);
    ASSERT_EQ(reason(host("h", "bms-h", h264)), "ok");
    ASSERT_EQ(reason(viewer("v", "h", "bms-1", h264)), "ok");
    // The new list still shares h264 with the host.
    EXPECT_EQ(reason(viewer("v", "h", "bms-2", {VideoCodec::h264, VideoCodec::jpeg})), "ok");
}

// A host re-registration whose codecs would leave an admitted viewer without a shared codec is
// refused with video_codec_not_supported.
TEST_F(SessionRegistryTest, HostReRegistrationMustSuitAdmittedViewers) {
    ASSERT_EQ(reason(host("h", "bms-1", {VideoCodec::h264})), "ok");
    ASSERT_EQ(reason(viewer("v264", "h", "bms-2", {VideoCodec::h264})), "ok");

    EXPECT_EQ(reason(host("h", "bms-3", {VideoCodec::jpeg})), "video_codec_not_supported");
    // A refused registration changes nothing.
    EXPECT_TRUE(registry->is_current_registration("host", "h", "", "bms-1"));
    EXPECT_TRUE(registry->is_current_registration("viewer", "v264", "h", "bms-2"));

    // Viewers that the new allow list drops are not asked.
    ASSERT_EQ(reason(viewer("other", "h", "bms-4", {VideoCodec::h264, VideoCodec::jpeg})), "ok");
    // With the allow list narrowed to "other", v264 is dropped rather than checked, and "other"
    // shares jpeg with the host, so the re-registration passes and v264 is detached.
    EXPECT_EQ(reason(host("h", "bms-5", {VideoCodec::jpeg}, {"other"})), "ok");
    EXPECT_EQ(registry->viewers_of_host("h"), Ids{"other"});
}

// The empty allow list admits any viewer; narrowing it to v2 detaches v1 completely (target,
// currency, grant, touch, snapshot) while v2 keeps its entry and grant.
TEST_F(SessionRegistryTest, NarrowedAllowListDetachesOnlyDroppedViewers) {
    ASSERT_EQ(reason(host("h", "bms-1", {}, {}, {"v1", "v2"})), "ok");
    ASSERT_EQ(reason(viewer("v1", "h", "bms-2")), "ok");
    ASSERT_EQ(reason(viewer("v2", "h", "bms-3")), "ok");
    ASSERT_TRUE(registry->has_input_grant("h", "v1", "bms-2"));
    ASSERT_TRUE(registry->has_input_grant("h", "v2", "bms-3"));

    ASSERT_EQ(reason(host("h", "bms-4", {}, {"v2"}, {"v2"})), "ok");
    EXPECT_EQ(registry->viewers_of_host("h"), Ids{"v2"});
    EXPECT_EQ(registry->viewer_target("v1"), "");
    EXPECT_FALSE(registry->is_current_registration("viewer", "v1", "h", "bms-2"));
    EXPECT_FALSE(registry->has_input_grant("h", "v1", "bms-2"));
    EXPECT_FALSE(registry->touch("v1", "bms-2", at_ms(1)));
    EXPECT_TRUE(registry->has_input_grant("h", "v2", "bms-3"));
    EXPECT_EQ(registry->snapshot().viewer_device_ids, Ids{"v2"});
    // v1 cannot return because the new allow list leaves it out.
    EXPECT_EQ(reason(viewer("v1", "h", "bms-5")), "viewer_not_authorized");
}

// Grants named in a host registration attach to the current session of an attached viewer, or wait
// for a viewer that has not attached yet; the empty-session query shows the grant names v2's real
// session.
TEST_F(SessionRegistryTest, InputGrantsFollowTheViewerSession) {
    ASSERT_EQ(reason(host("h", "bms-1")), "ok");
    ASSERT_EQ(reason(viewer("v1", "h", "bms-2")), "ok");
    ASSERT_EQ(reason(host("h", "bms-3", {}, {}, {"v1", "v2"})), "ok");
    EXPECT_TRUE(registry->has_input_grant("h", "v1", "bms-2"));
    EXPECT_FALSE(registry->has_input_grant("h", "v2", "bms-4"));

    // The pending grant of v2 turns into a grant of its session when it attaches.
    ASSERT_EQ(reason(viewer("v2", "h", "bms-4")), "ok");
    EXPECT_TRUE(registry->has_input_grant("h", "v2", "bms-4"));
    EXPECT_FALSE(registry->has_input_grant("h", "v2", ""));

    // A new session of v1 does not inherit the old session's grant.
    ASSERT_EQ(reason(viewer("v1", "h", "bms-5")), "ok");
    // Re-registering v1 under bms-5 clears the grant, and the old session bms-2 is no longer
    // granted either.
    EXPECT_FALSE(registry->has_input_grant("h", "v1", "bms-5"));
    EXPECT_FALSE(registry->has_input_grant("h", "v1", "bms-2"));
    EXPECT_EQ(registry->viewers_of_host("h"), (Ids{"v1", "v2"}));

    // Moving to another host leaves the old host's list and grants.
    ASSERT_EQ(reason(host("h2", "bms-6")), "ok");
    // v2 keeps its session id but changes host; h's grant for it is gone and h2 never named it.
    ASSERT_EQ(reason(viewer("v2", "h2", "bms-4")), "ok");
    EXPECT_EQ(registry->viewers_of_host("h"), Ids{"v1"});
    EXPECT_EQ(registry->viewers_of_host("h2"), Ids{"v2"});
    EXPECT_FALSE(registry->has_input_grant("h", "v2", "bms-4"));
    EXPECT_FALSE(registry->has_input_grant("h2", "v2", "bms-4"));

    // A host's re-registration replaces its grants with its new list.
    ASSERT_EQ(reason(host("h", "bms-7", {}, {}, {"v1"})), "ok");
    EXPECT_TRUE(registry->has_input_grant("h", "v1", "bms-5"));
    ASSERT_EQ(reason(host("h", "bms-8")), "ok");
    EXPECT_FALSE(registry->has_input_grant("h", "v1", "bms-5"));
}

// Each row breaks one input of grant_viewer_input and expects the matching reason; w is attached
// to h2, so it is not attached to h.
TEST_F(SessionRegistryTest, GrantAndHostSessionReasons) {
    ASSERT_EQ(reason(host("h", "bms-h")), "ok");
    ASSERT_EQ(reason(host("h2", "bms-h2")), "ok");
    ASSERT_EQ(reason(viewer("v", "h", "bms-v")), "ok");
    ASSERT_EQ(reason(viewer("w", "h2", "bms-w")), "ok");
    const struct {
        std::string host, host_session, viewer, viewer_session, reason;
    } cases[] = {
        {"h", "bms-h", "", "bms-v", "viewer_required"},
        {"h", "bms-h", "v", "", "viewer_session_required"},
        {"", "bms-h", "v", "bms-v", "host_required"},
        {"h", "", "v", "bms-v", "host_session_required"},
        {"gone", "bms-h", "v", "bms-v", "host_offline"},
        {"h", "bms-old", "v", "bms-v", "host_session_not_current"},
        {"h", "bms-h", "nobody", "bms-v", "viewer_not_attached"},
        {"h", "bms-h", "w", "bms-w", "viewer_not_attached"},
        {"h", "bms-h", "v", "bms-old", "viewer_session_not_current"},
        {"h", "bms-h", "v", "bms-v", "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        const RegistryResult result =
            registry->grant_viewer_input(c.host, c.host_session, c.viewer, c.viewer_session);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.ok, c.reason == "ok");
    }
    EXPECT_TRUE(registry->has_input_grant("h", "v", "bms-v"));
    // The only grant call naming h2 failed, so w holds no grant.
    EXPECT_FALSE(registry->has_input_grant("h2", "w", "bms-w"));

    // The *_locked methods are called while holding registry_mutex; here the guard lasts until the
    // end of the test.
    const std::lock_guard lock(registry->registry_mutex());
    EXPECT_EQ(registry->check_host_session_locked("h2", "bms-h2").reason, "ok");
}

// add_input_grant_locked takes a viewer id: it grants an attached viewer's current session or
// waits for a later attach, and remove_input_grant_locked cancels either kind.
TEST_F(SessionRegistryTest, LockedGrantChangesTakeEffect) {
    ASSERT_EQ(reason(host("h", "bms-h")), "ok");
    ASSERT_EQ(reason(viewer("v", "h", "bms-v")), "ok");
    {
        const std::lock_guard lock(registry->registry_mutex());
        registry->add_input_grant_locked("h", "v");
        registry->add_input_grant_locked("h", "later");
    }
    EXPECT_TRUE(registry->has_input_grant("h", "v", "bms-v"));
    ASSERT_EQ(reason(viewer("later", "h", "bms-l")), "ok");
    EXPECT_TRUE(registry->has_input_grant("h", "later", "bms-l"));
    {
        const std::lock_guard lock(registry->registry_mutex());
        registry->remove_input_grant_locked("h", "v");
        registry->add_input_grant_locked("h", "unseen");
        registry->remove_input_grant_locked("h", "unseen");
    }
    EXPECT_FALSE(registry->has_input_grant("h", "v", "bms-v"));
    ASSERT_EQ(reason(viewer("unseen", "h", "bms-u")), "ok");
    EXPECT_FALSE(registry->has_input_grant("h", "unseen", "bms-u"));
}

// A host restore with its current session refreshes last-seen to 20000 but keeps the jpeg-only
// codec list, so a hevc-only viewer is still refused.
TEST_F(SessionRegistryTest, RestoresKeepTheirOwnEntryAndNeverStealOne) {
    ASSERT_EQ(reason(host("h", "bms-1", {VideoCodec::jpeg})), "ok");
    ASSERT_EQ(reason(viewer("v", "h", "bms-2")), "ok");

    // The own entry is only refreshed: the codec list of the restore is not taken over.
    EXPECT_EQ(registry
                  ->register_session(host("h", "bms-1", {VideoCodec::hevc, VideoCodec::jpeg}),
                                     at_ms(20000), false, true)
                  .reason,
              "ok");
    // h was refreshed at 20000 and is 30000 ms old, not over the 30000 ttl, so it stays; v, last
    // seen at 0, is dropped with age 50000, which is why it re-registers below.
    registry->expire_stale(at_ms(50000), 30000);
    EXPECT_TRUE(registry->is_current_registration("host", "h", "", "bms-1"));
    EXPECT_EQ(reason(viewer("hevc", "h", "bms-3", {VideoCodec::hevc}), 50000),
              "video_codec_not_supported");

    // A host restore with a session other than the current one is refused, while a restore for an
    // unknown device is accepted as a new entry.
    EXPECT_EQ(registry->register_session(host("h", "bms-9"), at_ms(50000), false, true).reason,
              "session_replaced");
    EXPECT_EQ(registry->register_session(host("new", "bms-4"), at_ms(50000), false, true).reason,
              "ok");
    EXPECT_TRUE(registry->is_current_registration("host", "new", "", "bms-4"));

    ASSERT_EQ(reason(viewer("v", "h", "bms-2"), 50000), "ok");
    // Viewer restores follow the same rule: another session is refused, the current session or an
    // unknown viewer is accepted.
    EXPECT_EQ(
        registry->register_session(viewer("v", "h", "bms-8"), at_ms(50000), true, false).reason,
        "session_replaced");
    EXPECT_EQ(
        registry->register_session(viewer("v", "h", "bms-2"), at_ms(50000), true, false).reason,
        "ok");
    EXPECT_EQ(
        registry->register_session(viewer("fresh", "h", "bms-5"), at_ms(50000), true, false).reason,
        "ok");
}

// An entry expires only when now minus last-seen exceeds the ttl.
TEST_F(SessionRegistryTest, ExpiryDropsOnlyEntriesSilentLongerThanTheTtl) {
    ASSERT_EQ(reason(host("h", "bms-1"), 0), "ok");
    ASSERT_EQ(reason(viewer("v", "h", "bms-2"), 0), "ok");
    ASSERT_EQ(reason(host("h2", "bms-3"), 10000), "ok");
    ASSERT_EQ(reason(viewer("v2", "h2", "bms-4"), 10000), "ok");

    // h and v are exactly 30000 ms old here, which is not more than 30000, so all four entries
    // remain.
    registry->expire_stale(at_ms(30000), 30000);
    // Truncated to whole milliseconds, 30000.999 ms is not more than 30000.
    registry->expire_stale(at_ms(30000) + std::chrono::microseconds(999), 30000);
    EXPECT_EQ(registry->snapshot().host_count, 2u);
    EXPECT_EQ(registry->snapshot().viewer_count, 2u);

    // The host takes its viewers with it.
    registry->expire_stale(at_ms(30001), 30000);
    EXPECT_EQ(registry->snapshot().host_device_ids, Ids{"h2"});
    EXPECT_EQ(registry->snapshot().viewer_device_ids, Ids{"v2"});

    // A silent viewer of a live host goes alone; a last-seen time ahead of now never expires.
    ASSERT_TRUE(registry->touch("h2", "bms-3", at_ms(90000)));
    registry->expire_stale(at_ms(40001), 30000);
    EXPECT_EQ(registry->snapshot().host_device_ids, Ids{"h2"});
    EXPECT_EQ(registry->snapshot().viewer_count, 0u);
    EXPECT_TRUE(registry->viewers_of_host("h2").empty());
}

// Host currency ignores the target argument, viewer currency requires the right target, and cursor
// roles are never current; touch and unregister match both device and session.
TEST_F(SessionRegistryTest, UnregisterTouchAndCurrencyMatchTheSession) {
    ASSERT_EQ(reason(host("h", "bms-1")), "ok");
    ASSERT_EQ(reason(viewer("v", "h", "bms-2")), "ok");
    ASSERT_EQ(reason(viewer("w", "h", "bms-3")), "ok");

    EXPECT_TRUE(registry->is_current_registration("host", "h", "ignored", "bms-1"));
    EXPECT_FALSE(registry->is_current_registration("host", "h", "", "bms-9"));
    EXPECT_TRUE(registry->is_current_registration("viewer", "v", "h", "bms-2"));
    EXPECT_FALSE(registry->is_current_registration("viewer", "v", "h2", "bms-2"));
    EXPECT_FALSE(registry->is_current_registration("host-cursor", "h", "", "bms-1"));

    EXPECT_TRUE(registry->touch("h", "bms-1", at_ms(5)));
    EXPECT_TRUE(registry->touch("v", "bms-2", at_ms(5)));
    EXPECT_FALSE(registry->touch("v", "bms-1", at_ms(5)));
    EXPECT_FALSE(registry->touch("nobody", "bms-1", at_ms(5)));

    EXPECT_FALSE(registry->unregister_viewer("v", "bms-9"));
    EXPECT_TRUE(registry->unregister_viewer("v", "bms-2"));
    // The second unregister fails because the entry is already gone.
    EXPECT_FALSE(registry->unregister_viewer("v", "bms-2"));
    EXPECT_EQ(registry->viewers_of_host("h"), Ids{"w"});

    EXPECT_FALSE(registry->unregister_host("h", "bms-9"));
    EXPECT_EQ(registry->snapshot().host_count, 1u);
    // Removing the host also removes its remaining viewer w and clears w's target.
    EXPECT_TRUE(registry->unregister_host("h", "bms-1"));
    const RegistrySnapshot snapshot = registry->snapshot();
    EXPECT_EQ(snapshot.host_count, 0u);
    EXPECT_EQ(snapshot.viewer_count, 0u);
    EXPECT_EQ(registry->viewer_target("w"), "");
}

// Ids come out in byte order, so uppercase sorts before lowercase and a prefix before its
// extensions: "B" < "a" < "a0" < "b".
TEST_F(SessionRegistryTest, SnapshotListsDevicesInByteOrder) {
    for (const std::string id : {"b", "B", "a", "a0"}) {
        ASSERT_EQ(reason(host(id, "bms-" + id)), "ok");
    }
    ASSERT_EQ(reason(viewer("z", "a", "bms-z")), "ok");
    ASSERT_EQ(reason(viewer("Z", "b", "bms-Z")), "ok");
    const RegistrySnapshot snapshot = registry->snapshot();
    EXPECT_EQ(snapshot.host_count, 4u);
    EXPECT_EQ(snapshot.host_device_ids, (Ids{"B", "a", "a0", "b"}));
    EXPECT_EQ(snapshot.viewer_device_ids, (Ids{"Z", "z"}));
}

}  // namespace
}  // namespace brenmarlow::server
