#pragma once
// The reconnect loop that host and viewer share: run a session on the endpoint the provider
// chooses; when it asks to reconnect, wait a growing delay (through the callback) and try
// again, up to reconnect_attempts times; switch to a preferred endpoint at once; stop for good
// on a TerminalClientError before any session has returned, and, after a stop request (a
// signal), end with 0 without retrying. Runs on the caller's thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/endpoint.h"
#include "stream/client_options.h"
#include "stream/client_runtime.h"
#include "stream/client_session_result.h"

namespace brenmarlow::client {

using EndpointProvider = std::function<protocol::Endpoint()>;
using SessionAttempt = std::function<ClientSessionResult(const protocol::Endpoint& endpoint)>;
// Told the attempt number and the reason; waits the back-off delay.
using ReconnectCallback = std::function<void(std::int32_t attempt, const std::string& reason)>;

// Returns the exit code. Exceptions other than TerminalClientError that leave the provider or
// the session with no attempt left are rethrown for the entry to report.
int run_with_reconnect(const ClientOptions& options, std::string_view role,
                       const EndpointProvider& provider, const SessionAttempt& session,
                       const ReconnectCallback& on_reconnect, ClientRuntime& runtime);

// "reconnect attempt <n>/<max> in <delay> ms[ after <reason>]", the reason escaped for a log line.
std::string reconnect_attempt_line(const ClientOptions& options, std::int32_t attempt,
                                   std::string_view reason);

}  // namespace brenmarlow::client
