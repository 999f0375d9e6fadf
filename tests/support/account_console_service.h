#pragma once
// The console's twelve account endpoints and the agent's three device endpoints on an
// AccountServiceDouble: the local account service's own rules (local_account/account_rules.h)
// over an in-memory database, with token lifetimes a test sets and seeded pairing codes, and
// leases signed as the test bends them. Faults on top: any error code with retry_after_sec and
// server time; CLOCK_SKEW once or always; a hook that edits an answer's data; lease mutations; a
// refresh that names another session; a refresh held until released; call counts.
//
// Threading: handlers run on the double's connection threads; every public method is safe from
// any thread. One mutex guards the state; a held refresh waits on a condition variable.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json/strict_json.h"
#include "tests/support/account_service_double.h"

namespace brenmarlow::test_support {

struct ConsoleErrorFault {
    std::string code;
    std::string message = "Refused by the test.";
    int status = 400;
    std::optional<std::int64_t> retry_after_sec;
    std::optional<std::int64_t> server_time;  // the service clock when unset
    bool always = false;                      // else used once
};

// How the next control leases deviate from a sound one.
struct LeaseMutation {
    std::int64_t lifetime_seconds = 300;
    std::int64_t issue_skew_seconds = 0;     // issued_at = server time + skew
    std::optional<std::int64_t> expires_at;  // overrides issued_at + lifetime
    bool next_key = false;                   // sign with the next authorization key
    std::optional<std::string> kid;          // announced kid (default: the signing key's)
    bool high_s = false;                     // s replaced by n - s
    bool bad_signature = false;              // one bit of r flipped
    bool new_lease_id = false;               // a fresh lease id every time
    std::uint32_t min_control_protocol = 1;
    std::uint32_t min_agent_protocol = 1;
};

class AccountConsoleService {
  public:
    // Installs the handlers; the service clock gives every server_time and expiry.
    AccountConsoleService(AccountServiceDouble& service, std::function<std::int64_t()> clock);
    ~AccountConsoleService();

    void set_token_lifetimes(std::int64_t access_seconds, std::int64_t refresh_seconds);
    // A pairing code an agent would show; returns the pairing id.
    std::string seed_pairing(const std::string& code, const std::string& device_id,
                             const std::string& device_name);
    void fail(const std::string& path, ConsoleErrorFault fault);
    void edit_data(const std::string& path, std::function<void(strict_json::Value&)> hook);
    void mutate_leases(LeaseMutation mutation);
    // The same for host leases (min_control_protocol does not apply).
    void mutate_host_leases(LeaseMutation mutation);
    // Lifetime of pairings agents start (default 300 seconds).
    void set_pairing_lifetime(std::int64_t seconds);
    // The next refresh answers with a fresh session id.
    void refresh_names_other_session();
    // Refreshes wait inside the handler until release_refreshes().
    void hold_refreshes();
    void release_refreshes();
    std::size_t held_refreshes() const;

    std::size_t calls(const std::string& path) const;
    // The last inner request of a path, parsed.
    strict_json::Value last_request(const std::string& path) const;

  private:
    struct State;
    // Shared with the handlers, which may outlive this object on the double's threads.
    std::shared_ptr<State> state_;
};

}  // namespace brenmarlow::test_support
