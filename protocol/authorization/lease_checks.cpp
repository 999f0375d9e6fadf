/*
 * Verifies signed host and control leases against a pair of relay authorization keys. Both lease
 * checks follow the same order. The signing input is built first, which validates the fields. Then
 * come the relay binding, the lifetime against the caller's clock, and finally the signature, made
 * by the key the lease's kid selects through trusted_authorization_key.
 */
#include "protocol/authorization/lease_checks.h"

#include <stdexcept>

#include "protocol/authorization/lease_messages.h"
#include "protocol/crypto/crypto.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::authorization {
namespace {

// A malformed expected id is refused outright, even when the lease carries the same string.
void check_expected_instance_id(std::string_view expected) {
    if (!strict_json::is_canonical_uuid_v4(expected)) {
        throw std::invalid_argument("expected relay_instance_id is not a canonical UUIDv4.");
    }
}

// Selects the key by kid, which throws for an unknown kid, and verifies the digest of the signing
// input. The caller supplies the refusal text.
void check_signature(const AuthorizationKeySet& keys, std::string_view kid,
                     const protocol::Bytes& signing_input, const P256Signature& signature,
                     const char* refusal) {
    const P256PublicKey& key = trusted_authorization_key(kid, keys);
    if (!verify_p256_signature(key, signing_input_digest(signing_input), signature)) {
        throw std::invalid_argument(refusal);
    }
}

}  // namespace

const P256PublicKey& trusted_authorization_key(std::string_view kid,
                                               const AuthorizationKeySet& keys) {
    const AuthorizationKey& current = keys.current;
    const AuthorizationKey& next = keys.next;
    // The key configuration is validated on every lookup. Both kids must be present and distinct,
    // and both keys must be uncompressed points.
    if (current.kid.empty() || next.kid.empty() || current.kid == next.kid ||
        current.public_key[0] != 0x04 || next.public_key[0] != 0x04) {
        throw std::invalid_argument("Relay authorization public-key configuration is invalid.");
    }
    if (kid == current.kid) {
        return current.public_key;
    }
    if (kid == next.kid) {
        return next.public_key;
    }
    throw std::invalid_argument("Authorization lease key id is not trusted.");
}

// Example: issued_at 1000 and now 870 gives 1000 − 120 = 880 > 870, so the lease is refused as too
// far ahead; at now 880 it passes. Any issued_at of at most 120 always satisfies the future check.
void check_lease_lifetime(std::uint64_t issued_at, std::uint64_t expires_at, std::uint64_t now) {
    // issued_at - max_lease_future_seconds <= now, written so that neither side can wrap.
    const bool issued_in_time =
        issued_at <= max_lease_future_seconds || issued_at - max_lease_future_seconds <= now;
    if (issued_at == 0 || expires_at <= issued_at ||
        expires_at - issued_at > max_lease_lifetime_seconds || !issued_in_time ||
        expires_at <= now) {
        throw std::invalid_argument("Authorization lease is expired or has an invalid lifetime.");
    }
}

void check_host_lease_binding(const HostLease& lease, const P256PublicKey& device_public_key,
                              const AuthorizationKeySet& keys,
                              std::string_view expected_relay_instance_id, std::uint64_t now) {
    // Built first so that invalid lease fields throw before any binding check runs.
    const protocol::Bytes signing_input = host_lease_signing_input(lease);
    check_expected_instance_id(expected_relay_instance_id);
    // Only minimum agent protocols of 0 or 1 are accepted.
    if (lease.relay_instance_id != expected_relay_instance_id || lease.min_agent_protocol > 1) {
        throw std::invalid_argument("Host lease binding is invalid.");
    }
    const Bytes32 key_digest = lease_protocol::device_public_key_sha256(device_public_key);
    if (!protocol::constant_time_equal(protocol::ByteView(key_digest),
                                       protocol::ByteView(lease.device_pubkey_sha256))) {
        throw std::invalid_argument("Host lease binding is invalid.");
    }
    check_lease_lifetime(lease.issued_at, lease.expires_at, now);
    // The signature, the costliest check, is verified only after all the cheaper checks pass.
    check_signature(keys, lease.kid, signing_input, lease.signature,
                    "Host lease signature is invalid.");
}

void verify_control_lease(const ControlLease& lease, const AuthorizationKeySet& keys,
                          std::string_view expected_relay_instance_id, std::uint64_t now) {
    protocol::Bytes signing_input;
    try {
        // Any field error from building the signing input is rethrown with one fixed message.
        signing_input = control_lease_signing_input(lease);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("Control lease fields are invalid.");
    }
    check_expected_instance_id(expected_relay_instance_id);
    if (lease.relay_instance_id != expected_relay_instance_id || lease.min_control_protocol > 1 ||
        lease.min_agent_protocol > 1) {
        throw std::invalid_argument("Control lease binding or protocol is invalid.");
    }
    check_lease_lifetime(lease.issued_at, lease.expires_at, now);
    check_signature(keys, lease.kid, signing_input, lease.signature,
                    "Control lease signature is invalid.");
}

}  // namespace brenmarlow::authorization
