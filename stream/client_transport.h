#pragma once
// The client's transport encryption settings for one relay connection. Pure.

#include <string_view>

#include "protocol/net/transport_security.h"
#include "stream/client_options.h"

namespace brenmarlow::client {

// Sends with the client-to-server label and receives with the server-to-client label, both
// under the options' mode and transport secret.
net::TransportSecurityContext make_client_transport_security(const ClientOptions& options);
// The same for a mode and secret given on their own (the wall's tiles, the launcher's probes).
net::TransportSecurityContext make_client_transport_security(net::TransportEncryptionMode mode,
                                                             std::string_view secret);

}  // namespace brenmarlow::client
