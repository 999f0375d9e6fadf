#pragma once
// What one session attempt tells the reconnect loop, and the error that ends the loop.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace brenmarlow::client {

struct ClientSessionResult {
    std::int32_t exit_code = 0;
    bool reconnect = false;
    std::string reason;
    // 1: the next endpoint is a preferred one, used at once without back-off or a counted attempt.
    std::int32_t preferred_endpoint_switch = 0;
};

// Thrown by a session, an endpoint provider or a reconnect callback for a refusal that retrying
// cannot mend before any session has run.
class TerminalClientError : public std::runtime_error {
  public:
    TerminalClientError(const std::string& message, std::int32_t code)
        : std::runtime_error(message), exit_code_(code) {}
    std::int32_t exit_code() const noexcept { return exit_code_; }

  private:
    std::int32_t exit_code_;
};

}  // namespace brenmarlow::client
