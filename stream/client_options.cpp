/*
 * Gives ClientOptions copy and move operations that overwrite the token, device token and
 * transport secret before their storage is reused or released. The target is wiped before it is
 * assigned, the source after a move, and every instance on destruction.
 */
#include "stream/client_options.h"

#include <utility>

#include "protocol/config_file.h"

namespace brenmarlow::client {

ClientOptions::ClientOptions(ClientOptions&& other) noexcept
    : ClientOptionFields(std::move(other)) {
    // The moved-from strings may keep the secret's characters in their buffers, so the source is
    // wiped as well.
    other.wipe_secrets();
}

ClientOptions& ClientOptions::operator=(const ClientOptions& other) {
    if (this != &other) {
        wipe_secrets();
        ClientOptionFields::operator=(other);
    }
    return *this;
}

ClientOptions& ClientOptions::operator=(ClientOptions&& other) noexcept {
    if (this != &other) {
        wipe_secrets();
        ClientOptionFields::operator=(std::move(other));
        other.wipe_secrets();
    }
    return *this;
}

ClientOptions::~ClientOptions() { wipe_secrets(); }

void ClientOptions::wipe_secrets() noexcept {
    protocol::wipe_text(token);
    protocol::wipe_text(device_token);
    protocol::wipe_text(transport_secret);
}

}  // namespace brenmarlow::client
