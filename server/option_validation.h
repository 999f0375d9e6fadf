#pragma once
// Whether a ServerOptions may start a relay: consistency of the settings and the relay's
// exposure policy. Pure functions, safe from any thread.

#include <string_view>

#include "server/server_options.h"

namespace brenmarlow::server {

// Throws std::invalid_argument with the first rule the options break; changes nothing.
void validate_server_options(const ServerOptions& options);

// An empty host, "0.0.0.0", "::" or "*": an address that names no reachable machine.
bool is_unspecified_host(std::string_view host);

}  // namespace brenmarlow::server
