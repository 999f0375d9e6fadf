#pragma once
// Checks of signed leases that every party of a lease handshake makes the same way: the key a
// lease names among the two relay authorization keys, its binding to the relay and the device
// key, its lifetime against a trusted clock and its signature. Pure functions; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/authorization/statements.h"

namespace brenmarlow::authorization {

// A lease may live at most this long and begin at most this far ahead of the trusted clock.
inline constexpr std::uint64_t max_lease_lifetime_seconds = 900;
inline constexpr std::uint64_t max_lease_future_seconds = 120;

struct AuthorizationKey {
    std::string kid;
    P256PublicKey public_key{};  // uncompressed SEC1 point (first byte 0x04); all zero while unset
};

// The relay authorization keys that signed leases may name: the current one and its successor.
struct AuthorizationKeySet {
    AuthorizationKey current;
    AuthorizationKey next;
};

// The key that kid names. std::invalid_argument "Relay authorization public-key configuration is
// invalid." for an empty or repeated key id or a key that is not an uncompressed point, and
// "Authorization lease key id is not trusted." for any other id.
const P256PublicKey& trusted_authorization_key(std::string_view kid,
                                               const AuthorizationKeySet& keys);

// std::invalid_argument "Authorization lease is expired or has an invalid lifetime." unless
// 0 < issued_at < expires_at, the span is at most 900 s, issued_at <= now + 120 and now <
// expires_at. Never overflows.
void check_lease_lifetime(std::uint64_t issued_at, std::uint64_t expires_at, std::uint64_t now);

// std::invalid_argument unless the lease is bound to this relay and this device key, lies within
// its lifetime at `now` (Unix seconds) and carries a valid signature of a trusted key.
void check_host_lease_binding(const HostLease& lease, const P256PublicKey& device_public_key,
                              const AuthorizationKeySet& keys,
                              std::string_view expected_relay_instance_id, std::uint64_t now);

// The same for a control console's lease.
void verify_control_lease(const ControlLease& lease, const AuthorizationKeySet& keys,
                          std::string_view expected_relay_instance_id, std::uint64_t now);

}  // namespace brenmarlow::authorization
