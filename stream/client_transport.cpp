/*
 * Builds the send and receive transport security for one client connection from a single mode and
 * secret. The two directions differ only in their context labels. The options overload forwards
 * the options' mode and transport secret.
 */
#include "stream/client_transport.h"

namespace brenmarlow::client {

net::TransportSecurityContext make_client_transport_security(net::TransportEncryptionMode mode,
                                                             std::string_view secret) {
    net::TransportSecurityContext context;
    context.send = net::TransportSecurity(mode, std::string(secret),
                                          std::string(net::client_to_server_context));
    context.receive = net::TransportSecurity(mode, std::string(secret),
                                             std::string(net::server_to_client_context));
    return context;
}

net::TransportSecurityContext make_client_transport_security(const ClientOptions& options) {
    return make_client_transport_security(options.transport_encryption, options.transport_secret);
}

}  // namespace brenmarlow::client
