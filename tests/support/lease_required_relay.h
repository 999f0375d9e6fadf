#pragma once
// The command line of a BrenmarlowServer that requires leases keyed by a release configuration's
// relay instance and authorization keys (the account double's, say), on a loopback address.

#include <string>
#include <vector>

#include "account/http/release_config.h"
#include "protocol/crypto/encoding.h"

namespace brenmarlow::test_support {

inline std::vector<std::string> lease_required_relay_arguments(
    const std::string& address, const std::string& token_file,
    const account::ReleaseConfig& config) {
    const auto key = [](const account::AuthorizationKey& k) {
        return protocol::encode_base64url(
            protocol::ByteView(k.public_key.data(), k.public_key.size()));
    };
    return {"--listen",
            address,
            "--token-file",
            token_file,
            "--no-discovery",
            "--lease-required",
            "--first-frame-timeout-ms",
            "30000",
            "--relay-instance-id",
            config.central_relay_instance_id,
            "--authorization-current-kid",
            config.current_authorization_key.key_id,
            "--authorization-current-public-key",
            key(config.current_authorization_key),
            "--authorization-next-kid",
            config.next_authorization_key.key_id,
            "--authorization-next-public-key",
            key(config.next_authorization_key)};
}

}  // namespace brenmarlow::test_support
