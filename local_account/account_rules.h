#pragma once
// The account service's rules behind the envelope: accounts with memory-hard password hashes,
// one active session per account (a new sign-in makes the old tokens SESSION_REPLACED), token
// rotation, device slots, pairings an agent starts (its signature checked) and the console
// approves, bindings, revocations, and control and host leases signed under the relay
// authorization key. State lives in an AccountDatabase; request ids are remembered so a
// replayed request is refused.
//
// Threading: handle() and seed_pairing() may be called from any thread; one mutex serialises
// them around the database. Password hashing and verification run with it released, so slow
// sign-ins do not hold up other requests.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_account/account_database.h"
#include "local_account/password_hash.h"
#include "protocol/authorization/statements.h"
#include "protocol/crypto/p256_key.h"
#include "protocol/json/strict_json.h"

namespace brenmarlow::local_account {

using UnixClock = std::function<std::int64_t()>;

// Fills a lease's key id, times, minimum protocols and signature once its ids are set.
class LeaseSigner {
  public:
    virtual ~LeaseSigner() = default;
    virtual void stamp(authorization::ControlLease& lease, std::int64_t now) = 0;
    virtual void stamp(authorization::HostLease& lease, std::int64_t now) = 0;
};

struct SigningKey {
    std::string key_id;
    protocol::P256SigningKey key;
};

// The longest lease the consoles, agents and relays accept.
inline constexpr std::int64_t max_lease_lifetime_seconds = 900;

// Signs with one authorization key, low-S, control and host leases living the given seconds
// (1 to max_lease_lifetime_seconds each).
class KeyLeaseSigner final : public LeaseSigner {
  public:
    KeyLeaseSigner(SigningKey key, std::int64_t control_lifetime_seconds,
                   std::int64_t host_lifetime_seconds);
    void stamp(authorization::ControlLease& lease, std::int64_t now) override;
    void stamp(authorization::HostLease& lease, std::int64_t now) override;

  private:
    SigningKey key_;
    std::int64_t control_lifetime_seconds_;
    std::int64_t host_lifetime_seconds_;
};

struct RulesOptions {
    std::string relay_instance_id;  // leases only for this relay; empty: any relay
    std::int64_t access_lifetime = 900;
    std::int64_t refresh_lifetime = 30 * 86400;
    std::int64_t pairing_lifetime = 300;  // at most 300: the agent refuses longer
    std::int64_t device_limit = 20;
    // A request stamped further than this from the service clock is answered CLOCK_SKEW;
    // unset: no check.
    std::optional<std::int64_t> clock_window;
    // How long a request id is remembered (replays within it are refused).
    std::int64_t replay_window = 86400;
    ScryptCost password_cost;
    // Both run outside the service lock; unset: scrypt at `password_cost`.
    std::function<std::string(std::string_view password)> password_hasher;
    std::function<bool(std::string_view password, std::string_view stored)> password_verifier;
};

// An opened request as the rules read it.
struct ServiceCall {
    std::string_view path;
    std::string_view request_id;
    std::int64_t timestamp = 0;  // the envelope's
    std::string_view inner_json;
};

struct Refusal {
    int status = 400;
    std::string code;
    std::string message;
};

struct Outcome {
    std::int64_t server_time = 0;
    strict_json::Value data;  // when no refusal
    std::optional<Refusal> refusal;
    std::string failure;  // for the log when the service itself failed; never request data

    int status() const { return refusal ? refusal->status : 200; }
};

// Every path the service answers.
const std::vector<std::string_view>& account_service_paths();

// The answer object: {"ok":true,"request_id","server_time","data"} or the error form.
std::string answer_json(std::string_view request_id, const Outcome& outcome);

class AccountRules {
  public:
    AccountRules(AccountDatabase database, UnixClock clock, std::shared_ptr<LeaseSigner> signer,
                 RulesOptions options);
    ~AccountRules();
    AccountRules(const AccountRules&) = delete;
    AccountRules& operator=(const AccountRules&) = delete;

    // Never throws for anything a request carries: bad input is a refusal; a database failure
    // is INTERNAL_ERROR (and logged by the caller from the outcome).
    Outcome handle(const ServiceCall& call);

    // A pairing no agent started (no device key: it gets no host lease); the pairing id.
    std::string seed_pairing(const std::string& code, const std::string& device_id,
                             const std::string& device_name, const std::string& fingerprint);

    void set_pairing_lifetime(std::int64_t seconds);
    void set_token_lifetimes(std::int64_t access_seconds, std::int64_t refresh_seconds);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace brenmarlow::local_account
