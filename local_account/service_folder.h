#pragma once
// The service's data folder: made 0700 at first start with the envelope keys, the relay
// authorization keys, a relay instance id, a TLS CA and a server certificate for the listen
// host (secret files 0600); reused afterwards. It also writes the two settings files others
// read: release.conf for consoles and agent PCs, relay.conf for a lease-requiring relay.
//
// Not thread-safe; the program's start-up thread uses it.

#include <string>
#include <string_view>
#include <vector>

#include "account/http/release_config.h"
#include "local_account/account_rules.h"
#include "local_account/service_envelope.h"
#include "protocol/crypto/p256_key.h"

namespace brenmarlow::local_account {

inline constexpr std::string_view database_file_name = "accounts.db";
inline constexpr std::string_view release_settings_file_name = "release.conf";
inline constexpr std::string_view relay_settings_file_name = "relay.conf";
inline constexpr std::string_view ca_file_name = "ca.pem";

struct ServiceFolder {
    std::string path;
    std::string relay_instance_id;
    std::vector<EnvelopePrivateKey> envelope_keys;  // current, then next
    account::HttpEnvelopeKey current_envelope;      // the public halves
    account::HttpEnvelopeKey next_envelope;
    account::AuthorizationKey current_authorization;
    account::AuthorizationKey next_authorization;
    std::string certificate_file;  // server certificate and key, PEM
    std::string certificate_key_file;

    std::string file(std::string_view name) const { return path + "/" + std::string(name); }
    // The current authorization key's private half, which signs every lease.
    SigningKey signing_key() const;
};

// Makes the folder and whatever is missing in it. The server certificate is made anew when the
// stored one was made for another host. Throws std::runtime_error naming the folder or file.
ServiceFolder prepare_service_folder(const std::string& path, const std::string& host);

// The release settings file's text: the service at `origin`, its CA file beside the file.
std::string release_settings_text(const ServiceFolder& folder, std::string_view origin,
                                  std::string_view relay_endpoint, bool allow_loopback);
// Options of BrenmarlowServer --config that make it require and trust this service's leases.
std::string relay_settings_text(const ServiceFolder& folder);
// Replaces a file others read (0644) atomically; one that already holds `text` (our own 0644
// regular file) is left untouched, time stamp and all.
void write_public_file(const std::string& path, std::string_view text);

}  // namespace brenmarlow::local_account
