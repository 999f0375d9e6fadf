#include "stream/client_transport.h"

namespace brenmarlow::client {

net::TransportSecurityContext make_client_transport_security(const ClientOptions& options) {
    net::TransportSecurityContext context;
    context.send = net::TransportSecurity(options.transport_encryption, options.transport_secret,
                                          std::string(net::client_to_server_context));
    context.receive = net::TransportSecurity(options.transport_encryption, options.transport_secret,
                                             std::string(net::server_to_client_context));
    return context;
}

}  // namespace brenmarlow::client
